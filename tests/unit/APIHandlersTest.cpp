/*
 * Calls the health, token, certificate and sign handlers directly, without HTTP, and compares
 * their replies and errors with exact expected values. FakeAPIRuntime stands behind them: its
 * ready flag, clock and replaceable callbacks set the scene, and it records the calls and log
 * lines that the tests read back. For signing, the order is the point: the body rules, then the
 * match between body and ticket, then ensureSignAllowed, sign and consumeSign. A failure from the
 * token or from what follows it also goes through recordSignFailure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/FakeAPIRuntime.h"
#include "server/APIRoutes.h"
#include "server/AgentAPIError.h"
#include "server/Router.h"
#include "server/handlers/CertificateHandler.h"
#include "server/handlers/HealthHandler.h"
#include "server/handlers/SignHandler.h"
#include "server/handlers/TokenHandler.h"

namespace velkor {
namespace {

using test::FakeAPIRuntime;
using namespace std::chrono_literals;

const std::string kChallenge = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
// Exactly 32 hex characters, the shortest nonce the sign handler accepts.
const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kHash = std::string(64, 'a');
const std::string kThumbprint = std::string(64, 'b');

// A sign request that passes every rule. Tests change single fields of it, so a refusal can be
// traced to that one change. The challenge id has to agree with ticketContext().
nlohmann::json validBody() {
  return {{"challenge_id", kChallenge},    {"nonce", kNonce},
          {"purpose", "pdf_signing"},      {"payload_hash", kHash},
          {"certificate_id", kThumbprint}, {"pin", "123456"}};
}

// A verified ticket that fits validBody(). Changing its challenge id alone is enough to make the
// handler refuse the request.
VerifiedAgentTicketContext ticketContext() {
  VerifiedAgentTicketContext context;
  context.claims.jti = "jti-1";
  context.claims.purpose = "pdf_signing";
  context.claims.challengeID = kChallenge;
  context.claims.actions = {"sign"};
  context.requestOrigin = "http://localhost:3000";
  return context;
}

// The API error a call threw, or nullopt.
template <class F>
std::optional<AgentAPIError> apiErrorOf(F&& call) {
  try {
    call();
  } catch (...) {
    // Must be called inside the catch block, where the current exception exists. Token and ticket
    // errors are also turned into API errors here, so a test can compare a single type.
    return AgentAPIError::from(std::current_exception());
  }
  return std::nullopt;
}

// Health answers even when the agent is not ready, and asks the runtime for nothing that would be
// recorded as a call.
TEST(HealthHandlerTest, ReportsVersionPlatformProviderAndWholeSecondsOfUptime) {
  FakeAPIRuntime runtime;
  runtime.ready = false;  // health never consults readiness
  // Just under two seconds: uptime is cut down to whole seconds, not rounded, so the reply says 1.
  runtime.clock.advance(1999ms);
  const auto response = HealthHandler{runtime}.handle();
  // The keys are written in sorted order, which makes a comparison of the whole text reliable.
  EXPECT_EQ(APIResponse::encodeSorted(response.toJSON()),
            R"({"code":0,"data":{"platform":"linux","provider":"AKIS","uptime_seconds":1,)"
            R"("version":"1.0.3"},"message":"agent healthy","success":true})");
  EXPECT_TRUE(runtime.calls.empty());
}

// Compares the exact JSON for an absent, a present and a locked token, including which keys are
// left out.
TEST(TokenHandlerTest, StatusDataByTokenState) {
  TokenSnapshot present;
  present.status = TokenSnapshot::Status::present;
  present.slotID = 3;
  present.label = "Imza";
  present.manufacturer = "Maker";
  present.model = "M1";
  present.serial = "0042";
  present.loginRequired = true;
  // Keeps all the fields of the present token, so the bare {"status":"absent"} proves that the
  // handler drops them instead of finding them empty.
  TokenSnapshot absentWithFields = present;
  absentWithFields.status = TokenSnapshot::Status::absent;
  TokenSnapshot lockedNoSlot = present;
  lockedNoSlot.status = TokenSnapshot::Status::locked;
  // A missing slot leaves the slot_id key out altogether, while the label cleared below still
  // appears, as an empty string.
  lockedNoSlot.slotID.reset();
  lockedNoSlot.pinLocked = true;
  lockedNoSlot.label.clear();

  const std::vector<std::pair<TokenSnapshot, std::string>> cases = {
      {absentWithFields, R"({"status":"absent"})"},
      {present, R"({"label":"Imza","login_required":true,"manufacturer":"Maker","model":"M1",)"
                R"("pin_locked":false,"serial":"0042","slot_id":3,"status":"present"})"},
      {lockedNoSlot, R"({"label":"","login_required":true,"manufacturer":"Maker","model":"M1",)"
                     R"("pin_locked":true,"serial":"0042","status":"locked"})"},
  };
  for (const auto& [snapshot, expected] : cases) {
    FakeAPIRuntime runtime;
    runtime.onTokenSnapshot = [&snapshot] { return snapshot; };
    const auto response = TokenHandler{runtime}.handle();
    EXPECT_EQ(response.message, "token status retrieved");
    EXPECT_EQ(APIResponse::encodeSorted(*response.data), expected);
  }
}

// Each of the three handlers that need the token must refuse with the same error while the agent
// is still starting.
TEST(TokenAndCertificateHandlerTest, NotReadyFailsBeforeTouchingTheToken) {
  FakeAPIRuntime runtime;
  runtime.ready = false;
  const auto initializing = AgentAPIError::of(AgentAPIError::Case::agentInitializing);
  EXPECT_EQ(apiErrorOf([&] { TokenHandler{runtime}.handle(); }), initializing);
  EXPECT_EQ(apiErrorOf([&] { CertificateHandler{runtime}.handle(); }), initializing);
  // Body and ticket are both valid, so readiness is the only thing left that can cause the
  // refusal.
  EXPECT_EQ(apiErrorOf([&] {
              SignHandler{runtime}.handle(SecretText(validBody().dump()), ticketContext());
            }),
            initializing);
  // Readiness is checked before the token or the ticket's bookkeeping is asked for anything.
  EXPECT_TRUE(runtime.calls.empty());
}

// These handlers do not translate errors of the token layer: the AgentError must come out as it
// was thrown.
TEST(TokenAndCertificateHandlerTest, TokenLayerFailuresPassUnchanged) {
  FakeAPIRuntime runtime;
  runtime.onTokenSnapshot = []() -> TokenSnapshot { throw AgentError::libraryNotFound("/x.so"); };
  runtime.onListCertificates = []() -> std::vector<TokenCertificate> {
    throw AgentError::noToken();
  };
  // Caught by hand because apiErrorOf would turn the error into an API error and hide whether the
  // handler had already done so.
  try {
    TokenHandler{runtime}.handle();
    FAIL() << "no failure";
  } catch (const AgentError& error) {
    EXPECT_EQ(error.kind(), AgentError::Case::libraryNotFound);
  }
  try {
    CertificateHandler{runtime}.handle();
    FAIL() << "no failure";
  } catch (const AgentError& error) {
    EXPECT_EQ(error.kind(), AgentError::Case::noToken);
  }
}

// Compares one full entry, then checks the order, the source of the id and the form of an empty
// list.
TEST(CertificateHandlerTest, ListsInOrderWithThumbprintAsIdAndUTCDates) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const CertificateTime from = sys_days{2026y / March / 1} + 9h + 5min;
  const CertificateTime until = sys_days{2200y / December / 31} + 23h + 59min + 59s;
  TokenCertificate first("CN=Çağlar", "CN=CA", "0A1B", from, until, std::string(40, '1'),
                         std::string(64, 'c'), "sha256WithRSAEncryption", "RSA 2048",
                         "digitalSignature, nonRepudiation", "Imza");
  first.id = "token-object-7";  // never what the API calls the certificate's id
  // Differs from the first in its thumbprint only and shares its id, so the second entry's id
  // below can only have come from the thumbprint.
  TokenCertificate second = first;
  second.sha256Thumbprint = std::string(64, 'd');

  FakeAPIRuntime runtime;
  runtime.onListCertificates = [&] { return std::vector<TokenCertificate>{first, second}; };
  const auto response = CertificateHandler{runtime}.handle();
  EXPECT_EQ(response.message, "certificates retrieved");
  // A reference into the response, which therefore has to stay alive for the checks below.
  const auto& list = (*response.data)["certificates"];
  ASSERT_EQ(list.size(), 2u);
  // The expected text is parsed and written out again, which sorts its keys and drops the line
  // breaks, so the layout of the literal does not matter.
  EXPECT_EQ(list[0].dump(), nlohmann::json::parse(R"({
      "id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "issuer":"CN=CA","key_usage":"digitalSignature, nonRepudiation","label":"Imza",
      "public_key_algorithm":"RSA 2048","serial_number":"0A1B",
      "sha256_thumbprint":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "signature_algorithm":"sha256WithRSAEncryption","subject":"CN=Çağlar",
      "valid_from":"2026-03-01T09:05:00Z","valid_until":"2200-12-31T23:59:59Z"})")
                                .dump());
  EXPECT_EQ(list[1]["id"], std::string(64, 'd'));

  // An empty list must still be written as an array, not as null or a missing key.
  runtime.onListCertificates = [] { return std::vector<TokenCertificate>{}; };
  EXPECT_EQ(APIResponse::encodeSorted(*CertificateHandler{runtime}.handle().data),
            R"({"certificates":[]})");
}

// Dates outside what a nanosecond clock holds (1677 to 2262) are written as they are.
TEST(CertificateHandlerTest, DatesFromYearOneToYear9999AreWrittenAsTheyAre) {
  using namespace std::chrono;
  struct Case {
    CertificateTime from;
    CertificateTime until;
    const char* validFrom;
    const char* validUntil;
  };
  // The cases sit at the edges: the last second before 1970, where the count since the epoch is
  // negative, the first day of year 1, a leap day in 1600, the last second of 9999, and 12 April
  // 2262, just past what a signed 64-bit count of nanoseconds can hold.
  const std::vector<Case> cases = {
      {sys_days{1949y / December / 31} + 23h + 59min + 59s,
       sys_days{9999y / December / 31} + 23h + 59min + 59s, "1949-12-31T23:59:59Z",
       "9999-12-31T23:59:59Z"},
      {sys_days{1y / January / 1}, sys_days{1600y / February / 29} + 12h, "0001-01-01T00:00:00Z",
       "1600-02-29T12:00:00Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s, sys_days{2262y / April / 12},
       "1969-12-31T23:59:59Z", "2262-04-12T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validUntil);
    TokenCertificate certificate("CN=Far", "CN=CA", "01", c.from, c.until, std::string(40, '1'),
                                 std::string(64, 'e'), "ecdsa-with-SHA256", "EC (256 bit)",
                                 "Digital Signature", "far");
    FakeAPIRuntime runtime;
    runtime.onListCertificates = [&] { return std::vector<TokenCertificate>{certificate}; };
    const auto response = CertificateHandler{runtime}.handle();
    const auto& listed = (*response.data)["certificates"][0];
    EXPECT_EQ(listed["valid_from"], c.validFrom);
    EXPECT_EQ(listed["valid_until"], c.validUntil);
  }
}

// One request body with the error kind and exact message it must be refused with.
struct BodyCase {
  const char* name;
  std::string body;
  AgentAPIError::Case kind;
  std::string message;
};

// Sends one broken body per case and expects the refusal that belongs to the first rule it breaks.
TEST(SignHandlerTest, BodyRulesInOrderStoppingAtTheFirst) {
  // Returns validBody() with the given changes. A null value removes the key, so this helper
  // cannot produce a body holding a JSON null.
  auto with = [](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    nlohmann::json body = validBody();
    for (const auto& [key, value] : changes) {
      if (value.is_null()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    return body.dump();
  };
  using C = AgentAPIError::Case;
  const std::string malformed = "Malformed JSON request body";
  // A missing key or a wrong type counts as malformed, an empty string as a missing field, and a
  // wrong format as a failed validation. The case with two bad fields reports challenge_id, which
  // shows the order. The hyphenated nonce has 33 characters, so it fails for its content and not
  // its length. The hash is tried one digit short and one too long. The binary body gives its
  // length because it starts with a zero byte.
  const std::vector<BodyCase> cases = {
      {"not JSON", "challenge", C::invalidRequest, malformed},
      {"empty body", "", C::invalidRequest, malformed},
      {"array", "[1,2]", C::invalidRequest, malformed},
      {"binary", std::string("\x00\xff\xfe{", 4), C::invalidRequest, malformed},
      {"missing pin", with({{"pin", nullptr}}), C::invalidRequest, malformed},
      {"nonce as number", with({{"nonce", 12345}}), C::invalidRequest, malformed},
      {"pin as object", with({{"pin", nlohmann::json::object()}}), C::invalidRequest, malformed},
      {"empty pin", with({{"pin", ""}}), C::invalidRequest, "All sign request fields are required"},
      {"bad challenge and bad nonce", with({{"challenge_id", "x"}, {"nonce", "y"}}),
       C::validationFailed, "challenge_id must be a valid UUID"},
      {"31-digit nonce", with({{"nonce", std::string(31, 'a')}}), C::validationFailed,
       "nonce must be at least 32 hex characters"},
      {"nonce with hyphen", with({{"nonce", std::string(16, 'a') + "-" + std::string(16, 'a')}}),
       C::validationFailed, "nonce must be at least 32 hex characters"},
      {"63-digit hash", with({{"payload_hash", std::string(63, 'a')}}), C::validationFailed,
       "payload_hash must be exactly 64 hex characters"},
      {"65-digit hash", with({{"payload_hash", std::string(65, 'a')}}), C::validationFailed,
       "payload_hash must be exactly 64 hex characters"},
      {"purpose in capitals", with({{"purpose", "PDF_SIGNING"}}), C::validationFailed,
       "purpose is not supported"},
      {"short certificate id", with({{"certificate_id", "abc"}}), C::validationFailed,
       "certificate_id must be a 64-character hex thumbprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIRuntime runtime;
    const auto error =
        apiErrorOf([&] { SignHandler{runtime}.handle(SecretText(c.body), ticketContext()); });
    // Stops here if the handler accepted the body, since the optional is read below.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_TRUE(runtime.calls.empty()) << "a broken body must not reach the ticket or token";
  }
}

// What the handler accepts must arrive at the token as it was sent, without a change of case or
// length.
TEST(SignHandlerTest, AcceptedBodiesReachTheTokenUnchanged) {
  // Built in a lambda that is called at once, so the finished list can be const.
  const std::vector<nlohmann::json> bodies = [] {
    nlohmann::json longNonce = validBody();
    // Far above the minimum of 32 and in capitals: neither may lead to a refusal or to a shortened
    // or lower-case nonce.
    longNonce["nonce"] = std::string(200, 'F');
    nlohmann::json upperHash = validBody();
    upperHash["payload_hash"] = std::string(64, 'A');
    upperHash["extra"] = 1;  // other keys are ignored
    return std::vector<nlohmann::json>{validBody(), longNonce, upperHash};
  }();
  for (const auto& body : bodies) {
    FakeAPIRuntime runtime;
    SignHandler{runtime}.handle(SecretText(body.dump()), ticketContext());
    // Guards the optional read below; it is empty if the request never reached sign.
    ASSERT_TRUE(runtime.lastSignRequest);
    EXPECT_EQ(runtime.lastSignRequest->nonce, body["nonce"]);
    EXPECT_EQ(runtime.lastSignRequest->payloadHash, body["payload_hash"]);
    EXPECT_EQ(runtime.lastSignRequest->certificateThumbprint, kThumbprint);
    EXPECT_EQ(runtime.lastSignRequest->pin.view(), "123456");
  }
}

// Follows one good request through to the reply, the order of the runtime calls and the log line.
TEST(SignHandlerTest, SuccessConsumesTheTicketLogsAndRepliesWithSortedData) {
  FakeAPIRuntime runtime;
  runtime.onSign = [](const SignRequest& request) {
    SignResult result;
    // The id is echoed from the request, so the reply also shows that the right challenge was
    // passed on.
    result.challengeID = request.challengeID;
    result.signatureBase64 = "c2ln";
    result.certificateDERBase64 = "Y2VydA==";
    result.dtbsHashHex = std::string(64, 'e');
    // Set only to show that it stays out: the exact comparison of the reply below has no key for
    // it.
    result.dtbsUTF8 = "not returned";
    return result;
  };
  const auto response =
      SignHandler{runtime}.handle(SecretText(validBody().dump()), ticketContext());
  // The ticket is used up only after the token has signed. The other way round, a wrong PIN would
  // cost the user the whole ticket.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"ensureSignAllowed", "sign", "consumeSign"}));
  // signed_at comes from the runtime's clock, so the expected value is taken from the same clock,
  // in whole seconds.
  const auto signedAt =
      std::chrono::duration_cast<std::chrono::seconds>(runtime.clock.now().time_since_epoch())
          .count();
  EXPECT_EQ(APIResponse::encodeSorted(response.toJSON()),
            R"({"code":0,"data":{"certificate":"Y2VydA==","challenge_id":")" + kChallenge +
                R"(","dtbs_hash":")" + std::string(64, 'e') +
                R"(","signature":"c2ln","signature_algorithm":"SHA256withRSA","signed_at":)" +
                std::to_string(signedAt) + R"(},"message":"challenge signed","success":true})");
  // One line and no more. The exact text checked below names the ticket and the challenge but not
  // the PIN.
  ASSERT_EQ(runtime.lines.size(), 1u);
  EXPECT_EQ(runtime.lines[0].first, AgentLogLevel::success);
  EXPECT_EQ(runtime.lines[0].second, "Sign succeeded jti=jti-1 challenge=" + kChallenge);
}

// One way for signing to fail: arrange changes the fake runtime or the ticket, calls is the exact
// sequence expected, and kind is the error the caller sees.
struct FlowCase {
  const char* name;
  std::function<void(FakeAPIRuntime&, VerifiedAgentTicketContext&)> arrange;
  std::vector<std::string> calls;
  AgentAPIError::Case kind;
};

// A refusal before sign leaves no recordSignFailure behind, while a failure in sign or after it
// does, so only requests that reached the token cost an attempt.
TEST(SignHandlerTest, FailuresCountAnAttemptOnlyOnceTheTokenWasAsked) {
  using C = AgentAPIError::Case;
  const std::vector<FlowCase> cases = {
      // The binding check is pure: it asks the runtime nothing.
      {"binding mismatch",
       [](FakeAPIRuntime&, VerifiedAgentTicketContext& ticket) {
         ticket.claims.challengeID = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
       },
       {},
       C::agentTicketBindingMismatch},
      {"attempts used up",
       [](FakeAPIRuntime& r, VerifiedAgentTicketContext&) {
         // The limit is found before the token is asked, so the sequence ends at ensureSignAllowed
         // and nothing more is counted.
         r.onEnsureSignAllowed = [] { throw TicketSecurityError::agentTicketAttemptLimit(); };
       },
       {"ensureSignAllowed"},
       C::agentTicketAttemptLimit},
      {"wrong PIN",
       [](FakeAPIRuntime& r, VerifiedAgentTicketContext&) {
         r.onSign = [](const SignRequest&) -> SignResult { throw AgentError::wrongPIN(); };
       },
       {"ensureSignAllowed", "sign", "recordSignFailure"},
       C::wrongPIN},
      {"bookkeeping of the failure fails too",
       [](FakeAPIRuntime& r, VerifiedAgentTicketContext&) {
         r.onSign = [](const SignRequest&) -> SignResult { throw AgentError::tokenLocked(); };
         // The second failure must not hide the first: the caller still gets pinLocked, not an
         // error about the store.
         r.onRecordSignFailure = [] { throw std::runtime_error("store gone"); };
       },
       {"ensureSignAllowed", "sign", "recordSignFailure"},
       C::pinLocked},
      {"consume fails after a signature",
       [](FakeAPIRuntime& r, VerifiedAgentTicketContext&) {
         // The signature exists by now, but the ticket could not be used up. The caller gets the
         // error instead of the signature, and the attempt is counted.
         r.onConsumeSign = [] { throw TicketSecurityError::agentTicketReplayed(); };
       },
       {"ensureSignAllowed", "sign", "consumeSign", "recordSignFailure"},
       C::agentTicketReplayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIRuntime runtime;
    // A new copy for each case, because arrange may change it.
    VerifiedAgentTicketContext ticket = ticketContext();
    c.arrange(runtime, ticket);
    const auto error =
        apiErrorOf([&] { SignHandler{runtime}.handle(SecretText(validBody().dump()), ticket); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // Compares order as well as content, so an extra, missing or misplaced call fails the case.
    EXPECT_EQ(runtime.calls, c.calls);
    EXPECT_TRUE(runtime.lines.empty()) << "no success line on failure";
  }
}

}  // namespace
}  // namespace velkor
