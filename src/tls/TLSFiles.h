#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkor {

enum class FileAccess {
  publicReadable,  // 0644 whatever the umask (certificates, metadata)
  ownerOnly,       // 0600 from the moment the file exists (private keys)
};

// Replaces `path` with `content` as one step: the text goes to a new file in the same folder,
// which is flushed and then renamed over `path`. Readers see the old or the new content, never a
// mix. Throws std::filesystem::filesystem_error naming the file on failure; the old file is then
// untouched and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         FileAccess access);

// The whole file as UTF-8 text. Throws std::filesystem::filesystem_error naming the file when it
// cannot be read or is not valid UTF-8.
std::string readUTF8File(const std::filesystem::path& path);

}  // namespace velkor
