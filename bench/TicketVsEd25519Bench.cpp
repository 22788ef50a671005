// Tickets verified per second by TicketSecurityService::verifyProtectedRequest with a warm JWKS
// cache, side by side with OpenSSL's bare Ed25519 verifications per second over a message of the
// same size. Rounds alternate between the two; the medians are compared.
//
// Usage: velkor-bench-ticket-vs-ed25519 [rounds] [seconds-per-side-per-round]

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/Base64URL.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/JWKSHTTPSession.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/ticket/TicketTime.h"
#include "core/util/Clock.h"
#include "core/util/OpenSSLSupport.h"

namespace {

using namespace velkor;
using BenchClock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'765'000'000;
const char* const kKid = "bench-key-1";
const char* const kOrigin = "https://app.velkor.example";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "velkor-bench-ticket-vs-ed25519: %s\n", what.c_str());
  std::exit(1);
}

using PKey = openssl::EVPPKeyPtr;
using DigestContext = openssl::EVPMDCtxPtr;

std::vector<std::uint8_t> sign(EVP_PKEY* key, std::string_view message) {
  DigestContext context(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    fail("signing failed");
  }
  return signature;
}

std::vector<std::uint8_t> rawPublicKey(EVP_PKEY* key) {
  std::vector<std::uint8_t> raw(32);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) fail("no raw public key");
  return raw;
}

std::string randomJTI() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes");
  return Base64URL::encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// A ticket as the backend issues it: compact EdDSA JWS over the usual claims.
std::string mintTicket(EVP_PKEY* key) {
  const nlohmann::json header = {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kKid}};
  const nlohmann::json claims = {{"iss", "velkor"},
                                 {"aud", "velkor-agent"},
                                 {"typ", "agent_ticket"},
                                 {"jti", randomJTI()},
                                 {"challenge_id", "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14"},
                                 {"customer_uuid", "0b8e6a3c-1d2f-4e5a-8b9c-7d6e5f4a3b2c"},
                                 {"origin", kOrigin},
                                 {"purpose", "pdf_signing"},
                                 {"actions", {"certificates", "sign"}},
                                 {"iat", kNow},
                                 {"nbf", kNow},
                                 {"exp", kNow + 300}};
  const std::string signingInput =
      Base64URL::encode(header.dump()) + "." + Base64URL::encode(claims.dump());
  return signingInput + "." + Base64URL::encode(sign(key, signingInput));
}

// Serves the JWKS document from memory and counts how often it was asked: the measured loop
// must not fetch at all.
class InMemoryJWKSSession final : public JWKSHTTPSession {
 public:
  explicit InMemoryJWKSSession(std::string body) : body_(std::move(body)) {}
  JWKSHTTPResponse get(const JWKSHTTPRequest&) override {
    ++fetches;
    JWKSHTTPResponse response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=3600"}};
    response.body = body_;
    return response;
  }
  std::size_t fetches = 0;

 private:
  std::string body_;
};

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 1.0;

  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) fail("key generation failed");
  const std::vector<std::uint8_t> publicKey = rawPublicKey(key.get());

  const nlohmann::json jwk = {{"kty", "OKP"}, {"crv", "Ed25519"},
                              {"use", "sig"}, {"alg", "EdDSA"},
                              {"kid", kKid},  {"x", Base64URL::encode(publicKey)}};
  auto session = std::make_shared<InMemoryJWKSSession>(nlohmann::json{{"keys", {jwk}}}.dump());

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
  for (int i = 0; i < 1024; ++i) authorizations.push_back("Bearer " + mintTicket(key.get()));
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
    signatures.push_back(sign(key.get(), message));
    messages.push_back(std::move(message));
  }
  PKey peerKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  DigestContext peerContext(EVP_MD_CTX_new());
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
