#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// Origin rules of the discovery ping: any secure origin may see it, and local pages on an
// explicit port.
struct DiscoveryCORS {
  // The Access-Control-Allow-Origin value for the ping, or none.
  static std::optional<std::string> allowOrigin(const std::optional<std::string>& origin);

  // True for "http(s)://127.0.0.1:" and "http(s)://localhost:" origins (an explicit port is
  // needed).
  static bool isLocalhostOrigin(std::string_view origin);
};

}  // namespace velkor
