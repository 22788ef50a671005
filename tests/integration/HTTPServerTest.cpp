/*
 * Runs an HTTPServer inside the test process on a loopback port and talks to it through TLS
 * clients, curl, the openssl command and bare sockets. The fixture builds the server from a shared
 * certificate set, a small route table and a probe object; routes report what they received
 * through reply bodies or through that probe. Many expectations compare the raw reply, so header
 * order and line ends count as much as status and body. A test starts the server first, since the
 * port is known only then, and teardown releases blocked handlers before it destroys the server.
 * Later tests shorten the deadlines or the descriptor table to see which connections the server
 * gives up.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/ShellCommand.h"
#include "fixtures/TLSTestClient.h"
#include "fixtures/TestCertificates.h"
#include "server/AgentServerStartupError.h"
#include "server/HTTPServer.h"
#include "server/Router.h"

namespace velkor {
namespace {

using test::HTTPReply;
using test::LoopbackSocket;
using test::TestCertificates;
using test::TLSClientOptions;
using test::TLSTestClient;

// The version here must match the agentVersion set in configurationOnPort(). Key order matters
// too, because the tests compare text and not parsed JSON.
const std::string kPingBody = R"({"status":"running","success":true,"version":"1.0.3"})";
const std::string kUnknownBody = R"({"code":1001,"success":false,"message":"Unknown endpoint"})";
// In the expected replies this block follows Content-Type, when there is one, and comes before
// Access-Control-Allow-Origin, X-Request-ID and Content-Length. A server that sends the same
// fields in another order fails the raw comparisons.
const std::string kCORS =
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, X-Request-ID\r\n"
    "Access-Control-Max-Age: 3600\r\n"
    "Vary: Origin\r\n";
const std::string kJSON = "Content-Type: application/json; charset=utf-8\r\n";

// Reduces a body to its length and hash, so a failed comparison of a 60,000-byte body prints one
// short line; "abc" gives "3:" and a number. std::hash promises equal results only within one run
// of a program, which is enough here because the route and the test body share a process.
std::string fingerprint(const std::string& body) {
  return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body));
}

// Port 0 asks the kernel for any free port, which is what startServer() passes; the tests about a
// port conflict pass a fixed one.
AgentServerConfiguration configurationOnPort(std::int64_t port) {
  AgentServerConfiguration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = port;
  configuration.apiPrefix = "/api/v1";
  configuration.agentVersion = "1.0.3";
  return configuration;
}

// State the test routes share with the test body.
struct RouteProbe {
  // Atomic because the route increments it on a server thread while the test body reads it without
  // taking the mutex.
  std::atomic<int> countCalls{0};
  std::mutex mutex;
  std::condition_variable changed;
  // Counts entries into /block and is not decremented on leaving. Read and write it under the
  // mutex.
  int blockedInside = 0;
  // Stays true once set, so a request that reaches /block after the release passes straight
  // through.
  bool released = false;
};

// Fixture that owns the server under test and the state its routes write to. The certificates
// belong to the suite and are shared by its tests, while probe_ and server_ are new for each test.
// The route handlers hold a pointer to probe_, so the server must not outlive the fixture;
// TearDown() sees to that.
class HTTPServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::generate());
  }
  static void TearDownTestSuite() { delete certificates_; }

  // Without the root the server can present the leaf alone. The client helpers still trust the
  // chain because they are handed the root separately.
  AgentTLSIdentity identity(bool withRoot = true) const {
    return AgentTLSIdentity{
        certificates_->leafCertificatePEM, certificates_->leafPrivateKeyPEM,
        withRoot ? std::optional(certificates_->rootCertificatePEM) : std::nullopt};
  }

  // Paths are given without the API prefix, while requests use it: "/echo" here is "/api/v1/echo"
  // on the wire. A handler that keeps state captures the address of probe_ instead of a copy, so
  // its effects are visible to the test body.
  std::vector<APIRoute> routes() {
    RouteProbe* probe = &probe_;
    return {
        {"POST", "/echo", std::nullopt,
         [](const RouterRequest& r) {
           return RouterResponse{200, {}, fingerprint(r.body)};
         }},
        {"POST", "/sign", "sign",
         [](const RouterRequest&) {
           return RouterResponse{200, {}, "signed"};
         }},
        {"HEAD", "/head", std::nullopt,
         [](const RouterRequest&) {
           return RouterResponse{200, {}, "not sent"};
         }},
        {"GET", "/echo-headers", std::nullopt,
         [](const RouterRequest& r) {
           // Joins the field names in the order the route sees them, each followed by a semicolon,
           // so a test can tell exactly which fields got through.
           std::string names;
           for (const auto& [name, value] : r.headers) names += name + ";";
           return RouterResponse{200, {}, names};
         }},
        {"GET", "/echo-path?x=1&y=%2F", std::nullopt,
         [](const RouterRequest& r) {
           // Returns the path as the handler received it, so the reply shows whether the query and
           // the escaped slash survived routing unchanged.
           return RouterResponse{200, {}, r.path};
         }},
        {"GET", "/count", std::nullopt,
         [probe](const RouterRequest&) {
           // Lets a test prove that a refused request did not reach a handler, which the reply
           // alone cannot show.
           ++probe->countCalls;
           return RouterResponse{200, {}, "counted"};
         }},
        {"GET", "/slow", std::nullopt,
         [](const RouterRequest&) {
           // Long enough for a request pipelined behind this one to be ready first, which is what
           // would expose replies sent out of order.
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           return RouterResponse{200, {}, "slow"};
         }},
        {"GET", "/block", std::nullopt,
         [probe](const RouterRequest&) {
           // The wait below gives the mutex up while it sleeps. That lets further requests enter
           // this handler and lets the test body read blockedInside.
           std::unique_lock lock(probe->mutex);
           ++probe->blockedInside;
           // Wakes the test body, which waits on the same condition variable for the expected
           // number of blocked handlers.
           probe->changed.notify_all();
           probe->changed.wait(lock, [probe] { return probe->released; });
           return RouterResponse{200, {}, "unblocked"};
         }},
    };
  }

  // Replaces server_ and starts it, so port() is usable on return. A test that starts a second
  // server resets server_ first, since the new object is constructed before the assignment
  // destroys the old one.
  HTTPServer& startServer(bool withRoot = true, HTTPListenerSettings settings = {}) {
    server_ = std::make_unique<HTTPServer>(configurationOnPort(0), routes(), identity(withRoot),
                                           settings);
    server_->start();
    return *server_;
  }

  // Requires a server in server_; the pointer is dereferenced without a check.
  std::uint16_t port() const { return server_->localPort(); }
  TLSClientOptions trusting() const { return {certificates_->rootCertificatePEM}; }

  // A test that stops at a failed ASSERT can leave handlers waiting in /block. They are let go
  // before the server is destroyed, so that its shutdown does not meet a handler that nobody will
  // wake.
  void TearDown() override {
    {
      std::lock_guard lock(probe_.mutex);
      // Set under the mutex, so a handler that has just found the flag false cannot miss the
      // notification before it starts to wait.
      probe_.released = true;
    }
    probe_.changed.notify_all();
    server_.reset();
  }

  // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(), so tests
  // only read it.
  static TestCertificates* certificates_;
  RouteProbe probe_;
  std::unique_ptr<HTTPServer> server_;
};

TestCertificates* HTTPServerTest::certificates_ = nullptr;

// Builds a complete request head. Each line in extraHeaders must end with its own CRLF, because
// the CRLF appended last is the blank line that ends the head.
std::string get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// The exchanges share one connection, so a reply whose Content-Length did not match its body would
// also spoil the comparison after it.
TEST_F(HTTPServerTest, AnswersPingPreflightsAndUnknownEndpointsWithExactBytes) {
  startServer();
  TLSTestClient client(port(), trusting());
  struct Exchange {
    std::string request;
    std::string reply;
  };
  // A request with an Origin gets that origin echoed, and X-Request-ID comes back when it was
  // sent. The preflight without an Origin is the one refused with 400. The 404 for /api/v1/health
  // shows that an unknown path under the prefix still gets the CORS lines and the JSON envelope.
  const std::vector<Exchange> exchanges = {
      {get("/ping?probe=1", "Origin: https://shop.example\r\nX-Request-ID: req-1\r\n"),
       "HTTP/1.1 200 OK\r\n" + kJSON + kCORS +
           "Access-Control-Allow-Origin: https://shop.example\r\nX-Request-ID: req-1\r\n"
           "Content-Length: " +
           std::to_string(kPingBody.size()) + "\r\n\r\n" + kPingBody},
      {"OPTIONS /ping HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + kCORS +
           "Access-Control-Allow-Origin: http://localhost:3000\r\nContent-Length: 0\r\n\r\n"},
      {"OPTIONS /api/v1/sign HTTP/1.1\r\nHost: x\r\nOrigin: https://shop.example\r\n"
       "Access-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: authorization, content-type\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + kCORS +
           "Access-Control-Allow-Origin: https://shop.example\r\nContent-Length: 0\r\n\r\n"},
      {"OPTIONS /api/v1/sign HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kJSON + kCORS + "Content-Length: 0\r\n\r\n"},
      {get("/api/v1/health?x=1", "Origin: http://127.0.0.1:8080\r\n"),
       "HTTP/1.1 404 Not Found\r\n" + kJSON + kCORS +
           "Access-Control-Allow-Origin: http://127.0.0.1:8080\r\nContent-Length: " +
           std::to_string(kUnknownBody.size()) + "\r\n\r\n" + kUnknownBody},
  };
  for (const auto& exchange : exchanges) {
    client.send(exchange.request);
    EXPECT_EQ(client.readReply().raw, exchange.reply) << exchange.request;
  }
}

// Serves as both the header and the write callback of libcurl. The data carries no terminating
// null, hence the explicit length, and returning anything but size * count would make curl abort
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// What one curl transfer produced. The other fields mean something only when result is CURLE_OK,
// so the tests check it first.
struct CurlReply {
  CURLcode result;
  long status = 0;
  std::string head;
  std::string body;
};

// Performs one blocking request on a fresh curl handle that trusts only the given root. curl's
// default peer and host checks stay on, so CURLE_OK also means that the chain verified and the
// certificate covers 127.0.0.1.
CurlReply curlRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& rootPEM, std::vector<std::string> headers = {}) {
  CURL* curl = curl_easy_init();
  CurlReply reply;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  // CURL_BLOB_COPY makes curl keep its own copy of the PEM. The const_cast is needed because the
  // struct's pointer is not const, not because anything writes to the string.
  curl_blob root{const_cast<char*>(rootPEM.data()), rootPEM.size(), CURL_BLOB_COPY};
  curl_slist* list = nullptr;
  // curl_slist_append returns the head of the list. curl does not copy the list, so it may be
  // freed only after the transfer.
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "OPTIONS") curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &root);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // curl calls this once per header line, including the status line and the closing blank line, so
  // reply.head ends up as the complete head.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Turns a server that stops answering into a failed result after ten seconds instead of a hung
  // test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Repeats the main replies with an independent client, so that a mistake in TLSTestClient cannot
// hide one in the server.
TEST_F(HTTPServerTest, CurlVerifiesTheChainAndSeesTheSameReplies) {
  startServer();
  const auto ping = curlRequest(port(), "GET", "/ping", certificates_->rootCertificatePEM,
                                {"Origin: https://shop.example", "X-Request-ID: c-7"});
  ASSERT_EQ(ping.result, CURLE_OK) << curl_easy_strerror(ping.result);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, kPingBody);
  EXPECT_EQ(ping.head, "HTTP/1.1 200 OK\r\n" + kJSON + kCORS +
                           "Access-Control-Allow-Origin: https://shop.example\r\n"
                           "X-Request-ID: c-7\r\nContent-Length: " +
                           std::to_string(kPingBody.size()) + "\r\n\r\n");

  // This path is not in the route table. The expected head has no Access-Control-Allow-Origin line
  // although an Origin was sent, unlike the preflight for /api/v1/sign in the test above.
  const auto preflight =
      curlRequest(port(), "OPTIONS", "/api/v1/health", certificates_->rootCertificatePEM,
                  {"Origin: https://shop.example"});
  ASSERT_EQ(preflight.result, CURLE_OK) << curl_easy_strerror(preflight.result);
  EXPECT_EQ(preflight.head, "HTTP/1.1 204 No Content\r\n" + kCORS + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(preflight.body, "");

  const auto unknown =
      curlRequest(port(), "POST", "/api/v1/health", certificates_->rootCertificatePEM);
  ASSERT_EQ(unknown.result, CURLE_OK);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":1001,"success":false,"message":"Unknown endpoint"})");
}

// The chain length counts the certificates the server sends: leaf and root make 2, the leaf alone
// 1. The second handshake still verifies because the client takes the missing root from its own
// options.
TEST_F(HTTPServerTest, PresentsLeafThenRootOnlyWhenARootIsGiven) {
  startServer(true);
  // The client is a temporary, so its connection ends with this statement, before the server is
  // reset.
  EXPECT_EQ(TLSTestClient(port(), trusting()).peerChainLength(), 2);
  server_.reset();
  startServer(false);
  TLSTestClient client(port(), trusting());  // the client holds the root itself
  EXPECT_EQ(client.peerChainLength(), 1);
  client.send(get("/ping"));
  EXPECT_EQ(client.readReply().body, kPingBody);
}

TEST_F(HTTPServerTest, RefusesClientsLimitedToTLS11) {
  startServer();
  TLSClientOptions legacy = trusting();
  // Needed for the client to offer TLS 1.1 at all; otherwise the handshake could fail on the
  // client's side and say nothing about the server.
  legacy.allowLegacy = true;
  legacy.minVersion = TLS1_VERSION;
  legacy.maxVersion = TLS1_1_VERSION;
  try {
    TLSTestClient client(port(), legacy);
    // FAIL() records the failure and returns from the test; it does not throw, so the catch below
    // does not intercept it.
    FAIL() << "a TLS 1.1 handshake succeeded";
  } catch (const std::runtime_error& error) {
    // The server's protocol-version alert: the client did offer 1.1 and was turned away.
    EXPECT_NE(std::string(error.what()).find("alert protocol version"), std::string::npos)
        << error.what();
  }
  // Control case: the same options with only the maximum raised must connect, which rules out the
  // options themselves as the cause of the refusal above.
  legacy.maxVersion = TLS1_2_VERSION;
  TLSTestClient modern(port(), legacy);
  EXPECT_EQ(modern.negotiatedVersion(), TLS1_2_VERSION);
}

// What a TLS scanner asks, with OpenSSL's own client: TLS 1.2 offers AEAD suites only and picks
// by the server's order; TLS 1.3 keeps its three suites.
TEST_F(HTTPServerTest, TLS12OffersOnlyAEADSuitesInTheServersOrder) {
  startServer();
  struct Case {
    const char* offer;                  // s_client's options
    std::optional<std::string> chosen;  // none: the handshake is refused
  };
  // Each offer is pasted into a shell command as it stands, which is why the entry with
  // exclamation marks carries its own single quotes.
  const std::vector<Case> cases = {
      // CBC suites (LUCKY13), each alone and all together.
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", std::nullopt},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", std::nullopt},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", std::nullopt},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", std::nullopt},
      {"-tls1_2 -cipher 'ALL:!AESGCM:!CHACHA20:!AESCCM:!ARIAGCM'", std::nullopt},
      // Without forward secrecy.
      {"-tls1_2 -cipher AES128-GCM-SHA256:AES256-GCM-SHA384", std::nullopt},
      // The AEAD suites, each alone.
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The client's preference does not decide; a CBC suite it prefers is passed over.
      {"-tls1_2 -cipher "
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      // TLS 1.3 as before.
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    // Empty standard input makes s_client quit once the handshake is done instead of waiting for
    // something to send. Redirecting stderr puts its summary and error messages into the output
    // searched below.
    const test::CommandResult run =
        test::runCommand("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port()) +
                         " " + c.offer + " </dev/null 2>&1");
    if (c.chosen) {
      EXPECT_EQ(run.exitStatus, 0) << run.output;
      // The newline in the search text pins the whole name, so a longer suite name that merely
      // starts the same way does not match.
      EXPECT_NE(run.output.find("Ciphersuite: " + *c.chosen + "\n"), std::string::npos)
          << run.output;
    } else {
      EXPECT_NE(run.exitStatus, 0) << run.output;
      // The server's alert: the client did offer the suites and was turned away.
      EXPECT_NE(run.output.find("handshake failure"), std::string::npos) << run.output;
    }
  }
  // The server still answers a client that offers everything.
  TLSTestClient client(port(), trusting());
  client.send(get("/ping"));
  EXPECT_EQ(client.readReply().body, kPingBody);
}

// Each renegotiation would cost the server a full handshake on the client's demand.
TEST_F(HTTPServerTest, TLS12ClientsCannotRenegotiate) {
  startServer();
  TLSClientOptions options = trusting();
  options.maxVersion = TLS1_2_VERSION;
  TLSTestClient client(port(), options);
  ASSERT_EQ(client.negotiatedVersion(), TLS1_2_VERSION);
  client.send(get("/ping"));
  EXPECT_EQ(client.readReply().body, kPingBody);
  // The ping before this line shows that the session worked, so a false result here concerns the
  // renegotiation and not a broken connection.
  EXPECT_FALSE(client.renegotiate());
  // A separate connection checks that refusing the first client did not disturb the server for
  // others.
  TLSTestClient other(port(), options);
  other.send(get("/ping"));
  EXPECT_EQ(other.readReply().body, kPingBody);
}

TEST_F(HTTPServerTest, BodyArrivingInManyPiecesReachesTheRouteWhole) {
  startServer();
  std::string body;
  // Gives a, h, o, v, c and so on, repeating every 26 bytes. Neither 2000 nor 3000 is a multiple
  // of 26, so neighbouring pieces differ and swapping two of them changes the fingerprint.
  for (int i = 0; i < 60000; ++i) body.push_back(static_cast<char>('a' + (i * 7) % 26));
  TLSTestClient client(port(), trusting());

  client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  // Thirty pieces of 2000 bytes. The short pause makes it likely that the server reads them
  // separately instead of in a few large blocks.
  for (std::size_t offset = 0; offset < body.size(); offset += 2000) {
    client.send(std::string_view(body).substr(offset, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client.readReply().body, fingerprint(body));

  // Sent on the same connection, so it also shows that the server consumed exactly the 60,000
  // announced bytes of the first body.
  client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::size_t offset = 0; offset < body.size(); offset += 3000) {
    char size[16];
    // Chunk sizes are hexadecimal: 3000 is written as bb8. The minimum covers a shorter last
    // chunk, which would matter if the body length stopped being a multiple of 3000.
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(3000, body.size() - offset));
    client.send(std::string(size) + body.substr(offset, 3000) + "\r\n");
  }
  // The chunk of size zero and the blank line end the body; without them the server would keep
  // waiting for more.
  client.send("0\r\n\r\n");
  EXPECT_EQ(client.readReply().body, fingerprint(body));
}

// HTTP/1.1 replies carry nothing that names their request, so a client can match them by order
// alone. The four requests are sent together before any reply is read.
TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startServer();
  TLSTestClient client(port(), trusting());
  // The first request runs on a worker and takes a while; the ping behind it is answered inline
  // and must still come second.
  client.send(get("/api/v1/slow") + get("/ping") +
              "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
              get("/api/v1/echo-path?x=1&y=%2F"));
  EXPECT_EQ(client.readReply().body, "slow");
  EXPECT_EQ(client.readReply().body, kPingBody);
  EXPECT_EQ(client.readReply().body, fingerprint("abc"));
  EXPECT_EQ(client.readReply().body, "/api/v1/echo-path?x=1&y=%2F");  // query stays attached
}

TEST_F(HTTPServerTest, BlockingRouteHandlersLeaveTheEventLoopsFree) {
  startServer();
  // More blocked requests than event loops, on separate connections: had the handlers run on the
  // loops, every loop would now be stuck.
  const int blocked = static_cast<int>(std::min<long>(::sysconf(_SC_NPROCESSORS_ONLN) + 1, 4));
  std::vector<std::unique_ptr<TLSTestClient>> waiting;
  for (int i = 0; i < blocked; ++i) {
    waiting.push_back(std::make_unique<TLSTestClient>(port(), trusting()));
    waiting.back()->send(get("/api/v1/block"));
  }
  {
    // Waits until the handlers are truly inside /block; without this the ping below could be
    // answered before they had blocked anything. A failure here is cleaned up by TearDown(), which
    // releases the handlers.
    std::unique_lock lock(probe_.mutex);
    ASSERT_TRUE(probe_.changed.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return probe_.blockedInside == blocked; }));
  }
  TLSTestClient fresh(port(), trusting());
  fresh.send(get("/ping"));
  EXPECT_EQ(fresh.readReply().status, 200);
  {
    std::lock_guard lock(probe_.mutex);
    probe_.released = true;
  }
  probe_.changed.notify_all();
  // The blocked requests were only delayed: after the release each connection still gets its own
  // reply.
  for (auto& client : waiting) EXPECT_EQ(client->readReply().body, "unblocked");
}

// Speaks unencrypted HTTP to the TLS port. The server may send some bytes, such as a TLS alert,
// before it closes, but they must not be an HTTP reply.
TEST_F(HTTPServerTest, PlainHTTPNeverReachesTheRouter) {
  startServer();
  LoopbackSocket plain(port());
  plain.sendAll(get("/api/v1/count") + get("/api/v1/count"));
  const std::string answer = plain.readUntilClosed();
  // rfind with position 0 can match only at the start, so this tests for a prefix without scanning
  // the rest.
  EXPECT_EQ(answer.rfind("HTTP/", 0), std::string::npos) << answer;
  // The server is still healthy, and the route has never run.
  TLSTestClient client(port(), trusting());
  client.send(get("/ping"));
  EXPECT_EQ(client.readReply().status, 200);
  EXPECT_EQ(probe_.countCalls.load(), 0);
}

TEST_F(HTTPServerTest, OversizedHeadGets431AndTheConnectionCloses) {
  startServer();
  {
    TLSTestClient client(port(), trusting());
    // 60 KiB of padding stays below the head limit and the 70 KiB further down exceeds it. The
    // exact boundary is checked in HeadLimitCountsEveryByteWhateverTheRecordBoundaries.
    client.send(get("/api/v1/count", "X-Padding: " + std::string(60 * 1024, 'p') + "\r\n"));
    EXPECT_EQ(client.readReply().body, "counted");  // under the limit
  }
  TLSTestClient client(port(), trusting());
  client.send(get("/api/v1/count", "X-Padding: " + std::string(70 * 1024, 'p') + "\r\n"));
  const HTTPReply reply = client.readReply();
  // Unlike the 413 reply, this refusal has no JSON body and no CORS lines.
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(client.serverClosesWithoutData());
  // The single call comes from the accepted request above, so the oversized one did not reach the
  // route.
  EXPECT_EQ(probe_.countCalls.load(), 1);
}

TEST_F(HTTPServerTest, OversizedBodyGets413AndTheConnectionCloses) {
  startServer();
  const std::string envelope =
      R"({"code":1001,"success":false,"message":"Request body too large"})";
  const std::string expected = "HTTP/1.1 413 Payload Too Large\r\n" + kJSON + kCORS +
                               "Content-Length: " + std::to_string(envelope.size()) +
                               "\r\nConnection: close\r\n\r\n" + envelope;
  {
    // Announced too large: refused before any body byte is read.
    TLSTestClient client(port(), trusting());
    // 1048577 is 1024 * 1024 + 1, one byte over the limit. No body follows, so a server that
    // waited for one could not send this reply in time.
    client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
    EXPECT_EQ(client.readReply().raw, expected);
    EXPECT_TRUE(client.serverClosesWithoutData());
  }
  {
    // Streamed without a length: refused once the limit is passed.
    TLSTestClient client(port(), trusting());
    client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Hexadecimal 10000 is 65536 bytes. Sixteen such chunks make exactly 1048576, the permitted
    // size, so the seventeenth is the one that passes the limit.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    try {
      for (int i = 0; i < 17; ++i) client.send(chunk);
    } catch (const std::runtime_error&) {
      // the server may already have hung up
    }
    // Read outside the try block: a failed send is tolerated, but the complete refusal must still
    // arrive.
    EXPECT_EQ(client.readReply().raw, expected);
  }
  {
    TLSTestClient client(port(), trusting());
    const std::string body(1024 * 1024, 'b');
    client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + body);
    EXPECT_EQ(client.readReply().body, fingerprint(body));  // exactly the limit is accepted
  }
}

// The three requests have a header line without a colon, two lengths that disagree about where the
// body ends, and bytes that form no request line. Each needs its own connection because the server
// closes after refusing.
TEST_F(HTTPServerTest, MalformedHTTPGets400AndTheConnectionCloses) {
  startServer();
  for (const std::string& request :
       {std::string("GET /ping HTTP/1.1\r\nNo colon here\r\n\r\n"),
        std::string(
            "POST /api/v1/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
        std::string("\x01\x02garbage\r\n\r\n")}) {
    TLSTestClient client(port(), trusting());
    client.send(request);
    EXPECT_EQ(client.readReply().raw,
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << request;
    EXPECT_TRUE(client.serverClosesWithoutData());
  }
}

TEST_F(HTTPServerTest, KeepsConnectionsOpenUnlessTheClientAsksToClose) {
  startServer();
  TLSTestClient client(port(), trusting());
  for (int i = 0; i < 3; ++i) {
    client.send(get("/ping"));
    const HTTPReply reply = client.readReply();
    EXPECT_EQ(reply.body, kPingBody);
    // Persistence is the default in HTTP/1.1, so the reply is expected to carry no Connection
    // field.
    for (const auto& [name, value] : reply.headers) EXPECT_NE(name, "Connection");
  }
  // On an open idle connection the next check runs until the receive timeout, so the timeout is
  // cut for it and raised again before the next exchange.
  client.setReceiveTimeout(300);
  EXPECT_FALSE(client.serverClosesWithoutData());  // idle, and still open
  client.setReceiveTimeout(5000);
  client.send(get("/ping", "Connection: close\r\n"));
  const HTTPReply last = client.readReply();
  EXPECT_EQ(last.body, kPingBody);
  // The server does not announce the close in this reply; it just ends the connection after it.
  for (const auto& [name, value] : last.headers) EXPECT_NE(name, "Connection");
  EXPECT_TRUE(client.serverClosesWithoutData());
}

// The upgrade is not taken up: the reply is an ordinary 200 with the ping body. The second ping
// sent along with it must produce no reply, or the closing check would find data.
TEST_F(HTTPServerTest, UpgradeRequestsAreAnsweredAndTheConnectionEnds) {
  startServer();
  TLSTestClient client(port(), trusting());
  client.send(get("/ping", "Connection: Upgrade\r\nUpgrade: websocket\r\n") + get("/ping"));
  const HTTPReply reply = client.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kPingBody);
  EXPECT_TRUE(client.serverClosesWithoutData());  // the bytes after it are not read as HTTP
}

TEST_F(HTTPServerTest, SecondServerOnTheSamePortReportsAddressInUse) {
  startServer();
  // Needs no routes, since it is expected to fail at binding before it could serve anything.
  HTTPServer second(configurationOnPort(port()), {}, identity());
  try {
    second.start();
    FAIL() << "second bind succeeded";
  } catch (const std::exception& error) {
    EXPECT_TRUE(AgentServerStartupError::isAddressInUse(error)) << error.what();
    // The startup error is built from both the exception and the configuration that failed, and
    // the expected message names the port of that configuration.
    const auto startup =
        AgentServerStartupError::fromStartFailure(error, configurationOnPort(port()));
    EXPECT_EQ(startup.kind(), AgentServerStartupError::Case::portInUse);
    EXPECT_EQ(startup.errorDescription(),
              "Port " + std::to_string(port()) +
                  " is already in use. Velkor Agent may already be running on this computer.");
  }
}

// The port must be a fixed one. With port 0 the second start() could be handed another free port
// and succeed, and the conflict under test would not arise.
TEST_F(HTTPServerTest, StartingAListeningServerAgainFailsAndKeepsTheListener) {
  std::uint16_t fixedPort = 0;
  {
    startServer();  // only to learn a free port
    fixedPort = port();
    // The first server has to release the port before the next one binds it.
    server_.reset();
  }
  server_ = std::make_unique<HTTPServer>(configurationOnPort(fixedPort), routes(), identity());
  server_->start();
  try {
    server_->start();
    FAIL() << "second start succeeded";
  } catch (const std::exception& error) {
    EXPECT_TRUE(AgentServerStartupError::isAddressInUse(error)) << error.what();
  }
  // The failed second start must leave the first listener in place: the port is unchanged and a
  // new connection is still served.
  EXPECT_EQ(server_->localPort(), fixedPort);
  TLSTestClient client(fixedPort, trusting());
  client.send(get("/ping"));
  EXPECT_EQ(client.readReply().status, 200);
}

TEST_F(HTTPServerTest, StopClosesTheListenerButNotOpenConnections) {
  startServer();
  const std::uint16_t boundPort = port();
  // Connected before stop(), so it is an established connection and not one waiting to be
  // accepted.
  TLSTestClient open(boundPort, trusting());
  server_->stop();
  EXPECT_FALSE(server_->isListening());
  // The constructor connects, so the exception shows that nothing accepts on the port any more.
  EXPECT_THROW(LoopbackSocket{boundPort}, std::runtime_error);
  open.send(get("/ping"));
  EXPECT_EQ(open.readReply().status, 200);
  server_->stop();  // without a listener: returns at once
}

// Breaks the certificate, the key and the root in turn, keeping valid the parts an entry does not
// target. Construction lies outside EXPECT_THROW, so the error has to come from start(), and the
// server must not be left listening after it.
TEST_F(HTTPServerTest, StartRejectsPEMThatDoesNotParse) {
  const std::vector<AgentTLSIdentity> broken = {
      {"not a certificate", certificates_->leafPrivateKeyPEM, std::nullopt},
      {certificates_->leafCertificatePEM, "not a key", std::nullopt},
      {certificates_->leafCertificatePEM, certificates_->leafPrivateKeyPEM, std::string("garbage")},
  };
  for (const auto& tlsIdentity : broken) {
    HTTPServer server(configurationOnPort(0), {}, tlsIdentity);
    EXPECT_THROW(server.start(), AgentTLSContextError);
    EXPECT_FALSE(server.isListening());
  }
}

// Tail shared by the refusals without a body: everything after the status line.
const std::string kClosingReply = "Content-Length: 0\r\nConnection: close\r\n\r\n";

// Builds a GET with one chunk. With body "abc" the part after the head is 3, the extension, CRLF,
// abc, CRLF, 0, CRLF, the trailers and a final CRLF. The body must not be empty, since a first
// chunk of size 0 would end the message early. An extension brings its own semicolon, and each
// trailer line its own CRLF.
std::string chunked(const std::string& target, const std::string& body,
                    const std::string& extension, const std::string& trailers,
                    const std::string& version = "HTTP/1.1") {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "GET " + target + " " + version +
         "\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + size +
         extension + "\r\n" + body + "\r\n0\r\n" + trailers + "\r\n";
}

TEST_F(HTTPServerTest, RequestFramingTable) {
  startServer();
  // Has no Access-Control-Allow-Origin line because the requests in this table send no Origin.
  const std::string pingReply = "HTTP/1.1 200 OK\r\n" + kJSON + kCORS +
                                "Content-Length: " + std::to_string(kPingBody.size()) + "\r\n\r\n" +
                                kPingBody;
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n" + kClosingReply;
  const std::string notImplemented = "HTTP/1.1 501 Not Implemented\r\n" + kClosingReply;
  const std::string badVersion = "HTTP/1.1 505 HTTP Version Not Supported\r\n" + kClosingReply;
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n" + kClosingReply;
  // One connection's worth of work: the request, the exact reply, and whether the server must
  // close afterwards or go on serving.
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    bool closes;
  };
  // Requests whose length or version is in doubt expect a closed connection, because the server
  // could not tell where the next one starts. The HTTP/1.0 chunked case closes even though
  // chunked() asks for keep-alive. In the last case the trailers of 40 and 30 KiB would each fit
  // the head limit alone, and only their sum of 70 KiB exceeds it. The length 34 is that of the
  // three listed field names with their semicolons.
  const std::vector<Case> cases = {
      {"absolute form", "GET https://127.0.0.1:57601/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       pingReply, false},
      {"absolute form, query kept", "GET HTTPS://127.0.0.1:57601?q HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + kJSON + kCORS +
           "Content-Length: " + std::to_string(kUnknownBody.size()) + "\r\n\r\n" + kUnknownBody,
       false},
      {"no Host", "GET /ping HTTP/1.1\r\n\r\n", badRequest, true},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", badRequest, true},
      {"HTTP/1.0 needs no Host", "GET /ping HTTP/1.0\r\n\r\n", pingReply, true},
      {"space before the colon", "GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", badRequest, true},
      {"space inside a name", "GET /ping HTTP/1.1\r\nHost: x\r\nX Id: 1\r\n\r\n", badRequest, true},
      {"HTTP/2.0 request line", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", badVersion, true},
      {"HTTP/0.9 request line", "GET /ping HTTP/0.9\r\nHost: x\r\n\r\n", badVersion, true},
      {"HTTP/9.1 request line", "GET /ping HTTP/9.1\r\nHost: x\r\n\r\n", badVersion, true},
      {"gzip coding", "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       notImplemented, true},
      {"gzip then chunked",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       notImplemented, true},
      {"chunked twice",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       notImplemented, true},
      {"HTTP/1.0 with a coding closes after the reply", chunked("/ping", "abc", "", "", "HTTP/1.0"),
       pingReply, true},
      {"chunked with a short extension",
       chunked("/ping", "abc", ";x=" + std::string(1000, 'e'), ""), pingReply, false},
      {"chunk extensions over 16 KiB",
       chunked("/ping", "abc", ";x=" + std::string(17 * 1024, 'e'), ""), badRequest, true},
      {"trailer fields are dropped", chunked("/ping", "abc", "", "X-Request-ID: t-1\r\n"),
       pingReply, false},
      {"trailer fields do not reach the route",
       chunked("/api/v1/echo-headers", "abc", "", "X-Trailer: 1\r\n"),
       "HTTP/1.1 200 OK\r\nContent-Length: 34\r\n\r\nHost;Transfer-Encoding;Connection;", false},
      {"trailer fields count against the head limit",
       chunked("/ping", "abc", "",
               "X-A: " + std::string(40 * 1024, 'a') + "\r\nX-B: " + std::string(30 * 1024, 'b') +
                   "\r\n"),
       tooLarge, true},
  };
  for (const auto& c : cases) {
    TLSTestClient client(port(), trusting());
    client.send(c.request);
    const HTTPReply reply = client.readReply();
    EXPECT_EQ(reply.raw, c.reply) << c.name;
    // A connection that stays open gets a second request. Bytes left over from the first, such as
    // an unread trailer, would be taken for its start and spoil the reply.
    if (c.closes) {
      EXPECT_TRUE(client.serverClosesWithoutData()) << c.name;
    } else {
      client.send(get("/ping"));  // the framing held: the connection still serves requests
      EXPECT_EQ(client.readReply().raw, pingReply) << c.name;
    }
  }
}

// The GETs between the HEADs act as detectors: a body wrongly sent after a HEAD reply would be
// read as the beginning of the next one.
TEST_F(HTTPServerTest, HeadRepliesKeepTheLengthAndCarryNoBody) {
  startServer();
  TLSTestClient client(port(), trusting());
  client.send("HEAD /api/v1/head HTTP/1.1\r\nHost: x\r\n\r\n" + get("/ping") +
              "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n" + get("/ping"));
  // The argument tells the client that no body follows, whatever Content-Length says. The length 8
  // is that of "not sent", the body the route returned.
  EXPECT_EQ(client.readReply(true).raw, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
  EXPECT_EQ(client.readReply().body, kPingBody);
  // The ping answers GET only; the refusal keeps its length too, without its body.
  EXPECT_EQ(client.readReply(true).raw,
            "HTTP/1.1 404 Not Found\r\n" + kJSON + kCORS +
                "Content-Length: " + std::to_string(kUnknownBody.size()) + "\r\n\r\n");
  EXPECT_EQ(client.readReply().body, kPingBody);
}

// A head of exactly the limit passes and one byte more does not, wherever the TLS records split
// it: in one record, with the final blank line alone, or byte by byte at its end.
TEST_F(HTTPServerTest, HeadLimitCountsEveryByteWhateverTheRecordBoundaries) {
  startServer();
  // Pads one header value until the head has exactly the wanted size. The fixed text takes 56
  // bytes, so size 100 gets 44 letters; a size below 56 would make the unsigned subtraction wrap.
  const auto headOfSize = [](std::size_t size) {
    std::string head = get("/api/v1/count", "X-Pad: ");
    const std::string end = "\r\n\r\n";
    head.resize(head.size() - 2);  // drop the final blank line, then pad up to the size
    head.append(size - head.size() - end.size(), 'p');
    return head + end;
  };
  // Read from the default settings, which startServer() uses as well, so the test follows a
  // changed default.
  const std::size_t limit = HTTPListenerSettings{}.maxHeadBytes;
  // The tail is the number of bytes sent singly: 0 sends none that way, 2 the blank line, 4 both
  // line ends, and 9 also the last five padding letters.
  for (const std::size_t tail : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
    for (const std::size_t size : {limit, limit + 1}) {
      const std::string head = headOfSize(size);
      ASSERT_EQ(head.size(), size);
      TLSTestClient client(port(), trusting());
      client.send(std::string_view(head).substr(0, head.size() - tail));
      for (std::size_t i = head.size() - tail; i < head.size(); ++i) {
        client.send(std::string_view(head).substr(i, 1));  // one TLS record per byte
      }
      const HTTPReply reply = client.readReply();
      if (size == limit) {
        EXPECT_EQ(reply.body, "counted") << "tail " << tail;
      } else {
        EXPECT_EQ(reply.status, 431) << "tail " << tail;
      }
    }
  }
}

TEST_F(HTTPServerTest, ClosingRequestsFollowedByMoreBytesStillGetTheirReply) {
  startServer();
  // A reset must fail the exchange below, not kill the test process.
  struct IgnoreBrokenPipe {
    // Stores the old handler as it installs the new one, and the destructor puts it back however
    // the test ends, so later tests see the usual signal behaviour.
    sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
    ~IgnoreBrokenPipe() { ::signal(SIGPIPE, previous); }
  } ignoreBrokenPipe;
  const std::string junk(256 * 1024, 'j');
  // Two ways to ask for a close: an explicit header, and HTTP/1.0 without keep-alive.
  for (const std::string& request :
       {get("/ping", "Connection: close\r\n"), std::string("GET /ping HTTP/1.0\r\n\r\n")}) {
    // An abortive close with these bytes unread would reset the connection and could destroy
    // the reply; several rounds make a lost one show.
    for (int round = 0; round < 8; ++round) {
      TLSTestClient client(port(), trusting());
      try {
        client.send(request + junk);
      } catch (const std::runtime_error&) {
        // the server may have stopped reading; its reply must still be there
      }
      EXPECT_EQ(client.readReply().body, kPingBody) << request << " round " << round;
      EXPECT_TRUE(client.serverClosesWithoutData());
      // The TCP connection then ends with a FIN, not with the reset an abortive close sends.
      char byte;
      // Reads the raw socket beneath TLS, where 0 means an orderly end. A reset would give -1 and
      // set errno, which the message prints.
      EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0) << std::strerror(errno);
    }
  }
}

// True once the peer ends the connection; false when it stays open past the socket's receive
// timeout. Bytes the peer sends meanwhile are skipped.
bool peerCloses(LoopbackSocket& socket) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A reset ends the connection just as a FIN does. A receive timeout shows up as another errno
    // value and so yields false.
    if (n < 0) return errno == ECONNRESET;
  }
}

// With TCP_NODELAY off, the kernel may hold back a small write until earlier data is acknowledged,
// which would delay short replies. The option is set on the server's own socket, so the test has
// to find that descriptor.
TEST_F(HTTPServerTest, AcceptedSocketsSendWithoutDelay) {
  startServer();
  TLSTestClient client(port(), trusting());
  client.send(get("/ping"));
  ASSERT_EQ(client.readReply().status, 200);
  // The server's end of this connection lives in this process: find it by its peer address.
  LoopbackSocket probe(port());
  sockaddr_in clientAddress{};
  socklen_t length = sizeof clientAddress;
  // The local address of the probe is the peer address of the server's accepted socket, and this
  // is what the search below compares.
  ASSERT_EQ(::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);
  int serverSide = -1;
  // The server accepts on its own threads, so the descriptor may not exist yet. 500 rounds of 10
  // ms allow about five seconds.
  for (int attempt = 0; attempt < 500 && serverSide < 0; ++attempt) {
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      // getpeername fails for closed descriptors, files and listening sockets, so those are
      // skipped along with the probe itself.
      if (fd == probe.fd() ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        continue;
      }
      // Both ports are in network byte order, so they can be compared without conversion.
      if (peer.sin_port == clientAddress.sin_port) serverSide = fd;
    }
    if (serverSide < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(serverSide, 0) << "the server never accepted the probe";
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(serverSide, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

// Gives every stage of a connection the same one-second limit, so expiry can be tested quickly.
// The pauses of 20 and 50 ms in the tests below rely on being far shorter than this.
HTTPListenerSettings shortDeadlines() {
  const std::chrono::milliseconds second(1000);
  HTTPListenerSettings settings;
  settings.handshakeTimeout = second;
  settings.headTimeout = second;
  settings.bodyProgressTimeout = second;
  settings.keepAliveTimeout = second;
  settings.writeTimeout = second;
  settings.lingerTimeout = second;
  return settings;
}

// Leaves six connections stuck at different stages before it checks any of them, so their
// deadlines run side by side and the test takes about as long as one.
TEST_F(HTTPServerTest, SlowAndSilentClientsAreCutOffWhilePingsAreAnswered) {
  startServer(true, shortDeadlines());
  const std::string timedOut = "HTTP/1.1 408 Request Timeout\r\n" + kClosingReply;

  LoopbackSocket silent(port());
  LoopbackSocket halfHandshake(port());
  // The explicit length is needed because the data contains a zero byte, at which a plain C string
  // would stop.
  halfHandshake.sendAll(std::string("\x16\x03\x01\x02\x00\x01", 6));  // a ClientHello begins
  TLSTestClient afterHandshake(port(), trusting());
  TLSTestClient afterReply(port(), trusting());
  afterReply.send(get("/ping"));
  ASSERT_EQ(afterReply.readReply().status, 200);
  TLSTestClient unfinishedBody(port(), trusting());
  // Three of the ten announced bytes arrive, so the body deadline is the one that applies.
  unfinishedBody.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  TLSTestClient unfinishedHead(port(), trusting());
  // The blank line that would end the head is missing.
  unfinishedHead.send("GET /ping HTTP/1.1\r\nHost: x\r\n");

  TLSTestClient fresh(port(), trusting());
  fresh.send(get("/ping"));
  EXPECT_EQ(fresh.readReply().body, kPingBody);

  // Connections on which no request had begun are closed without an HTTP reply. The two with a
  // partial request get a 408 before the close.
  EXPECT_TRUE(peerCloses(silent));
  EXPECT_TRUE(peerCloses(halfHandshake));
  EXPECT_TRUE(afterHandshake.serverClosesWithoutData());
  EXPECT_TRUE(afterReply.serverClosesWithoutData());
  EXPECT_EQ(unfinishedBody.readReply().raw, timedOut);
  EXPECT_TRUE(unfinishedBody.serverClosesWithoutData());
  EXPECT_EQ(unfinishedHead.readReply().raw, timedOut);
  EXPECT_TRUE(unfinishedHead.serverClosesWithoutData());

  TLSTestClient later(port(), trusting());
  later.send(get("/ping"));
  EXPECT_EQ(later.readReply().body, kPingBody);
}

TEST_F(HTTPServerTest, AHeadSentOneByteAtATimeIsCutOffByItsDeadline) {
  startServer(true, shortDeadlines());
  TLSTestClient slow(port(), trusting());
  // A first request takes in what the handshake left to read (session tickets), so that the
  // socket becomes readable below only when the server answers.
  slow.send(get("/ping"));
  ASSERT_EQ(slow.readReply().status, 200);
  // At 20 ms a byte, more than a thousand bytes would take over 20 seconds, far beyond the
  // one-second head deadline.
  std::string head = get("/ping", "X-Slow: " + std::string(1000, 's') + "\r\n");
  // Each byte comes well within any per-read timeout; only a deadline on the whole head ends it.
  std::size_t sent = 0;
  for (; sent < head.size(); ++sent) {
    // The zero timeout only looks whether something has arrived and does not slow the sending.
    pollfd readable{slow.fd(), POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) break;  // the server has answered
    slow.send(std::string_view(head).substr(sent, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Had the loop ended by running out of bytes, no deadline would have applied, and the 408
  // expected below would be meaningless.
  ASSERT_LT(sent, head.size()) << "the whole head went through";
  EXPECT_EQ(slow.readReply().raw, "HTTP/1.1 408 Request Timeout\r\n" + kClosingReply);
  EXPECT_TRUE(slow.serverClosesWithoutData());
}

TEST_F(HTTPServerTest, ABodyThatKeepsComingIsNotCutOff) {
  startServer(true, shortDeadlines());
  TLSTestClient client(port(), trusting());
  // Thirty bytes at 50 ms each take about 1.5 seconds against a limit of one, so the request
  // survives only if the deadline is renewed as bytes arrive.
  const std::string body(30, 'b');
  client.send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n");
  // Longer in all than the body deadline, with every pause well inside it.
  for (char byte : body) {
    client.send(std::string(1, byte));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client.readReply().body, fingerprint(body));
}

// Counts open descriptors by asking for their flags, which fails for a number not in use. The
// descriptor limit bounds the numbers themselves, so with every open one below it, a limit of this
// count plus n leaves n numbers free.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// Restores the soft descriptor limit however the test ends.
struct DescriptorLimit {
  rlimit saved{};
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit is changed. An unprivileged process could not raise a lowered hard limit
    // again, and the destructor would then be unable to restore it.
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Far more than the 48 descriptors the server is given below, so it cannot hold them all at once.
constexpr int kSilentConnections = 300;

// The child side: opens the silent connections, says so, and on request reports how many the
// server has closed and whether the newest is still open. System calls only: the parent has
// other threads.
[[noreturn]] void runSilentClients(int control, int report) {
  static int fds[kSilentConnections];
  std::uint16_t port = 0;
  if (::read(control, &port, sizeof port) != sizeof port) ::_exit(2);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The parent writes the port in host byte order, so it is converted here.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int& fd : fds) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
  }
  char signal = 'c';
  if (::write(report, &signal, 1) != 1 || ::read(control, &signal, 1) != 1) ::_exit(4);
  int counts[2] = {0, 1};  // closed by the server; the newest still open
  for (int i = 0; i < kSilentConnections; ++i) {
    char byte;
    // Does not wait: 0 means the server closed the connection, while an open connection with
    // nothing to read gives -1.
    const bool closed = ::recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0;
    counts[0] += closed ? 1 : 0;
    if (i == kSilentConnections - 1 && closed) counts[1] = 0;
  }
  if (::write(report, counts, sizeof counts) != sizeof counts) ::_exit(5);
  // Keeps the process and its connections alive until the parent closes its end of the pipe, at
  // which point read returns 0.
  while (::read(control, &signal, 1) > 0) {
  }
  ::_exit(0);
}

// A table far smaller than the connections thrown at it (a desktop's 1024 against thousands):
// /ping on a new connection is still answered, and the connections closed to make room are the
// ones that have waited longest.
TEST_F(HTTPServerTest, MoreSilentConnectionsThanDescriptorsLeavePingAnswered) {
  int control[2];
  int report[2];
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(report), 0);
  // The silent clients live in a child, so their descriptors do not count against this table.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each side closes the pipe ends it does not use. If the child kept its copy of control[1], its
  // last read loop would not see end of file, and if the parent kept report[1], it could wait
  // forever for a child that had died.
  if (child == 0) {
    ::close(control[1]);
    ::close(report[0]);
    runSilentClients(control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);

  // This process's own pings come from sockets opened before the table is cut down: the server
  // keeps its table full, so a socket() made later would race it for the last descriptors.
  constexpr int kPings = 3;
  int pingSockets[kPings];
  for (int& fd : pingSockets) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
  }

  HTTPListenerSettings settings;
  settings.reservedDescriptors = 8;
  const std::size_t shareOfServer = 48;  // its own loops and listeners, then connections
  // Placed after the pipes and ping sockets are open, so they are part of the count, and before
  // the server starts, so its own descriptors come out of the 48.
  DescriptorLimit limit(openDescriptorCount() + shareOfServer);
  startServer(true, settings);
  const std::uint16_t listening = port();
  ASSERT_EQ(::write(control[1], &listening, sizeof listening),
            static_cast<ssize_t>(sizeof listening));
  char signal = 0;
  // Blocks until the child has opened its 300 connections. If the child exits early the pipe ends
  // and read returns 0, which fails the check instead of hanging.
  ASSERT_EQ(::read(report[0], &signal, 1), 1) << "the child could not connect";

  for (int fd : pingSockets) {
    TLSClientOptions options = trusting();
    options.unconnectedSocket = fd;
    TLSTestClient fresh(port(), options);
    fresh.send(get("/ping"));
    EXPECT_EQ(fresh.readReply().body, kPingBody);
  }

  // The value of the byte does not matter; its arrival tells the child to take its count.
  ASSERT_EQ(::write(control[1], "?", 1), 1);
  int counts[2] = {0, 0};
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  // The server can hold at most 48 descriptors, so at least 300 - 48 = 252 of the silent
  // connections must have been closed.
  EXPECT_GE(counts[0], kSilentConnections - static_cast<int>(shareOfServer));
  EXPECT_EQ(counts[1], 1) << "the newest silent connection was closed";
  ::close(control[1]);
  ::close(report[0]);
  // Closing control[1] above is what lets the child exit, so it has to come before the wait. A
  // nonzero exit code tells which step in runSilentClients() failed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velkor
