#include "server/AgentServerConfiguration.h"

#include "BuildConfig.h"

namespace velkor {

const AgentServerConfiguration& AgentServerConfiguration::defaultConfiguration() {
  static const AgentServerConfiguration configuration{"127.0.0.1", 57601, "/api/v1",
                                                      build::agentVersion,
                                                      TicketSecurityConfig::loadFromEnvironment()};
  return configuration;
}

}  // namespace velkor
