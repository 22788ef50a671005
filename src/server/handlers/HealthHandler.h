#pragma once

#include "server/APIResponse.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// GET /health: version, platform, provider and uptime. Never fails and never waits: it does not
// consult readiness or touch the token.
struct HealthHandler {
  APIRuntime& runtime;

  APIResponse handle() const;
};

}  // namespace velkor
