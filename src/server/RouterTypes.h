#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/AgentAsyncBridge.h"

namespace velkor {

// Header list in received (or added) order; names compare case-insensitively, repeats remain.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, if present (names compared case-insensitively).
std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name);

// One decoded HTTP request as the server hands it to the router.
struct RouterRequest {
  std::string method;  // as decoded: "GET", "POST", "OPTIONS", or any other token
  std::string path;    // request target exactly as received, query string included
  HeaderList headers;
  std::string body;
  std::optional<std::string> remoteAddress;
};

// One reply; the server adds Content-Length.
struct RouterResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// Standard reason phrase of an HTTP status ("OK", "No Content", ...).
std::string_view reasonPhrase(int status);

// One API route below the prefix; `ticketAction` is set for protected routes. A route that may
// wait for token or ticket work (`mayWait`) is run away from the event loops, so that it never
// holds up the pings and preflights of other connections. `respond` may take what it needs out
// of the request (the sign route wipes the body it decoded).
struct APIRoute {
  std::string method;
  std::string routeName;
  std::optional<std::string> ticketAction;
  std::function<RouterResponse(RouterRequest&)> respond;
  bool mayWait = true;
};

// Work the transport hands off its event loop once. `start` gives the whole of it to `workers`
// and calls `reply` exactly once with the request's reply: from the worker that ran it, or with
// agentInitializing from whichever thread let it go when the workers refuse or drop it. `reply`
// must not throw.
struct DeferredRoute {
  using Reply = std::function<void(RouterResponse)>;
  std::function<void(const AgentAsyncBridge::Executor& workers, Reply reply)> start;
};

// The router's one decision for a request: the reply, or the work that produces it.
using RouteDecision = std::variant<RouterResponse, DeferredRoute>;

}  // namespace velkor
