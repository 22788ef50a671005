#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/AgentTicketVerifier.h"
#include "core/ticket/Base64URL.h"
#include "core/ticket/Ed25519Verifier.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketTime.h"
#include "core/util/Clock.h"
#include "fixtures/TicketMinter.h"

namespace velkor {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using test::Ed25519KeyPair;
using test::TicketMinter;

constexpr std::int64_t T = 1'765'000'000;  // the tests' "now", whole seconds since 1970

Clock::TimePoint at(std::int64_t unixSeconds) {
  return TicketTime::fromUnixSeconds(unixSeconds);
}

TicketSecurityError invalid(const char* message) {
  return TicketSecurityError::agentTicketInvalid(message);
}

class AgentTicketVerifierTest : public ::testing::Test {
 protected:
  AgentTicketVerifierTest() : verifier_(TicketSecurityConfig{}, clock_) {}

  // Runs the verifier and returns the error it threw; fails the test when it accepted the ticket
  // or threw anything but a TicketSecurityError.
  TicketSecurityError rejection(const std::string& token, std::vector<std::uint8_t> key = {},
                                std::string kid = {}, Clock::TimePoint now = at(T)) {
    if (key.empty()) key = minter_.publicKey();
    if (kid.empty()) kid = minter_.kid();
    try {
      verifier_.verify(token, key, kid, now);
    } catch (const TicketSecurityError& error) {
      return error;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "foreign exception: " << other.what();
      return invalid("<foreign>");
    }
    ADD_FAILURE() << "ticket accepted: " << token;
    return invalid("<accepted>");
  }

  std::string mintWith(const std::function<void(json&)>& editClaims) {
    json claims = minter_.claims(at(T));
    editClaims(claims);
    return minter_.mint(minter_.header(), claims);
  }
  std::string mintWithHeader(const std::function<void(json&)>& editHeader) {
    json header = minter_.header();
    editHeader(header);
    return minter_.mint(header, minter_.claims(at(T)));
  }

  ManualClock clock_{at(T)};
  AgentTicketVerifier verifier_;
  TicketMinter minter_;
};

TEST_F(AgentTicketVerifierTest, AcceptsAValidTicketAndMapsEveryClaim) {
  json claims = minter_.claims(at(T));
  claims["origin"] = "HTTPS://App.Velkor.Example:443/checkout?x=1";
  claims["actions"] = {"sign", "certificates", "sign"};
  claims["iat"] = T - 10;
  claims["nbf"] = T - 5;
  claims["exp"] = T + 120;
  claims["extra"] = {{"ignored", true}};
  json header = minter_.header();
  header["x5u"] = "ignored";

  AgentTicketClaims verified =
      verifier_.verify(minter_.mint(header, claims), minter_.publicKey(), minter_.kid(), at(T));

  AgentTicketClaims expected{
      .typ = "agent_ticket",
      .jti = claims["jti"],
      .challengeID = claims["challenge_id"],
      .customerUUID = claims["customer_uuid"],
      .origin = "https://app.velkor.example",
      .purpose = "pdf_signing",
      .actions = {"sign", "certificates", "sign"},
      .issuer = "velkor",
      .audience = "velkor-agent",
      .issuedAt = at(T - 10),
      .notBefore = at(T - 5),
      .expiresAt = at(T + 120),
      .kid = minter_.kid(),
  };
  EXPECT_EQ(verified, expected);
  EXPECT_TRUE(verified.hasAction("sign"));
  EXPECT_TRUE(verified.hasAction(AgentTicketAction::certificates));
  EXPECT_FALSE(verified.hasAction("Sign"));
  EXPECT_FALSE(verified.hasAction("sig"));
}

TEST_F(AgentTicketVerifierTest, TrimsTheTokenAndSignsOverTheTrimmedText) {
  std::string token = minter_.mint(at(T));
  for (const std::string& wrapped :
       {"  " + token + "\n", "\r\n\t" + token, "\xC2\xA0" + token + "\xE2\x80\xA8"}) {
    EXPECT_NO_THROW(verifier_.verify(wrapped, minter_.publicKey(), minter_.kid(), at(T)));
  }
  EXPECT_EQ(rejection("   \n"), TicketSecurityError::agentTicketMissing());
  EXPECT_EQ(rejection(""), TicketSecurityError::agentTicketMissing());
}

TEST_F(AgentTicketVerifierTest, ReadsTheInjectedClockWhenNoTimeIsGiven) {
  std::string token = minter_.mint(at(T));  // exp = T + 300
  clock_.set(at(T + 330));
  EXPECT_NO_THROW(verifier_.verify(token, minter_.publicKey(), minter_.kid()));
  clock_.advance(seconds(1));
  try {
    verifier_.verify(token, minter_.publicKey(), minter_.kid());
    ADD_FAILURE() << "accepted after exp + skew";
  } catch (const TicketSecurityError& error) {
    EXPECT_EQ(error, TicketSecurityError::agentTicketExpired());
  }
}

// The verifier keeps the last imported key per thread; a different key must never be answered
// by the kept one, whatever the order of keys, on any thread.
TEST(Ed25519VerifierTest, KeptKeyNeverAnswersForAnotherKey) {
  const auto keyA = Ed25519KeyPair::generate();
  const auto keyB = Ed25519KeyPair::generate();
  const std::string messageA = "signed by A";
  const std::string messageB = "signed by B";
  const auto signatureA = keyA.sign(messageA);
  const auto signatureB = keyB.sign(messageB);
  const auto publicA = keyA.publicKey();
  const auto publicB = keyB.publicKey();
  const std::vector<std::uint8_t> shortKey(31, 7);

  const auto run = [&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(Ed25519Verifier::verify(publicA, messageA, signatureA));
      EXPECT_FALSE(Ed25519Verifier::verify(publicB, messageA, signatureA));
      EXPECT_FALSE(Ed25519Verifier::verify(publicA, messageB, signatureB));
      EXPECT_TRUE(Ed25519Verifier::verify(publicB, messageB, signatureB));
      EXPECT_THROW(Ed25519Verifier::verify(shortKey, messageA, signatureA), TicketSecurityError);
      EXPECT_FALSE(Ed25519Verifier::verify(publicB, messageA, signatureA));
      EXPECT_TRUE(Ed25519Verifier::verify(publicA, messageA, signatureA));
    }
  };
  std::thread other(run);
  run();
  other.join();
}

// RFC 8037 appendix A.1 key and A.4 JWS ({"alg":"EdDSA"} over "Example of Ed25519 signing").
TEST(Ed25519KnownAnswerTest, Rfc8037AppendixA4) {
  const std::string d = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
  const std::string x = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  const std::string signingInput = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
  const std::string signature =
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

  auto publicKey = Base64URL::decode(x);
  auto signatureBytes = Base64URL::decode(signature);
  ASSERT_TRUE(publicKey && signatureBytes);
  EXPECT_TRUE(Ed25519Verifier::verify(*publicKey, signingInput, *signatureBytes));

  auto header = Base64URL::decode("eyJhbGciOiJFZERTQSJ9");
  auto payload = Base64URL::decode("RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc");
  EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"EdDSA"})");
  EXPECT_EQ(std::string(payload->begin(), payload->end()), "Example of Ed25519 signing");

  // Ed25519 is deterministic: the minter's key from the same seed reproduces the signature.
  auto seed = Base64URL::decode(d);
  ASSERT_TRUE(seed);
  auto key = Ed25519KeyPair::fromSeed(*seed);
  EXPECT_EQ(key.publicKeyBase64URL(), x);
  EXPECT_EQ(Base64URL::encode(key.sign(signingInput)), signature);

  // Any change to the input or the signature fails.
  auto flipped = *signatureBytes;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(Ed25519Verifier::verify(*publicKey, signingInput, flipped));
  EXPECT_FALSE(Ed25519Verifier::verify(*publicKey, signingInput + " ", *signatureBytes));

  // The example JWS has neither typ nor kid, so as a ticket it stops at the header checks.
  TicketSecurityConfig config;
  AgentTicketVerifier verifier(config);
  try {
    verifier.verify(signingInput + "." + signature, *publicKey, "any", at(T));
    ADD_FAILURE() << "accepted";
  } catch (const TicketSecurityError& error) {
    EXPECT_EQ(error, invalid("invalid jwt typ header"));
  }

  // A full ticket under the RFC key verifies.
  TicketMinter minter("rfc8037", key);
  EXPECT_NO_THROW(verifier.verify(minter.mint(at(T)), *publicKey, "rfc8037", at(T)));
  // The minter publishes the key as the JWKS of a backend would.
  EXPECT_EQ(minter.jwks(), json({{"keys",
                                  {{{"kty", "OKP"},
                                    {"crv", "Ed25519"},
                                    {"use", "sig"},
                                    {"alg", "EdDSA"},
                                    {"kid", "rfc8037"},
                                    {"x", x}}}}}));
}

TEST_F(AgentTicketVerifierTest, RefusesForgedAndBrokenTickets) {
  const std::string valid = minter_.mint(at(T));
  const auto dot1 = valid.find('.');
  const auto dot2 = valid.rfind('.');
  const std::string headerSegment = valid.substr(0, dot1);
  const std::string payloadSegment = valid.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string signatureSegment = valid.substr(dot2 + 1);
  const std::string signed_ = headerSegment + "." + payloadSegment;

  auto withHeader = [&](json header) { return minter_.mint(header, minter_.claims(at(T))); };
  const std::string otherPayload = Base64URL::encode(json(minter_.claims(at(T))).dump());
  auto signature = Base64URL::decode(signatureSegment).value();

  struct Case {
    std::string name;
    std::string token;
    TicketSecurityError expected;
  };
  const std::vector<Case> cases = {
      // structure
      {"two pieces", signed_, invalid("malformed agent_ticket")},
      {"four pieces", valid + ".", invalid("malformed agent_ticket")},
      {"one piece", headerSegment, invalid("malformed agent_ticket")},
      {"header not base64url", "e!J." + payloadSegment + "." + signatureSegment,
       invalid("invalid header encoding")},
      {"header remainder of one", headerSegment + "A." + payloadSegment + "." + signatureSegment,
       invalid("invalid header encoding")},
      {"payload with white space", headerSegment + ".ab cd." + signatureSegment,
       invalid("invalid payload encoding")},
      {"signature not base64url", signed_ + ".sig*", invalid("invalid signature encoding")},
      // header JSON
      {"header not JSON", minter_.mintRaw("not json", "{}"),
       invalid("agent_ticket header is not a JSON object")},
      {"header array", minter_.mintRaw("[\"EdDSA\"]", "{}"),
       invalid("agent_ticket header is not a JSON object")},
      {"header with trailing data", minter_.mintRaw(R"({"alg":"EdDSA"} {})", "{}"),
       invalid("agent_ticket header is not a JSON object")},
      {"header ill-formed UTF-8",
       minter_.mintRaw("{\"alg\":\"EdDSA\",\"typ\":\"JWT\",\"kid\":\"\xFF\"}", "{}"),
       invalid("agent_ticket header is not a JSON object")},
      {"alg missing", withHeader({{"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("agent_ticket header alg must be a string")},
      {"alg null", withHeader({{"alg", nullptr}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("agent_ticket header alg must be a string")},
      {"alg number", withHeader({{"alg", 1}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("agent_ticket header alg must be a string")},
      // algorithm
      {"alg none", withHeader({{"alg", "none"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("alg none is not allowed")},
      {"alg NONE", withHeader({{"alg", "NONE"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("alg none is not allowed")},
      {"alg nOnE unsigned",
       Base64URL::encode(R"({"alg":"nOnE","typ":"JWT"})") + "." + payloadSegment + ".",
       invalid("alg none is not allowed")},
      {"alg HS256", withHeader({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("unexpected signing algorithm")},
      {"alg RS256", withHeader({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("unexpected signing algorithm")},
      {"alg eddsa", withHeader({{"alg", "eddsa"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("unexpected signing algorithm")},
      {"alg Ed25519", withHeader({{"alg", "Ed25519"}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("unexpected signing algorithm")},
      {"alg with space", withHeader({{"alg", "EdDSA "}, {"typ", "JWT"}, {"kid", minter_.kid()}}),
       invalid("unexpected signing algorithm")},
      // typ and kid
      {"typ missing", withHeader({{"alg", "EdDSA"}, {"kid", minter_.kid()}}),
       invalid("invalid jwt typ header")},
      {"typ lower case", withHeader({{"alg", "EdDSA"}, {"typ", "jwt"}, {"kid", minter_.kid()}}),
       invalid("invalid jwt typ header")},
      {"typ null", withHeader({{"alg", "EdDSA"}, {"typ", nullptr}, {"kid", minter_.kid()}}),
       invalid("invalid jwt typ header")},
      {"typ and kid missing", withHeader({{"alg", "EdDSA"}}), invalid("invalid jwt typ header")},
      {"typ number", withHeader({{"alg", "EdDSA"}, {"typ", 1}, {"kid", minter_.kid()}}),
       invalid("agent_ticket header typ must be a string")},
      {"kid missing", withHeader({{"alg", "EdDSA"}, {"typ", "JWT"}}),
       invalid("kid header is required")},
      {"kid empty", withHeader({{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", ""}}),
       invalid("kid header is required")},
      {"kid other", withHeader({{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", "ticket-key-2"}}),
       invalid("kid header mismatch")},
      {"kid case", withHeader({{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", "Ticket-Key-1"}}),
       invalid("kid header mismatch")},
      {"kid array", withHeader({{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", {"ticket-key-1"}}}),
       invalid("agent_ticket header kid must be a string")},
      // signature
      {"tampered payload", headerSegment + "." + otherPayload + "." + signatureSegment,
       invalid("invalid agent_ticket signature")},
      {"tampered header",
       Base64URL::encode(json(minter_.header()).dump() + " ") + "." + payloadSegment + "." +
           signatureSegment,
       invalid("invalid agent_ticket signature")},
      {"empty signature", signed_ + ".", invalid("invalid agent_ticket signature")},
      {"truncated signature", signed_ + "." + Base64URL::encode(std::span(signature).first(63)),
       invalid("invalid agent_ticket signature")},
      {"signature with an extra byte", signed_ + "." + signatureSegment + "AA",
       invalid("invalid agent_ticket signature")},
      {"empty payload piece", headerSegment + ".." + signatureSegment,
       invalid("invalid agent_ticket signature")},
      // payload JSON, reached only with a good signature
      {"empty payload piece, signed", minter_.signSegments(headerSegment, ""),
       invalid("agent_ticket payload is not a JSON object")},
      {"payload not JSON", minter_.mintRaw(json(minter_.header()).dump(), "{\"iss\":"),
       invalid("agent_ticket payload is not a JSON object")},
      {"payload array", minter_.mintRaw(json(minter_.header()).dump(), "[1,2]"),
       invalid("agent_ticket payload is not a JSON object")},
      {"payload null", minter_.mintRaw(json(minter_.header()).dump(), "null"),
       invalid("agent_ticket payload is not a JSON object")},
      {"payload string", minter_.mintRaw(json(minter_.header()).dump(), "\"{}\""),
       invalid("agent_ticket payload is not a JSON object")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejection(c.token), c.expected) << rejection(c.token).message();
  }
  // Three empty pieces: the header decodes to no bytes, which is not JSON.
  EXPECT_EQ(rejection(".."), invalid("agent_ticket header is not a JSON object"));

  // The right ticket under a different key, and a key OpenSSL refuses.
  EXPECT_EQ(rejection(valid, TicketMinter().publicKey()),
            invalid("invalid agent_ticket signature"));
  std::vector<std::uint8_t> shortKey = minter_.publicKey();
  shortKey.pop_back();
  EXPECT_EQ(rejection(valid, shortKey), invalid("invalid ed25519 public key"));
  std::vector<std::uint8_t> longKey = minter_.publicKey();
  longKey.push_back(0);
  EXPECT_EQ(rejection(valid, longKey), invalid("invalid ed25519 public key"));
  // The kid argument is compared too, not only the header's presence.
  EXPECT_EQ(rejection(valid, minter_.publicKey(), "ticket-key-2"), invalid("kid header mismatch"));
}

TEST_F(AgentTicketVerifierTest, SignatureCoversTheReceivedTextNotTheDecodedBytes) {
  // A header written in padded standard base64 decodes to the same JSON as its base64url form.
  std::string headerJSON = json(minter_.header()).dump();
  std::string padded;
  for (std::string json = headerJSON;; json += " ") {  // pad the JSON until "=" is needed
    padded = Base64URL::encode(json);
    if (padded.size() % 4 != 0) {
      headerJSON = json;
      break;
    }
  }
  while (padded.size() % 4 != 0) padded += "=";
  std::string payload = Base64URL::encode(json(minter_.claims(at(T))).dump());

  std::string signedPadded = minter_.signSegments(padded, payload);
  EXPECT_NO_THROW(verifier_.verify(signedPadded, minter_.publicKey(), minter_.kid(), at(T)));

  // The same signature presented with the unpadded header text no longer matches.
  std::string signatureSegment = signedPadded.substr(signedPadded.rfind('.') + 1);
  std::string unpadded = Base64URL::encode(headerJSON) + "." + payload + "." + signatureSegment;
  EXPECT_EQ(rejection(unpadded), invalid("invalid agent_ticket signature"));
}

TEST_F(AgentTicketVerifierTest, ChecksClaimsInOrderWithTheirMessages) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    TicketSecurityError expected;
  };
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  const std::vector<Case> cases = {
      {"iss wrong", [](json& c) { c["iss"] = "velkor2"; }, invalid("invalid issuer")},
      {"iss case", [](json& c) { c["iss"] = "Velkor"; }, invalid("invalid issuer")},
      {"iss missing", [](json& c) { c.erase("iss"); }, invalid("invalid issuer")},
      {"iss null", [](json& c) { c["iss"] = nullptr; }, invalid("invalid issuer")},
      {"iss wrong and jti missing",
       [](json& c) {
         c["iss"] = "x";
         c.erase("jti");
       },
       invalid("invalid issuer")},
      {"aud wrong", [](json& c) { c["aud"] = "velkor-backend"; }, invalid("invalid audience")},
      {"aud missing", [](json& c) { c.erase("aud"); }, invalid("invalid audience")},
      {"typ JWT", [](json& c) { c["typ"] = "JWT"; }, invalid("invalid agent_ticket type")},
      {"typ missing", [](json& c) { c.erase("typ"); }, invalid("invalid agent_ticket type")},
      {"jti missing", [](json& c) { c.erase("jti"); }, invalid("jti is required")},
      {"jti empty", [](json& c) { c["jti"] = ""; }, invalid("jti is required")},
      {"challenge_id missing", [](json& c) { c.erase("challenge_id"); },
       invalid("invalid challenge_id")},
      {"challenge_id not a UUID", [](json& c) { c["challenge_id"] = "challenge-1"; },
       invalid("invalid challenge_id")},
      {"challenge_id without hyphens",
       [](json& c) { c["challenge_id"] = "123e4567e89b12d3a456426614174000"; },
       invalid("invalid challenge_id")},
      {"challenge_id in braces", [&](json& c) { c["challenge_id"] = "{" + uuid + "}"; },
       invalid("invalid challenge_id")},
      {"challenge_id with a non-hex digit",
       [](json& c) { c["challenge_id"] = "123e4567-e89b-12d3-a456-42661417400g"; },
       invalid("invalid challenge_id")},
      {"challenge_id empty", [](json& c) { c["challenge_id"] = ""; },
       invalid("invalid challenge_id")},
      {"customer_uuid missing", [](json& c) { c.erase("customer_uuid"); },
       invalid("invalid customer_uuid")},
      {"customer_uuid padded", [&](json& c) { c["customer_uuid"] = " " + uuid; },
       invalid("invalid customer_uuid")},
      {"origin missing", [](json& c) { c.erase("origin"); }, invalid("origin is required")},
      {"origin empty", [](json& c) { c["origin"] = ""; }, invalid("origin is required")},
      {"origin blank", [](json& c) { c["origin"] = "   "; }, TicketSecurityError::originMissing()},
      {"origin without scheme", [](json& c) { c["origin"] = "app.velkor.example"; },
       invalid("invalid origin format")},
      {"origin ftp", [](json& c) { c["origin"] = "ftp://app.velkor.example"; },
       invalid("unsupported origin scheme")},
      {"purpose missing", [](json& c) { c.erase("purpose"); }, invalid("invalid purpose")},
      {"purpose unknown", [](json& c) { c["purpose"] = "signing"; }, invalid("invalid purpose")},
      {"purpose case", [](json& c) { c["purpose"] = "PDF_SIGNING"; }, invalid("invalid purpose")},
      {"actions missing", [](json& c) { c.erase("actions"); }, invalid("actions are required")},
      {"actions empty", [](json& c) { c["actions"] = json::array(); },
       invalid("actions are required")},
      {"iat missing", [](json& c) { c.erase("iat"); }, invalid("iat, nbf and exp are required")},
      {"nbf missing", [](json& c) { c.erase("nbf"); }, invalid("iat, nbf and exp are required")},
      {"exp null", [](json& c) { c["exp"] = nullptr; }, invalid("iat, nbf and exp are required")},
      // wrong JSON types
      {"iss number", [](json& c) { c["iss"] = 5; },
       invalid("agent_ticket claim iss must be a string")},
      {"jti object", [](json& c) { c["jti"] = json::object(); },
       invalid("agent_ticket claim jti must be a string")},
      {"origin array", [](json& c) { c["origin"] = {"https://a.example"}; },
       invalid("agent_ticket claim origin must be a string")},
      {"actions string", [](json& c) { c["actions"] = "sign"; },
       invalid("agent_ticket claim actions must be an array of strings")},
      {"actions with a number",
       [](json& c) {
         c["actions"] = {"sign", 1};
       },
       invalid("agent_ticket claim actions must be an array of strings")},
      {"actions with null",
       [](json& c) {
         c["actions"] = {"sign", nullptr};
       },
       invalid("agent_ticket claim actions must be an array of strings")},
      {"exp text", [](json& c) { c["exp"] = std::to_string(T + 300); },
       invalid("agent_ticket claim exp must be an integer")},
      {"exp fraction", [](json& c) { c["exp"] = T + 300.5; },
       invalid("agent_ticket claim exp must be an integer")},
      {"nbf written as a float", [](json& c) { c["nbf"] = static_cast<double>(T); },
       invalid("agent_ticket claim nbf must be an integer")},
      {"iat boolean", [](json& c) { c["iat"] = true; },
       invalid("agent_ticket claim iat must be an integer")},
      {"exp beyond 64 bits", [](json& c) { c["exp"] = std::numeric_limits<std::uint64_t>::max(); },
       invalid("agent_ticket claim exp must be an integer")},
      // A type error anywhere is found before the claim checks start.
      {"wrong issuer and exp text",
       [](json& c) {
         c["iss"] = "x";
         c["exp"] = "soon";
       },
       invalid("agent_ticket claim exp must be an integer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TicketSecurityError error = rejection(mintWith(c.edit));
    EXPECT_EQ(error, c.expected) << error.message();
  }
}

TEST_F(AgentTicketVerifierTest, AcceptsLargeUnsignedTimesAndTakesTheLastDuplicateKey) {
  // The JSON library reads integers above the signed range as unsigned; up to the 64-bit signed
  // maximum they are still integers.
  json claims = minter_.claims(at(T));
  claims["exp"] = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_NO_THROW(verifier_.verify(minter_.mint(minter_.header(), claims), minter_.publicKey(),
                                   minter_.kid(), at(T)));
  // Duplicate keys: the last one counts, as in the JSON library's documents.
  std::string payload = claims.dump();
  payload.insert(1, "\"iss\":\"someone-else\",");
  EXPECT_NO_THROW(verifier_.verify(minter_.mintRaw(json(minter_.header()).dump(), payload),
                                   minter_.publicKey(), minter_.kid(), at(T)));
}

TEST_F(AgentTicketVerifierTest, TimeChecksAreStrictWithTheClockSkew) {
  struct Case {
    const char* name;
    const char* claim;
    std::int64_t value;
    std::optional<TicketSecurityError> expected;
  };
  const Case cases[] = {
      {"nbf at now + skew", "nbf", T + 30, {}},
      {"nbf one second later", "nbf", T + 31, invalid("agent_ticket not yet valid")},
      {"exp at now - skew", "exp", T - 30, {}},
      {"exp one second earlier", "exp", T - 31, TicketSecurityError::agentTicketExpired()},
      {"iat at now + skew + 300", "iat", T + 330, {}},
      {"iat one second later", "iat", T + 331,
       invalid("agent_ticket issued too far in the future")},
      {"exp before iat and nbf", "exp", T - 10, {}},
      {"far-future exp", "exp", std::numeric_limits<std::int64_t>::max(), {}},
      {"far-past nbf", "nbf", std::numeric_limits<std::int64_t>::min(), {}},
      {"far-past iat", "iat", std::numeric_limits<std::int64_t>::min(), {}},
      {"far-past exp", "exp", std::numeric_limits<std::int64_t>::min(),
       TicketSecurityError::agentTicketExpired()},
      {"far-future nbf", "nbf", std::numeric_limits<std::int64_t>::max(),
       invalid("agent_ticket not yet valid")},
      {"far-future iat", "iat", std::numeric_limits<std::int64_t>::max(),
       invalid("agent_ticket issued too far in the future")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = mintWith([&](json& claims) { claims[c.claim] = c.value; });
    if (c.expected) {
      EXPECT_EQ(rejection(token), *c.expected) << rejection(token).message();
    } else {
      EXPECT_NO_THROW(verifier_.verify(token, minter_.publicKey(), minter_.kid(), at(T)));
    }
  }
  // Below a whole second: the bound is a point in time, not a second's worth.
  std::string token = mintWith([](json& claims) { claims["exp"] = T - 30; });
  EXPECT_EQ(rejection(token, {}, {}, at(T) + std::chrono::nanoseconds(1)),
            TicketSecurityError::agentTicketExpired());
}

TEST_F(AgentTicketVerifierTest, UsesTheConfiguredIssuerAudienceAndSkew) {
  TicketSecurityConfig config;
  config.issuer = "backend";
  config.audience = "desk";
  config.clockSkewSeconds = 0;
  AgentTicketVerifier strict(config, clock_);
  json claims = minter_.claims(at(T));
  claims["iss"] = "backend";
  claims["aud"] = "desk";
  claims["exp"] = T;
  std::string token = minter_.mint(minter_.header(), claims);
  EXPECT_NO_THROW(strict.verify(token, minter_.publicKey(), minter_.kid(), at(T)));
  EXPECT_THROW(strict.verify(token, minter_.publicKey(), minter_.kid(), at(T + 1)),
               TicketSecurityError);
  EXPECT_EQ(rejection(token), invalid("invalid issuer"));  // the default verifier wants "velkor"
}

// Arbitrary signed header and payload bytes end in a TicketSecurityError, never in another
// exception or a crash.
TEST_F(AgentTicketVerifierTest, ArbitraryBytesOnlyEverGiveTicketErrors) {
  std::mt19937 random(20261215);
  const std::string header = json(minter_.header()).dump();
  const std::string payload = json(minter_.claims(at(T))).dump();
  auto mutate = [&](std::string text) {
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      std::size_t pos = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[pos] = static_cast<char>(random());
          break;
        case 1:
          text.erase(pos, 1 + random() % 8);
          break;
        default:
          text.insert(pos, 1, "{}[]\",:0-e.\\ntu\xC3\xFF"[random() % 16]);
      }
    }
    return text;
  };
  int accepted = 0;
  for (int i = 0; i < 800; ++i) {
    bool mutateHeader = i % 2 == 0;
    std::string token = minter_.mintRaw(mutateHeader ? mutate(header) : header,
                                        mutateHeader ? payload : mutate(payload));
    try {
      verifier_.verify(token, minter_.publicKey(), minter_.kid(), at(T));
      ++accepted;  // a mutation may leave an equivalent document
    } catch (const TicketSecurityError&) {
    } catch (const std::exception& other) {
      FAIL() << "foreign exception " << other.what() << " for " << token;
    }
  }
  EXPECT_LT(accepted, 800);

  // Deep nesting in the header or in an ignored payload member.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(rejection(minter_.mintRaw(deep, payload)),
            invalid("agent_ticket header is not a JSON object"));
  json claims = minter_.claims(at(T));
  std::string nested = claims.dump();
  nested.insert(1, "\"deep\":" + deep + ",");
  EXPECT_NO_THROW(
      verifier_.verify(minter_.mintRaw(header, nested), minter_.publicKey(), minter_.kid(), at(T)));
}

}  // namespace
}  // namespace velkor
