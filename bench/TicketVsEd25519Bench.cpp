// Tickets verified per second by TicketSecurityService::verifyProtectedRequest with a warm JWKS
// cache, side by side with OpenSSL's bare Ed25519 verifications per second over a message of the
// same size. Rounds alternate between the two; the medians are compared.
//
// Usage: velkor-bench-ticket-vs-ed25519 [rounds] [seconds-per-side-per-round]

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/ticket/TicketTime.h"
#include "core/util/Clock.h"
#include "core/util/OpenSSLSupport.h"

namespace {

using namespace velkor;
using BenchClock = bench::Stopwatch;
using bench::median;

constexpr std::int64_t kNow = 1'765'000'000;
const char* const kOrigin = bench::kTicketOrigin;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "velkor-bench-ticket-vs-ed25519: %s\n", what.c_str());
  std::exit(1);
}

template <class Operation>
double ratePerSecond(double seconds, Operation&& operation) {
  std::size_t done = 0;
  const auto start = BenchClock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < deadline) {
    for (int i = 0; i < 64; ++i) operation(done++);
    now = BenchClock::now();
  }
  return static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 1.0;

  const bench::TicketIssuer issuer;
  const std::vector<std::uint8_t> publicKey = issuer.publicKey();
  auto session = std::make_shared<bench::InMemoryJWKSSession>(issuer.jwksDocument());

  const auto folder = std::filesystem::temp_directory_path() /
                      ("velkor-ticket-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  TicketSecurityConfig config;
  config.backendBaseURL = "https://api.velkor.example";
  config.jwksURL = "https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json";
  ManualClock clock(TicketTime::fromUnixSeconds(kNow));
  TicketSecurityService service(
      config,
      std::make_unique<JWKSClient>(config, JWKSDiskCacheStore(folder / "jwks-cache.json"), session),
      AgentTicketVerifier(config, clock),
      std::make_unique<TicketJTIReplayStore>(config.signAttemptLimit, clock), clock);

  // Distinct tickets, so nothing in the loop can profit from having seen the same text before.
  std::vector<std::string> authorizations;
  for (int i = 0; i < 1024; ++i) authorizations.push_back("Bearer " + issuer.mint(kNow));
  const std::string sample = authorizations.front().substr(7);
  const std::string signingInput = sample.substr(0, sample.rfind('.'));

  // Warm the cache; from here on every key lookup is answered from memory.
  if (!service.verifyProtectedRequest(authorizations.front(), kOrigin, "sign").isVerified()) {
    fail("warm-up verification refused");
  }
  const std::size_t fetchesAfterWarmUp = session->fetches;

  // The peer: the key imported once, the same-size message, one verification per call.
  std::vector<std::string> messages;
  std::vector<std::vector<std::uint8_t>> signatures;
  for (int i = 0; i < 64; ++i) {
    std::string message = signingInput;
    message[message.size() - 1 - static_cast<std::size_t>(i % 8)] = static_cast<char>('A' + i % 26);
    signatures.push_back(bench::signEd25519(issuer.key(), message));
    messages.push_back(std::move(message));
  }
  openssl::EVPPKeyPtr peerKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  openssl::EVPMDCtxPtr peerContext(EVP_MD_CTX_new());
  if (!peerKey || !peerContext) fail("peer setup failed");

  std::size_t failures = 0;
  const auto ours = [&](std::size_t i) {
    const auto& authorization = authorizations[i % authorizations.size()];
    if (!service.verifyProtectedRequest(authorization, kOrigin, "sign").isVerified()) ++failures;
  };
  const auto peer = [&](std::size_t i) {
    const std::size_t k = i % messages.size();
    if (EVP_DigestVerifyInit(peerContext.get(), nullptr, nullptr, nullptr, peerKey.get()) != 1 ||
        EVP_DigestVerify(peerContext.get(), signatures[k].data(), signatures[k].size(),
                         reinterpret_cast<const unsigned char*>(messages[k].data()),
                         messages[k].size()) != 1) {
      ++failures;
    }
  };

  std::printf("message size %zu bytes, %d rounds of %.1f s per side\n", signingInput.size(), rounds,
              seconds);
  std::vector<double> oursRates, peerRates;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which side goes first so drift on a shared machine hits both alike.
    if (round % 2 == 0) {
      peerRates.push_back(ratePerSecond(seconds, peer));
      oursRates.push_back(ratePerSecond(seconds, ours));
    } else {
      oursRates.push_back(ratePerSecond(seconds, ours));
      peerRates.push_back(ratePerSecond(seconds, peer));
    }
    std::printf("round %d: ours %.0f/s peer %.0f/s\n", round + 1, oursRates.back(),
                peerRates.back());
  }
  std::filesystem::remove_all(folder);

  if (failures != 0) fail(std::to_string(failures) + " verifications failed");
  if (session->fetches != fetchesAfterWarmUp) fail("the measured loop fetched the JWKS");

  const double oursMedian = median(oursRates);
  const double peerMedian = median(peerRates);
  std::printf(
      "RESULT name=ticket-verification ours=%.0f peer=%.0f unit=verifications/s ratio=%.3f\n",
      oursMedian, peerMedian, oursMedian / peerMedian);
  return 0;
}
