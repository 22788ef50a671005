#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velkor {

enum class FileAccess {
  publicReadable,  // 0644 whatever the umask (certificates, metadata)
  ownerOnly,       // 0600 from the moment the file exists (private keys, caches)
};

// Gives a fresh name for the temporary file, inside the target's folder; asked again when the
// name is taken.
using TemporaryFileName = std::function<std::string()>;

// Replaces `path` with `content` as one step: the bytes go to a new file in the same folder,
// created with its final mode, flushed to disk and renamed over `path`, and the folder is flushed
// so the rename survives a crash. Readers see the old or the new content, never a mix. Throws
// std::filesystem::filesystem_error naming the file on failure; the old file is then untouched
// and no temporary file is left behind. Without `temporaryName` the temporary file is
// ".<name>.tmp-<random>".
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         FileAccess access, const TemporaryFileName& temporaryName = {});

// The whole file. Throws std::filesystem::filesystem_error naming the file when it cannot be
// read (a missing file gives std::errc::no_such_file_or_directory).
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace velkor
