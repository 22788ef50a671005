// Router::decide (deferred routes run in place) with the agent's real API routes over a fake
// runtime (no token, no network). Input: one flags byte, then a request written like HTTP/1.1
// ("METHOD target", header lines, an empty line, the body). Every request must get a well-formed
// reply, and no request may reach the token unless it is a POST to the sign route with a verified
// ticket and a valid body.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "core/model/AgentError.h"
#include "fixtures/FakeAPIRuntime.h"
#include "fixtures/RouterTestSupport.h"
#include "server/APIRoutes.h"
#include "server/AgentAPIError.h"
#include "server/Router.h"
#include "server/handlers/SignHandler.h"

using namespace velkor;

namespace {

// Turns one fuzz input into one request and checks the reply against what the fake runtime
// recorded. The first byte is a set of independent bits: arrange uses them to decide how the
// runtime behaves, parseRequest to choose the peer address, and the final checks to know what was
// allowed. For example, 0x21 means a verified ticket and a failing token. The runtime must be
// arranged before the request is routed, because its list of calls is the evidence read
// afterwards.
enum Flag : std::uint8_t {
  ticketVerified = 1 << 0,
  foreignPeer = 1 << 1,
  notReady = 1 << 2,
  noPeerAddress = 1 << 3,
  signFails = 1 << 4,
  tokenFails = 1 << 5,
};

// Cuts the next line off the front of rest and returns it as a view into the same bytes. Without a
// line feed, the whole remainder is the line and rest becomes empty, which ends the caller's loop.
// One trailing carriage return is dropped, so "GET /x\r\nA: b" gives "GET /x" and leaves "A: b".
std::string_view takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

RouterRequest parseRequest(std::string_view rest, std::uint8_t flags) {
  RouterRequest request;
  const std::string_view requestLine = takeLine(rest);
  const auto space = requestLine.find(' ');
  request.method = std::string(requestLine.substr(0, space));
  // Without a space the whole line is the method and the path keeps its default. The target ends
  // at the next space, so "GET /a HTTP/1.1" gives the path "/a".
  if (space != std::string_view::npos) {
    const std::string_view target = requestLine.substr(space + 1);
    request.path = std::string(target.substr(0, target.find(' ')));
  }
  while (!rest.empty()) {
    const std::string_view line = takeLine(rest);
    // The empty line is already consumed here, so rest holds exactly the body.
    if (line.empty()) break;
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
    // The HTTP parser lets no line break into a name or value.
    if (hasLineBreak(name) || hasLineBreak(value)) continue;
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  request.body = std::string(rest);
  // noPeerAddress wins over foreignPeer: with both set, the request carries no address.
  if ((flags & noPeerAddress) == 0) {
    request.remoteAddress = (flags & foreignPeer) != 0 ? "192.0.2.7" : "127.0.0.1";
  }
  return request;
}

void arrange(test::FakeAPIRuntime& runtime, std::uint8_t flags) {
  runtime.ready = (flags & notReady) == 0;
  // Flags are captured by value because this callback runs after arrange has returned.
  runtime.onVerify = [flags](std::optional<std::string_view>,
                             std::optional<std::string_view> origin, std::string_view) {
    if ((flags & ticketVerified) == 0) {
      return VerificationOutcome::rejected(TicketSecurityError::agentTicketMissing());
    }
    VerifiedAgentTicketContext context;
    context.claims.jti = "fuzz-jti";
    context.claims.purpose = "pdf_signing";
    context.claims.challengeID =
        "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";  // the seeds' sign bodies carry it
    context.claims.actions = {"certificates", "sign"};
    context.requestOrigin = std::string(origin.value_or(""));
    return VerificationOutcome::verified(std::move(context));
  };
  if ((flags & signFails) != 0) {
    runtime.onSign = [](const SignRequest&) -> SignResult { throw AgentError::noToken(); };
  }
  if ((flags & tokenFails) != 0) {
    // The two failures differ in type on purpose of coverage: one is an AgentError, the other a
    // plain std::runtime_error, and both must still end in a well-formed reply.
    runtime.onTokenSnapshot = []() -> TokenSnapshot { throw AgentError::noToken(); };
    runtime.onListCertificates = []() -> std::vector<TokenCertificate> {
      throw std::runtime_error("token gone");
    };
  }
}

// Asks the handler's own decoder for the verdict. Only AgentAPIError counts as a refusal; another
// exception type escapes and stops the run.
bool validSignBody(const std::string& body) {
  try {
    SignHandler::decodeRequest(body);
    return true;
  } catch (const AgentAPIError&) {
    return false;
  }
}

bool called(const test::FakeAPIRuntime& runtime, std::string_view name) {
  return std::find(runtime.calls.begin(), runtime.calls.end(), name) != runtime.calls.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no flags byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const RouterRequest request = parseRequest(fuzz::text(data + 1, size - 1), flags);

  // A fresh runtime for each input keeps calls from one request out of the next one's checks.
  test::FakeAPIRuntime runtime;
  arrange(runtime, flags);
  AgentServerConfiguration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = 57601;
  configuration.apiPrefix = "/api/v1";
  configuration.agentVersion = "1.0.3";
  const Router router(configuration, makeAPIRoutes(runtime));

  const RouterResponse response = test::route(router, request);

  FUZZ_REQUIRE(response.status >= 100 && response.status <= 599);
  FUZZ_REQUIRE(!reasonPhrase(response.status).empty());
  for (const auto& [name, value] : response.headers) {
    FUZZ_REQUIRE(!name.empty() && !hasLineBreak(name) && !hasLineBreak(value));
  }
  FUZZ_REQUIRE(response.body.empty() || nlohmann::json::accept(response.body));

  // A foreign peer must be turned away before the runtime is touched at all. The second test skips
  // inputs where parseRequest left the address out.
  if ((flags & foreignPeer) != 0 && (flags & noPeerAddress) == 0) {
    FUZZ_REQUIRE(runtime.calls.empty());
  }
  // This holds in one direction only: a request meeting all these conditions may still be refused
  // before signing.
  if (called(runtime, "sign")) {
    FUZZ_REQUIRE(request.method == "POST");
    FUZZ_REQUIRE(Router::barePath(request.path) == "/api/v1/sign");
    FUZZ_REQUIRE((flags & ticketVerified) != 0 && runtime.ready);
    FUZZ_REQUIRE(validSignBody(request.body));
  }
  // Without a verified ticket none of these calls may appear, whatever the route, method or body.
  if ((flags & ticketVerified) == 0) {
    for (const char* protectedCall : {"listCertificatesWithoutPIN", "validateSignBindings",
                                      "ensureSignAllowed", "sign", "consumeSign"}) {
      FUZZ_REQUIRE(!called(runtime, protectedCall));
    }
  }
  return 0;
}
