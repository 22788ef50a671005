#include "core/ticket/JWKSDiskCacheStore.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/ticket/TicketSecurityError.h"
#include "core/util/AgentPaths.h"

namespace velkor {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closing reports write-back failures, so the writer checks it instead of the destructor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string upperCaseUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("random generator failed while naming the jwks cache file");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + path.string());
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

JWKSDiskCacheStore::JWKSDiskCacheStore(std::optional<std::filesystem::path> fileURL)
    : fileURL_(std::move(fileURL)) {}

const std::filesystem::path& JWKSDiskCacheStore::fileURL() {
  if (!fileURL_) fileURL_ = agentDataDirectory() / kFileName;
  return *fileURL_;
}

std::optional<CachedJWKS> JWKSDiskCacheStore::load() {
  const auto& path = fileURL();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot open " + path.string());
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + path.string());
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  try {
    return JWKSCodec::decodeCache(content);
  } catch (const JWKSDecodingError&) {
    throw TicketSecurityError::jwksCacheInvalid("failed to decode jwks cache");
  }
}

void JWKSDiskCacheStore::save(const CachedJWKS& cache) {
  const auto path = fileURL();
  const auto directory = path.parent_path();
  if (!directory.empty()) std::filesystem::create_directories(directory);
  const std::string bytes = JWKSCodec::encodeCache(cache);

  const auto temporary = directory / ("jwks-cache." + upperCaseUUID() + ".tmp");
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno("cannot create " + temporary.string());
  try {
    writeAll(fd.get(), bytes, temporary);
    if (::fsync(fd.get()) != 0) throwErrno("cannot flush " + temporary.string());
    if (::close(fd.release()) != 0) throwErrno("cannot close " + temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throwErrno("cannot replace " + path.string());
    }
  } catch (...) {
    // A failed save must not leave one stray temporary file per attempt in the folder.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

void JWKSDiskCacheStore::clear() {
  const auto& path = fileURL();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("cannot remove " + path.string());
}

}  // namespace velkor
