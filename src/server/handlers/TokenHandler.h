#pragma once

#include "server/APIResponse.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// GET /token/status: the token's state. An absent token is a success with status "absent" only.
struct TokenHandler {
  APIRuntime& runtime;

  APIResponse handle() const;
  static nlohmann::json statusData(const TokenSnapshot& snapshot);
};

}  // namespace velkor
