#pragma once

#include <functional>
#include <optional>
#include <string>

#include "server/APIResponse.h"
#include "server/AgentAPIError.h"
#include "server/RouterTypes.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// What happens around an API handler: the agent-ticket check of protected routes and its log
// line, the call, the success reply, and the one conversion of every failure into the API error
// catalogue with its log line and reply.
class RouteExecution {
 public:
  // The handler of a route; `ticket` is set for protected routes only. It may take what it needs
  // out of the request.
  using Handler =
      std::function<APIResponse(RouterRequest& request, const VerifiedAgentTicketContext* ticket)>;

  // An API route whose `respond` runs `handler` as described above; it never throws.
  static APIRoute makeRoute(APIRuntime& runtime, std::string method, std::string routeName,
                            std::optional<std::string> ticketAction, Handler handler,
                            bool mayWait = true);

  // The verified context, or the rejection thrown as its TicketSecurityError.
  static VerifiedAgentTicketContext verifyProtected(APIRuntime& runtime,
                                                    const std::optional<std::string>& authorization,
                                                    const std::optional<std::string>& origin,
                                                    const std::string& requiredAction);

  static void logTicketVerified(APIRuntime& runtime, const VerifiedAgentTicketContext& context);
  static void logTicketFailure(APIRuntime& runtime, const AgentAPIError& error);
};

}  // namespace velkor
