#pragma once

#include "server/APIResponse.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// GET /certificates: the token's signing certificates readable without a PIN, in the token
// manager's order. Reached only with an agent ticket for "certificates".
struct CertificateHandler {
  APIRuntime& runtime;

  APIResponse handle() const;
  static nlohmann::json certificateData(const TokenCertificate& certificate);
};

}  // namespace velkor
