#pragma once

#include <vector>

#include "server/RouterTypes.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// The agent's API routes below the prefix: health, token status, certificates and sign, each
// bound to `runtime` (which must outlive them).
std::vector<APIRoute> makeAPIRoutes(APIRuntime& runtime);

}  // namespace velkor
