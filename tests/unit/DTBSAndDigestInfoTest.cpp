/*
 * Checks two builders down to the byte: one turns a challenge, nonce, payload hash, purpose and
 * version into compact JSON, the other wraps a 32-byte digest in a 51-byte DigestInfo. Failure
 * tests spoil one part of an input, or several at once where the order of checks matters. They
 * share a helper that compares the error kind and the exact detail text, so rewording a message or
 * reordering checks breaks them. OpenSSL serves as the independent reference for the hash and for
 * the DER structure.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/AgentError.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/DigestInfoBuilder.h"
#include "core/util/ASCIIText.h"

namespace velkor {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Passes only if the action throws an AgentError with this kind and exactly this detail. A return
// without a throw is recorded but does not stop the test, so a loop over cases carries on. Other
// exception types are not caught here.
void expectAgentError(const std::function<void()>& action, AgentError::Case kind,
                      const std::string& detail) {
  try {
    action();
    ADD_FAILURE() << "expected failure with: " << detail;
  } catch (const AgentError& error) {
    EXPECT_EQ(error.kind(), kind) << error.errorDescription();
    EXPECT_EQ(error.detail(), detail);
  }
}

// Upper-case SHA-256 of the text "test", so a builder that copied it unchanged would miss the
// lower-case expectations.
const std::string exampleHash = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// The nonce holds a slash and a quote so that even the baseline covers escaping: the quote gains a
// backslash in the JSON, the slash does not.
DTBSInput validInput() {
  return {"c-123", "n/1\"x", exampleHash, "login", 1};
}

TEST(DTBSBuilderTest, WorkedExampleBytes) {
  const Bytes bytes = DTBSBuilder::build(validInput());
  const std::string expected =
      R"({"challenge_id":"c-123","nonce":"n/1\"x","payload_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","purpose":"login","version":1})";
  EXPECT_EQ(text(bytes), expected);
  // The challenge part takes 24 bytes with its opening brace and comma, the nonce 17, the payload
  // hash 82, the purpose 18 and the version 12, which makes 153.
  EXPECT_EQ(bytes.size(), 153u);
}

TEST(DTBSBuilderTest, HashHexIsLowerCaseSHA256OfTheBytes) {
  const Bytes bytes = DTBSBuilder::build(validInput());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string expected;
  for (unsigned char byte : digest) {
    // Room for two hex digits and the terminating NUL. The 02 width keeps leading zeros, so byte
    // 10 becomes 0a.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    expected += pair;
  }
  EXPECT_EQ(DTBSBuilder::hashHex(validInput()), expected);
}

TEST(DTBSBuilderTest, PayloadHashCaseDoesNotChangeTheBytes) {
  DTBSInput lower = validInput();
  lower.payloadHash = asciiLowercase(lower.payloadHash);
  EXPECT_EQ(DTBSBuilder::build(lower), DTBSBuilder::build(validInput()));
}

TEST(DTBSBuilderTest, ValidationMessagesInCheckOrder) {
  struct Case {
    std::string name;
    DTBSInput input;
    std::string message;
  };
  // Rows with several bad fields fix the order: version before the fields, challenge_id before
  // nonce, payload_hash before purpose. The non-ASCII row swaps two digits for one two-byte
  // character, so it still has 64 bytes and a length check alone would accept it.
  const std::vector<Case> cases = {
      {"version 2 with every field empty", {"", "", "", "", 2}, "Unsupported DTBS version 2"},
      {"version 0", {"c", "n", exampleHash, "login", 0}, "Unsupported DTBS version 0"},
      {"negative version", {"c", "n", exampleHash, "login", -3}, "Unsupported DTBS version -3"},
      {"challenge and nonce empty", {"", "", exampleHash, "login", 1}, "challenge_id is required"},
      {"nonce empty", {"c", "", exampleHash, "login", 1}, "nonce is required"},
      {"63 characters",
       {"c", "n", exampleHash.substr(1), "login", 1},
       "payload_hash must be 64 hex characters"},
      {"65 characters",
       {"c", "n", exampleHash + "0", "login", 1},
       "payload_hash must be 64 hex characters"},
      {"contains g",
       {"c", "n", "g" + exampleHash.substr(1), "login", 1},
       "payload_hash must be 64 hex characters"},
      {"non-ASCII of the same byte length",
       {"c", "n", "\xC3\xA9" + exampleHash.substr(2), "login", 1},
       "payload_hash must be 64 hex characters"},
      {"hash checked before purpose",
       {"c", "n", "", "", 1},
       "payload_hash must be 64 hex characters"},
      {"purpose empty", {"c", "n", exampleHash, "", 1}, "purpose is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAgentError([&] { DTBSBuilder::build(c.input); }, AgentError::Case::validationFailed,
                     c.message);
    // Hashing has to refuse the same inputs with the same message, not return a hash for them.
    expectAgentError([&] { DTBSBuilder::hashHex(c.input); }, AgentError::Case::validationFailed,
                     c.message);
  }
}

TEST(DTBSBuilderTest, BlankFieldsAreNotEmptyAndPurposeIsNotCheckedHere) {
  DTBSInput input{" ", " ", exampleHash, "anything-goes", 1};
  EXPECT_NO_THROW(DTBSBuilder::build(input));
}

TEST(DTBSBuilderTest, EscapingOfControlAndSpecialCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\tb\nc\x01", R"("a\tb\nc\u0001")"},
      {std::string("\x1F\x08\x0C\x0D", 4), R"("\u001F\b\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x94\x91", "\"\xF0\x9F\x94\x91\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DTBSBuilder::escapeJSON(c.input), c.expected);
  }
  DTBSInput input = validInput();
  input.purpose = "\xC3\xA9";
  const std::string dtbs = text(DTBSBuilder::build(input));
  EXPECT_NE(dtbs.find("\"purpose\":\"\xC3\xA9\""), std::string::npos) << dtbs;
}

TEST(DTBSBuilderTest, TextThatIsNotUTF8FailsAsEncodingError) {
  // Besides a byte that cannot start a character and a sequence cut short, C0 AF spells a slash in
  // two bytes, ED A0 80 gives U+D800 and F4 90 80 80 gives U+110000.
  const std::vector<std::string> invalid = {"\xFF", "a\xC3", "\xC0\xAF" /* overlong */,
                                            "\xED\xA0\x80" /* surrogate */,
                                            "\xF4\x90\x80\x80" /* above U+10FFFF */};
  for (const auto& value : invalid) {
    DTBSInput input = validInput();
    // The nonce is not empty, so it passes the required-field check and fails later, as
    // digestError and not validationFailed.
    input.nonce = value;
    expectAgentError([&] { DTBSBuilder::build(input); }, AgentError::Case::digestError,
                     "Failed to encode DTBS as UTF-8");
  }
}

TEST(DTBSBuilderTest, PayloadHashHexOfText) {
  EXPECT_EQ(DTBSInput::payloadHashHex("test"),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(DTBSInput::payloadHashHex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

Bytes sampleDigest() {
  Bytes digest(32);
  // Runs 1, 8, 15 up to 218, so no value wraps or repeats and a shifted or reordered copy shows.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return digest;
}

TEST(DigestInfoBuilderTest, BuildsTheDERDigestInfoForSHA256) {
  const Bytes digest = sampleDigest();
  const Bytes info = DigestInfoBuilder::build(digest);
  // Stops the test here on a wrong size, because the slices below assume 19 prefix bytes followed
  // by 32 digest bytes.
  ASSERT_EQ(info.size(), 51u);
  const Bytes prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 19), prefix);
  EXPECT_EQ(Bytes(info.begin() + 19, info.end()), digest);

  // OpenSSL reads it as a DigestInfo for SHA-256 carrying the digest.
  const unsigned char* cursor = info.data();
  // The d2i call moves the pointer it is given, hence the separate cursor, and returns null when
  // it cannot parse.
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> parsed(
      d2i_X509_SIG(nullptr, &cursor, static_cast<long>(info.size())), X509_SIG_free);
  ASSERT_TRUE(parsed);
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* embedded = nullptr;
  // The algorithm and digest pointers stay owned by the parsed object and must not be freed
  // separately.
  X509_SIG_get0(parsed.get(), &algorithm, &embedded);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(embedded),
                  ASN1_STRING_get0_data(embedded) + ASN1_STRING_length(embedded)),
            digest);
  EXPECT_NO_THROW(DigestInfoBuilder::validate(info, digest));
}

TEST(DigestInfoBuilderTest, BuildRejectsDigestsOfOtherLengths) {
  for (std::size_t length : {0u, 20u, 31u, 33u, 64u}) {
    expectAgentError([&] { DigestInfoBuilder::build(Bytes(length, 0xAB)); },
                     AgentError::Case::digestError, "SHA-256 digest must be exactly 32 bytes");
  }
}

TEST(DigestInfoBuilderTest, ValidateMessagesInCheckOrder) {
  const Bytes digest = sampleDigest();
  const Bytes info = DigestInfoBuilder::build(digest);
  Bytes firstByteChanged = info;
  // Flipping one bit keeps the length at 51, so the size check passes and the content checks are
  // reached.
  firstByteChanged.front() ^= 0x01;
  Bytes lastByteChanged = info;
  lastByteChanged.back() ^= 0x01;
  Bytes prefixAndDigestWrong = firstByteChanged;
  prefixAndDigestWrong.back() ^= 0x01;
  struct Case {
    std::string name;
    Bytes info;
    Bytes expected;
    std::string message;
  };
  // The 52-byte row also has a short expected digest, which shows that the DigestInfo size is
  // checked first. Likewise the row with both ends changed must report the prefix.
  const std::vector<Case> cases = {
      {"50 bytes", Bytes(info.begin(), info.end() - 1), digest,
       "DigestInfo must be exactly 51 bytes"},
      {"52 bytes and short digest", Bytes(52, 0), Bytes(31, 0),
       "DigestInfo must be exactly 51 bytes"},
      {"31-byte expected digest", info, Bytes(digest.begin(), digest.end() - 1),
       "Expected digest must be exactly 32 bytes"},
      {"first byte changed", firstByteChanged, digest, "DigestInfo ASN.1 prefix mismatch"},
      {"prefix checked before digest", prefixAndDigestWrong, digest,
       "DigestInfo ASN.1 prefix mismatch"},
      {"last byte changed", lastByteChanged, digest,
       "DigestInfo embedded digest does not match DTBS hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAgentError([&] { DigestInfoBuilder::validate(c.info, c.expected); },
                     AgentError::Case::digestError, c.message);
  }
}

}  // namespace
}  // namespace velkor
