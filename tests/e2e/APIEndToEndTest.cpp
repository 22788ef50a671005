/*
 * Runs the agent as a separate process and checks its HTTPS API from outside: status codes, exact
 * reply bodies, headers and log lines. Each test calls startAgent() first, which points the agent
 * at the fixture's token and key server and then builds the client. Tickets and sign bodies are
 * both filled from the minter's defaults, so they match unless a test changes one side on purpose.
 * Tests send a ticket more than once to see which replies use it up, and read the agent's standard
 * error to see what was logged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ticket/Base64URL.h"
#include "core/util/OpenSSLSupport.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TicketMinter.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentProcess;
using test::HTTPSClient;
using test::HTTPSReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kForeignOrigin = "https://app.velkor.example";
// The logs are searched for this exact text, so it has to be something that would not turn up
// there by chance.
const std::string kWrongPIN = "wrong-pin-5150";

// Parsing without exceptions: a body that is not JSON gives a discarded value instead of throwing
// here.
json bodyOf(const HTTPSReply& reply) {
  return json::parse(reply.body, nullptr, false);
}

// A ticket is three parts joined by dots, and the middle one is the payload. In "aa.bbbb.cc" the
// dots are at 2 and 7, so the substring starts at 3 and is 4 long: "bbbb".
std::string jtiOf(const std::string& ticket) {
  const auto first = ticket.find('.');
  const auto second = ticket.find('.', first + 1);
  const auto payload = Base64URL::decode(ticket.substr(first + 1, second - first - 1));
  if (!payload) return {};
  return json::parse(payload->begin(), payload->end())["jti"];
}

// The real agent binary in a sandbox over a SoftHSM token, with a loopback JWKS server that
// publishes the key the test mints tickets with. Requests go over verified TLS, as from a browser.
class APIEndToEndTest : public ::testing::Test {
 protected:
  // The key has to be published before an agent starts, or its tickets could not be verified.
  void SetUp() override {
    jwks.setDefaultResponse(test::JWKSTestResponse::json(minter.jwks().dump(), "max-age=600"));
  }

  // try_emplace keeps entries the caller passed, so a test can override a default such as the
  // module path. The token's configuration is read at the call, so a test that replaces the token
  // must do so before.
  void startAgent(std::map<std::string, std::string> environment = {}) {
    environment.try_emplace("VELKOR_PKCS11_MODULE", test::SoftHSMToken::modulePath());
    environment.try_emplace("SOFTHSM2_CONF", token->configurationPath().string());
    environment.try_emplace("VELKOR_JWKS_URL", jwks.url());
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--headless"}, environment);
    ASSERT_TRUE(agent->waitForOutput("Token:", 60s)) << agent->output() << agent->errors();
    // Comes after the wait because the client verifies TLS against the root certificate in the
    // running agent's data directory.
    client.emplace(agent->dataDirectory() / "tls" / "root-ca.crt.pem");
  }

  std::string url(const std::string& path) const { return agent->baseURL() + path; }

  // The origin stays in the minter's defaults after the call, so a later direct mint() uses it
  // too.
  std::string ticket(const std::string& origin = kForeignOrigin) {
    minter.defaults().origin = origin;
    return minter.mint(std::chrono::system_clock::now());
  }

  // The hash is sent in upper case on purpose: the signing test expects the signed data to hold it
  // in lower case. 64 hex digits are the length of a SHA-256 value.
  json signBody(const std::string& pin = test::SoftHSMToken::userPIN) {
    return {{"challenge_id", minter.defaults().challengeID},
            {"nonce", "00112233445566778899aabbccddeeff00"},
            {"purpose", minter.defaults().purpose},
            {"payload_hash", std::string(64, 'C')},
            {"certificate_id", thumbprint()},
            {"pin", pin}};
  }

  // Names the first entry's certificate, so a test with several entries must list the one it wants
  // signed with first.
  std::string thumbprint() const {
    return openssl::hexLower(openssl::sha256(token->entries().front().certificateDER));
  }

  // The Origin header is separate from the origin inside the ticket, which lets a test make the
  // two disagree.
  HTTPSReply sign(const std::string& bearer, const json& body,
                  const std::string& origin = kForeignOrigin) {
    return client->request("POST", url("/api/v1/sign"),
                           {{"Authorization", "Bearer " + bearer},
                            {"Origin", origin},
                            {"Content-Type", "application/json"}},
                           body.dump());
  }

  // Event-log lines reach standard error asynchronously.
  bool waitForLogLine(const std::string& text) {
    // The awaited text is not expected to appear, so each round lasts its full 50 ms and 100
    // rounds give a line about 5 s to arrive.
    for (int i = 0; i < 100; ++i) {
      agent->waitForOutput("\x01", 50ms);  // drains both streams
      if (agent->errors().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the agent goes before the token and the key server
  // it uses.
  test::JWKSTestServer jwks;
  test::TicketMinter minter;
  std::unique_ptr<test::SoftHSMToken> token = test::SoftHSMToken::withSigningCertificate();
  std::unique_ptr<AgentProcess> agent;
  std::optional<HTTPSClient> client;
};

TEST_F(APIEndToEndTest, StatusEndpointsAndCertificatesWithATicket) {
  startAgent();
  const HTTPSReply health = client->get(url("/api/v1/health"), {{"X-Request-ID", "req-1"}});
  ASSERT_EQ(health.result, CURLE_OK) << curl_easy_strerror(health.result);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(bodyOf(health)["data"]["platform"], "linux");
  EXPECT_EQ(bodyOf(health)["data"]["version"], "1.0.3");
  EXPECT_EQ(health.header("X-Request-ID"), "req-1");

  const HTTPSReply status = client->get(url("/api/v1/token/status"));
  EXPECT_EQ(status.status, 200);
  const json data = bodyOf(status)["data"];
  EXPECT_EQ(data["status"], "present");
  EXPECT_EQ(data["label"], test::SoftHSMToken::label);
  // The exact number of fields makes a newly added one fail here, so that the status, readable
  // without a ticket, does not grow unnoticed.
  EXPECT_EQ(data.size(), 8u) << data.dump();
  // The request ID is echoed when the caller sends one and is not made up otherwise.
  EXPECT_EQ(status.header("X-Request-ID"), std::nullopt);

  const HTTPSReply refused = client->get(url("/api/v1/certificates"), {{"Origin", kForeignOrigin}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":1501,"success":false,"message":"agent_ticket is required"})");
  // The refusal carries the CORS header too; without it a browser would keep the error body from
  // the page.
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), kForeignOrigin);

  const HTTPSReply foreign =
      client->get(url("/api/v1/certificates"), {{"Authorization", "Bearer " + ticket()},
                                                {"Origin", kForeignOrigin},
                                                {"X-Request-ID", "c-9"}});
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), kForeignOrigin);
  EXPECT_EQ(foreign.header("X-Request-ID"), "c-9");
  const json certificates = bodyOf(foreign)["data"]["certificates"];
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0]["id"], thumbprint());
  EXPECT_EQ(certificates[0]["sha256_thumbprint"], thumbprint());

  // A localhost page: the reply names the ticket's canonical origin.
  const HTTPSReply local = client->get(
      url("/api/v1/certificates"), {{"Authorization", "Bearer " + ticket("http://localhost:3000")},
                                    {"Origin", "http://LocalHost:3000"}});
  // The host's letter case differs between header and ticket, and the two still match.
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.header("Access-Control-Allow-Origin"), "http://localhost:3000");
}

TEST_F(APIEndToEndTest, SignsAChallengeWhoseSignatureVerifiesOverTheRebuiltDTBSOnce) {
  startAgent();
  const std::string bearer = ticket();
  const json body = signBody();
  const HTTPSReply reply = sign(bearer, body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kForeignOrigin);
  const json data = bodyOf(reply)["data"];
  std::vector<std::string> keys;
  // The JSON object iterates its keys in sorted order, so the expected list is alphabetical
  // whatever order the reply used.
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"certificate", "challenge_id", "dtbs_hash", "signature",
                                            "signature_algorithm", "signed_at"}));
  EXPECT_EQ(data["signature_algorithm"], "SHA256withRSA");

  // What a backend does: rebuild the data to be signed and check the signature with the
  // returned certificate, which must be the token's.
  const std::string dtbs = R"({"challenge_id":")" + body["challenge_id"].get<std::string>() +
                           R"(","nonce":")" + body["nonce"].get<std::string>() +
                           R"(","payload_hash":")" + std::string(64, 'c') + R"(","purpose":")" +
                           body["purpose"].get<std::string>() + R"(","version":1})";
  // The signature covers these exact bytes: compact JSON, keys in alphabetical order, the hash in
  // lower case although the request sent 'C'. One added space would change the digest.
  const std::vector<std::uint8_t> dtbsBytes(dtbs.begin(), dtbs.end());
  const auto certificate = openssl::base64Decode(data["certificate"].get<std::string>()).value();
  EXPECT_EQ(certificate, token->entries().front().certificateDER);
  EXPECT_EQ(data["dtbs_hash"], openssl::hexLower(openssl::sha256(dtbsBytes)));
  EXPECT_TRUE(test::verifySHA256RSASignature(
      certificate, dtbsBytes, openssl::base64Decode(data["signature"].get<std::string>()).value()));

  // The same ticket and body a second time: success consumed the ticket, so this must be refused
  // rather than signed again.
  const HTTPSReply again = sign(bearer, body);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body,
            R"({"code":1504,"success":false,"message":"agent_ticket already consumed"})");

  const std::string jti = jtiOf(bearer);
  EXPECT_TRUE(waitForLogLine("Ticket verified jti=" + jti + " purpose=pdf_signing"));
  EXPECT_TRUE(waitForLogLine("Sign succeeded jti=" + jti +
                             " challenge=" + body["challenge_id"].get<std::string>()));
  EXPECT_TRUE(waitForLogLine("Ticket replay blocked"));
  // Checked after the expected lines have arrived; earlier, a missing ticket could just mean that
  // nothing had been written yet.
  EXPECT_EQ(agent->errors().find(bearer), std::string::npos) << "a ticket reached the log";
}

TEST_F(APIEndToEndTest, WrongPINUsesAttemptsUntilTheTicketIsRefusedBeforeTheToken) {
  startAgent();
  const std::string bearer = ticket();
  // Each wrong PIN costs the ticket one attempt but does not consume it, so five requests in a row
  // get the same 401. The sixth is refused with 403 before its PIN matters.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const HTTPSReply reply = sign(bearer, signBody(kWrongPIN));
    EXPECT_EQ(reply.status, 401) << attempt;
    EXPECT_EQ(reply.body, R"({"code":2102,"success":false,"message":"PIN incorrect","data":{}})");
  }
  const HTTPSReply limited = sign(bearer, signBody());  // even the right PIN
  EXPECT_EQ(limited.status, 403);
  EXPECT_EQ(limited.body,
            R"({"code":1510,"success":false,"message":"agent_ticket sign attempt limit reached"})");
  // A fresh ticket with the right PIN still signs: the token itself was not locked.
  EXPECT_EQ(sign(ticket(), signBody()).status, 200);
  EXPECT_TRUE(waitForLogLine("Ticket attempt limit reached"));
  // As with the ticket above, the search comes after a line from the last refusal, when the wrong
  // PIN has been sent five times.
  EXPECT_EQ(agent->errors().find(kWrongPIN), std::string::npos) << "a PIN reached the log";
  EXPECT_EQ(agent->output().find(kWrongPIN), std::string::npos) << "a PIN reached the output";
}

TEST_F(APIEndToEndTest, BodyAndBindingErrorsLeaveTheTicketUsable) {
  startAgent();
  const std::string bearer = ticket();
  json missingPIN = signBody();
  missingPIN.erase("pin");
  json emptyNonce = signBody();
  emptyNonce["nonce"] = "";
  // Both fields are bad, but the expected message names only the challenge, which fixes the order
  // of the checks.
  json badChallengeAndNonce = signBody();
  badChallengeAndNonce["challenge_id"] = "not-a-uuid";
  badChallengeAndNonce["nonce"] = "xyz";
  // A well-formed UUID that is not the one in the ticket: it passes the format check and fails the
  // binding, so 1509 is expected and not 1002.
  json otherChallenge = signBody();
  otherChallenge["challenge_id"] = "11111111-2222-4333-8444-555555555555";
  json otherPurpose = signBody();
  otherPurpose["purpose"] = "login";
  struct Case {
    std::string body;
    long status;
    std::string code;
    std::string message;
  };
  // 0xff is not valid in UTF-8, so the second body tests bytes that are not text at all. The two
  // binding cases are checked by status and code only.
  const std::vector<Case> cases = {
      {"{not json", 400, "1001", "Malformed JSON request body"},
      {std::string(4096, '\xff'), 400, "1001", "Malformed JSON request body"},
      {missingPIN.dump(), 400, "1001", "Malformed JSON request body"},
      {emptyNonce.dump(), 400, "1001", "All sign request fields are required"},
      {badChallengeAndNonce.dump(), 400, "1002", "challenge_id must be a valid UUID"},
      {otherChallenge.dump(), 403, "1509", ""},
      {otherPurpose.dump(), 403, "1509", ""},
  };
  // All seven cases use one ticket. That is more than the five attempts a ticket has, so if these
  // failures counted as attempts the final sign would be refused.
  for (const auto& c : cases) {
    const HTTPSReply reply = client->request(
        "POST", url("/api/v1/sign"),
        {{"Authorization", "Bearer " + bearer}, {"Origin", kForeignOrigin}}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80) << " -> " << reply.body;
    EXPECT_NE(reply.body.find("\"code\":" + c.code), std::string::npos) << reply.body;
    if (!c.message.empty()) {
      EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
  }
  EXPECT_EQ(sign(bearer, signBody()).status, 200) << "the failures above spent the ticket";
}

TEST_F(APIEndToEndTest, ExpiredForgedAndMisboundTicketsAreRefused) {
  startAgent();
  // The tickets below are minted directly, one of them with a past time, so the origin that
  // ticket() would set is set here.
  minter.defaults().origin = kForeignOrigin;
  const auto longAgo = std::chrono::system_clock::now() - 1h;
  const std::string expired = minter.mint(longAgo);
  test::TicketMinter forger(minter.kid());  // same kid, another key
  // The agent finds a published key under this kid, but the signature does not fit it; the
  // expected code is 1502.
  const std::string forged = forger.mint(std::chrono::system_clock::now());

  const HTTPSReply expiredReply = sign(expired, signBody());
  EXPECT_EQ(expiredReply.status, 403);
  EXPECT_EQ(expiredReply.body, R"({"code":1503,"success":false,"message":"agent_ticket expired"})");

  const HTTPSReply forgedReply = sign(forged, signBody());
  EXPECT_EQ(forgedReply.status, 403);
  EXPECT_NE(forgedReply.body.find(R"("code":1502)"), std::string::npos) << forgedReply.body;

  const HTTPSReply mismatch = sign(ticket(), signBody(), "https://evil.example");
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_NE(mismatch.body.find(R"("code":1506)"), std::string::npos) << mismatch.body;
  // No CORS header for an origin the ticket does not name, so a browser hides the reply from that
  // page.
  EXPECT_EQ(mismatch.header("Access-Control-Allow-Origin"), std::nullopt);

  // Built by hand because sign() adds an Origin header to each request. The ticket is valid, so
  // the missing header is the only reason for the refusal.
  const HTTPSReply noOrigin = client->request(
      "POST", url("/api/v1/sign"), {{"Authorization", "Bearer " + ticket()}}, signBody().dump());
  EXPECT_EQ(noOrigin.status, 400);
  EXPECT_EQ(noOrigin.body,
            R"({"code":1001,"success":false,"message":"Origin header is required"})");
  EXPECT_TRUE(waitForLogLine("Origin mismatch"));
  EXPECT_TRUE(waitForLogLine("Ticket rejected: agent_ticket expired"));
}

TEST_F(APIEndToEndTest, ASignatureByAKeyOfAnotherCertificateIsNeverASuccess) {
  // The requested certificate's key is missing; another certificate's key is on the token.
  test::TokenEntrySpec requested{"Signing Key", {0x01}, test::signingProfile("Requested"), 0};
  // The certificate can still be listed and requested, but nothing on the token can sign for it.
  // The other entry is the reverse, a key without its certificate, and it must not be used in its
  // place.
  requested.withPrivateKey = false;
  test::TokenEntrySpec other{"Other Key", {0x02}, test::signingProfile("Other"), 1};
  other.withCertificate = false;
  // The replacement has to be finished before startAgent(), which hands the new token's
  // configuration path to the agent.
  token.reset();
  token = std::make_unique<test::SoftHSMToken>(std::vector<test::TokenEntrySpec>{requested, other});
  startAgent();

  const std::string bearer = ticket();
  const HTTPSReply first = sign(bearer, signBody());
  // Any failure status will do; what matters is that a signature by the other key is not returned
  // as a success.
  EXPECT_NE(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first)["success"], false);
  // Not consumed as a success: the same ticket is refused for its attempts, never as replayed.
  const HTTPSReply second = sign(bearer, signBody());
  EXPECT_NE(second.status, 200);
  EXPECT_EQ(second.body.find(R"("code":1504)"), std::string::npos) << second.body;
}

// The agent must stay up when its module cannot be loaded: liveness calls answer 200, while the
// calls that need the token get 503 or the same "initializing" body.
TEST_F(APIEndToEndTest, WithoutItsModuleTheAgentAnswersPingAndHealthAndIsInitializingElsewhere) {
  startAgent({{"VELKOR_PKCS11_MODULE", "/nonexistent/libtoken.so"}});
  EXPECT_EQ(client->get(url("/ping")).status, 200);
  EXPECT_EQ(client->get(url("/api/v1/health")).status, 200);
  const std::string initializing =
      R"({"code":9001,"success":false,"message":"Agent is initializing"})";
  const HTTPSReply status = client->get(url("/api/v1/token/status"));
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, initializing);
  // A valid ticket, so the replies below come from the missing module and not from a ticket error.
  const std::string bearer = ticket();
  const HTTPSReply certificates =
      client->get(url("/api/v1/certificates"),
                  {{"Authorization", "Bearer " + bearer}, {"Origin", kForeignOrigin}});
  EXPECT_EQ(certificates.body, initializing);
  for (int i = 0; i < 7; ++i) {  // more than the attempt limit: none is spent
    EXPECT_EQ(sign(bearer, signBody()).body, initializing);
  }
  // Callers see only the general message; the cause, with the path that was tried, is in the log.
  EXPECT_TRUE(waitForLogLine(
      "Agent bootstrap failed: PKCS#11 library not found at /nonexistent/libtoken.so"));
}

}  // namespace
}  // namespace velkor
