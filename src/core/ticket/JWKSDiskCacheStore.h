#pragma once

#include <filesystem>
#include <optional>

#include "core/ticket/JWKSDocument.h"

namespace velkor {

// The JWKS cache file. No locking of its own: only the JWKS client uses it, under its lock.
class JWKSDiskCacheStore {
 public:
  static constexpr const char* kFileName = "jwks-cache.json";

  // Without a location, the file lives in the agent's data folder
  // ($XDG_DATA_HOME/VelkorAgent/jwks-cache.json), resolved on first use.
  explicit JWKSDiskCacheStore(std::optional<std::filesystem::path> fileURL = std::nullopt);

  // The file's location; resolving the default location may throw std::filesystem errors.
  const std::filesystem::path& fileURL();

  // No file gives nullopt; a read failure throws std::system_error; content that does not decode
  // throws TicketSecurityError::jwksCacheInvalid("failed to decode jwks cache").
  std::optional<CachedJWKS> load();

  // Creates missing folders, writes "jwks-cache.<UUID>.tmp" beside the file and renames it over
  // the file in one step. Throws std::system_error / std::filesystem errors.
  void save(const CachedJWKS& cache);

  // Removes the file if it exists.
  void clear();

 private:
  std::optional<std::filesystem::path> fileURL_;
};

}  // namespace velkor
