#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/AgentAPIError.h"
#include "server/AgentServerConfiguration.h"
#include "server/RouterTypes.h"

namespace velkor {

// Turns one decoded request into one reply: discovery ping, loopback check, API prefix, route
// lookup, CORS policy and preflights. Holds no per-request state, so one instance may serve any
// number of connections on any threads at once.
class Router {
 public:
  Router(AgentServerConfiguration configuration, std::vector<APIRoute> routes);

  // Decides once what a request gets: the finished reply (ping, preflights, rejections, unknown
  // endpoints, routes that never wait), or the deferred run of a route that may wait. Never
  // throws; a deferred run never throws either.
  RouteDecision decide(RouterRequest request) const;

  // The reply to a request whose body exceeded the limit: 413 with the envelope, the request's
  // X-Request-ID echoed and the localhost origin rule applied. `request` holds the head only.
  static RouterResponse bodyTooLarge(const RouterRequest& request);

  // Runs the entry's `respond`; a failure escaping it is still answered (routeFailure) so that
  // every request gets its reply.
  static RouterResponse runRoute(const APIRoute& entry, RouterRequest& request);

  // The reply to a route that failed outside its own error handling or never ran: the failure
  // in the API catalogue (AgentAPIError::from), origin rule D.
  static RouterResponse routeFailure(const RouterRequest& request,
                                     const std::exception_ptr& failure);

  RouterResponse handlePreflight(const RouterRequest& request,
                                 const std::optional<std::string>& requestID,
                                 const std::optional<std::string>& origin) const;

  // True when every comma-separated name is authorization, content-type or x-request-id.
  static bool allowedRequestHeaders(std::string_view value);

  // Absent address, "127.0.0.1", "::1" or any "127." address.
  static bool isLoopbackPeer(const std::optional<std::string>& remoteAddress);

  // The request target up to the first "?".
  static std::string_view barePath(std::string_view target);

  // Reply with a sorted-key JSON payload (a success envelope or the ping). Access-Control-Allow-
  // Origin is `allowOrigin` when given, else the Origin when it is a localhost origin.
  static RouterResponse jsonResponse(int status, const nlohmann::json& payload,
                                     const std::optional<std::string>& requestID,
                                     const std::optional<std::string>& origin,
                                     const std::optional<std::string>& allowOrigin);

  // Failure envelope with the error's status and code; origin fallback as jsonResponse.
  static RouterResponse errorResponse(const AgentAPIError& error,
                                      const std::optional<std::string>& requestID,
                                      const std::optional<std::string>& origin,
                                      const std::optional<std::string>& allowOrigin);

  // Failure envelope for replies built without an AgentAPIError ("Unknown endpoint", ...).
  static RouterResponse failureResponse(int status, std::int64_t code, std::string_view message,
                                        const std::optional<std::string>& requestID,
                                        const std::optional<std::string>& origin,
                                        const std::optional<std::string>& allowOrigin);

  // The Origin when it is a localhost origin (origin rules B and E), else none.
  static std::optional<std::string> localhostOrigin(const std::optional<std::string>& origin);

  // Reply with the router's headers, in their fixed order, and the given body.
  static RouterResponse makeResponse(int status, std::string body,
                                     const std::optional<std::string>& allowOrigin,
                                     const std::optional<std::string>& requestID);

  const AgentServerConfiguration& configuration() const { return configuration_; }
  const std::vector<APIRoute>& routes() const { return routes_; }

 private:
  const APIRoute* findRoute(std::string_view method, std::string_view routeName) const;

  AgentServerConfiguration configuration_;
  std::vector<APIRoute> routes_;
  std::string pingBody_;  // the ping never changes for a configuration
};

}  // namespace velkor
