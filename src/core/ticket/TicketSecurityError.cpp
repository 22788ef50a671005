#include "core/ticket/TicketSecurityError.h"

#include <utility>

namespace velkor {

TicketSecurityError TicketSecurityError::agentTicketInvalid(std::string text) {
  return {Case::agentTicketInvalid, std::move(text)};
}
TicketSecurityError TicketSecurityError::agentTicketActionDenied(std::string text) {
  return {Case::agentTicketActionDenied, std::move(text)};
}
TicketSecurityError TicketSecurityError::agentTicketBindingMismatch(std::string text) {
  return {Case::agentTicketBindingMismatch, std::move(text)};
}
TicketSecurityError TicketSecurityError::jwksUnavailable(std::string text) {
  return {Case::jwksUnavailable, std::move(text)};
}
TicketSecurityError TicketSecurityError::jwksCacheInvalid(std::string text) {
  return {Case::jwksCacheInvalid, std::move(text)};
}
TicketSecurityError TicketSecurityError::agentTicketMissing() {
  return {Case::agentTicketMissing, "agent_ticket is required"};
}
TicketSecurityError TicketSecurityError::agentTicketExpired() {
  return {Case::agentTicketExpired, "agent_ticket expired"};
}
TicketSecurityError TicketSecurityError::agentTicketReplayed() {
  return {Case::agentTicketReplayed, "agent_ticket already consumed"};
}
TicketSecurityError TicketSecurityError::agentTicketAttemptLimit() {
  return {Case::agentTicketAttemptLimit, "agent_ticket sign attempt limit reached"};
}
TicketSecurityError TicketSecurityError::originMissing() {
  return {Case::originMissing, "Origin header is required"};
}
TicketSecurityError TicketSecurityError::originMismatch() {
  return {Case::originMismatch, "Origin does not match agent_ticket origin"};
}
TicketSecurityError TicketSecurityError::unknownKeyID() {
  return {Case::unknownKeyID, "unknown ticket signing kid"};
}

std::int64_t TicketSecurityError::code() const {
  switch (kind_) {
    case Case::agentTicketInvalid:
      return 1502;
    case Case::agentTicketActionDenied:
      return 1505;
    case Case::agentTicketBindingMismatch:
      return 1509;
    case Case::jwksUnavailable:
      return 1508;
    case Case::jwksCacheInvalid:
      return 1511;
    case Case::agentTicketMissing:
      return 1501;
    case Case::agentTicketExpired:
      return 1503;
    case Case::agentTicketReplayed:
      return 1504;
    case Case::agentTicketAttemptLimit:
      return 1510;
    case Case::originMissing:
      return 1001;
    case Case::originMismatch:
      return 1506;
    case Case::unknownKeyID:
      return 1507;
  }
  return 1502;
}

}  // namespace velkor
