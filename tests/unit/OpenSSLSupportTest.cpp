#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/OpenSSLSupport.h"

namespace velkor {
namespace {

std::string textOf(unsigned long code) {
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// Queues two distinct errors and returns their codes, oldest first.
std::array<unsigned long, 2> queueTwoErrors() {
  ERR_clear_error();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  const unsigned long first = ERR_peek_last_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  const unsigned long second = ERR_peek_last_error();
  return {first, second};
}

TEST(OpenSSLSupportTest, TakeErrorTextGivesTheOldestErrorAndEmptiesTheQueue) {
  const auto codes = queueTwoErrors();
  ASSERT_NE(codes[0], codes[1]);
  EXPECT_EQ(openssl::takeErrorText(), textOf(codes[0]));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpenSSLSupportTest, TakeAllErrorTextsJoinsEveryErrorOldestFirstAndEmptiesTheQueue) {
  const auto codes = queueTwoErrors();
  EXPECT_EQ(openssl::takeAllErrorTexts(), textOf(codes[0]) + "; " + textOf(codes[1]));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpenSSLSupportTest, EmptyQueueGivesEmptyTexts) {
  ERR_clear_error();
  EXPECT_EQ(openssl::takeErrorText(), "");
  EXPECT_EQ(openssl::takeAllErrorTexts(), "");
}

TEST(OpenSSLSupportTest, HexRendersEveryByteAsTwoDigitsWithoutSeparators) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0A, 0xF0, 0x9B, 0xFF}, "0af09bff", "0AF09BFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openssl::hexLower(c.bytes), c.lower);
    EXPECT_EQ(openssl::hexUpper(c.bytes), c.upper);
  }
}

}  // namespace
}  // namespace velkor
