#pragma once

#include <filesystem>
#include <string>

namespace velkor {

// The whole file as UTF-8 text. Throws std::filesystem::filesystem_error naming the file when it
// cannot be read or is not valid UTF-8.
std::string readUTF8File(const std::filesystem::path& path);

}  // namespace velkor
