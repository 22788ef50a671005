/*
 * Wraps an API handler into the `respond` callable of a route. For a protected route the ticket is
 * checked first and the handler receives the verified context; a rejection, like an exception of
 * the handler, travels to one catch block that turns it into an AgentAPIError, logs it and builds
 * the reply. The router runs the callable later, possibly on a worker thread, so the runtime
 * captured by reference must outlive each route made here.
 */
#include "server/RouteExecution.h"

#include <exception>
#include <utility>

#include "server/Router.h"

namespace velkor {

VerifiedAgentTicketContext RouteExecution::verifyProtected(
    APIRuntime& runtime, const std::optional<std::string>& authorization,
    const std::optional<std::string>& origin, const std::string& requiredAction) {
  const VerificationOutcome outcome =
      runtime.verifyProtectedRequest(authorization, origin, requiredAction, runtime.now());
  if (const auto* context = outcome.context()) return *context;
  throw *outcome.error();
}

void RouteExecution::logTicketVerified(APIRuntime& runtime,
                                       const VerifiedAgentTicketContext& context) {
  runtime.log(AgentLogLevel::success,
              "Ticket verified jti=" + context.claims.jti + " purpose=" + context.claims.purpose);
}

void RouteExecution::logTicketFailure(APIRuntime& runtime, const AgentAPIError& error) {
  using C = AgentAPIError::Case;
  // Errors thrown by the handler arrive here too, not just ticket rejections, since makeRoute
  // calls this for each failure.
  switch (error.kind()) {
    case C::agentTicketInvalid:
    case C::agentTicketMissing:
    case C::agentTicketExpired:
      runtime.log(AgentLogLevel::warning, "Ticket rejected: " + error.message());
      return;
    case C::agentTicketReplayed:
      runtime.log(AgentLogLevel::warning, "Ticket replay blocked");
      return;
    case C::agentTicketAttemptLimit:
      runtime.log(AgentLogLevel::warning, "Ticket attempt limit reached");
      return;
    case C::originMismatch:
      runtime.log(AgentLogLevel::warning, "Origin mismatch");
      return;
    case C::jwksUnavailable:
    case C::jwksCacheInvalid:
    case C::unknownKeyID:
      runtime.log(AgentLogLevel::error, "JWKS error: " + error.message());
      return;
    default:
      return;  // the sign handler logs its own outcomes
  }
}

APIRoute RouteExecution::makeRoute(APIRuntime& runtime, std::string method, std::string routeName,
                                   std::optional<std::string> ticketAction, Handler handler,
                                   bool mayWait) {
  // `ticketAction` is copied into the lambda because the returned APIRoute takes the original by
  // move.
  auto respond = [&runtime, ticketAction,
                  handler = std::move(handler)](RouterRequest& request) -> RouterResponse {
    // These three are copied out before the handler runs, as it may take parts of the request, and
    // the catch block still needs the id and the origin.
    auto requestID = headerValue(request.headers, "X-Request-ID");
    if (requestID && requestID->empty()) requestID.reset();
    const auto origin = headerValue(request.headers, "Origin");
    const auto authorization = headerValue(request.headers, "Authorization");
    try {
      std::optional<VerifiedAgentTicketContext> context;
      if (ticketAction) {
        context = verifyProtected(runtime, authorization, origin, *ticketAction);
        logTicketVerified(runtime, *context);
      }
      // The pointer refers to the local `context`, so a handler must not keep it past its return.
      APIResponse response = handler(request, context ? &*context : nullptr);
      // Origin rule C for protected routes (the ticket's canonical origin), B otherwise.
      return Router::jsonResponse(
          200, std::move(response).toJSON(), requestID, origin,
          context ? std::optional<std::string>(context->requestOrigin) : std::nullopt);
    } catch (...) {
      const AgentAPIError error = AgentAPIError::from(std::current_exception());
      logTicketFailure(runtime, error);
      // Origin rule D: the Origin as received, except after an origin mismatch, where only a
      // localhost origin is echoed.
      const bool mismatch = error.kind() == AgentAPIError::Case::originMismatch;
      // With nullopt, errorResponse falls back to localhostOrigin, so another site's origin gets
      // no allow header.
      return Router::errorResponse(error, requestID, origin, mismatch ? std::nullopt : origin);
    }
  };
  return APIRoute{std::move(method), std::move(routeName), std::move(ticketAction),
                  std::move(respond), mayWait};
}

}  // namespace velkor
