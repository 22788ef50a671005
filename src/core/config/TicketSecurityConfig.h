#pragma once

#include <cstdint>
#include <string>

namespace velkor {

// All tunables of ticket security; built once from the environment at start.
struct TicketSecurityConfig {
  std::string backendBaseURL;
  std::string jwksURL;
  double jwksCacheTTLSeconds = 86400;
  double requestTimeoutSeconds = 15;
  double clockSkewSeconds = 30;
  std::int64_t signAttemptLimit = 5;
  std::string issuer = "velkor";
  std::string audience = "velkor-agent";
  bool allowsInsecureJWKS = false;

  static TicketSecurityConfig loadFromEnvironment();

  bool operator==(const TicketSecurityConfig&) const = default;
};

// The built-in backend default and the rule that locates a backend's JWKS document.
namespace Configuration {
const std::string& backendURL();
std::string jwksURL();
std::string ticketJWKSURL(const std::string& base);
}  // namespace Configuration

}  // namespace velkor
