#pragma once

#include <string_view>

#include "core/util/SecretText.h"
#include "server/APIResponse.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// POST /sign: decodes and checks the body, binds it to the verified ticket, keeps the ticket's
// one-time use and attempt limit, and has the token sign, all on the calling thread. Reached only
// with an agent ticket for "sign". The body is a secret: it carries the PIN.
struct SignHandler {
  APIRuntime& runtime;

  APIResponse handle(const SecretText& body, const VerifiedAgentTicketContext& ticketContext) const;

  // The body's six fields, or invalidRequest / validationFailed with the first broken rule. The
  // parsed tree's copy of the PIN is wiped before it is freed.
  static SignRequest decodeRequest(std::string_view body);
};

}  // namespace velkor
