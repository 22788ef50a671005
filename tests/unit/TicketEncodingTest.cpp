#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/ticket/Base64URL.h"
#include "core/util/TextTrim.h"

namespace velkor {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64URLTest, EncodesTheRfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64URL::encode(std::string_view(plain)), encoded) << plain;
    EXPECT_EQ(Base64URL::decode(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64URLTest, UsesTheUrlAlphabetAndAcceptsTheStandardOne) {
  const std::vector<std::uint8_t> bytes{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64URL::encode(bytes), "-_-_");
  EXPECT_EQ(Base64URL::decode("-_-_"), bytes);
  EXPECT_EQ(Base64URL::decode("+/+/"), bytes);
  EXPECT_EQ(Base64URL::decode("Zg=="), bytesOf("f"));
  EXPECT_EQ(Base64URL::decode("Zg="), bytesOf("f"));  // padded up to four by the rule
  EXPECT_EQ(Base64URL::decode("Zm8="), bytesOf("fo"));
}

TEST(Base64URLTest, RefusesEverythingOutsideTheStrictRule) {
  const char* refused[] = {
      "Z",         // remainder of one gets three "=" and fails
      "Zm9vY",     // the same after a full block
      "Q===",      // three padding characters
      "=",         // padding only
      "Zg==Zg==",  // padding in the middle
      "Zg=a",      // data after padding
      " Zg",       // white space anywhere
      "Zg\n",
      "Z g",
      "Zg\t",
      "Zg!",  // characters outside both alphabets
      "Z.g",
      "Zg%3D",
      "Zm9v\xC3\xA9",  // non-ASCII
  };
  for (const char* text : refused) EXPECT_FALSE(Base64URL::decode(text)) << text;
  EXPECT_FALSE(Base64URL::decode(std::string_view("Zm\0v", 4)));
  // Line breaks, which OpenSSL's own decoder would skip.
  EXPECT_FALSE(Base64URL::decode("Zm9v\r\nYmFy"));
  EXPECT_FALSE(Base64URL::decode("Zm9v\nYmFy"));
  // "-" is an alphabet character here, never the end marker OpenSSL's decoder treats it as.
  EXPECT_EQ(Base64URL::decode("-----BEGIN"), Base64URL::decode("+++++BEGIN"));
  EXPECT_EQ(Base64URL::decode("-----BEGIN")->size(), 7u);
}

TEST(Base64URLTest, EmptyTextDecodesToNoBytes) {
  auto decoded = Base64URL::decode("");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(Base64URLTest, RoundTripsRandomBytesOfEveryLength) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 200; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::string encoded = Base64URL::encode(bytes);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64URL::decode(encoded), bytes) << length;
  }
}

TEST(TextTrimTest, StripsUnicodeWhiteSpaceAndNewlinesAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n abc \v\f"), "abc");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0"
                                      "a b"
                                      "\xE2\x80\xA8\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\x85x\xE2\x80\x8A"), "x");  // NEL, HAIR SPACE
  EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  // Not white space: zero-width space, a lone continuation byte, a truncated sequence.
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trimWhitespaceAndNewlines("x\xA0"), "x\xA0");
  EXPECT_EQ(trimWhitespaceAndNewlines("x \xE2\x80"), "x \xE2\x80");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE3\x80\x80"), "");
  // Overlong forms of white space (CR, space, NEL) are malformed, not white space.
  EXPECT_EQ(trimWhitespaceAndNewlines("x\xC0\x8D"), "x\xC0\x8D");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE0\x80\xA0x"), "\xE0\x80\xA0x");
  EXPECT_EQ(trimWhitespaceAndNewlines("x\xE0\x82\x85"), "x\xE0\x82\x85");
}

}  // namespace
}  // namespace velkor
