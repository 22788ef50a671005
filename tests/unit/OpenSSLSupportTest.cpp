#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/token/DigestInfoBuilder.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/CertificateMinting.h"
#include "fixtures/SoftHSMToken.h"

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

TEST(OpenSSLSupportTest, FailureTextJoinsEveryQueuedErrorOldestFirstAndEmptiesTheQueue) {
  const auto codes = queueTwoErrors();
  ASSERT_NE(codes[0], codes[1]);
  EXPECT_EQ(openssl::failureText("Could not sign"),
            "Could not sign: " + textOf(codes[0]) + "; " + textOf(codes[1]));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpenSSLSupportTest, FailureTextWithAnEmptyQueueIsTheStepAlone) {
  ERR_clear_error();
  EXPECT_EQ(openssl::failureText("Could not sign"), "Could not sign");
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  EXPECT_NE(openssl::failureText("Could not sign"), "Could not sign");
  EXPECT_EQ(openssl::failureText("Could not sign"), "Could not sign");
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

TEST(OpenSSLSupportTest, Base64DecodingIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AA==", std::vector<std::uint8_t>{0x00}},
      {"AAE=", std::vector<std::uint8_t>{0x00, 0x01}},
      {"AAEC", std::vector<std::uint8_t>{0x00, 0x01, 0x02}},
      {"+/+/", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
      {"AA\nA", std::nullopt},  // line break
      {" AE=", std::nullopt},   // white space OpenSSL would skip
      {"AAE", std::nullopt},    // not a multiple of four
      {"A===", std::nullopt},   // three padding characters
      {"AA=A", std::nullopt},   // padding inside
      {"-_AA", std::nullopt},   // the URL alphabet
      {"-----BEGIN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(openssl::base64Decode(c.text), c.bytes);
  }
}

TEST(OpenSSLSupportTest, Base64RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 70; ++length) {
    const std::string text = openssl::base64(bytes);
    EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    EXPECT_EQ(openssl::base64Decode(text), bytes) << text;
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

// A raw CKM_RSA_PKCS signature, made here with OpenSSL, over a DigestInfo.
std::vector<std::uint8_t> rawSignature(const std::vector<std::uint8_t>& pkcs8,
                                       const std::vector<std::uint8_t>& digestInfo) {
  const auto key = openssl::privateKeyFromPKCS8DER(pkcs8);
  openssl::EVPPKeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  std::vector<std::uint8_t> signature(length);
  EXPECT_EQ(EVP_PKEY_sign_init(context.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(
      EVP_PKEY_sign(context.get(), signature.data(), &length, digestInfo.data(), digestInfo.size()),
      1);
  signature.resize(length);
  return signature;
}

TEST(OpenSSLSupportTest, RawRSASignatureIsCheckedAgainstTheCertificate) {
  const auto& key = test::sharedRSAKey(0);
  const auto certificate =
      CertificateMinting::mintCertificate(test::signingProfile("Signer"), key, test::sharedECKey());
  const auto other = CertificateMinting::mintCertificate(
      test::signingProfile("Other"), test::sharedRSAKey(1), test::sharedECKey());
  const auto digest = openssl::sha256(openssl::asBytes("data to be signed"));
  const auto digestInfo = DigestInfoBuilder::build(digest);
  auto signature = rawSignature(key, digestInfo);

  EXPECT_TRUE(openssl::verifyRSAPKCS1DigestInfo(certificate, digestInfo, signature));
  EXPECT_FALSE(openssl::verifyRSAPKCS1DigestInfo(other, digestInfo, signature));
  auto otherDigestInfo = digestInfo;
  otherDigestInfo.back() ^= 1;
  EXPECT_FALSE(openssl::verifyRSAPKCS1DigestInfo(certificate, otherDigestInfo, signature));
  EXPECT_FALSE(openssl::verifyRSAPKCS1DigestInfo(std::vector<std::uint8_t>{0x30, 0x00}, digestInfo,
                                                 signature));
  EXPECT_FALSE(openssl::verifyRSAPKCS1DigestInfo(certificate, digestInfo, {}));
  signature[10] ^= 0x40;
  EXPECT_FALSE(openssl::verifyRSAPKCS1DigestInfo(certificate, digestInfo, signature));
  EXPECT_EQ(ERR_peek_error(), 0u) << "no error left queued";
}

}  // namespace
}  // namespace velkor
