#include "core/api/DiscoveryCORS.h"

#include <array>

namespace velkor {

std::optional<std::string> DiscoveryCORS::allowOrigin(const std::optional<std::string>& origin) {
  if (!origin || origin->empty() || *origin == "null") return std::nullopt;
  if (origin->starts_with("https://")) return origin;
  if (isLocalhostOrigin(*origin)) return origin;
  return std::nullopt;
}

bool DiscoveryCORS::isLocalhostOrigin(std::string_view origin) {
  static constexpr std::array<std::string_view, 4> prefixes = {
      "http://127.0.0.1:", "http://localhost:", "https://127.0.0.1:", "https://localhost:"};
  for (std::string_view prefix : prefixes) {
    if (origin.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velkor
