#include "core/ticket/JWKSDiskCacheStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/ticket/TicketSecurityError.h"
#include "core/util/AgentPaths.h"
#include "core/util/RandomUUID.h"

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
  std::string text = randomUUID();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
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
