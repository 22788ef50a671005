#include "core/util/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "core/util/FileDescriptor.h"

namespace velkor {

namespace {

using std::filesystem::filesystem_error;
using std::filesystem::path;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// The open temporary file; removed on every path that does not end in the rename.
class TemporaryFile {
 public:
  TemporaryFile(path location, FileDescriptor fd)
      : path_(std::move(location)), fd_(std::move(fd)) {}
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  FileDescriptor& fd() { return fd_; }
  const path& location() const { return path_; }
  void commit() { committed_ = true; }

 private:
  path path_;
  FileDescriptor fd_;
  bool committed_ = false;
};

std::string randomSuffix() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device source;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(digits[source() % 16]);
  return suffix;
}

TemporaryFile createTemporarySibling(const path& target, mode_t mode,
                                     const TemporaryFileName& temporaryName) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = temporaryName
                                 ? temporaryName()
                                 : "." + target.filename().string() + ".tmp-" + randomSuffix();
    path candidate = target.parent_path() / name;
    // O_EXCL: the file is new and ours, so its mode is the one given here from the first moment.
    FileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return TemporaryFile(std::move(candidate), std::move(fd));
    if (errno != EEXIST) {
      throw filesystem_error("Could not create a temporary file for", target, lastError());
    }
  }
  throw filesystem_error("Could not create a temporary file for", target,
                         std::make_error_code(std::errc::file_exists));
}

void writeAll(int fd, std::string_view content, const path& target) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw filesystem_error("Could not write", target, lastError());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the rename itself durable. File systems that cannot flush a folder say EINVAL; the
// rename is then as durable as they make it.
void flushFolder(const path& target) {
  const path folder = target.parent_path().empty() ? path(".") : target.parent_path();
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || (::fsync(fd.get()) != 0 && errno != EINVAL)) {
    throw filesystem_error("Could not flush the folder of", target, lastError());
  }
}

}  // namespace

void writeFileAtomically(const path& target, std::string_view content, FileAccess access,
                         const TemporaryFileName& temporaryName) {
  const mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0644;
  TemporaryFile temporary = createTemporarySibling(target, mode, temporaryName);
  // The umask only removes bits: set the exact mode so no umask leaves a certificate unreadable
  // to the browsers' tools or a key readable to others.
  if (::fchmod(temporary.fd().get(), mode) != 0) {
    throw filesystem_error("Could not set the mode of", target, lastError());
  }
  writeAll(temporary.fd().get(), content, target);
  // The data must be on disk before the rename publishes it; otherwise a crash could leave the
  // new name pointing at an empty file.
  if (::fsync(temporary.fd().get()) != 0) {
    throw filesystem_error("Could not flush", target, lastError());
  }
  if (::close(temporary.fd().release()) != 0) {
    throw filesystem_error("Could not write", target, lastError());
  }
  if (::rename(temporary.location().c_str(), target.c_str()) != 0) {
    throw filesystem_error("Could not replace", target, lastError());
  }
  temporary.commit();
  flushFolder(target);
}

std::string readWholeFile(const path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw filesystem_error("Could not read", file, lastError());
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw filesystem_error("Could not read", file, lastError());
    }
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace velkor
