#include "server/AgentServerConfiguration.h"

#include <charconv>
#include <cstdlib>

#include "BuildConfig.h"

namespace velkor {

const AgentServerConfiguration& AgentServerConfiguration::defaultConfiguration() {
  static const AgentServerConfiguration configuration{"127.0.0.1", portFromEnvironment(), "/api/v1",
                                                      build::agentVersion,
                                                      TicketSecurityConfig::loadFromEnvironment()};
  return configuration;
}

std::optional<std::uint16_t> AgentServerConfiguration::parsePort(std::string_view text) {
  // from_chars takes no sign and no spaces; a value past the type's range is an error.
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::int64_t AgentServerConfiguration::portFromEnvironment() {
  // Like the other switches, a value that names no port is ignored.
  const char* value = std::getenv(portVariable);
  if (value == nullptr) return defaultPort;
  return parsePort(value).value_or(defaultPort);
}

}  // namespace velkor
