// The ticket verifier and the service's header parsing. Raw mode (first byte even): the rest is an
// Authorization header; its bearer token, key id and ticket are checked against a fixed key.
// Signed mode (first byte odd): the rest is header JSON, a line feed and payload JSON, which the
// target signs with that key, so that the claim checks behind the signature are reached too.
// Whatever passes must carry a genuine signature and claims within the verifier's rules.
#include <openssl/evp.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/AgentTicketVerifier.h"
#include "core/ticket/Base64URL.h"
#include "core/ticket/OriginCanonicalizer.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/ticket/TicketTime.h"
#include "core/util/OpenSSLSupport.h"

using namespace velkor;

namespace {

constexpr std::int64_t kNow = 1'765'000'000;  // the seeds' tickets are valid at this time
constexpr const char* kKID = "fuzz-key";

// RFC 8032's first test key; the seed corpus is minted with it.
constexpr std::array<std::uint8_t, 32> kSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0x70, 0x3a, 0xf0, 0x3e, 0xe6, 0x0f};

const openssl::EVPPKeyPtr& signingKey() {
  static const openssl::EVPPKeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size()));
  FUZZ_REQUIRE(key != nullptr);
  return key;
}

const std::vector<std::uint8_t>& publicKey() {
  static const std::vector<std::uint8_t> raw = [] {
    std::vector<std::uint8_t> bytes(32);
    std::size_t length = bytes.size();
    FUZZ_REQUIRE(EVP_PKEY_get_raw_public_key(signingKey().get(), bytes.data(), &length) == 1);
    return bytes;
  }();
  return raw;
}

std::vector<std::uint8_t> sign(std::string_view message) {
  openssl::EVPMDCtxPtr context(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  FUZZ_REQUIRE(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signingKey().get()) ==
               1);
  FUZZ_REQUIRE(EVP_DigestSign(context.get(), signature.data(), &length,
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1);
  return signature;
}

// Checked independently of the verifier: the last segment is a valid signature of the rest.
bool genuinelySigned(std::string_view token) {
  const auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto signature = Base64URL::decode(token.substr(dot + 1));
  if (!signature) return false;
  openssl::EVPPKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey().data(),
                                                      publicKey().size()));
  openssl::EVPMDCtxPtr context(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
}

void checkAccepted(const AgentTicketClaims& claims, std::string_view token,
                   const TicketSecurityConfig& config) {
  FUZZ_REQUIRE(genuinelySigned(token));
  FUZZ_REQUIRE(claims.issuer == config.issuer && claims.audience == config.audience);
  FUZZ_REQUIRE(claims.typ == "agent_ticket");
  FUZZ_REQUIRE(!claims.jti.empty() && !claims.actions.empty());
  FUZZ_REQUIRE(claims.kid == kKID);
  FUZZ_REQUIRE(OriginCanonicalizer::canonicalize(claims.origin) == claims.origin);
  const auto now = TicketTime::fromUnixSeconds(kNow);
  FUZZ_REQUIRE(claims.notBefore <= TicketTime::addSeconds(now, config.clockSkewSeconds));
  FUZZ_REQUIRE(now <= TicketTime::addSeconds(claims.expiresAt, config.clockSkewSeconds));
  const auto headerBytes = Base64URL::decode(token.substr(0, token.find('.')));
  FUZZ_REQUIRE(headerBytes.has_value());
  const auto header = JWTHeader::decode(*headerBytes);
  FUZZ_REQUIRE(header.alg == "EdDSA");
}

void verify(const AgentTicketVerifier& verifier, std::string_view token) {
  AgentTicketClaims claims;
  try {
    claims = verifier.verify(token, publicKey(), kKID, TicketTime::fromUnixSeconds(kNow));
  } catch (const TicketSecurityError&) {
    return;
  }
  checkAccepted(claims, token, verifier.config());  // its own checks must not be swallowed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const AgentTicketVerifier verifier{TicketSecurityConfig{}};
  const std::string_view rest = fuzz::text(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    std::string_view token;
    try {
      token = TicketSecurityService::parseBearer(rest);
      FUZZ_REQUIRE(!token.empty());
      FUZZ_REQUIRE(token.data() >= rest.data() &&
                   token.data() + token.size() <= rest.data() + rest.size());
    } catch (const TicketSecurityError& error) {
      FUZZ_REQUIRE(error.kind() == TicketSecurityError::Case::agentTicketMissing);
      token = rest;  // the verifier still gets the bytes
    }
    try {
      FUZZ_REQUIRE(!TicketSecurityService::peekKID(token).empty());
    } catch (const TicketSecurityError& error) {
      FUZZ_REQUIRE(error.kind() == TicketSecurityError::Case::agentTicketInvalid);
    }
    verify(verifier, token);
    return 0;
  }

  const auto newline = rest.find('\n');
  const std::string_view header = rest.substr(0, newline);
  const std::string_view payload =
      newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  const std::string signingInput = Base64URL::encode(header) + "." + Base64URL::encode(payload);
  const std::string token = signingInput + "." + Base64URL::encode(sign(signingInput));
  verify(verifier, token);
  return 0;
}
