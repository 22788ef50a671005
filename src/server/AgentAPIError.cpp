#include "server/AgentAPIError.h"

#include <utility>

namespace velkor {

namespace {

struct CatalogueEntry {
  std::int64_t code;
  int httpStatus;
  const char* fixedMessage;  // nullptr for cases that carry their text
};

CatalogueEntry entry(AgentAPIError::Case kind) {
  using C = AgentAPIError::Case;
  switch (kind) {
    case C::invalidRequest:
      return {1001, 400, nullptr};
    case C::validationFailed:
      return {1002, 400, nullptr};
    case C::wrongPIN:
      return {2102, 401, "PIN incorrect"};
    case C::pkcs11Error:
      return {3001, 500, nullptr};
    case C::signingFailed:
      return {3002, 500, nullptr};
    case C::digestError:
      return {3003, 500, nullptr};
    case C::libraryNotFound:
      return {9002, 503, nullptr};
    case C::agentTicketInvalid:
      return {1502, 403, nullptr};
    case C::agentTicketActionDenied:
      return {1505, 403, nullptr};
    case C::agentTicketBindingMismatch:
      return {1509, 403, nullptr};
    case C::jwksUnavailable:
      return {1508, 503, nullptr};
    case C::jwksCacheInvalid:
      return {1511, 503, nullptr};
    case C::certificateNotFound:
      return {1004, 404, "Certificate not found"};
    case C::signingInProgress:
      return {2001, 409, "Another signing operation is already in progress"};
    case C::pinRequired:
      return {2101, 401, "PIN is required"};
    case C::pinLocked:
      return {2103, 422, "Token PIN is locked"};
    case C::noToken:
      return {2201, 422, "No token present"};
    case C::tokenLocked:
      return {2202, 422, "Token is locked"};
    case C::unsupportedMechanism:
      return {2301, 422, "Unsupported signing mechanism"};
    case C::unsupportedKey:
      return {2302, 422, "Unsupported signing key"};
    case C::agentInitializing:
      return {9001, 503, "Agent is initializing"};
    case C::agentTicketMissing:
      return {1501, 401, "agent_ticket is required"};
    case C::agentTicketExpired:
      return {1503, 403, "agent_ticket expired"};
    case C::agentTicketReplayed:
      return {1504, 403, "agent_ticket already consumed"};
    case C::agentTicketAttemptLimit:
      return {1510, 403, "agent_ticket sign attempt limit reached"};
    case C::originMismatch:
      return {1506, 403, "Origin does not match agent_ticket origin"};
    case C::unknownKeyID:
      return {1507, 403, "unknown ticket signing kid"};
  }
  return {1001, 400, nullptr};
}

}  // namespace

AgentAPIError AgentAPIError::withText(Case kind, std::string text) {
  const char* fixed = entry(kind).fixedMessage;
  return AgentAPIError(kind, fixed ? std::string(fixed) : std::move(text));
}

AgentAPIError AgentAPIError::of(Case kind) {
  const char* fixed = entry(kind).fixedMessage;
  return AgentAPIError(kind, fixed ? fixed : "");
}

AgentAPIError AgentAPIError::wrongPIN(std::optional<std::int64_t> retriesRemaining) {
  AgentAPIError error = of(Case::wrongPIN);
  error.retriesRemaining_ = retriesRemaining;
  return error;
}

std::int64_t AgentAPIError::code() const {
  return entry(kind_).code;
}
int AgentAPIError::httpStatus() const {
  return entry(kind_).httpStatus;
}

}  // namespace velkor
