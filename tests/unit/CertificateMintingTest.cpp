/*
 * Mints X.509 certificates from a profile and checks the outcome with plain OpenSSL calls. Both
 * tests start from the same valid profile: one mints it unchanged and reads the keys, serial,
 * extensions and expiry back from the DER, the other spoils one input per case and looks at the
 * exception. In the first test the subject's key is RSA and the issuer's is EC, so mixing the two
 * up would fail the key checks.
 */
#include "demo/CertificateMinting.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/util/OpenSSLSupport.h"
#include "fixtures/SoftHSMToken.h"

namespace velkor {
namespace {

using namespace std::chrono;
using Profile = CertificateMinting::CertificateProfile;
using test::Bytes;

Profile validProfile() {
  Profile profile;
  profile.subject = {{"CN", "Minted"}, {"O", "Velkor Test"}};
  profile.issuer = {{"CN", "Minting CA"}};
  // As a DER INTEGER, 0x80 alone would be negative; the zero octet in front keeps the value at
  // 128.
  profile.serial = {0x00, 0x80};
  // Cut to whole seconds, the finest step the certificate's times are written in, so that notAfter
  // can be compared for equality after minting.
  profile.notBefore = time_point_cast<seconds>(system_clock::now());
  profile.notAfter = profile.notBefore + hours(24);
  profile.keyUsage = "critical,digitalSignature";
  profile.extraExtensions = {{"subjectKeyIdentifier", "hash"}};
  return profile;
}

TEST(CertificateMintingTest, MintsTheProfileSignedByTheIssuerKey) {
  const Profile profile = validProfile();
  const auto der =
      CertificateMinting::mintCertificate(profile, test::sharedRSAKey(0), test::sharedECKey());
  const auto certificate = openssl::parseCertificateDER(der);
  ASSERT_TRUE(certificate);
  const auto issuerKey = openssl::privateKeyFromPKCS8DER(test::sharedECKey());
  EXPECT_EQ(X509_verify(certificate.get(), issuerKey.get()), 1);
  const auto subjectKey = openssl::privateKeyFromPKCS8DER(test::sharedRSAKey(0));
  EXPECT_EQ(X509_check_private_key(certificate.get(), subjectKey.get()), 1);
  // The serial's content octets as given, leading zero included.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
  unsigned char* encoded = nullptr;
  // Given a null output pointer, OpenSSL allocates the buffer, which the test then has to free.
  // The bytes are tag 02, length 02 and the content 00 80.
  const int length = i2d_ASN1_INTEGER(serial, &encoded);
  EXPECT_EQ(std::vector<unsigned char>(encoded, encoded + length),
            (std::vector<unsigned char>{0x02, 0x02, 0x00, 0x80}));
  OPENSSL_free(encoded);
  // keyUsage and subjectKeyIdentifier, the two the profile asks for.
  EXPECT_EQ(X509_get_ext_count(certificate.get()), 2);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate.get()),
                                 system_clock::to_time_t(profile.notAfter)),
            0);
}

// Failures read as the demo token's, never as the TLS certificate store's, and leave no OpenSSL
// error queued behind them.
TEST(CertificateMintingTest, FailuresAreRuntimeErrorsNamingTheStep) {
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    Bytes subjectKey;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"unknown extension",
       [](Profile& p) {
         p.extraExtensions = {{"noSuchExtension", "x"}};
       },
       test::sharedRSAKey(0), "Invalid extension noSuchExtension=x"},
      {"malformed key usage", [](Profile& p) { p.keyUsage = "critical,flyingSignature"; },
       test::sharedRSAKey(0), "Invalid extension keyUsage=critical,flyingSignature"},
      {"unknown name field",
       [](Profile& p) {
         p.subject = {{"XYZ", "value"}};
       },
       test::sharedRSAKey(0), "Could not build the subject name"},
      {"serial too long", [](Profile& p) { p.serial = Bytes(200, 0x01); }, test::sharedRSAKey(0),
       "Invalid serial number"},
      {"not a key", [](Profile&) {}, Bytes{0x30, 0x00}, "Private key decoding failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case, so that one case's change does not carry over to the next.
    Profile profile = validProfile();
    c.change(profile);
    try {
      CertificateMinting::mintCertificate(profile, c.subjectKey, test::sharedECKey());
      ADD_FAILURE() << "minted";
    } catch (const std::runtime_error& error) {
      // rfind limited to position 0 tests for a prefix, which leaves the rest of the message free.
      EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
}

}  // namespace
}  // namespace velkor
