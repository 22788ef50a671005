#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/FakeAPIRuntime.h"
#include "fixtures/RouterTestSupport.h"
#include "server/APIRoutes.h"
#include "server/AgentAPIError.h"
#include "server/Router.h"

namespace velkor {
namespace {

using test::FakeAPIRuntime;
using C = AgentAPIError::Case;

AgentServerConfiguration configuration() {
  AgentServerConfiguration value;
  value.host = "127.0.0.1";
  value.port = 57601;
  value.apiPrefix = "/api/v1";
  value.agentVersion = "1.0.3";
  return value;
}

std::optional<std::string> header(const RouterResponse& response, const std::string& name) {
  return headerValue(response.headers, name);
}

AgentAPIError mapped(std::exception_ptr failure) {
  return AgentAPIError::from(failure);
}

template <class E>
AgentAPIError mappedFrom(E error) {
  return mapped(std::make_exception_ptr(std::move(error)));
}

TEST(APIErrorMappingTest, TokenErrors) {
  struct Case {
    AgentError error;
    C kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {AgentError::libraryNotFound("/usr/local/lib/libakisp11.so"), C::libraryNotFound,
       "PKCS#11 library not found at /usr/local/lib/libakisp11.so"},
      {AgentError::libraryLoadFailed("/m.so", "bad ELF"), C::libraryNotFound,
       "Failed to load PKCS#11 library at /m.so: bad ELF"},
      {AgentError::initializationFailed("x"), C::agentInitializing, "Agent is initializing"},
      {AgentError::loginFailed("user PIN not initialised"), C::pinRequired, "PIN is required"},
      {AgentError::loginFailed("sPiNdle"), C::pinRequired, "PIN is required"},
      {AgentError::digestError("bad hex"), C::digestError, "bad hex"},
      {AgentError::validationFailed("nope"), C::validationFailed, "nope"},
      {AgentError::certificateNotFound("ab"), C::certificateNotFound, "Certificate not found"},
      {AgentError::signingFailed("key mismatch"), C::signingFailed, "key mismatch"},
      {AgentError::pkcs11Error("0x00000005", "general error"), C::pkcs11Error, "general error"},
      {AgentError::noToken(), C::noToken, "No token present"},
      {AgentError::wrongPIN(), C::wrongPIN, "PIN incorrect"},
      {AgentError::tokenLocked(), C::pinLocked, "Token PIN is locked"},
      {AgentError::signingInProgress(), C::signingInProgress,
       "Another signing operation is already in progress"},
      {AgentError::unsupportedMechanism(), C::unsupportedMechanism,
       "Unsupported signing mechanism"},
      {AgentError::unsupportedKey(), C::unsupportedKey, "Unsupported signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.errorDescription());
    const AgentAPIError error = AgentAPIError::from(c.error);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(mappedFrom(c.error), error);
  }
  // Everything else is signingFailed with the token error's own description.
  for (const AgentError& other :
       {AgentError::finalizationFailed("f"), AgentError::sessionOpenFailed("s"),
        AgentError::sessionCloseFailed("c"), AgentError::loginFailed("so locked out"),
        AgentError::logoutFailed("l"), AgentError::certificateReadFailed("r"),
        AgentError::providerNotAvailable("P"), AgentError::noReader(), AgentError::noSlot()}) {
    const AgentAPIError error = AgentAPIError::from(other);
    EXPECT_EQ(error.kind(), C::signingFailed);
    EXPECT_EQ(error.message(), other.errorDescription());
    EXPECT_EQ(error.httpStatus(), 500);
    EXPECT_EQ(error.code(), 3002);
  }
}

TEST(APIErrorMappingTest, TicketErrorsAndOthers) {
  struct Case {
    TicketSecurityError error;
    C kind;
    int status;
    std::int64_t code;
  };
  using T = TicketSecurityError;
  const std::vector<Case> cases = {
      {T::agentTicketInvalid("bad"), C::agentTicketInvalid, 403, 1502},
      {T::agentTicketActionDenied("no"), C::agentTicketActionDenied, 403, 1505},
      {T::agentTicketBindingMismatch("m"), C::agentTicketBindingMismatch, 403, 1509},
      {T::jwksUnavailable("down"), C::jwksUnavailable, 503, 1508},
      {T::jwksCacheInvalid("bad"), C::jwksCacheInvalid, 503, 1511},
      {T::agentTicketMissing(), C::agentTicketMissing, 401, 1501},
      {T::agentTicketExpired(), C::agentTicketExpired, 403, 1503},
      {T::agentTicketReplayed(), C::agentTicketReplayed, 403, 1504},
      {T::agentTicketAttemptLimit(), C::agentTicketAttemptLimit, 403, 1510},
      {T::originMissing(), C::invalidRequest, 400, 1001},
      {T::originMismatch(), C::originMismatch, 403, 1506},
      {T::unknownKeyID(), C::unknownKeyID, 403, 1507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const AgentAPIError error = mappedFrom(c.error);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.error.message());
    EXPECT_EQ(error.httpStatus(), c.status);
    EXPECT_EQ(error.code(), c.code);
  }
  const auto api = AgentAPIError::of(C::noToken);
  EXPECT_EQ(mappedFrom(api), api);
  const auto fileError = mappedFrom(std::filesystem::filesystem_error(
      "cannot open", "/tmp/x", std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(fileError.kind(), C::signingFailed);
  EXPECT_NE(fileError.message().find("cannot open"), std::string::npos);
  EXPECT_EQ(fileError.httpStatus(), 500);
  EXPECT_EQ(mapped(std::make_exception_ptr(42)).kind(), C::signingFailed);
}

VerifiedAgentTicketContext verifiedFor(const std::string& canonicalOrigin) {
  VerifiedAgentTicketContext context;
  context.claims.jti = "jti-7";
  context.claims.purpose = "pdf_signing";
  context.claims.actions = {"certificates", "sign"};
  context.requestOrigin = canonicalOrigin;
  return context;
}

RouterResponse get(FakeAPIRuntime& runtime, const std::string& path, HeaderList headers) {
  const Router router(configuration(), makeAPIRoutes(runtime));
  return test::route(router, RouterRequest{"GET", path, std::move(headers), "", "127.0.0.1"});
}

TEST(RouteExecutionTest, MissingTicketIsRefusedBeforeTheHandlerAndLogged) {
  FakeAPIRuntime runtime;
  runtime.ready = false;  // the ticket check comes first
  runtime.onVerify = [](auto authorization, auto, auto action) {
    EXPECT_FALSE(authorization);
    EXPECT_EQ(action, "certificates");
    return VerificationOutcome::rejected(TicketSecurityError::agentTicketMissing());
  };
  const auto response = get(runtime, "/api/v1/certificates", {{"Origin", "https://shop.example"}});
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, R"({"code":1501,"success":false,"message":"agent_ticket is required"})");
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "https://shop.example");
  EXPECT_EQ(runtime.calls, std::vector<std::string>{"verify"});
  ASSERT_EQ(runtime.lines.size(), 1u);
  EXPECT_EQ(runtime.lines[0].first, AgentLogLevel::warning);
  EXPECT_EQ(runtime.lines[0].second, "Ticket rejected: agent_ticket is required");
}

TEST(RouteExecutionTest, TicketFailureLinesAndOriginEcho) {
  struct Case {
    TicketSecurityError error;
    std::optional<std::pair<AgentLogLevel, std::string>> line;
    bool echoesOrigin;
  };
  using T = TicketSecurityError;
  const std::vector<Case> cases = {
      {T::agentTicketExpired(),
       {{AgentLogLevel::warning, "Ticket rejected: agent_ticket expired"}},
       true},
      {T::agentTicketInvalid("bad signature"),
       {{AgentLogLevel::warning, "Ticket rejected: bad signature"}},
       true},
      {T::agentTicketReplayed(), {{AgentLogLevel::warning, "Ticket replay blocked"}}, true},
      {T::agentTicketAttemptLimit(),
       {{AgentLogLevel::warning, "Ticket attempt limit reached"}},
       true},
      {T::originMismatch(), {{AgentLogLevel::warning, "Origin mismatch"}}, false},
      {T::jwksUnavailable("jwks fetch failed"),
       {{AgentLogLevel::error, "JWKS error: jwks fetch failed"}},
       true},
      {T::unknownKeyID(), {{AgentLogLevel::error, "JWKS error: unknown ticket signing kid"}}, true},
      {T::agentTicketActionDenied("action not allowed"), std::nullopt, true},
      {T::originMissing(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    FakeAPIRuntime runtime;
    runtime.onVerify = [&c](auto, auto, auto) { return VerificationOutcome::rejected(c.error); };
    const auto response = get(runtime, "/api/v1/certificates",
                              {{"Authorization", "Bearer x"}, {"Origin", "https://shop.example"}});
    EXPECT_EQ(response.status, mappedFrom(c.error).httpStatus());
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"),
              c.echoesOrigin ? std::optional<std::string>("https://shop.example") : std::nullopt);
    if (c.line) {
      ASSERT_EQ(runtime.lines.size(), 1u);
      EXPECT_EQ(runtime.lines[0], *c.line);
    } else {
      EXPECT_TRUE(runtime.lines.empty());
    }
    EXPECT_EQ(runtime.calls, std::vector<std::string>{"verify"});
  }
}

TEST(RouteExecutionTest, OriginMismatchFromLocalhostStillEchoesLocalhost) {
  FakeAPIRuntime runtime;
  runtime.onVerify = [](auto, auto, auto) {
    return VerificationOutcome::rejected(TicketSecurityError::originMismatch());
  };
  const auto response = get(runtime, "/api/v1/certificates", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:3000");
}

TEST(RouteExecutionTest, VerifiedTicketRepliesWithTheCanonicalOriginAndLogs) {
  FakeAPIRuntime runtime;
  runtime.onVerify = [](auto authorization, auto origin, auto) {
    EXPECT_EQ(authorization, "Bearer abc");
    EXPECT_EQ(origin, "http://LOCALHOST:3000");
    return VerificationOutcome::verified(verifiedFor("http://localhost:3000"));
  };
  const auto response = get(runtime, "/api/v1/certificates",
                            {{"Authorization", "Bearer abc"},
                             {"Origin", "http://LOCALHOST:3000"},
                             {"X-Request-ID", "req-9"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"({"code":0,"data":{"certificates":[]},"message":"certificates retrieved","success":true})");
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(header(response, "X-Request-ID"), "req-9");
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"verify", "listCertificatesWithoutPIN"}));
  ASSERT_EQ(runtime.lines.size(), 1u);
  EXPECT_EQ(runtime.lines[0].second, "Ticket verified jti=jti-7 purpose=pdf_signing");
}

TEST(RouteExecutionTest, UnprotectedRoutesUseTheLocalhostRuleAndNeverVerify) {
  FakeAPIRuntime runtime;
  runtime.onVerify = [](auto, auto, auto) -> VerificationOutcome {
    ADD_FAILURE() << "unprotected route verified a ticket";
    return VerificationOutcome::rejected(TicketSecurityError::agentTicketMissing());
  };
  const auto local = get(runtime, "/api/v1/token/status", {{"Origin", "http://127.0.0.1:8080"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(header(local, "Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
  const auto foreign = get(runtime, "/api/v1/token/status", {{"Origin", "https://shop.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(header(foreign, "Access-Control-Allow-Origin"), std::nullopt);

  runtime.ready = false;
  const auto early = get(runtime, "/api/v1/token/status", {});
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, R"({"code":9001,"success":false,"message":"Agent is initializing"})");
  EXPECT_EQ(get(runtime, "/api/v1/health", {}).status, 200);
}

TEST(RouteExecutionTest, WrongPINCarriesEmptyDataAndUnrelatedFailuresBecomeSigningFailed) {
  FakeAPIRuntime runtime;
  runtime.onVerify = [](auto, auto, auto) {
    auto context = verifiedFor("https://shop.example");
    context.claims.challengeID = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
    return VerificationOutcome::verified(context);
  };
  runtime.onSign = [](const SignRequest&) -> SignResult { throw AgentError::wrongPIN(); };
  const Router router(configuration(), makeAPIRoutes(runtime));
  const std::string body = nlohmann::json{
      {"challenge_id", "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14"},
      {"nonce", std::string(32, 'a')},
      {"purpose", "pdf_signing"},
      {"payload_hash", std::string(64, 'a')},
      {"certificate_id", std::string(64, 'b')},
      {"pin", "0000"}}.dump();
  const auto wrong = test::route(
      router, RouterRequest{
                  "POST", "/api/v1/sign", {{"Origin", "https://shop.example"}}, body, "127.0.0.1"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"code":2102,"success":false,"message":"PIN incorrect","data":{}})");
  EXPECT_EQ(header(wrong, "Access-Control-Allow-Origin"), "https://shop.example");

  runtime.onSign = [](const SignRequest&) -> SignResult {
    throw std::filesystem::filesystem_error("disk gone", std::make_error_code(std::errc::io_error));
  };
  const auto other =
      test::route(router, RouterRequest{"POST", "/api/v1/sign", {}, body, "127.0.0.1"});
  EXPECT_EQ(other.status, 500);
  EXPECT_NE(other.body.find(R"("code":3002)"), std::string::npos);
  EXPECT_NE(other.body.find("disk gone"), std::string::npos);
  for (const auto& [level, line] : runtime.lines) {
    EXPECT_EQ(line.find("0000"), std::string::npos) << "a PIN reached the log";
  }
}

}  // namespace
}  // namespace velkor
