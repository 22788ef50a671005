/*
 * Sends HTTP requests over real TLS connections and checks both the replies and what reached the
 * token. The fixture builds the stack from the bottom up: a mock PKCS#11 module, a loopback server
 * for the ticket keys, the token manager, the ticket checks, the runtime and the HTTP server. A
 * signing request passes through them in the other direction, and the mock's counters then show
 * logins, signatures and anything left open. The last test replaces the runtime with a fake that
 * records each call and its thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/token/CertificateParser.h"
#include "core/util/OpenSSLSupport.h"
#include "fixtures/FakeAPIRuntime.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TLSTestClient.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestCertificates.h"
#include "fixtures/TicketMinter.h"
#include "server/APIRoutes.h"
#include "server/AgentRuntime.h"
#include "server/HTTPServer.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::HTTPReply;
using test::JWKSTestResponse;
using test::MockPKCS11;
using test::MockPrivateKey;
using test::TLSTestClient;

const std::string kOrigin = "https://app.velkor.example";
// Given to both the certificate and the private key in the mock, since PKCS#11 pairs the two by an
// equal ID.
const std::vector<std::uint8_t> kID = {0x01};

// The agent's API served for real (TLS, HTTP, router, route execution, runtime) in process, over
// the mock token module and a loopback JWKS server, so that a test can hold the token and count
// what was left open on it.
class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    der = CertificateMinting::mintCertificate(test::signingProfile("API Signer"),
                                              test::sharedRSAKey(0), test::sharedECKey());
    // The SHA-256 of the DER certificate as 64 lower-case hex digits. signBody() sends it as the
    // certificate_id that selects the signing key.
    thumbprint = openssl::hexLower(openssl::sha256(der));
    mock.setPIN("1234");
    mock.addCertificate(kID, "Signing Key", der);
    mock.addPrivateKey(
        MockPrivateKey{.id = kID, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
    // The max-age of 600 seconds lets the key stay cached for the length of a test, which the test
    // with the stalled key server depends on.
    jwks.setDefaultResponse(JWKSTestResponse::json(minter.jwks().dump(), "max-age=600"));

    TicketSecurityConfig tickets;
    tickets.backendBaseURL = "http://127.0.0.1:1";
    tickets.jwksURL = jwks.url();
    tickets.requestTimeoutSeconds = 30;
    AgentServerConfiguration configuration;
    configuration.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
    // known only after start(), from localPort().
    configuration.port = 0;
    configuration.apiPrefix = "/api/v1";
    configuration.agentVersion = "1.0.3";
    configuration.ticketSecurity = tickets;

    token = std::make_unique<PKCS11Manager>(PKCS11Provider{"Mock", mock.path()});
    ticketSecurity = std::make_unique<TicketSecurityService>(
        tickets,
        std::make_unique<JWKSClient>(tickets, JWKSDiskCacheStore(dir.path() / "jwks.json")),
        AgentTicketVerifier(tickets, SystemClock::shared()),
        std::make_unique<TicketJTIReplayStore>(tickets.signAttemptLimit, SystemClock::shared()));
    // Built on the token manager and the ticket service, so both must exist by now and must
    // outlive it.
    runtime = std::make_unique<AgentRuntime>(configuration, *token, *ticketSecurity);
    // The module is loaded and the runtime marked ready before the server starts, so even the
    // first request meets a working token.
    token->loadLibrary();
    runtime->markReady();

    // Static, so the certificates are generated once and shared by the fixture's tests instead of
    // costing new keys for each one.
    static const test::TestCertificates certificates = test::TestCertificates::generate();
    server = std::make_unique<HTTPServer>(
        configuration, makeAPIRoutes(*runtime),
        AgentTLSIdentity{certificates.leafCertificatePEM, certificates.leafPrivateKeyPEM,
                         certificates.rootCertificatePEM});
    server->start();
  }

  // The server goes first, so that no request is still being answered when the runtime and the
  // token manager beneath it are destroyed. The ticket service is left to the member destructors,
  // which run after the runtime is gone.
  void TearDown() override {
    server.reset();
    runtime.reset();
    token.reset();  // finalises the module
  }

  // Challenge and purpose come from the minter's defaults, so the body agrees with the tickets it
  // mints. The nonce and the hash only need a valid form: 32 and 64 characters, all hex digits.
  std::string signBody(const std::string& pin = "1234") {
    const auto& defaults = minter.defaults();
    return nlohmann::json{
        {"challenge_id", defaults.challengeID}, {"nonce", std::string(32, 'a')},
        {"purpose", defaults.purpose},          {"payload_hash", std::string(64, 'b')},
        {"certificate_id", thumbprint},         {"pin", pin}}
        .dump();
  }

  // Headers come from a map, so they go out sorted by name and none can appear twice; a test that
  // needs a repeated header writes its own bytes. Content-Length is sent even without a body, then
  // as 0.
  static std::string request(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& headers,
                             const std::string& body = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }

  // Opens a new connection for every call, so calls from several threads share no client state.
  // The timeout is in milliseconds.
  HTTPReply exchange(const std::string& bytes, int timeoutMs = 10'000) {
    TLSTestClient client(server->localPort());
    client.setReceiveTimeout(timeoutMs);
    client.send(bytes);
    return client.readReply();
  }

  HTTPReply sign(const std::string& ticket, const std::string& body) {
    return exchange(request("POST", "/api/v1/sign",
                            {{"Authorization", "Bearer " + ticket}, {"Origin", kOrigin}}, body));
  }

  // Members are destroyed in reverse order, so the folder, the mock module and the key server
  // declared here outlive the objects below that use them.
  test::TempDir dir;
  MockPKCS11 mock;
  test::JWKSTestServer jwks;
  test::TicketMinter minter;
  std::vector<std::uint8_t> der;
  std::string thumbprint;
  std::unique_ptr<PKCS11Manager> token;
  std::unique_ptr<TicketSecurityService> ticketSecurity;
  std::unique_ptr<AgentRuntime> runtime;
  std::unique_ptr<HTTPServer> server;
};

TEST_F(APIServerTest, AHeldSigningHoldsUpNeitherPingNorHealth) {
  // From here a signing stays inside the mock until holdSign(false), which keeps the token busy
  // for as long as the test wants.
  mock.holdSign(true);
  const std::string ticket = minter.mint(std::chrono::system_clock::now());
  HTTPReply held;
  // sign() returns only with the reply, so it needs its own thread. That thread writes to held,
  // which may be read only after the join.
  std::thread signer([&] { held = sign(ticket, signBody()); });
  // Waits until the signing has really arrived in the module. Without this the requests below
  // could be answered before the token was busy, and the test would pass without showing anything.
  ASSERT_EQ(mock.waitForSignsWaiting(1, 10'000), 1);

  // Short receive timeouts: an answer that waited for the token would miss them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exchange(request("GET", "/ping", {}), 2'000).status, 200);
    const HTTPReply health = exchange(request("GET", "/api/v1/health", {}), 2'000);
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find(R"("platform":"linux")"), std::string::npos);
    const HTTPReply preflight =
        exchange(request("OPTIONS", "/api/v1/sign",
                         {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}}),
                 2'000);
    EXPECT_EQ(preflight.status, 204);
  }
  // A second signing meanwhile is refused at once, not queued behind the first.
  const HTTPReply second =
      exchange(request("POST", "/api/v1/sign",
                       {{"Authorization", "Bearer " + ticket}, {"Origin", kOrigin}}, signBody()),
               2'000);
  // The second request carries the same ticket as the held one, yet the refusal is 2001, the busy
  // token, and not a code about the ticket: the first signing has not consumed it yet.
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_NE(second.body.find(R"("code":2001)"), std::string::npos) << second.body;
  // The hold must be lifted before the join, which would otherwise wait for a signing that cannot
  // finish.
  mock.holdSign(false);
  signer.join();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_TRUE(mock.nothingLeaked());
}

TEST_F(APIServerTest, TwentySigningsWithOneTicketSucceedOnceAndLeaveNothingOpen) {
  // Each signature takes 100 ms, so the requests overlap and compete for both the token and the
  // ticket.
  mock.setSignDelay(100);
  const std::string ticket = minter.mint(std::chrono::system_clock::now());
  constexpr int kRequests = 20;
  // Sized in advance, so that each thread writes only to its own element and no lock is needed.
  // The replies are read after all the joins.
  std::vector<HTTPReply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value, because the loop changes i while the threads are running.
    threads.emplace_back([&, i] { replies[i] = sign(ticket, signBody()); });
  }
  for (auto& thread : threads) thread.join();

  int successes = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++successes;
      continue;
    }
    // Refused: busy token, ticket used up or already consumed; never anything else.
    const bool refused = reply.body.find(R"("code":2001)") != std::string::npos ||
                         reply.body.find(R"("code":1510)") != std::string::npos ||
                         reply.body.find(R"("code":1504)") != std::string::npos;
    EXPECT_TRUE(refused) << reply.status << " " << reply.body;
  }
  EXPECT_EQ(successes, 1);
  // More than one C_Sign is allowed for the one success. The ticket is consumed after the
  // signature, as the order of calls in the last test shows, so a request can pass the first
  // check, sign once the token is free, and still be refused when it comes to consume the ticket.
  EXPECT_LE(mock.callCount("C_Sign"), 5);
  EXPECT_TRUE(mock.nothingLeaked());
  EXPECT_EQ(mock.successfulLogins(), mock.successfulLogouts());
}

TEST_F(APIServerTest, SigningWithACachedKeyProceedsWhileTheJWKSServerStalls) {
  // The first ticket brings the key into the cache.
  ASSERT_EQ(exchange(request("GET", "/api/v1/certificates",
                             {{"Authorization",
                               "Bearer " + minter.mint(std::chrono::system_clock::now())},
                              {"Origin", kOrigin}}))
                .status,
            200);
  // Taken after the first ticket has brought the key in. An unchanged count at the end proves that
  // the signing did not ask the key server again.
  const std::size_t fetches = jwks.fetchCount();
  JWKSTestResponse stalled = JWKSTestResponse::json(minter.jwks().dump(), "max-age=600");
  // Far longer than the 5 seconds the client waits below, so a signing that needed this answer
  // would miss its timeout.
  stalled.delay = 20s;
  jwks.setDefaultResponse(stalled);

  // A freshly minted ticket, so it is the cached key and not an earlier result for the same ticket
  // that lets the signing through.
  const HTTPReply reply = exchange(
      request("POST", "/api/v1/sign",
              {{"Authorization", "Bearer " + minter.mint(std::chrono::system_clock::now())},
               {"Origin", kOrigin}},
              signBody()),
      5'000);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(jwks.fetchCount(), fetches);
  jwks.stop();
}

TEST_F(APIServerTest, TokenStatusReportsAnAbsentTokenAsSuccess) {
  // The manager lets go of the module before the slots change, so the status request has to look
  // at the token afresh. The one slot left has no token in it.
  token->shutdown();
  mock.setSlots({{1, false}});
  const HTTPReply reply = exchange(request("GET", "/api/v1/token/status", {}));
  EXPECT_EQ(reply.status, 200);
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      reply.body,
      R"({"code":0,"data":{"status":"absent"},"message":"token status retrieved","success":true})");
}

TEST_F(APIServerTest, HostileRequestsGetAnEnvelopeAndLeaveTheTokenClean) {
  // One valid ticket serves all the cases, so the last line can show that none of them used it up.
  const std::string good = "Bearer " + minter.mint(std::chrono::system_clock::now());
  // The head must end with a complete header line. Unlike request(), this allows empty and
  // repeated headers, while Content-Length still gives the true size even for a binary body.
  auto raw = [](const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // This local name hides the fixture's sign(), which is why the last line has to call this->sign.
  const std::string sign = "POST /api/v1/sign HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string code;
  };
  // With two Authorization headers the forged one comes first, and the good one after it must not
  // rescue the request. The binary body states its length of 10, because its leading zero byte
  // would otherwise end the string at once. The last body is 1 MiB plus one byte, just past the
  // limit.
  const std::vector<Case> cases = {
      {"empty Authorization",
       raw(sign + "Authorization:\r\nOrigin: " + kOrigin + "\r\n", signBody()), 401, "1501"},
      {"empty Origin", raw(sign + "Authorization: " + good + "\r\nOrigin:\r\n", signBody()), 400,
       "1001"},
      {"a second Authorization is not the one checked",
       raw(sign + "Authorization: Bearer forged\r\nAuthorization: " + good +
               "\r\nOrigin: " + kOrigin + "\r\n",
           signBody()),
       403, "1502"},
      {"binary body",
       raw(sign + "Authorization: " + good + "\r\nOrigin: " + kOrigin + "\r\n",
           std::string("\0\x01\xff{\"pin\":", 10)),
       400, "1001"},
      {"nested and huge numbers",
       raw(sign + "Authorization: " + good + "\r\nOrigin: " + kOrigin + "\r\n",
           std::string(5000, '[') + "1e999999" + std::string(5000, ']')),
       400, "1001"},
      {"body over the limit",
       raw(sign + "Authorization: " + good + "\r\nOrigin: " + kOrigin + "\r\n",
           std::string(1024 * 1024 + 1, 'x')),
       413, "1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPReply reply = exchange(c.bytes);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The comma after the number makes the match exact: 1001 is not found in a longer code such as
    // 10010.
    EXPECT_NE(reply.body.find("\"code\":" + c.code + ","), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"success\":false"), std::string::npos);
  }
  // The header cases send a complete body with the right PIN, so a check that was passed over
  // would show up here as a login.
  EXPECT_EQ(mock.callCount("C_Login"), 0) << "a hostile request reached the token";
  EXPECT_TRUE(mock.nothingLeaked());
  // The ticket the requests carried was never spent.
  EXPECT_EQ(this->sign(good.substr(7), signBody()).status, 200);
}

// The route execution and the handlers over a runtime that notes the thread of each call, behind
// the real server: the whole of a request runs on the one worker that took it.
TEST(APIHandOffTest, OneWorkerDoesTheWholeOfARequest) {
  const std::string challenge = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
  test::FakeAPIRuntime runtime;
  // Accepts whatever ticket it is given, so the requests below can send just "t". The claims must
  // still fit: both actions are listed, and the challenge, purpose and origin equal those in the
  // requests.
  runtime.onVerify = [&](auto, auto, auto) {
    VerifiedAgentTicketContext context;
    context.claims.jti = "jti-1";
    context.claims.purpose = "pdf_signing";
    context.claims.challengeID = challenge;
    context.claims.actions = {"certificates", "sign"};
    context.requestOrigin = kOrigin;
    return VerificationOutcome::verified(context);
  };
  const AgentServerConfiguration configuration{"127.0.0.1", 0, "/api/v1", "1.0.3", {}};
  static const test::TestCertificates certificates = test::TestCertificates::generate();
  HTTPServer server(
      configuration, makeAPIRoutes(runtime),
      AgentTLSIdentity{certificates.leafCertificatePEM, certificates.leafPrivateKeyPEM,
                       certificates.rootCertificatePEM});
  server.start();
  const std::string body = nlohmann::json{
      {"challenge_id", challenge},
      {"nonce", std::string(32, 'a')},
      {"purpose", "pdf_signing"},
      {"payload_hash", std::string(64, 'a')},
      {"certificate_id", std::string(64, 'b')},
      {"pin", "1234"}}.dump();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> calls;
  };
  // The expected calls are in order: a signing is checked against the ticket before the token is
  // used and consumed only afterwards. Listing certificates consumes nothing.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/sign", body, {"verify", "ensureSignAllowed", "sign", "consumeSign"}},
      {"GET", "/api/v1/certificates", "", {"verify", "listCertificatesWithoutPIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The fake's record grows over all the cases, so this marks where the present request begins.
    const std::size_t before = runtime.callsSoFar().first.size();
    TLSTestClient client(server.localPort());
    client.setReceiveTimeout(10'000);
    client.send(c.method + " " + c.path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n" +
                "Origin: " + kOrigin + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                "\r\n\r\n" + c.body);
    const HTTPReply reply = client.readReply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto [calls, threads] = runtime.callsSoFar();
    // Only the calls of this request: for the second case before is 4, after the four calls of the
    // signing, and the two calls from index 4 on are compared.
    const std::vector<std::string> made(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                        calls.end());
    EXPECT_EQ(made, c.calls);
    // Calls and threads are parallel lists, and the loop below uses one index for both.
    ASSERT_EQ(threads.size(), calls.size());
    for (std::size_t i = before; i < threads.size(); ++i) {
      // Compared with the first call of the same request only, as two requests may be taken by
      // different workers.
      EXPECT_EQ(threads[i], threads[before]) << calls[i] << " ran on another thread";
      EXPECT_NE(threads[i], std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace velkor
