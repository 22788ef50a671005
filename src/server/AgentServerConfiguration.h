#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/TicketSecurityConfig.h"

namespace velkor {

// Where the server listens and what it reports.
struct AgentServerConfiguration {
  static constexpr std::int64_t defaultPort = 57601;
  // Sandbox switch for tests and benchmarks, so that they can run beside a running agent.
  static constexpr const char* portVariable = "VELKOR_AGENT_PORT";

  std::string host;
  std::int64_t port = 0;
  std::string apiPrefix;
  std::string agentVersion;
  TicketSecurityConfig ticketSecurity;

  // Built once, on first use, with the port and the ticket settings read from the environment.
  static const AgentServerConfiguration& defaultConfiguration();

  // The port `text` names: decimal digits only, 1-65535; nullopt for anything else.
  static std::optional<std::uint16_t> parsePort(std::string_view text);
  // The port VELKOR_AGENT_PORT names; defaultPort when it is unset or names no port.
  static std::int64_t portFromEnvironment();

  bool operator==(const AgentServerConfiguration&) const = default;
};

}  // namespace velkor
