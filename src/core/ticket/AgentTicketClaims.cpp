#include "core/ticket/AgentTicketClaims.h"

#include <algorithm>

namespace velkor {

bool AgentTicketClaims::hasAction(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace velkor
