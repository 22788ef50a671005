#pragma once

#include <cstdint>
#include <string>

#include "core/config/TicketSecurityConfig.h"

namespace velkor {

// Where the server listens and what it reports.
struct AgentServerConfiguration {
  std::string host;
  std::int64_t port = 0;
  std::string apiPrefix;
  std::string agentVersion;
  TicketSecurityConfig ticketSecurity;

  // Built once, on first use, with the ticket settings read from the environment.
  static const AgentServerConfiguration& defaultConfiguration();

  bool operator==(const AgentServerConfiguration&) const = default;
};

}  // namespace velkor
