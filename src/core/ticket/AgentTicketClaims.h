#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"

namespace velkor {

// The action names the agent checks in a ticket's "actions" claim.
namespace AgentTicketAction {
inline constexpr std::string_view certificates = "certificates";
inline constexpr std::string_view sign = "sign";
}  // namespace AgentTicketAction

// The only accepted payload "typ".
namespace AgentTicketType {
inline constexpr std::string_view agentTicket = "agent_ticket";
}  // namespace AgentTicketType

// The claims of a verified agent ticket. Times are whole seconds since 1970, held as clock time
// points (values beyond the clock's range are clamped to its ends).
struct AgentTicketClaims {
  std::string typ;
  std::string jti;
  std::string challengeID;
  std::string customerUUID;
  std::string origin;  // canonical form
  std::string purpose;
  std::vector<std::string> actions;
  std::string issuer;
  std::string audience;
  Clock::TimePoint issuedAt;
  Clock::TimePoint notBefore;
  Clock::TimePoint expiresAt;
  std::string kid;

  bool hasAction(std::string_view action) const;

  bool operator==(const AgentTicketClaims&) const = default;
};

}  // namespace velkor
