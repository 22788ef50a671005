/*
 * Maps a decoded request to a reply, or to a deferred run of its route. `decide` tests in a fixed
 * order: OPTIONS, then the loopback peer, then GET ping, then the API prefix with an exact route
 * match, and whatever is left gets 404. Each reply built here ends in makeResponse, which gives
 * them one header set; the other builders choose body and allowed origin. The configuration,
 * routes and ping body are set in the constructor and only read afterwards, and deferred runs
 * point into `routes_`, so the router must outlive them.
 */
#include "server/Router.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/api/DiscoveryCORS.h"
#include "core/util/ASCIIText.h"
#include "server/APIResponse.h"

namespace velkor {

namespace {

constexpr std::string_view kUnknownEndpoint = "Unknown endpoint";
constexpr std::string_view kLoopbackOnly = "Connections are accepted from 127.0.0.1 only";

bool isPingPath(std::string_view barePath) {
  return barePath == "/ping" || barePath == "/ping/";
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Router::Router(AgentServerConfiguration configuration, std::vector<APIRoute> routes)
    : configuration_(std::move(configuration)), routes_(std::move(routes)) {
  // Encoded once, so that a ping costs a copy of this string instead of a JSON pass. It reads the
  // member, since the parameter has been moved from.
  pingBody_ = APIResponse::encodeSorted(PingResponse{true, configuration_.agentVersion}.toJSON());
}

std::string_view Router::barePath(std::string_view target) {
  // Split at "?" dropping empty pieces: a target of "?x" has "x" as its first piece.
  std::size_t start = 0;
  while (start < target.size() && target[start] == '?') ++start;
  if (start == target.size()) return target;
  const auto end = target.find('?', start);
  return target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool Router::isLoopbackPeer(const std::optional<std::string>& remoteAddress) {
  if (!remoteAddress) return true;
  return *remoteAddress == "127.0.0.1" || *remoteAddress == "::1" ||
         remoteAddress->starts_with("127.");
}

bool Router::allowedRequestHeaders(std::string_view value) {
  std::size_t position = 0;
  // The `<=` lets the loop also see the empty piece after a trailing comma; without a comma,
  // position becomes size + 1 and ends it. For "Authorization, X-Foo" the comma at 13 moves
  // position to 14, the second piece becomes "x-foo", and the answer is false.
  while (position <= value.size()) {
    const auto comma = value.find(',', position);
    const auto piece = value.substr(
        position, comma == std::string_view::npos ? std::string_view::npos : comma - position);
    position = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const std::string name = asciiLowercase(trimASCII(piece, " \t\r\n\v\f"));
    if (name != "authorization" && name != "content-type" && name != "x-request-id") return false;
  }
  return true;
}

std::optional<std::string> Router::localhostOrigin(const std::optional<std::string>& origin) {
  if (origin && DiscoveryCORS::isLocalhostOrigin(*origin)) return origin;
  return std::nullopt;
}

RouterResponse Router::makeResponse(int status, std::string body,
                                    const std::optional<std::string>& allowOrigin,
                                    const std::optional<std::string>& requestID) {
  RouterResponse response;
  response.status = status;
  response.headers.reserve(7);
  // A 204 without a body declares no type; a 404 preflight with an empty body still gets one.
  if (!(status == 204 && body.empty())) {
    response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.headers.emplace_back("Access-Control-Allow-Headers",
                                "Authorization, Content-Type, X-Request-ID");
  response.headers.emplace_back("Access-Control-Max-Age", "3600");
  // The allowed origin changes with the request's Origin, so caches must key on it, even when no
  // allow header is sent.
  response.headers.emplace_back("Vary", "Origin");
  if (allowOrigin) response.headers.emplace_back("Access-Control-Allow-Origin", *allowOrigin);
  if (requestID && !requestID->empty()) response.headers.emplace_back("X-Request-ID", *requestID);
  response.body = std::move(body);
  return response;
}

RouterResponse Router::jsonResponse(int status, const nlohmann::json& payload,
                                    const std::optional<std::string>& requestID,
                                    const std::optional<std::string>& origin,
                                    const std::optional<std::string>& allowOrigin) {
  const auto effectiveOrigin = allowOrigin ? allowOrigin : localhostOrigin(origin);
  std::string body;
  try {
    body = APIResponse::encodeSorted(payload);
  } catch (const std::exception&) {
    // The fallback envelope is encoded under its own guard: if that fails too, the reply is a 500
    // with an empty body. The requested status is dropped either way.
    try {
      body = APIResponse::encodeFailure(3002, "Failed to encode response");
    } catch (const std::exception&) {
      body.clear();
    }
    return makeResponse(500, std::move(body), effectiveOrigin, requestID);
  }
  return makeResponse(status, std::move(body), effectiveOrigin, requestID);
}

RouterResponse Router::errorResponse(const AgentAPIError& error,
                                     const std::optional<std::string>& requestID,
                                     const std::optional<std::string>& origin,
                                     const std::optional<std::string>& allowOrigin) {
  std::string body;
  try {
    body = APIResponse::encodeFailure(error);
  } catch (const std::exception&) {
    body.clear();  // same status and headers, empty body
  }
  return makeResponse(error.httpStatus(), std::move(body),
                      allowOrigin ? allowOrigin : localhostOrigin(origin), requestID);
}

RouterResponse Router::failureResponse(int status, std::int64_t code, std::string_view message,
                                       const std::optional<std::string>& requestID,
                                       const std::optional<std::string>& origin,
                                       const std::optional<std::string>& allowOrigin) {
  std::string body;
  try {
    body = APIResponse::encodeFailure(code, message);
  } catch (const std::exception&) {
    body.clear();
  }
  return makeResponse(status, std::move(body), allowOrigin ? allowOrigin : localhostOrigin(origin),
                      requestID);
}

// Compares the whole rest of the target, case-sensitively: with prefix "/p/", "/p/a" finds route
// "a", while "/p/a?x" looks for "a?x" and does not. The first of two equal entries wins. The
// pointer stays valid as long as `routes_` is unchanged.
const APIRoute* Router::findRoute(std::string_view method, std::string_view routeName) const {
  for (const auto& entry : routes_) {
    if (entry.method == method && entry.routeName == routeName) return &entry;
  }
  return nullptr;
}

RouterResponse Router::routeFailure(const RouterRequest& request,
                                    const std::exception_ptr& failure) {
  const auto origin = headerValue(request.headers, "Origin");
  return errorResponse(AgentAPIError::from(failure),
                       nonEmpty(headerValue(request.headers, "X-Request-ID")), origin, origin);
}

RouterResponse Router::runRoute(const APIRoute& entry, RouterRequest& request) {
  try {
    return entry.respond(request);
  } catch (...) {
    return routeFailure(request, std::current_exception());
  }
}

RouterResponse Router::handlePreflight(const RouterRequest& request,
                                       const std::optional<std::string>& requestID,
                                       const std::optional<std::string>& origin) const {
  const std::string_view target = request.path;
  if (!target.starts_with(configuration_.apiPrefix)) {
    return makeResponse(404, {}, localhostOrigin(origin), requestID);
  }
  const auto routeName = target.substr(configuration_.apiPrefix.size());
  // Only the name is compared, not the route's method, as a preflight arrives as OPTIONS. An
  // unknown name under the prefix is therefore answered like an open route, with 204.
  const bool isProtected = std::any_of(routes_.begin(), routes_.end(), [&](const APIRoute& r) {
    return r.ticketAction && r.routeName == routeName;
  });
  if (!isProtected) return makeResponse(204, {}, localhostOrigin(origin), requestID);

  // The protected branch echoes the Origin, so it needs one; its refusals carry no allow header,
  // which makes the browser block the real request.
  if (!origin || origin->empty()) return makeResponse(400, {}, std::nullopt, requestID);
  const auto requestedHeaders = headerValue(request.headers, "Access-Control-Request-Headers");
  if (requestedHeaders && !requestedHeaders->empty() && !allowedRequestHeaders(*requestedHeaders)) {
    return makeResponse(403, {}, std::nullopt, requestID);
  }
  const auto requestedMethod = headerValue(request.headers, "Access-Control-Request-Method");
  if (requestedMethod && !requestedMethod->empty() && *requestedMethod != "GET" &&
      *requestedMethod != "POST") {
    return makeResponse(403, {}, std::nullopt, requestID);
  }
  // Protected routes are reached from any site; the agent ticket, not CORS, is the gate.
  return makeResponse(204, {}, origin, requestID);
}

RouteDecision Router::decide(RouterRequest request) const {
  // Both are copies, so they hold up when the request is moved below; `path` is a view into it and
  // must not be used after that.
  const auto requestID = nonEmpty(headerValue(request.headers, "X-Request-ID"));
  const auto origin = headerValue(request.headers, "Origin");
  const auto path = barePath(request.path);

  if (request.method == "OPTIONS") {
    if (isPingPath(path)) {
      auto allow = DiscoveryCORS::allowOrigin(origin);
      return makeResponse(204, {}, allow ? allow : localhostOrigin(origin), requestID);
    }
    return handlePreflight(request, requestID, origin);
  }

  // Comes before the ping and the routes, so neither answers a remote peer.
  if (!isLoopbackPeer(request.remoteAddress)) {
    return failureResponse(400, 1001, kLoopbackOnly, requestID, origin, std::nullopt);
  }

  if (request.method == "GET" && isPingPath(path)) {
    auto allow = DiscoveryCORS::allowOrigin(origin);
    return makeResponse(200, pingBody_, allow ? allow : localhostOrigin(origin), requestID);
  }

  const std::string_view target = request.path;
  if (target.starts_with(configuration_.apiPrefix)) {
    if (const auto* entry =
            findRoute(request.method, target.substr(configuration_.apiPrefix.size()))) {
      if (!entry->mayWait) return runRoute(*entry, request);
      // The request moves to the heap because the work and its completion share it: `respond` may
      // change it, and the completion still reads its headers if the work fails or is dropped. The
      // shared_ptr also keeps the lambda copyable, as std::function demands.
      return DeferredRoute{[entry, request = std::make_shared<RouterRequest>(std::move(request))](
                               const AgentAsyncBridge::Executor& workers,
                               DeferredRoute::Reply reply) {
        AgentAsyncBridge::handOff(
            workers, [entry, request] { return runRoute(*entry, *request); },
            [request, reply = std::move(reply)](AgentAsyncBridge::Outcome<RouterResponse> outcome) {
              // A refused or dropped run has no value; its failure becomes an error reply here, so
              // the client still gets an answer.
              reply(outcome.hasValue() ? std::move(outcome).take()
                                       : routeFailure(*request, outcome.failure()));
            });
      }};
    }
  }
  return failureResponse(404, 1001, kUnknownEndpoint, requestID, origin, std::nullopt);
}

RouterResponse Router::bodyTooLarge(const RouterRequest& request) {
  return failureResponse(413, 1001, "Request body too large",
                         nonEmpty(headerValue(request.headers, "X-Request-ID")),
                         headerValue(request.headers, "Origin"), std::nullopt);
}

}  // namespace velkor
