/*
 * Builds the route list by pairing each method and path with a lambda that creates its handler on
 * the shared runtime for a single call. RouteExecution::makeRoute wraps each lambda, and only the
 * health route passes false for mayWait.
 */
#include "server/APIRoutes.h"

#include "server/RouteExecution.h"
#include "server/handlers/CertificateHandler.h"
#include "server/handlers/HealthHandler.h"
#include "server/handlers/SignHandler.h"
#include "server/handlers/TokenHandler.h"

namespace velkor {

std::vector<APIRoute> makeAPIRoutes(APIRuntime& runtime) {
  using Ticket = const VerifiedAgentTicketContext*;
  std::vector<APIRoute> routes;
  routes.push_back(RouteExecution::makeRoute(
      runtime, "GET", "/health", std::nullopt,
      [&runtime](const RouterRequest&, Ticket) { return HealthHandler{runtime}.handle(); },
      /*mayWait=*/false));
  routes.push_back(RouteExecution::makeRoute(
      runtime, "GET", "/token/status", std::nullopt,
      [&runtime](const RouterRequest&, Ticket) { return TokenHandler{runtime}.handle(); }));
  routes.push_back(RouteExecution::makeRoute(
      runtime, "GET", "/certificates", "certificates",
      [&runtime](const RouterRequest&, Ticket) { return CertificateHandler{runtime}.handle(); }));
  // Takes the request by non-const reference, unlike the other routes, so that the body can be
  // taken out of it. The ticket is dereferenced without a test, so this route relies on makeRoute
  // to supply one.
  routes.push_back(RouteExecution::makeRoute(
      runtime, "POST", "/sign", "sign", [&runtime](RouterRequest& request, Ticket ticket) {
        // The body carries the PIN: it is wiped here, whatever the handler makes of it.
        return SignHandler{runtime}.handle(SecretText::takeFrom(request.body), *ticket);
      }));
  return routes;
}

}  // namespace velkor
