#include "tls/TLSFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

namespace velkor {

namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Closes the descriptor and removes the temporary file unless the rename took it over.
class TemporaryFile {
 public:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool committed_ = false;
};

std::string randomSuffix() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device source;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(digits[source() % 16]);
  return suffix;
}

TemporaryFile createTemporarySibling(const std::filesystem::path& target, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate =
        target.parent_path() / ("." + target.filename().string() + ".tmp-" + randomSuffix());
    // O_EXCL: the file is new and ours, so its mode is the one given here from the first moment.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TemporaryFile(std::move(candidate), fd);
    if (errno != EEXIST) {
      throw std::filesystem::filesystem_error("Could not create a temporary file for", target,
                                              lastError());
    }
  }
  throw std::filesystem::filesystem_error("Could not create a temporary file for", target,
                                          std::make_error_code(std::errc::file_exists));
}

void writeAll(int fd, std::string_view content, const std::filesystem::path& target) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("Could not write", target, lastError());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((byte & 0xE0) == 0xC0) {
      length = 2, value = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, value = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, value = byte & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         FileAccess access) {
  const mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0644;
  TemporaryFile temporary = createTemporarySibling(path, mode);
  // The umask only removes bits: set the exact mode so no umask leaves a certificate unreadable
  // to the browsers' tools or a key readable to others.
  if (::fchmod(temporary.fd(), mode) != 0) {
    throw std::filesystem::filesystem_error("Could not set the mode of", path, lastError());
  }
  writeAll(temporary.fd(), content, path);
  // The data must be on disk before the rename publishes it; otherwise a crash could leave the
  // new name pointing at an empty file.
  if (::fsync(temporary.fd()) != 0) {
    throw std::filesystem::filesystem_error("Could not flush", path, lastError());
  }
  if (::close(temporary.release()) != 0) {
    throw std::filesystem::filesystem_error("Could not write", path, lastError());
  }
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    throw std::filesystem::filesystem_error("Could not replace", path, lastError());
  }
  temporary.commit();
}

std::string readUTF8File(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) throw std::filesystem::filesystem_error("Could not read", path, lastError());
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t count = ::read(file.fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("Could not read", path, lastError());
    }
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  if (!isValidUTF8(content)) {
    throw std::filesystem::filesystem_error("File is not UTF-8 text", path,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return content;
}

}  // namespace velkor
