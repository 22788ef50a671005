#pragma once

#include <string_view>

#include "server/APIResponse.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// POST /sign: decodes and checks the body, binds it to the verified ticket, keeps the ticket's
// one-time use and attempt limit, and has the token sign. Reached only with an agent ticket for
// "sign".
struct SignHandler {
  APIRuntime& runtime;

  APIResponse handle(std::string_view body, const VerifiedAgentTicketContext& ticketContext) const;

  // The body's six fields, or invalidRequest / validationFailed with the first broken rule.
  static SignRequest decodeRequest(std::string_view body);
};

}  // namespace velkor
