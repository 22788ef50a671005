/*
 * Checks request field validation, the ticket security settings read from the environment, and the
 * codes, statuses and texts of the error types. The payload hash rule is also compared with
 * DTBSBuilder, so that both accept the same hashes. The configuration tests set environment
 * variables through scoped objects before calling loadFromEnvironment, which reads them at that
 * moment. The remaining tests compare fixed tables and default values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/TicketSecurityConfig.h"
#include "core/model/AgentError.h"
#include "core/model/TokenRecords.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/token/DTBSBuilder.h"
#include "core/util/AgentAPIValidation.h"
#include "fixtures/TempDir.h"
#include "server/AgentAPIError.h"

namespace velkor {
namespace {

namespace V = AgentAPIValidation;

TEST(AgentAPIValidationTest, FieldRules) {
  // An ID needs the hyphenated 8-4-4-4-12 form with hexadecimal digits in either case. Dropping
  // the hyphens or ending in g is enough to be refused.
  EXPECT_TRUE(V::validateChallengeID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(V::validateChallengeID("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(V::validateChallengeID(""));
  EXPECT_FALSE(V::validateChallengeID("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(V::validateChallengeID("123e4567-e89b-12d3-a456-42661417400g"));

  // A nonce has a minimum of 32 digits but no exact length: 132 pass and 31 fail. The last value
  // has the right length, so only its g can get it refused.
  const std::string hex32(32, 'a');
  EXPECT_TRUE(V::validateNonce(hex32));
  EXPECT_TRUE(V::validateNonce(hex32 + std::string(100, 'F')));
  EXPECT_FALSE(V::validateNonce(std::string(31, 'a')));
  EXPECT_FALSE(V::validateNonce(std::string(31, 'a') + "g"));

  // Hashes and certificate IDs need exactly 64 digits, so 65 and 63 both fail. The 64 spaces show
  // that the length alone isn't enough.
  const std::string hex64(64, '0');
  EXPECT_TRUE(V::validatePayloadHash(hex64));
  EXPECT_FALSE(V::validatePayloadHash(hex64 + "0"));
  EXPECT_FALSE(V::validateCertificateID(std::string(63, '0')));
  EXPECT_FALSE(V::validatePayloadHash(std::string(64, ' ')));
  // ASCII hexadecimal only: the data to be signed refuses anything else, and a field accepted
  // here would spend a ticket attempt before that refusal.
  for (const char* wide : {"\xEF\xBC\x91", "\xEF\xBC\xA1", "\xEF\xBD\x86"}) {  // １ Ａ ｆ
    std::string fullWidth;
    // Each wide character takes three bytes, so this text has 64 characters but 192 bytes. A check
    // that counted characters and used a Unicode-aware digit test would accept it.
    for (int i = 0; i < 64; ++i) fullWidth += wide;
    EXPECT_FALSE(V::validatePayloadHash(fullWidth)) << wide;
    EXPECT_FALSE(V::validateCertificateID(fullWidth)) << wide;
    EXPECT_FALSE(V::validateNonce(fullWidth)) << wide;
    // Here 63 ASCII digits and one wide character make 64 characters in 66 bytes, so a single wide
    // digit at the end must be noticed too.
    EXPECT_FALSE(V::validatePayloadHash(std::string(63, 'a') + wide)) << wide;
    // The 40 ASCII digits already satisfy the minimum length, which leaves the character check as
    // the only reason to refuse.
    EXPECT_FALSE(V::validateNonce(std::string(40, 'a') + wide)) << wide;
  }

  // The purpose is matched with regard to case, and an empty one is refused.
  EXPECT_TRUE(V::validatePurpose("pdf_signing"));
  EXPECT_FALSE(V::validatePurpose("PDF_signing"));
  EXPECT_FALSE(V::validatePurpose(""));
}

// Whatever the field rules accept as a payload hash, the data to be signed accepts too.
TEST(AgentAPIValidationTest, AcceptedPayloadHashesBuildTheDataToBeSigned) {
  // The list mixes hashes that should pass with ones that should fail, so neither side can agree
  // by accepting or refusing everything. The last entry ends in a two-byte character, which makes
  // 64 characters but 65 bytes.
  std::vector<std::string> candidates = {std::string(64, 'a'), std::string(64, 'F'),
                                         std::string(32, '0') + std::string(32, 'c'),
                                         std::string(64, 'g'), std::string(63, 'a') + "\xC3\xA9"};
  for (const char* wide : {"\xEF\xBC\x90", "\xEF\xBC\xA6", "\xEF\xBD\x81"}) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += wide;
    candidates.push_back(text);
    candidates.push_back(std::string(63, 'b') + wide);
  }
  for (const auto& hash : candidates) {
    // Only the hash changes between candidates, so a different outcome of build comes from the
    // hash.
    const DTBSInput input{"7c9e6679-7425-40de-944b-e07fc1f90ae7", std::string(32, 'a'), hash,
                          "login", 1};
    bool built = true;
    try {
      // The result is dropped because only whether build throws matters. An exception of another
      // type isn't caught here and fails the test.
      DTBSBuilder::build(input);
    } catch (const AgentError&) {
      built = false;
    }
    // Equality checks both directions: a hash refused by the field rule must also be refused by
    // the builder.
    EXPECT_EQ(AgentAPIValidation::validatePayloadHash(hash), built) << hash;
  }
}

TEST(TicketSecurityConfigTest, DefaultsWithoutEnvironment) {
  // A null value leaves the variable unset. The objects are named so that they last until the end
  // of the test; temporaries would be gone before the settings are read.
  test::ScopedEnv a("VELKOR_BACKEND_URL", nullptr), b("VELKOR_JWKS_URL", nullptr),
      c("VELKOR_JWKS_CACHE_TTL_SECONDS", nullptr), d("VELKOR_JWKS_ALLOW_INSECURE", nullptr);
  auto config = TicketSecurityConfig::loadFromEnvironment();
  EXPECT_EQ(config.backendBaseURL, "https://api.velkor.example");
  EXPECT_EQ(config.jwksURL,
            "https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json");
  // 86400 seconds is 24 hours, and the same value returns below as the fallback for a TTL that
  // can't be parsed.
  EXPECT_EQ(config.jwksCacheTTLSeconds, 86400);
  EXPECT_EQ(config.requestTimeoutSeconds, 15);
  EXPECT_EQ(config.clockSkewSeconds, 30);
  EXPECT_EQ(config.signAttemptLimit, 5);
  EXPECT_EQ(config.issuer, "velkor");
  EXPECT_EQ(config.audience, "velkor-agent");
  EXPECT_FALSE(config.allowsInsecureJWKS);
}

TEST(TicketSecurityConfigTest, BackendOverrideMovesJWKSUnlessJWKSGiven) {
  // The base ends in a slash and has a path. The derived URL must keep the path and must not
  // double the slash.
  test::ScopedEnv a("VELKOR_BACKEND_URL", "https://backend.test/prefix/");
  {
    // The inner block ends this object's life before the next one sets the same variable to a real
    // value.
    test::ScopedEnv b("VELKOR_JWKS_URL", nullptr);
    EXPECT_EQ(TicketSecurityConfig::loadFromEnvironment().jwksURL,
              "https://backend.test/prefix/api/v1/.well-known/velkor-ticket-jwks.json");
  }
  // An explicit key URL wins over the one derived from the backend, and it is kept exactly as
  // given, including its http scheme.
  test::ScopedEnv b("VELKOR_JWKS_URL", "http://127.0.0.1:9/keys.json");
  EXPECT_EQ(TicketSecurityConfig::loadFromEnvironment().jwksURL, "http://127.0.0.1:9/keys.json");
}

TEST(TicketSecurityConfigTest, TTLParsing) {
  // The whole text must be an integer with an optional sign. Zero and negative values are kept,
  // not clamped, while a fraction, an exponent, a leading space or a lone sign gives 86400. The
  // 20-digit value is above the 64-bit range and falls back as well, instead of wrapping or
  // saturating.
  const std::vector<std::pair<const char*, double>> cases = {
      {"600", 600},   {"+60", 60},    {"-5", -5},  {"0", 0},       {"60.5", 86400},
      {"1e3", 86400}, {" 60", 86400}, {"", 86400}, {"abc", 86400}, {"99999999999999999999", 86400},
      {"+", 86400}};
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv env("VELKOR_JWKS_CACHE_TTL_SECONDS", value);
    EXPECT_EQ(TicketSecurityConfig::loadFromEnvironment().jwksCacheTTLSeconds, expected) << value;
  }
}

TEST(TicketSecurityConfigTest, InsecureOnlyForDigitOne) {
  // The comparison is exact, so even a space before the 1 leaves the option off.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {" 1", false}, {"yes", false}}) {
    test::ScopedEnv env("VELKOR_JWKS_ALLOW_INSECURE", value);
    EXPECT_EQ(TicketSecurityConfig::loadFromEnvironment().allowsInsecureJWKS, expected) << value;
  }
  auto a = TicketSecurityConfig::loadFromEnvironment();
  auto b = a;
  // Negating the loaded value makes the two differ whatever the environment holds, and shows that
  // this flag takes part in equality.
  b.allowsInsecureJWKS = !a.allowsInsecureJWKS;
  EXPECT_NE(a, b);
}

// A value that is set but not understood still falls back as before, and says so once.
TEST(TicketSecurityConfigTest, SettingsThatDoNotParseAreReported) {
  struct Case {
    const char* variable;
    const char* value;
    // Nothing here means that the setting must load without a warning.
    std::optional<std::string> warning;
  };
  // An empty value counts as not set and gives no warning, and -5 gives none because it is a whole
  // number. The address starting with // has a host but no scheme, so it is refused. The line
  // break is shown as a question mark, which keeps the warning on one line.
  const std::vector<Case> cases = {
      {"VELKOR_BACKEND_URL", "api.example.com",
       "Invalid setting VELKOR_BACKEND_URL: \"api.example.com\" is not an absolute URL with a "
       "scheme; using https://api.velkor.example"},
      {"VELKOR_BACKEND_URL", "https://backend.test", std::nullopt},
      {"VELKOR_BACKEND_URL", "", std::nullopt},
      {"VELKOR_JWKS_URL", "//keys.test/jwks.json",
       "Invalid setting VELKOR_JWKS_URL: \"//keys.test/jwks.json\" is not an absolute URL with a "
       "scheme; using https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json"},
      {"VELKOR_JWKS_URL", "line\nbreak",
       "Invalid setting VELKOR_JWKS_URL: \"line?break\" is not an absolute URL with a scheme; "
       "using "
       "https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json"},
      {"VELKOR_JWKS_CACHE_TTL_SECONDS", "1e3",
       "Invalid setting VELKOR_JWKS_CACHE_TTL_SECONDS: \"1e3\" is not a whole number of seconds; "
       "using 86400"},
      {"VELKOR_JWKS_CACHE_TTL_SECONDS", "-5", std::nullopt},
      {"VELKOR_JWKS_CACHE_TTL_SECONDS", "", std::nullopt},
      {"VELKOR_JWKS_ALLOW_INSECURE", "true",
       "Invalid setting VELKOR_JWKS_ALLOW_INSECURE: \"true\" is neither 1 nor 0; insecure JWKS "
       "transport stays off"},
      {"VELKOR_JWKS_ALLOW_INSECURE", "0", std::nullopt},
      {"VELKOR_JWKS_ALLOW_INSECURE", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // All four variables are cleared first, so a value from the surrounding environment can't add
    // a warning of its own.
    test::ScopedEnv a("VELKOR_BACKEND_URL", nullptr), b("VELKOR_JWKS_URL", nullptr),
        d("VELKOR_JWKS_CACHE_TTL_SECONDS", nullptr), e("VELKOR_JWKS_ALLOW_INSECURE", nullptr);
    // This has to come after the clearing, which would otherwise remove the value under test.
    test::ScopedEnv set(c.variable, c.value);
    const auto config = TicketSecurityConfig::loadFromEnvironment();
    if (c.warning) {
      // Comparing the whole list also rules out extra warnings, so a bad backend URL must not
      // cause a second one about the key URL derived from it.
      EXPECT_EQ(config.warnings, std::vector<std::string>{*c.warning});
    } else {
      // The streamed text is evaluated only when the expectation fails, so front() isn't called on
      // an empty list.
      EXPECT_TRUE(config.warnings.empty()) << config.warnings.front();
    }
    // The fallback itself is unchanged by the report.
    if (std::string(c.variable) == "VELKOR_BACKEND_URL" && c.warning) {
      // Converting to std::string in the condition above compares the text; two const char
      // pointers would compare addresses.
      EXPECT_EQ(config.backendBaseURL, "https://api.velkor.example");
    }
  }
  // Warnings are not part of the value.
  TicketSecurityConfig quiet;
  TicketSecurityConfig noisy;
  // Both objects start from the same defaults, so the warnings are their only difference.
  noisy.warnings = {"Invalid setting"};
  EXPECT_EQ(quiet, noisy);
}

TEST(ConfigurationTest, TicketJWKSURLJoinsSegments) {
  // The base may come with or without a trailing slash and gives the same URL either way; a path
  // in the base stays in front of the added segments.
  EXPECT_EQ(Configuration::ticketJWKSURL("https://h.test"),
            "https://h.test/api/v1/.well-known/velkor-ticket-jwks.json");
  EXPECT_EQ(Configuration::ticketJWKSURL("https://h.test/"),
            "https://h.test/api/v1/.well-known/velkor-ticket-jwks.json");
  EXPECT_EQ(Configuration::ticketJWKSURL("https://h.test/prefix"),
            "https://h.test/prefix/api/v1/.well-known/velkor-ticket-jwks.json");
}

TEST(TicketSecurityErrorTest, MessagesCodesAndEquality) {
  using E = TicketSecurityError;
  // The text takes part in equality: these two share a code but differ in their message.
  EXPECT_NE(E::agentTicketInvalid("a"), E::agentTicketInvalid("b"));
  EXPECT_EQ(E::agentTicketExpired(), E::agentTicketExpired());
  EXPECT_EQ(E::agentTicketInvalid("invalid issuer").message(), "invalid issuer");
  // The code belongs to the kind of error and doesn't depend on the text passed in.
  EXPECT_EQ(E::agentTicketInvalid("x").code(), 1502);
  EXPECT_EQ(E::originMissing().code(), 1001);
  EXPECT_EQ(E::unknownKeyID().message(), "unknown ticket signing kid");
  EXPECT_EQ(E::agentTicketAttemptLimit().code(), 1510);
}

TEST(AgentAPIErrorTest, CatalogueCodesStatusesMessages) {
  using C = AgentAPIError::Case;
  struct Row {
    AgentAPIError error;
    std::int64_t code;
    int status;
    std::string message;
  };
  // Rows built with withText must return the caller's text unchanged, while those built with of
  // have a fixed message. A wrong PIN without a value gives the plain text. The HTTP status can't
  // be worked out from the code's range: 1501 maps to 401, 1503 to 403 and 1508 to 503.
  const std::vector<Row> rows = {
      {AgentAPIError::withText(C::invalidRequest, "bad"), 1001, 400, "bad"},
      {AgentAPIError::withText(C::validationFailed, "v"), 1002, 400, "v"},
      {AgentAPIError::wrongPIN(std::nullopt), 2102, 401, "PIN incorrect"},
      {AgentAPIError::withText(C::pkcs11Error, "p"), 3001, 500, "p"},
      {AgentAPIError::withText(C::signingFailed, "s"), 3002, 500, "s"},
      {AgentAPIError::withText(C::digestError, "d"), 3003, 500, "d"},
      {AgentAPIError::withText(C::libraryNotFound, "l"), 9002, 503, "l"},
      {AgentAPIError::withText(C::agentTicketInvalid, "t"), 1502, 403, "t"},
      {AgentAPIError::withText(C::agentTicketActionDenied, "t"), 1505, 403, "t"},
      {AgentAPIError::withText(C::agentTicketBindingMismatch, "t"), 1509, 403, "t"},
      {AgentAPIError::withText(C::jwksUnavailable, "j"), 1508, 503, "j"},
      {AgentAPIError::withText(C::jwksCacheInvalid, "j"), 1511, 503, "j"},
      {AgentAPIError::of(C::certificateNotFound), 1004, 404, "Certificate not found"},
      {AgentAPIError::of(C::signingInProgress), 2001, 409,
       "Another signing operation is already in progress"},
      {AgentAPIError::of(C::pinRequired), 2101, 401, "PIN is required"},
      {AgentAPIError::of(C::pinLocked), 2103, 422, "Token PIN is locked"},
      {AgentAPIError::of(C::noToken), 2201, 422, "No token present"},
      {AgentAPIError::of(C::tokenLocked), 2202, 422, "Token is locked"},
      {AgentAPIError::of(C::unsupportedMechanism), 2301, 422, "Unsupported signing mechanism"},
      {AgentAPIError::of(C::unsupportedKey), 2302, 422, "Unsupported signing key"},
      {AgentAPIError::of(C::agentInitializing), 9001, 503, "Agent is initializing"},
      {AgentAPIError::of(C::agentTicketMissing), 1501, 401, "agent_ticket is required"},
      {AgentAPIError::of(C::agentTicketExpired), 1503, 403, "agent_ticket expired"},
      {AgentAPIError::of(C::agentTicketReplayed), 1504, 403, "agent_ticket already consumed"},
      {AgentAPIError::of(C::agentTicketAttemptLimit), 1510, 403,
       "agent_ticket sign attempt limit reached"},
      {AgentAPIError::of(C::originMismatch), 1506, 403,
       "Origin does not match agent_ticket origin"},
      {AgentAPIError::of(C::unknownKeyID), 1507, 403, "unknown ticket signing kid"},
  };
  for (const auto& row : rows) {
    // The message is added to the output to help find the failing row, since all rows share this
    // line.
    EXPECT_EQ(row.error.code(), row.code) << row.message;
    EXPECT_EQ(row.error.httpStatus(), row.status) << row.message;
    EXPECT_EQ(row.error.message(), row.message);
  }
}

TEST(TokenSnapshotTest, RawValues) {
  // Parsing a raw value respects case, and text that doesn't match gives no value instead of a
  // default status.
  EXPECT_EQ(TokenSnapshot::statusFromRawValue("locked"), TokenSnapshot::Status::locked);
  EXPECT_EQ(TokenSnapshot::statusFromRawValue("Locked"), std::nullopt);
  EXPECT_EQ(TokenSnapshot::rawValue(TokenSnapshot::Status::absent), "absent");
  // A default snapshot already describes an absent token without a slot, so code that fills one in
  // must set both.
  TokenSnapshot empty;
  EXPECT_EQ(empty.status, TokenSnapshot::Status::absent);
  EXPECT_FALSE(empty.slotID.has_value());
}

}  // namespace
}  // namespace velkor
