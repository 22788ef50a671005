// The token services on a real module: SoftHSM with a token of its own per test (SOFTHSM2_CONF
// points at the test's folder). Signatures are verified with OpenSSL over the data to be signed
// that the test builds itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "core/token/PKCS11Signer.h"
#include "core/util/ASCIIText.h"
#include "core/util/OpenSSLSupport.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using test::Bytes;
using test::errorOf;

std::string thumbprintOf(const Bytes& der) {
  return openssl::hexLower(openssl::sha256(der));
}

constexpr const char* kChallengeID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff0123";
const std::string kPayloadHash = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// The data to be signed, written out by hand as the backend rebuilds it.
Bytes expectedDTBS() {
  const std::string hash = asciiLowercase(kPayloadHash);
  const std::string text = std::string("{\"challenge_id\":\"") + kChallengeID + "\",\"nonce\":\"" +
                           kNonce + "\",\"payload_hash\":\"" + hash +
                           "\",\"purpose\":\"pdf_signing\",\"version\":1}";
  return Bytes(text.begin(), text.end());
}

// A token with one usable signing certificate, one expired and one for key encipherment only,
// each with its own key.
class TokenServiceSoftHSMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token = std::make_unique<test::SoftHSMToken>(std::vector<test::TokenEntrySpec>{
        {"Signing Key", {0x01}, test::signingProfile("Test Signer"), 0},
        {"Old Key", {0x02}, test::expiredProfile("Old Signer"), 1},
        {"Crypt Key", {0x03}, test::keyEnciphermentOnlyProfile("Encryption Only"), 2},
    });
    manager = std::make_unique<PKCS11Manager>(
        PKCS11Provider{"SoftHSM", test::SoftHSMToken::modulePath()});
  }

  // SoftHSM reads its configuration only while initialising: finalise before the next test.
  void TearDown() override { manager->shutdown(); }

  const Bytes& certificate(std::size_t index) const {
    return token->entries().at(index).certificateDER;
  }

  SignRequest request(const std::string& thumbprint, const std::string& pin) const {
    return SignRequest{kChallengeID, kNonce,     "pdf_signing",
                       kPayloadHash, thumbprint, SecretText(pin)};
  }

  std::unique_ptr<test::SoftHSMToken> token;  // outlives the manager (and its SOFTHSM2_CONF)
  std::unique_ptr<PKCS11Manager> manager;
};

TEST_F(TokenServiceSoftHSMTest, StatusAndSnapshot) {
  const TokenStatus status = manager->loadLibrary();
  EXPECT_TRUE(status.libraryLoaded);
  EXPECT_TRUE(status.readerConnected);
  EXPECT_TRUE(status.tokenPresent);
  EXPECT_EQ(status.tokenLabel, "SoftHSM");
  EXPECT_FALSE(status.isLoggedIn);

  const TokenSnapshot snapshot = manager->tokenSnapshot();
  EXPECT_EQ(snapshot.status, TokenSnapshot::Status::present);
  ASSERT_TRUE(snapshot.slotID.has_value());
  EXPECT_EQ(status.slotDescription, "Slot " + std::to_string(*snapshot.slotID));
  EXPECT_EQ(snapshot.label, test::SoftHSMToken::label);
  EXPECT_EQ(snapshot.manufacturer, "SoftHSM project");
  EXPECT_EQ(snapshot.model, "SoftHSM v2");
  EXPECT_FALSE(snapshot.serial.empty());
  EXPECT_TRUE(snapshot.loginRequired);
  EXPECT_FALSE(snapshot.pinLocked);
  EXPECT_EQ(manager->refreshTokenStatus(), status);
}

TEST_F(TokenServiceSoftHSMTest, ListingWithAndWithoutPINKeepsOnlySigningCertificates) {
  for (const auto& certificates : {manager->listCertificatesWithoutPIN(),
                                   manager->readCertificates(test::SoftHSMToken::userPIN)}) {
    ASSERT_EQ(certificates.size(), 1u);
    const TokenCertificate& listed = certificates.front();
    EXPECT_EQ(listed.subject, "Test Signer");
    EXPECT_EQ(listed.label, "Signing Key");
    EXPECT_EQ(listed.id, thumbprintOf(certificate(0)));
    EXPECT_EQ(listed.keyUsage, "Digital Signature, Non Repudiation");
    EXPECT_EQ(listed.publicKeyAlgorithm, "RSA (2048 bit)");
  }
}

TEST_F(TokenServiceSoftHSMTest, SignatureVerifiesOverTheDataToBeSigned) {
  for (int round = 0; round < 2; ++round) {
    const SignResult result =
        manager->sign(request(thumbprintOf(certificate(0)), test::SoftHSMToken::userPIN));
    const Bytes dtbs = expectedDTBS();
    EXPECT_EQ(result.dtbsUTF8, std::string(dtbs.begin(), dtbs.end()));
    EXPECT_EQ(result.dtbsHashHex, thumbprintOf(dtbs));
    const Bytes signature = openssl::base64Decode(result.signatureBase64).value();
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(test::verifySHA256RSASignature(certificate(0), dtbs, signature));
    EXPECT_FALSE(test::verifySHA256RSASignature(certificate(1), dtbs, signature))
        << "signed with another certificate's key";
    EXPECT_EQ(result.certificateDERBase64, openssl::base64(certificate(0)));
    EXPECT_EQ(result.signOperationDiagnostics,
              (SignOperationDiagnostics{51, 2048, 256, 256, 0, 0, "preallocated-buffer"}));
    ASSERT_TRUE(result.privateKeyDiagnostics.has_value());
    EXPECT_EQ(result.privateKeyDiagnostics->matchMethod, "CKA_ID");
    EXPECT_EQ(result.privateKeyDiagnostics->privateKeyCount, 3);
    ASSERT_FALSE(result.pkcs11Traces.empty());
    EXPECT_EQ(result.pkcs11Traces.back().operation, "C_Sign");
    for (const auto& trace : result.pkcs11Traces) {
      EXPECT_NE(trace.operation, "C_Logout");
      EXPECT_NE(trace.operation, "C_CloseSession");
    }
  }
}

TEST_F(TokenServiceSoftHSMTest, LeftOutCertificatesCannotSign) {
  for (std::size_t index : {1u, 2u}) {
    const std::string thumbprint = thumbprintOf(certificate(index));
    EXPECT_EQ(errorOf([&] { manager->sign(request(thumbprint, test::SoftHSMToken::userPIN)); }),
              AgentError::certificateNotFound(thumbprint));
  }
  // Nothing stayed logged in: SoftHSM would refuse the next login otherwise.
  EXPECT_NO_THROW(
      manager->sign(request(thumbprintOf(certificate(0)), test::SoftHSMToken::userPIN)));
}

TEST_F(TokenServiceSoftHSMTest, WrongPIN) {
  EXPECT_EQ(errorOf([&] { manager->readCertificates("0000"); }), AgentError::wrongPIN());
  EXPECT_EQ(errorOf([&] { manager->sign(request(thumbprintOf(certificate(0)), "0000")); }),
            AgentError::wrongPIN());
  EXPECT_EQ(manager->readCertificates(test::SoftHSMToken::userPIN).size(), 1u);
  EXPECT_NO_THROW(
      manager->sign(request(thumbprintOf(certificate(0)), test::SoftHSMToken::userPIN)));
}

TEST_F(TokenServiceSoftHSMTest, ShutdownAndReload) {
  const TokenSnapshot before = manager->tokenSnapshot();
  manager->shutdown();
  EXPECT_FALSE(manager->isLibraryLoaded());
  EXPECT_EQ(manager->tokenSnapshot(), before);
  EXPECT_TRUE(manager->isLibraryLoaded());
}

// The certificate's own key is not on the token, one other key is: SoftHSM lets that key sign
// (the single-key strategy takes it), and the signature check turns the result into a failure.
TEST(TokenServiceSoftHSMMismatchTest, SignatureWithAnotherKeyIsAFailure) {
  test::SoftHSMToken token({
      {"Signing Key", {0x01}, test::signingProfile("Test Signer"), 0, true, false},
      {"Other Key", {0x02}, test::signingProfile("Unused"), 1, false, true},
  });
  PKCS11Manager manager(PKCS11Provider{"SoftHSM", test::SoftHSMToken::modulePath()});
  const std::string thumbprint = thumbprintOf(token.entries().at(0).certificateDER);
  const SignRequest request{kChallengeID, kNonce,     "pdf_signing",
                            kPayloadHash, thumbprint, test::SoftHSMToken::userPIN};
  const AgentError error = errorOf([&] { manager.sign(request); });
  EXPECT_EQ(error.kind(), AgentError::Case::signingFailed) << error.errorDescription();
  EXPECT_EQ(error.detail(), PKCS11Signer::kSignatureMismatch);
  ASSERT_TRUE(error.privateKeyDiagnostics().has_value());
  EXPECT_EQ(error.privateKeyDiagnostics()->matchMethod, "SINGLE_KEY_FALLBACK");
  EXPECT_EQ(error.privateKeyDiagnostics()->privateKeyCount, 1);
  EXPECT_NE(error.errorDescription().find("Match method: SINGLE_KEY_FALLBACK"), std::string::npos);
  // Logged out and closed: the PIN test still works on the same token.
  EXPECT_EQ(manager.readCertificates(test::SoftHSMToken::userPIN).size(), 1u);
  manager.shutdown();
}

}  // namespace
}  // namespace velkor
