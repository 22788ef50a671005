/*
 * Exercises the static parsing and binding steps of TicketSecurityService, which need no service
 * instance, and the result type VerificationOutcome. A ticket travels from the Authorization
 * header through parseBearer to peekKID, which reads the key id from the token's first segment,
 * and validateSignBindings compares a sign request with an already verified ticket. Each step is
 * driven by a table whose optional column holds either the expected value or the expected refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ticket/Base64URL.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketSecurityService.h"
#include "fixtures/TicketSecurityErrorPrinting.h"

namespace velkor {
namespace {

using Error = TicketSecurityError;

using test::securityErrorOf;

// The header is trimmed first, then the scheme is matched without regard to case, and exactly one
// space must follow it. Everything after that space is the token, unchanged.
TEST(TicketSecurityServiceParsingTest, BearerToken) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;  // nullopt: agentTicketMissing
  };
  // "Bearer    " loses its trailing blanks in the trim and is left without a separator, so it
  // counts as missing. "Bearer  abc" keeps its second space as part of the token.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearer\nabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearers abc", std::nullopt},
      {"Bear abc", std::nullopt},
      {" abc", std::nullopt},
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"  Bearer abc \r\n", "abc"},
      {"\u00A0Bearer abc\u2028", "abc"},
      {"Bearer a b  c", "a b  c"},
      {"Bearer  abc", " abc"},  // everything after the first space
      {"Bearer \tabc", "\tabc"},
      // C0 A0 is an overlong (ill-formed) space: it is not trimmed.
      {"\xC0\xA0"
       "Bearer abc",
       std::nullopt},
      {"Bearer abc\xC0\xA0", "abc\xC0\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    if (c.token) {
      EXPECT_EQ(TicketSecurityService::parseBearer(c.header), *c.token);
    } else {
      EXPECT_EQ(securityErrorOf([&] { TicketSecurityService::parseBearer(c.header); }),
                Error::agentTicketMissing());
    }
  }
}

// peekKID reads the key id before any signature is checked, so its result serves to find a key and
// proves nothing about the ticket. Bad Base64URL, broken JSON, a header that is no object, and a
// kid that is absent, empty or no string all end in the same error.
TEST(TicketSecurityServiceParsingTest, KeyIDPeek) {
  // Encodes raw JSON text, so that malformed headers can be built as easily as good ones.
  const auto segment = [](const std::string& json) { return Base64URL::encode(json); };
  struct Case {
    std::string token;
    std::optional<std::string> kid;  // nullopt: "kid header is required"
  };
  const std::vector<Case> cases = {
      {segment(R"({"alg":"EdDSA","kid":"k1"})") + ".p.s", "k1"},
      // Only the header is read: the piece count and the other pieces do not matter here.
      {segment(R"({"kid":"k1"})"), "k1"},
      {segment(R"({"kid":"k1"})") + "...", "k1"},
      {segment(R"({"kid":"k1","alg":5,"x":null})") + ".p.s", "k1"},
      {segment(R"({"kid":"ü"})") + ".p.s", "ü"},
      {segment(R"({"alg":"EdDSA"})") + ".p.s", std::nullopt},
      {segment(R"({"kid":""})") + ".p.s", std::nullopt},
      {segment(R"({"kid":null})") + ".p.s", std::nullopt},
      {segment(R"({"kid":7})") + ".p.s", std::nullopt},
      {segment(R"({"kid":["k1"]})") + ".p.s", std::nullopt},
      {segment(R"(["kid","k1"])") + ".p.s", std::nullopt},
      {segment(R"("k1")") + ".p.s", std::nullopt},
      {segment(R"({"kid":"k1")") + ".p.s", std::nullopt},
      {".p.s", std::nullopt},
      {"", std::nullopt},
      {"e30*.p.s", std::nullopt},
      {" " + segment(R"({"kid":"k1"})") + ".p.s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    if (c.kid) {
      EXPECT_EQ(TicketSecurityService::peekKID(c.token), *c.kid);
    } else {
      EXPECT_EQ(securityErrorOf([&] { TicketSecurityService::peekKID(c.token); }),
                Error::agentTicketInvalid("kid header is required"));
    }
  }
}

// The checks run in a fixed order: challenge, then purpose, then the sign action. Rows with two
// faults pin the order down, because just the first one is reported.
TEST(TicketSecurityServiceParsingTest, SignBindingsInOrder) {
  VerifiedAgentTicketContext context;
  context.claims.challengeID = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
  context.claims.purpose = "pdf_signing";
  context.claims.actions = {"certificates", "sign"};
  VerifiedAgentTicketContext certificatesOnly = context;
  certificatesOnly.claims.actions = {"certificates"};
  // The same UUID in upper case is a mismatch, since challenge ids are compared as exact text.
  const std::string otherChallenge = "5F0C2D5E-8B1A-4C47-9D0E-3A6F2B7C9E14";  // case counts

  struct Case {
    const char* name;
    const VerifiedAgentTicketContext* context;
    std::string challengeID;
    std::string purpose;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {"both match", &context, context.claims.challengeID, "pdf_signing", std::nullopt},
      {"challenge and purpose differ, challenge reported", &context, otherChallenge, "login",
       Error::agentTicketBindingMismatch("challenge_id does not match agent_ticket")},
      {"challenge differs, ticket lacks sign", &certificatesOnly, otherChallenge, "pdf_signing",
       Error::agentTicketBindingMismatch("challenge_id does not match agent_ticket")},
      {"purpose differs", &context, context.claims.challengeID, "login",
       Error::agentTicketBindingMismatch("purpose does not match agent_ticket")},
      {"purpose differs, ticket lacks sign", &certificatesOnly, context.claims.challengeID,
       "xml_signing", Error::agentTicketBindingMismatch("purpose does not match agent_ticket")},
      {"ticket lacks sign", &certificatesOnly, context.claims.challengeID, "pdf_signing",
       Error::agentTicketActionDenied("sign action not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a request that matches, both sides are nullopt, so one comparison serves success and
    // failure.
    EXPECT_EQ(securityErrorOf([&] {
                TicketSecurityService::validateSignBindings(*c.context, c.challengeID, c.purpose);
              }),
              c.error);
  }
}

// An outcome holds either a context or an error, and the accessor of the absent one returns null.
// Callers therefore test before dereferencing, as the ASSERT lines do here.
TEST(TicketSecurityServiceParsingTest, OutcomeVariant) {
  VerifiedAgentTicketContext context;
  context.requestOrigin = "https://app.velkor.example";
  const auto verified = VerificationOutcome::verified(context);
  const auto rejected = VerificationOutcome::rejected(Error::originMismatch());
  EXPECT_TRUE(verified.isVerified());
  ASSERT_NE(verified.context(), nullptr);
  EXPECT_EQ(verified.context()->requestOrigin, "https://app.velkor.example");
  EXPECT_EQ(verified.error(), nullptr);
  EXPECT_FALSE(rejected.isVerified());
  EXPECT_EQ(rejected.context(), nullptr);
  ASSERT_NE(rejected.error(), nullptr);
  EXPECT_EQ(*rejected.error(), Error::originMismatch());
  EXPECT_NE(verified, rejected);
  // Two rejections are equal just when their errors are, so the reason is part of the comparison.
  EXPECT_NE(rejected, VerificationOutcome::rejected(Error::originMissing()));
  EXPECT_EQ(rejected, VerificationOutcome::rejected(Error::originMismatch()));
}

}  // namespace
}  // namespace velkor
