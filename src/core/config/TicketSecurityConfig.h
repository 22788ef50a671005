#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // What loadFromEnvironment found wrong: one line per variable that was set but not understood
  // (its default is used instead), for the agent to log as an invalid setting. Not part of the
  // value: equality compares the nine fields above.
  std::vector<std::string> warnings;

  static TicketSecurityConfig loadFromEnvironment();

  bool operator==(const TicketSecurityConfig& other) const;
};

// The built-in backend default and the rule that locates a backend's JWKS document.
namespace Configuration {
const std::string& backendURL();
std::string jwksURL();
std::string ticketJWKSURL(const std::string& base);
}  // namespace Configuration

}  // namespace velkor
