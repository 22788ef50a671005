#include "core/ticket/JWKSDiskCacheStore.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/ticket/TicketSecurityError.h"
#include "core/util/ASCIIText.h"
#include "core/util/AgentPaths.h"
#include "core/util/FileIO.h"
#include "core/util/RandomUUID.h"

namespace velkor {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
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
  std::string content;
  try {
    content = readWholeFile(path);
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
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

  writeFileAtomically(path, bytes, FileAccess::ownerOnly,
                      [] { return "jwks-cache." + asciiUppercase(randomUUID()) + ".tmp"; });
}

void JWKSDiskCacheStore::clear() {
  const auto& path = fileURL();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("cannot remove " + path.string());
}

}  // namespace velkor
