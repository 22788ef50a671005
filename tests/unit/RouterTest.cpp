/*
 * Checks how a Router turns a request's method, path, headers and peer address into an exact
 * reply. One large table pins status, headers and body for preflights, pings, matched routes and
 * errors; it sends each case through test::route, which returns a finished reply whether or not
 * the route was deferred. Later tests call decide() themselves and start the DeferredRoute with
 * executors of their own, to pin where the work runs and what happens when it is dropped. The last
 * ones cover the static helpers for header lists, paths and peer addresses.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fixtures/RouterTestSupport.h"
#include "server/APIResponse.h"
#include "server/Router.h"

namespace velkor {
namespace {

// A secure origin that isn't local. The table expects it to be echoed for pings and for protected
// routes' preflights, but not for unprotected routes, where the reply simply carries no
// Access-Control-Allow-Origin.
const std::string kForeign = "https://shop.example";
const std::string kLocal = "http://localhost:3000";
// Bodies are compared as whole strings, so key order and spacing count. The version has to agree
// with agentVersion in testConfiguration().
const std::string kPing = R"({"status":"running","success":true,"version":"1.0.3"})";
const std::string kUnknown = R"({"code":1001,"success":false,"message":"Unknown endpoint"})";
// Shares code 1001 with the unknown-endpoint reply; the cases tell the two apart by message and by
// status, 400 here against 404 there.
const std::string kLoopbackOnly =
    R"({"code":1001,"success":false,"message":"Connections are accepted from 127.0.0.1 only"})";

// Routes are declared without the prefix and requested with it, so with "/api/v1" here the route
// "/sign" is reached as "/api/v1/sign".
AgentServerConfiguration testConfiguration() {
  AgentServerConfiguration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = 57601;
  configuration.apiPrefix = "/api/v1";
  configuration.agentVersion = "1.0.3";
  return configuration;
}

// Builds the full header list a reply must have, in order, because the tests compare lists for
// equality and a header that is extra, missing or moved fails them. contentType is false for the
// 204 replies and true for the others, including 400 and 403 preflights whose body is empty.
// Leaving allowOrigin or requestID unset means that header must be absent, not blank.
HeaderList expectedHeaders(bool contentType, std::optional<std::string> allowOrigin,
                           std::optional<std::string> requestID = std::nullopt) {
  HeaderList headers;
  if (contentType) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Request-ID");
  headers.emplace_back("Access-Control-Max-Age", "3600");
  headers.emplace_back("Vary", "Origin");
  if (allowOrigin) headers.emplace_back("Access-Control-Allow-Origin", *allowOrigin);
  if (requestID) headers.emplace_back("X-Request-ID", *requestID);
  return headers;
}

// Routes shaped like the agent's: two unprotected GETs, two protected ones.
std::vector<APIRoute> testRoutes() {
  // Makes a handler that answers 200 with the given message. The message is captured by value
  // because the handler outlives this call, and the request's own id and origin are passed on so
  // that the reply's headers depend on them.
  auto reply = [](std::string message) {
    return [message](const RouterRequest& request) {
      return Router::jsonResponse(200, APIResponse::ok(message).toJSON(),
                                  headerValue(request.headers, "X-Request-ID"),
                                  headerValue(request.headers, "Origin"), std::nullopt);
    };
  };
  // The third field is what makes a route protected: with it set, a preflight needs an Origin and
  // has its requested method and headers checked. "/health" has to stay first, since a later test
  // changes the front element. "/throws" lets an exception escape so that the router's own 500
  // reply can be seen.
  return {
      {"GET", "/health", std::nullopt, reply("health")},
      {"GET", "/token/status", std::nullopt, reply("token")},
      {"GET", "/certificates", "certificates", reply("certificates")},
      {"POST", "/sign", "sign", reply("sign")},
      {"GET", "/throws", std::nullopt,
       [](const RouterRequest&) -> RouterResponse { throw std::runtime_error("disk on fire"); }},
  };
}

// One request and the complete reply expected for it. The table fills the fields by position, so
// reordering them here changes the meaning of every row.
struct RouteCase {
  const char* name;
  std::string method;
  std::string path;
  HeaderList headers;
  // Unset means the peer is unknown, which is accepted like a loopback address; the "no peer
  // address" ping expects 200.
  std::optional<std::string> remoteAddress;
  int status;
  HeaderList replyHeaders;
  std::string body;
};

TEST(RouterTest, RepliesWithExactStatusHeadersAndBody) {
  const Router router(testConfiguration(), testRoutes());
  // Successful envelopes run code, message, success, while the error bodies above run code,
  // success, message. The difference shows because bodies are compared as text.
  const std::string healthBody = R"({"code":0,"message":"health","success":true})";
  // Several rows differ in one detail that decides the outcome. A preflight for "/api/v1/sign"
  // from the foreign origin echoes that origin, but with "?x=1" added the path no longer counts as
  // protected and the origin is left out. A GET preflight for the POST-only sign route still gets
  // 204, while an actual GET there gets 404. Pings accept a trailing slash or a query, but
  // "/api/v1/health/" and "/api/v1/health?x=1" are both unknown.
  const std::vector<RouteCase> cases = {
      {"ping preflight, secure foreign origin",
       "OPTIONS",
       "/ping",
       {{"Origin", kForeign}},
       "127.0.0.1",
       204,
       expectedHeaders(false, kForeign),
       ""},
      {"ping preflight, insecure foreign origin",
       "OPTIONS",
       "/ping/",
       {{"Origin", "http://evil.example"}},
       "127.0.0.1",
       204,
       expectedHeaders(false, std::nullopt),
       ""},
      {"ping preflight from another machine is still answered",
       "OPTIONS",
       "/ping",
       {{"Origin", kLocal}},
       "10.1.2.3",
       204,
       expectedHeaders(false, kLocal),
       ""},
      {"protected preflight, any origin",
       "OPTIONS",
       "/api/v1/sign",
       {{"Origin", kForeign},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Authorization, CONTENT-type ,\tX-Request-Id"}},
       "127.0.0.1",
       204,
       expectedHeaders(false, kForeign),
       ""},
      {"protected preflight without Origin",
       "OPTIONS",
       "/api/v1/sign",
       {{"Access-Control-Request-Method", "POST"}},
       "127.0.0.1",
       400,
       expectedHeaders(true, std::nullopt),
       ""},
      {"protected preflight with empty Origin",
       "OPTIONS",
       "/api/v1/certificates",
       {{"Origin", ""}},
       "127.0.0.1",
       400,
       expectedHeaders(true, std::nullopt),
       ""},
      {"protected preflight, lower-case method",
       "OPTIONS",
       "/api/v1/sign",
       {{"Origin", kForeign}, {"Access-Control-Request-Method", "post"}},
       "127.0.0.1",
       403,
       expectedHeaders(true, std::nullopt),
       ""},
      {"protected preflight, PUT",
       "OPTIONS",
       "/api/v1/certificates",
       {{"Origin", kForeign}, {"Access-Control-Request-Method", "PUT"}},
       "127.0.0.1",
       403,
       expectedHeaders(true, std::nullopt),
       ""},
      {"protected preflight, foreign header",
       "OPTIONS",
       "/api/v1/sign",
       {{"Origin", kForeign}, {"Access-Control-Request-Headers", "authorization, x-custom"}},
       "127.0.0.1",
       403,
       expectedHeaders(true, std::nullopt),
       ""},
      {"protected preflight, GET on the sign route is not matched against it",
       "OPTIONS",
       "/api/v1/sign",
       {{"Origin", kForeign}, {"Access-Control-Request-Method", "GET"}},
       "127.0.0.1",
       204,
       expectedHeaders(false, kForeign),
       ""},
      {"unprotected preflight, foreign origin",
       "OPTIONS",
       "/api/v1/health",
       {{"Origin", kForeign}},
       "127.0.0.1",
       204,
       expectedHeaders(false, std::nullopt),
       ""},
      {"unprotected preflight, localhost origin",
       "OPTIONS",
       "/api/v1/health",
       {{"Origin", kLocal}},
       "127.0.0.1",
       204,
       expectedHeaders(false, kLocal),
       ""},
      {"preflight with a query is not protected",
       "OPTIONS",
       "/api/v1/sign?x=1",
       {{"Origin", kForeign}},
       "127.0.0.1",
       204,
       expectedHeaders(false, std::nullopt),
       ""},
      {"preflight outside the prefix",
       "OPTIONS",
       "/other",
       {{"Origin", kLocal}},
       "127.0.0.1",
       404,
       expectedHeaders(true, kLocal),
       ""},
      {"ping with query, secure foreign origin",
       "GET",
       "/ping?cache=1",
       {{"Origin", kForeign}},
       "127.0.0.1",
       200,
       expectedHeaders(true, kForeign),
       kPing},
      {"ping, insecure foreign origin",
       "GET",
       "/ping",
       {{"Origin", "http://evil.example:8080"}},
       "127.0.0.1",
       200,
       expectedHeaders(true, std::nullopt),
       kPing},
      {"ping, null origin",
       "GET",
       "/ping/",
       {{"Origin", "null"}},
       "127.0.0.1",
       200,
       expectedHeaders(true, std::nullopt),
       kPing},
      {"ping, localhost without port is not local",
       "GET",
       "/ping",
       {{"Origin", "http://localhost"}},
       "127.0.0.1",
       200,
       expectedHeaders(true, std::nullopt),
       kPing},
      {"ping, no peer address",
       "GET",
       "/ping",
       {},
       std::nullopt,
       200,
       expectedHeaders(true, std::nullopt),
       kPing},
      {"ping from another machine",
       "GET",
       "/ping",
       {{"Origin", kLocal}},
       "192.168.1.20",
       400,
       expectedHeaders(true, kLocal),
       kLoopbackOnly},
      {"health from another machine, foreign origin",
       "GET",
       "/api/v1/health",
       {{"Origin", kForeign}},
       "10.0.0.5",
       400,
       expectedHeaders(true, std::nullopt),
       kLoopbackOnly},
      {"POST ping is not the ping",
       "POST",
       "/ping",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"any 127/8 peer",
       "GET",
       "/api/v1/health",
       {},
       "127.8.9.10",
       200,
       expectedHeaders(true, std::nullopt),
       healthBody},
      {"IPv6 loopback peer",
       "GET",
       "/api/v1/health",
       {},
       "::1",
       200,
       expectedHeaders(true, std::nullopt),
       healthBody},
      {"health with localhost origin",
       "GET",
       "/api/v1/health",
       {{"Origin", kLocal}},
       "127.0.0.1",
       200,
       expectedHeaders(true, kLocal),
       healthBody},
      {"health with query string",
       "GET",
       "/api/v1/health?x=1",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"health with trailing slash",
       "GET",
       "/api/v1/health/",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"GET on the sign route",
       "GET",
       "/api/v1/sign",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"PUT on the sign route, localhost origin",
       "PUT",
       "/api/v1/sign",
       {{"Origin", kLocal}},
       "127.0.0.1",
       404,
       expectedHeaders(true, kLocal),
       kUnknown},
      {"POST on health",
       "POST",
       "/api/v1/health",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"route names are case-sensitive",
       "GET",
       "/api/v1/Health",
       {},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"outside the prefix, foreign origin",
       "GET",
       "/health",
       {{"Origin", kForeign}},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt),
       kUnknown},
      {"request id echoed",
       "GET",
       "/nothing",
       {{"x-request-id", "req-42"}},
       "127.0.0.1",
       404,
       expectedHeaders(true, std::nullopt, "req-42"),
       kUnknown},
      {"first of repeated request ids",
       "GET",
       "/ping",
       {{"X-Request-ID", "first"}, {"X-Request-ID", "second"}},
       "127.0.0.1",
       200,
       expectedHeaders(true, std::nullopt, "first"),
       kPing},
      {"empty request id is not echoed",
       "OPTIONS",
       "/ping",
       {{"X-Request-ID", ""}},
       "127.0.0.1",
       204,
       expectedHeaders(false, std::nullopt),
       ""},
      {"a failure escaping a route is answered (origin echoed as for route failures)",
       "GET",
       "/api/v1/throws",
       {{"Origin", kForeign}, {"X-Request-ID", "r1"}},
       "127.0.0.1",
       500,
       expectedHeaders(true, kForeign, "r1"),
       R"({"code":3002,"success":false,"message":"disk on fire"})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since the rows all share the same three checks.
    SCOPED_TRACE(c.name);
    const RouterResponse response =
        test::route(router, RouterRequest{c.method, c.path, c.headers, "", c.remoteAddress});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers, c.replyHeaders);
    EXPECT_EQ(response.body, c.body);
  }
}

// A route's path is matched with its query included: "/sign?mode=x" is registered and
// "/api/v1/sign?mode=x" reaches it. The handler sees the request as sent, with prefix and query
// still in the path.
TEST(RouterTest, RouteReceivesTheWholeRequest) {
  std::optional<RouterRequest> seen;
  std::vector<APIRoute> routes = {{"POST", "/sign?mode=x", "sign", [&](const RouterRequest& r) {
                                     // Keeps a copy, so the request can still be inspected after
                                     // the handler has returned.
                                     seen = r;
                                     return RouterResponse{201, {}, "done"};
                                   }}};
  const Router router(testConfiguration(), routes);
  const RouterRequest request{
      "POST", "/api/v1/sign?mode=x", {{"Authorization", "Bearer t"}}, "{\"a\":1}", "127.0.0.1"};
  const RouterResponse response = test::route(router, request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "done");
  // Stops the test if the handler did not run, because the lines below dereference the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "/api/v1/sign?mode=x");
  EXPECT_EQ(seen->body, "{\"a\":1}");
  EXPECT_EQ(seen->headers, request.headers);
}

// Checks which requests decide() answers on the spot and which it hands back as a DeferredRoute.
// Routes defer unless mayWait is turned off, as "/token/status" shows by deferring with its
// default setting.
TEST(RouterTest, DefersOnlyRoutesThatMayWait) {
  std::vector<APIRoute> routes = testRoutes();
  routes.front().mayWait = false;  // "/health" answers at once
  const Router router(testConfiguration(), routes);
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> remote;
    bool deferred;
    int status;  // of the reply, deferred or not
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", "127.0.0.1", false, 200},
      {"GET", "/api/v1/token/status", "127.0.0.1", true, 200},
      {"POST", "/api/v1/sign", std::nullopt, true, 200},
      {"GET", "/api/v1/throws", "127.0.0.1", true, 500},
      {"OPTIONS", "/api/v1/sign", "127.0.0.1", false, 400},
      {"GET", "/api/v1/token/status", "10.0.0.1", false, 400},
      {"GET", "/ping", "127.0.0.1", false, 200},
      {"GET", "/api/v1/sign", "127.0.0.1", false, 404},
      {"GET", "/health", "127.0.0.1", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RouterRequest request{c.method, c.path, {}, "", c.remote};
    // Looks only at the kind of decision; the DeferredRoute made here is discarded without being
    // started. The status is then checked through a separate call, so each row is routed afresh.
    ASSERT_EQ(std::holds_alternative<DeferredRoute>(router.decide(request)), c.deferred);
    EXPECT_EQ(test::route(router, request).status, c.status);
  }
}

// Follows one deferred route through a real worker thread, counting hand-offs and replies and
// comparing thread ids to show that the handler and the reply callback share the worker.
TEST(RouterTest, ADeferredRouteIsHandedOffOnceAndRepliesFromTheThreadThatRanIt) {
  std::thread::id ranOn;
  std::vector<APIRoute> routes = {{"GET", "/token/status", std::nullopt, [&](const RouterRequest&) {
                                     ranOn = std::this_thread::get_id();
                                     return RouterResponse{200, {}, "token"};
                                   }}};
  const Router router(testConfiguration(), routes);
  RouteDecision decision =
      router.decide(RouterRequest{"GET", "/api/v1/token/status", {}, "", "127.0.0.1"});
  ASSERT_TRUE(std::holds_alternative<DeferredRoute>(decision));

  int handOffs = 0;
  std::vector<std::thread> workers;
  // Starts one thread per task. The threads are kept because each must be joined: destroying a
  // joinable std::thread ends the program.
  const AgentAsyncBridge::Executor executor = [&](std::function<void()> task) {
    ++handOffs;
    workers.emplace_back(std::move(task));
  };
  // Carries the reply and the id of the thread that delivered it back to the test thread.
  std::promise<std::pair<RouterResponse, std::thread::id>> replied;
  int replies = 0;
  std::get<DeferredRoute>(decision).start(executor, [&](RouterResponse response) {
    // Counted before set_value, so the increment is visible once get() returns even though replies
    // is a plain int. A second reply would make set_value throw std::future_error.
    ++replies;
    replied.set_value({std::move(response), std::this_thread::get_id()});
  });
  // Blocks until the callback has run.
  auto [response, repliedOn] = replied.get_future().get();
  // Joining before the checks lets each task finish completely, so the counts and ranOn are no
  // longer being written when they are read.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(handOffs, 1);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(response.body, "token");
  // The test thread is still alive, so its id can't have been reused for a worker.
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(repliedOn, ranOn);
}

// Covers two ways the work can be lost: the executor destroys the task without running it, or
// throws instead of accepting it. Either way the client must get exactly one 503, and the handler
// must not run.
TEST(RouterTest, ADeferredRouteWhoseWorkNeverRunsIsAnsweredAgentInitializing) {
  bool ran = false;
  std::vector<APIRoute> routes = {{"POST", "/sign", "sign", [&](const RouterRequest&) {
                                     ran = true;
                                     return RouterResponse{200, {}, "signed"};
                                   }}};
  const Router router(testConfiguration(), routes);
  // The task is taken by value and destroyed when this call ends, so whatever the task owned is
  // released without its body having run.
  const AgentAsyncBridge::Executor dropping = [](std::function<void()>) {};
  const AgentAsyncBridge::Executor refusing = [](std::function<void()>) {
    throw std::runtime_error("workers stopped");
  };
  for (const auto* executor : {&dropping, &refusing}) {
    // Decided anew for each executor, so both start from a DeferredRoute that hasn't been used.
    RouteDecision decision = router.decide(RouterRequest{
        "POST", "/api/v1/sign", {{"Origin", kForeign}, {"X-Request-ID", "r9"}}, "{}", "127.0.0.1"});
    ASSERT_TRUE(std::holds_alternative<DeferredRoute>(decision));
    std::vector<RouterResponse> replies;
    std::get<DeferredRoute>(decision).start(
        *executor, [&](RouterResponse response) { replies.push_back(std::move(response)); });
    // Checked straight after start() with no waiting, so the reply has to arrive before start()
    // returns. A vector is used so that a duplicate reply would show as size 2.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 503);
    // The sign route is protected, so even this failure echoes the foreign origin, along with the
    // request id.
    EXPECT_EQ(replies[0].headers, expectedHeaders(true, kForeign, "r9"));
    EXPECT_EQ(replies[0].body,
              R"({"code":9001,"success":false,"message":"Agent is initializing"})");
  }
  // Checked after the loop, so it covers both executors.
  EXPECT_FALSE(ran);
}

// bodyTooLarge is static and builds its reply from the request alone, without a configuration or
// route table. It therefore echoes a local origin but not a foreign one, even for the protected
// sign path, unlike the 503 above.
TEST(RouterTest, BodyTooLargeIsTheEnvelopeWithTheRequestsHeaders) {
  const RouterResponse response = Router::bodyTooLarge(RouterRequest{
      "POST", "/api/v1/sign", {{"X-Request-ID", "r-1"}, {"Origin", kLocal}}, "", "127.0.0.1"});
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.headers, expectedHeaders(true, kLocal, "r-1"));
  EXPECT_EQ(response.body, R"({"code":1001,"success":false,"message":"Request body too large"})");
  const RouterResponse foreign = Router::bodyTooLarge(
      RouterRequest{"POST", "/api/v1/sign", {{"Origin", kForeign}}, "", "127.0.0.1"});
  EXPECT_EQ(foreign.headers, expectedHeaders(true, std::nullopt));
}

TEST(RouterTest, PingReportsConfiguredVersion) {
  AgentServerConfiguration configuration = testConfiguration();
  configuration.agentVersion = "2.5.0-beta";
  // Ping is answered by the router itself, so an empty route list is enough.
  const Router router(configuration, {});
  EXPECT_EQ(test::route(router, RouterRequest{"GET", "/ping", {}, "", "127.0.0.1"}).body,
            R"({"status":"running","success":true,"version":"2.5.0-beta"})");
}

// Names are split at commas, trimmed and compared without regard to case, and a single unlisted
// name rejects the whole value. Empty pieces are skipped, so "authorization,,content-type" passes,
// but a piece holding only a space is not: "authorization, ,content-type" fails. Matching is on
// the whole name, which is why "authorizations" is refused.
TEST(RouterTest, AllowedRequestHeaders) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {",,", true},
      {"authorization", true},
      {"Authorization, Content-Type, X-Request-ID", true},
      {" AUTHORIZATION ,\r\n content-type\t", true},
      {"authorization,,content-type", true},
      {"authorization, x-custom", false},
      {"authorization, ,content-type", false},
      {"accept", false},
      {"authorizations", false},
  };
  for (const auto& [value, allowed] : cases) {
    EXPECT_EQ(Router::allowedRequestHeaders(value), allowed) << '"' << value << '"';
  }
}

TEST(RouterTest, BarePathStopsAtFirstQuestionMark) {
  EXPECT_EQ(Router::barePath("/ping?x=1?y"), "/ping");
  EXPECT_EQ(Router::barePath("/ping"), "/ping");
  // With nothing before the '?', the result is the text after it, and a lone '?' comes back
  // unchanged. The result is thus not empty in either case.
  EXPECT_EQ(Router::barePath("?x"), "x");
  EXPECT_EQ(Router::barePath("?"), "?");
}

// The whole 127.x.x.x range and "::1" count as loopback, and so does a missing address.
TEST(RouterTest, LoopbackPeers) {
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1"}) {
    EXPECT_TRUE(Router::isLoopbackPeer(std::string(address))) << address;
  }
  EXPECT_TRUE(Router::isLoopbackPeer(std::nullopt));
  for (const char* address : {"10.0.0.1", "128.0.0.1", "::2", "fe80::1", "0.0.0.0", "1127.0.0.1"}) {
    EXPECT_FALSE(Router::isLoopbackPeer(std::string(address))) << address;
  }
}

}  // namespace
}  // namespace velkor
