#include "server/handlers/HealthHandler.h"

#include <chrono>

namespace velkor {

APIResponse HealthHandler::handle() const {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(runtime.now() - runtime.startedAt());
  nlohmann::json data = {
      {"version", runtime.agentVersion()},
      {"platform", "linux"},
      {"provider", runtime.providerName()},
      {"uptime_seconds", static_cast<std::int64_t>(uptime.count())},
  };
  return APIResponse::ok("agent healthy", std::move(data));
}

}  // namespace velkor
