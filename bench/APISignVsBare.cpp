// Signing through the HTTPS API against the token layer's own signing (PKCS11Manager::sign) and
// against the bare PKCS#11 sequence, all on one SoftHSM token in one process; then the
// certificates endpoint against PKCS11Manager::listCertificatesWithoutPIN.
//
// The API side is the real HTTPServer with makeAPIRoutes over an AgentRuntime, served in this
// process on 127.0.0.1 with a port of its own choosing: that way all three sides share the one
// initialised module and token, the runtime's ticket service gets an in-memory JWKS (no network),
// and nothing collides with an agent already on the default port. The client is libcurl over one
// keep-alive connection that verifies the chain against the agent's own root. Tickets are minted
// before each round; every signing gets a fresh one, since a signing consumes its ticket.
//
// What each side's clock holds. Token layer: PKCS11Manager::sign (session, login, certificate
// listing and parsing, key search, C_Sign, the check of the signature against the certificate,
// logout) or listCertificatesWithoutPIN (session, certificate reads and parsing), called
// directly on the measuring thread. API: the same call, plus what an HTTPS client's request
// needs of necessity: libcurl's request and reply handling and TLS records on the client's side;
// on the agent's side the TLS records, HTTP decoding, the hand-off to a route worker and the
// reply's way back to the connection's event loop, the ticket check (Ed25519 signature, claims,
// origin, replay store; the JWKS is cached), the request's JSON, the signing attempt's
// reservation and settling, and the reply's JSON. Outside every clock: ticket minting, request
// bodies and headers, the TLS handshake (one connection, checked to stay the only one), the
// JWKS fetch. The certificates side presents one ticket for all its requests, as a page that
// lists the certificates again does; the signing side presents a fresh ticket each time.
// CPU time is the whole process's (client, event loops, workers), so the API side carries the
// client's share and the kernel's cost of the hand-offs.
//
// Operations are interleaved one by one with the order rotated, so drift on a shared machine hits
// every side alike; each side's rate in a round is 1 / its median time, and the figures are the
// medians over the rounds. Beside time and CPU, each side reports the context switches of the
// whole process per operation (the thread hand-offs an operation costs).
//
// A third comparison takes the API's addition apart: an HTTPS round trip answered on the event
// loop (/ping), one that goes to a route worker and back for the token's status, that status read
// directly, and a ticket check on its own with a fresh ticket. The closing lines set these parts
// against what the API adds per signing.
//
// Under callgrind (bench/api-sign-vs-bare-callgrind) each measured operation is dumped on its
// own, named after its comparison and side, so that instruction counts per operation can be
// compared without the noise of a busy machine; outside valgrind the requests cost nothing.
//
// Usage: velkor_bench_api_sign_vs_bare [rounds] [operations-per-side-per-round]
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "core/model/AgentError.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/TicketSecurityService.h"
#include "demo/SoftHSMTokenProvisioner.h"
#include "server/APIRoutes.h"
#include "server/AgentRuntime.h"
#include "server/HTTPServer.h"
#include "tls/CertificateStore.h"
#include "tls/LocalRootCATrust.h"

namespace {

using namespace velkor;
using namespace velkor::bench;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// One libcurl handle, so every request after the first rides the same TLS connection; the
// server's chain is verified against `rootCertificate` and 127.0.0.1.
class KeepAliveClient {
 public:
  KeepAliveClient(const std::filesystem::path& rootCertificate, std::uint16_t port)
      : curl_(curl_easy_init(), curl_easy_cleanup),
        base_("https://127.0.0.1:" + std::to_string(port)) {
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
    CURL* handle = curl_.get();
    curl_easy_setopt(handle, CURLOPT_CAINFO, rootCertificate.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body_);
  }

  // Everything a request needs, built before the clock starts.
  struct Prepared {
    std::string url;
    std::string body;  // POST when not empty
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                        curl_slist_free_all};
  };

  Prepared prepare(const std::string& path, const std::string& ticket, std::string body = {}) {
    Prepared request;
    request.url = base_ + path;
    request.body = std::move(body);
    curl_slist* list = nullptr;
    for (const std::string& line :
         {"Authorization: Bearer " + ticket, std::string("Origin: ") + kTicketOrigin,
          std::string("Content-Type: application/json"), std::string("Expect:")}) {
      list = curl_slist_append(list, line.c_str());
    }
    request.headers.reset(list);
    return request;
  }

  // Sends the request and returns the status; the reply body is in body().
  long perform(const Prepared& request) {
    CURL* handle = curl_.get();
    body_.clear();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers.get());
    if (request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
      throw std::runtime_error(std::string("HTTPS request failed: ") + curl_easy_strerror(result));
    }
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    connections_ += connects;
    return status;
  }

  const std::string& body() const { return body_; }
  long connections() const { return connections_; }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::string base_;
  std::string body_;
  long connections_ = 0;
};

std::string signBody(const SignRequest& request) {
  return nlohmann::json{{"challenge_id", request.challengeID},
                        {"nonce", request.nonce},
                        {"purpose", request.purpose},
                        {"payload_hash", request.payloadHash},
                        {"certificate_id", request.certificateThumbprint},
                        {"pin", std::string(request.pin.view())}}
      .dump();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU time of all the process's threads (client, server, workers, token): what an operation
// costs apart from waiting.
double processCPUMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Voluntary and involuntary context switches of all the process's threads so far.
double processContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// One side of a comparison: `prepare` runs outside the clock, `run` inside it.
struct Side {
  Side(const char* name, std::function<void(int)> prepare, std::function<void(int)> run)
      : name(name), prepare(std::move(prepare)), run(std::move(run)) {}
  const char* name;
  std::function<void(int)> prepare;
  std::function<void(int)> run;
  std::vector<double> rates;     // per round, operations per second
  std::vector<double> cpu;       // per round, median CPU microseconds of the whole process
  std::vector<double> switches;  // per round, median context switches of the whole process
};

// Interleaves the sides one operation at a time, rotating who goes first, for `rounds` rounds.
void compare(const char* comparison, std::vector<Side>& sides, int rounds, int perRound,
             const char* unit, const std::function<void()>& beforeRound) {
  std::vector<std::string> dumpNames;
  for (const Side& side : sides) dumpNames.push_back(std::string(comparison) + " " + side.name);
  for (int round = 0; round < rounds; ++round) {
    if (beforeRound) beforeRound();
    std::vector<std::vector<double>> times(sides.size());
    std::vector<std::vector<double>> cpuTimes(sides.size());
    std::vector<std::vector<double>> switches(sides.size());
    for (int i = 0; i < perRound; ++i) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        const std::size_t s = (k + static_cast<std::size_t>(round + i)) % sides.size();
        sides[s].prepare(i);
        const double switchesBefore = processContextSwitches();
        const double cpuStart = processCPUMicroseconds();
        CALLGRIND_ZERO_STATS;
        const auto start = Stopwatch::now();
        sides[s].run(i);
        const auto end = Stopwatch::now();
        CALLGRIND_DUMP_STATS_AT(dumpNames[s].c_str());
        times[s].push_back(microseconds(end - start));
        cpuTimes[s].push_back(processCPUMicroseconds() - cpuStart);
        switches[s].push_back(processContextSwitches() - switchesBefore);
      }
    }
    std::printf("round %d:", round + 1);
    for (std::size_t s = 0; s < sides.size(); ++s) {
      const double medianTime = median(times[s]);
      sides[s].rates.push_back(1e6 / medianTime);
      sides[s].cpu.push_back(median(cpuTimes[s]));
      sides[s].switches.push_back(median(switches[s]));
      std::printf("  %s %.0f us, cpu %.0f us, %.0f cs (%.1f %s)", sides[s].name, medianTime,
                  sides[s].cpu.back(), sides[s].switches.back(), sides[s].rates.back(), unit);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

void result(const char* name, double ours, double peer, const char* unit) {
  std::printf("RESULT name=%s ours=%.1f peer=%.1f unit=%s ratio=%.3f\n", name, ours, peer, unit,
              ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  try {
    // Everything the agent would keep in the user's folders (TLS identity, token) goes here.
    TemporaryFolder folder("velkor-api-bench");
    std::filesystem::create_directories(folder.path() / "home");
    std::filesystem::create_directories(folder.path() / "data");
    setenv("HOME", (folder.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    BenchToken token(folder.path() / "token");
    const TicketIssuer issuer;
    auto jwks = std::make_shared<InMemoryJWKSSession>(issuer.jwksDocument());

    TicketSecurityConfig tickets;
    tickets.backendBaseURL = "https://api.velkor.example";
    tickets.jwksURL = Configuration::ticketJWKSURL(tickets.backendBaseURL);
    const AgentServerConfiguration configuration{"127.0.0.1", 0, "/api/v1", "bench", tickets};

    PKCS11Manager manager(PKCS11Provider{"SoftHSM", SoftHSMTokenProvisioner::defaultModulePath});
    TicketSecurityService ticketSecurity(
        tickets,
        std::make_unique<JWKSClient>(tickets, JWKSDiskCacheStore(folder.path() / "jwks-cache.json"),
                                     jwks),
        AgentTicketVerifier(tickets, SystemClock::shared()),
        std::make_unique<TicketJTIReplayStore>(tickets.signAttemptLimit, SystemClock::shared()));
    AgentRuntime runtime(configuration, manager, ticketSecurity);
    manager.loadLibrary();
    runtime.markReady();

    const CertificateStore identity = CertificateStore::loadOrCreate();
    HTTPServer server(configuration, makeAPIRoutes(runtime),
                      AgentTLSIdentity{identity.certificatePEM, identity.privateKeyPEM,
                                       LocalRootCATrust::rootCertificatePEM()});
    server.start();
    const auto rootCertificate = LocalRootCATrust::rootCertificateURL();
    if (!rootCertificate) throw std::runtime_error("no root certificate");
    KeepAliveClient client(*rootCertificate, server.localPort());
    BareSigner bare(SoftHSMTokenProvisioner::defaultModulePath);

    int counter = 0;
    std::vector<std::string> signTickets(static_cast<std::size_t>(perRound));
    SignRequest request;
    KeepAliveClient::Prepared prepared;
    Bytes digestInfo;
    auto signThroughAPI = [&] {
      const long status = client.perform(prepared);
      if (status != 200 || client.body().find("\"signature\"") == std::string::npos) {
        throw std::runtime_error("API signing answered " + std::to_string(status) + ": " +
                                 client.body());
      }
    };
    std::vector<Side> signing = {
        {"api",
         [&](int i) {
           request = makeSignRequest(token.thumbprint, ++counter);
           prepared = client.prepare("/api/v1/sign", signTickets[static_cast<std::size_t>(i)],
                                     signBody(request));
         },
         [&](int) { signThroughAPI(); }},
        {"token-layer", [&](int) { request = makeSignRequest(token.thumbprint, ++counter); },
         [&](int) { manager.sign(request); }},
        {"bare",
         [&](int) { digestInfo = digestInfoFor(makeSignRequest(token.thumbprint, ++counter)); },
         [&](int) { bare.sign(digestInfo); }},
    };
    auto mintSignTickets = [&] {
      const std::int64_t now = unixNow();
      for (auto& ticket : signTickets) ticket = issuer.mint(now);
    };

    const KeepAliveClient::Prepared listing =
        client.prepare("/api/v1/certificates", issuer.mint(unixNow()));
    std::vector<Side> certificates = {
        {"api", [](int) {},
         [&](int) {
           const long status = client.perform(listing);
           if (status != 200 || client.body().find(token.thumbprint) == std::string::npos) {
             throw std::runtime_error("certificates answered " + std::to_string(status) + ": " +
                                      client.body());
           }
         }},
        {"token-layer", [](int) {},
         [&](int) {
           if (manager.listCertificatesWithoutPIN().empty()) {
             throw std::runtime_error("the token layer listed no certificate");
           }
         }},
    };

    // Where the API's time goes, part by part: an HTTPS round trip answered on the event loop
    // (ping), one that also goes to a route worker and back for the token's status (status, no
    // ticket), the status read on its own, and a ticket check on its own (a fresh ticket each
    // time, as a signing presents).
    const KeepAliveClient::Prepared ping = client.prepare("/ping", "unused");
    const KeepAliveClient::Prepared status = client.prepare("/api/v1/token/status", "unused");
    std::vector<std::string> checkTickets(static_cast<std::size_t>(perRound));
    std::string authorization;
    std::vector<Side> parts = {
        {"ping", [](int) {},
         [&](int) {
           if (client.perform(ping) != 200) throw std::runtime_error("ping: " + client.body());
         }},
        {"status", [](int) {},
         [&](int) {
           if (client.perform(status) != 200) throw std::runtime_error("status: " + client.body());
         }},
        {"snapshot", [](int) {}, [&](int) { manager.tokenSnapshot(); }},
        {"ticket",
         [&](int i) { authorization = "Bearer " + checkTickets[static_cast<std::size_t>(i)]; },
         [&](int) {
           const VerificationOutcome outcome = ticketSecurity.verifyProtectedRequest(
               authorization, kTicketOrigin, "sign", SystemClock::shared().now());
           if (!outcome.context()) throw std::runtime_error("the ticket check failed");
         }},
    };
    auto mintCheckTickets = [&] {
      const std::int64_t now = unixNow();
      for (auto& ticket : checkTickets) ticket = issuer.mint(now);
    };

    // Warm-up: the connection, the JWKS cache, first-use allocations in the module.
    mintSignTickets();
    mintCheckTickets();
    for (int i = 0; i < std::min(perRound, 3); ++i) {
      for (auto* sides : {&signing, &certificates, &parts}) {
        for (auto& side : *sides) {
          side.prepare(i);
          side.run(i);
        }
      }
    }
    const long connectionsAfterWarmUp = client.connections();

    std::printf("signing: %d rounds of %d signings per side (SoftHSM, RSA-2048)\n", rounds,
                perRound);
    compare("signing", signing, rounds, perRound, "signings/s", mintSignTickets);
    std::printf("certificates: %d rounds of %d requests per side\n", rounds, perRound);
    compare("certificates", certificates, rounds, perRound, "requests/s", nullptr);
    std::printf("parts: %d rounds of %d operations per side\n", rounds, perRound);
    compare("parts", parts, rounds, perRound, "operations/s", mintCheckTickets);

    if (client.connections() != connectionsAfterWarmUp) {
      throw std::runtime_error("the client opened new connections while measuring");
    }
    if (jwks->fetches != 1) {
      throw std::runtime_error("the JWKS was fetched " + std::to_string(jwks->fetches) + " times");
    }

    const double api = median(signing[0].rates);
    const double tokenLayer = median(signing[1].rates);
    const double bareRate = median(signing[2].rates);
    const double added = (tokenLayer / api - 1) * 100;
    std::printf(
        "the API adds %.0f us (%.1f %%) per signing to the token layer (target: at most 10 %%, "
        "%s)\n",
        1e6 / api - 1e6 / tokenLayer, added, added <= 10 ? "met" : "missed");
    // Waiting for a core on a busy machine costs the side with more thread hand-offs most; the
    // CPU time shows what the API costs apart from that.
    const double apiCPU = median(signing[0].cpu);
    const double tokenLayerCPU = median(signing[1].cpu);
    std::printf("CPU time per signing: API %.0f us, token layer %.0f us (the API adds %.1f %%)\n",
                apiCPU, tokenLayerCPU, (apiCPU / tokenLayerCPU - 1) * 100);
    std::printf("context switches per signing: API %.0f, token layer %.0f\n",
                median(signing[0].switches), median(signing[1].switches));
    // The parts in microseconds: what the API adds to a signing that is accounted for.
    const double pingTime = 1e6 / median(parts[0].rates);
    const double handOff = 1e6 / median(parts[1].rates) - pingTime - 1e6 / median(parts[2].rates);
    const double ticketCheck = 1e6 / median(parts[3].rates);
    std::printf(
        "parts of what the API adds: HTTPS round trip %.0f us, route worker and back %.0f us, "
        "ticket check %.0f us; together %.0f of %.0f us\n",
        pingTime, handOff, ticketCheck, pingTime + handOff + ticketCheck,
        1e6 / api - 1e6 / tokenLayer);
    result("api_sign_vs_token_layer", api, tokenLayer, "signings/s");
    result("api_sign_vs_bare_pkcs11", api, bareRate, "signings/s");
    result("api_certificates_vs_token_layer", median(certificates[0].rates),
           median(certificates[1].rates), "requests/s");
    return 0;
  } catch (const AgentError& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.errorDescription().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
  }
  return 1;
}
