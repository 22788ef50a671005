#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "BuildConfig.h"
#include "fixtures/X509TestSupport.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::TLSSandbox;

constexpr long secondsPerDay = 86400;

std::time_t toTimeT(Clock::TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// --- PEM decoding --------------------------------------------------------------------------------

constexpr const char* sampleBody =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";

std::vector<std::uint8_t> sampleBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

struct PemDecodeCase {
  const char* name;
  std::string label;
  std::string pem;
  std::optional<std::string> error;  // the message of generationFailed, or nothing for success
};
void PrintTo(const PemDecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class PemDecodeTest : public testing::TestWithParam<PemDecodeCase> {};

TEST_P(PemDecodeTest, DecodesOrFailsWithExactMessage) {
  const auto& c = GetParam();
  if (!c.error) {
    EXPECT_EQ(LocalRootCATrust::pemDecode(c.label, c.pem), sampleBytes(48));
    return;
  }
  try {
    LocalRootCATrust::pemDecode(c.label, c.pem);
    FAIL() << "decoded";
  } catch (const CertificateStoreError& error) {
    EXPECT_EQ(error.kind(), CertificateStoreError::Case::generationFailed);
    EXPECT_EQ(error.message(), *c.error);
    EXPECT_EQ(std::string(error.what()), "TLS certificate generation failed: " + *c.error);
  }
}

const std::string begin = "-----BEGIN CERTIFICATE-----";
const std::string end = "-----END CERTIFICATE-----";
const std::string body = sampleBody;
const std::string half1 = body.substr(0, 32);
const std::string half2 = body.substr(32);

INSTANTIATE_TEST_SUITE_P(
    Cases, PemDecodeTest,
    testing::Values(
        PemDecodeCase{"LineFeeds", "CERTIFICATE", begin + "\n" + body + "\n" + end + "\n", {}},
        PemDecodeCase{"CarriageReturnLineFeeds",
                      "CERTIFICATE",
                      begin + "\r\n" + half1 + "\r\n" + half2 + "\r\n" + end + "\r\n",
                      {}},
        PemDecodeCase{"CarriageReturnsOnly",
                      "CERTIFICATE",
                      begin + "\r" + half1 + "\r" + half2 + "\r" + end + "\r",
                      {}},
        PemDecodeCase{"TextAroundAndFirstBlockWins",
                      "CERTIFICATE",
                      "subject=x\n" + begin + "\n" + body + "\n" + end + "\n" + begin + "\nAAAA\n" +
                          end + "\n",
                      {}},
        PemDecodeCase{"EndBeforeBegin", "CERTIFICATE", end + "\n" + body + "\n" + begin + "\n",
                      "Invalid PEM for CERTIFICATE"},
        PemDecodeCase{"MarkersOverlap", "CERTIFICATE",
                      "-----BEGIN CERTIFICATE-----END CERTIFICATE-----\n",
                      "Invalid PEM for CERTIFICATE"},
        PemDecodeCase{"EndMissing", "CERTIFICATE", begin + "\n" + body + "\n",
                      "Invalid PEM for CERTIFICATE"},
        PemDecodeCase{"OtherLabel", "PRIVATE KEY", begin + "\n" + body + "\n" + end + "\n",
                      "Invalid PEM for PRIVATE KEY"},
        PemDecodeCase{"MarkersAreCaseSensitive", "CERTIFICATE",
                      "-----begin certificate-----\n" + body + "\n-----end certificate-----\n",
                      "Invalid PEM for CERTIFICATE"},
        PemDecodeCase{"StrayCharacter", "CERTIFICATE",
                      begin + "\n" + half1 + "!" + half2 + "\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"},
        PemDecodeCase{"SpaceIsNotSkipped", "CERTIFICATE",
                      begin + "\n" + half1 + " " + half2 + "\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"},
        PemDecodeCase{"TabIsNotSkipped", "CERTIFICATE", begin + "\n\t" + body + "\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"},
        PemDecodeCase{"LengthNotMultipleOfFour", "CERTIFICATE",
                      begin + "\n" + body + "A\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"},
        PemDecodeCase{"PaddingInsideBody", "CERTIFICATE",
                      begin + "\nAA==" + body + "\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"},
        PemDecodeCase{"ThreePaddingCharacters", "CERTIFICATE", begin + "\nA===\n" + end + "\n",
                      "Invalid PEM base64 for CERTIFICATE"}),
    [](const testing::TestParamInfo<PemDecodeCase>& info) { return std::string(info.param.name); });

TEST(PemDecodeTest, PaddingIsRemovedFromTheDecodedBytes) {
  EXPECT_EQ(LocalRootCATrust::pemDecode("X", "-----BEGIN X-----\nAAE=\n-----END X-----\n"),
            (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(LocalRootCATrust::pemDecode("X", "-----BEGIN X-----\nAA==\n-----END X-----\n"),
            (std::vector<std::uint8_t>{0}));
}

// --- PEM writing ---------------------------------------------------------------------------------

TEST(PemEncodeTest, WritesSixtyFourCharacterLinesAndFinalLineFeed) {
  EXPECT_EQ(LocalRootCATrust::pemEncode("CERTIFICATE", sampleBytes(100)),
            "-----BEGIN CERTIFICATE-----\n"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
            "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
            "YGFiYw==\n"
            "-----END CERTIFICATE-----\n");
  // Exactly one full line: no empty line before the end marker.
  EXPECT_EQ(
      LocalRootCATrust::pemEncode("PRIVATE KEY", sampleBytes(48)),
      "-----BEGIN PRIVATE KEY-----\n" + std::string(sampleBody) + "\n-----END PRIVATE KEY-----\n");
}

// --- Root generation -----------------------------------------------------------------------------

class LocalRootCATest : public testing::Test {
 protected:
  TLSSandbox sandbox;
  std::filesystem::path rootCertificate() const { return sandbox.file("root-ca.crt.pem"); }
  std::filesystem::path rootKey() const { return sandbox.file("root-ca.key.pem"); }
};

TEST_F(LocalRootCATest, TLSDirectoryIsCreatedUnderTheDataHome) {
  EXPECT_FALSE(std::filesystem::exists(sandbox.tls()));
  EXPECT_EQ(LocalRootCATrust::tlsDirectory(), sandbox.tls());
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.tls()));
  EXPECT_EQ(LocalRootCATrust::rootCertificateURL(), std::nullopt);
  EXPECT_EQ(LocalRootCATrust::rootCertificatePEM(), std::nullopt);
}

TEST_F(LocalRootCATest, FirstLoadCreatesRootWithExactProfile) {
  auto material = LocalRootCATrust::loadSigningMaterial(sandbox.clock);

  ASSERT_EQ(LocalRootCATrust::rootCertificateURL(), rootCertificate());
  const std::string pem = test::readText(rootCertificate());
  EXPECT_EQ(LocalRootCATrust::rootCertificatePEM(), pem);
  auto root = test::parseCertificatePEM(pem);
  auto key = test::parsePrivateKeyPEM(test::readText(rootKey()));
  X509* x = root.get();

  // What the files hold is what loadSigningMaterial hands out.
  EXPECT_EQ(X509_cmp(x, material.certificate.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), material.privateKey.get()), 1);
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(test::nameEntries(X509_get_subject_name(x)),
            (std::vector<std::string>{"CN=Velkor Agent Local Root CA", "O=Velkor"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(test::curveName(X509_get0_pubkey(x)), "prime256v1");

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr), BN_free);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_FALSE(BN_is_zero(serial.get()));
  EXPECT_LE(test::serialOctets(x), 20u);

  const std::time_t created = toTimeT(sandbox.clock.now());
  EXPECT_EQ(test::notBefore(x), created);
  EXPECT_EQ(test::notAfter(x) - test::notBefore(x), 3650 * secondsPerDay);

  auto list = test::extensions(x);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].nid, NID_basic_constraints);
  EXPECT_TRUE(list[0].critical);
  EXPECT_EQ(list[1].nid, NID_key_usage);
  EXPECT_FALSE(list[1].critical);
  EXPECT_EQ(list[2].nid, NID_name_constraints);
  EXPECT_TRUE(list[2].critical);
  EXPECT_EQ(list[3].nid, NID_subject_key_identifier);
  EXPECT_FALSE(list[3].critical);
  // The identifier is the SHA-1 of the subjectPublicKey bits (RFC 5280 method 1).
  std::array<unsigned char, 20> keyHash{};
  unsigned int keyHashLength = 0;
  ASSERT_EQ(X509_pubkey_digest(x, EVP_sha1(), keyHash.data(), &keyHashLength), 1);
  const ASN1_OCTET_STRING* identifier = X509_get0_subject_key_id(x);
  ASSERT_NE(identifier, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(
                ASN1_STRING_get0_data(identifier),
                ASN1_STRING_get0_data(identifier) + ASN1_STRING_length(identifier)),
            std::vector<unsigned char>(keyHash.begin(), keyHash.begin() + keyHashLength));

  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)),
      BASIC_CONSTRAINTS_free);
  ASSERT_NE(constraints, nullptr);
  EXPECT_TRUE(constraints->ca);
  ASSERT_NE(constraints->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

  std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)> names(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, nullptr, nullptr)),
      NAME_CONSTRAINTS_free);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->excludedSubtrees, nullptr);
  ASSERT_NE(names->permittedSubtrees, nullptr);
  std::vector<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(names->permittedSubtrees); ++i) {
    GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(names->permittedSubtrees, i);
    EXPECT_EQ(subtree->minimum, nullptr);
    EXPECT_EQ(subtree->maximum, nullptr);
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> one(sk_GENERAL_NAME_new_null(),
                                                                      GENERAL_NAMES_free);
    sk_GENERAL_NAME_push(one.get(), GENERAL_NAME_dup(subtree->base));
    permitted.push_back(test::generalNames(one.get()).at(0));
  }
  EXPECT_EQ(permitted, (std::vector<std::string>{"DNS:" + std::string(build::agentHostName),
                                                 "DNS:localhost", "IP:127.0.0.1/255.255.255.255"}));
}

TEST_F(LocalRootCATest, FilesArePemAndKeyIsOwnerOnly) {
  const mode_t previous = ::umask(022);
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  ::umask(previous);

  EXPECT_EQ(test::permissionBits(rootKey()), 0600u);
  EXPECT_EQ(test::permissionBits(rootCertificate()), 0644u);
  for (auto [path, label] :
       {std::pair{rootCertificate(), "CERTIFICATE"}, std::pair{rootKey(), "PRIVATE KEY"}}) {
    const std::string text = test::readText(path);
    // Re-encoding the decoded bytes gives the same text: 64-character lines, markers, final LF.
    EXPECT_EQ(LocalRootCATrust::pemEncode(label, LocalRootCATrust::pemDecode(label, text)), text);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.tls()),
                          std::filesystem::directory_iterator()),
            2);  // no temporary files left behind
}

// A positive INTEGER whose top bit is set takes a leading zero octet: drawn naively, half of all
// 20-byte serials would be 21 octets long, which strict verifiers refuse.
TEST_F(LocalRootCATest, SerialsTakeAtMostTwentyOctets) {
  std::set<std::size_t> lengths;
  std::filesystem::create_directories(sandbox.tls());
  for (int i = 0; i < 64; ++i) {
    const auto certificate = sandbox.file("root-" + std::to_string(i) + ".pem");
    LocalRootCATrust::generateRootCA(certificate, sandbox.file("key.pem"), sandbox.clock);
    auto root = test::parseCertificatePEM(test::readText(certificate));
    lengths.insert(test::serialOctets(root.get()));
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(root.get())), V_ASN1_INTEGER);  // positive
  }
  EXPECT_LE(*lengths.rbegin(), 20u);
  EXPECT_TRUE(lengths.count(20)) << "the serials still carry 159 random bits";
}

// Written the other way round, an interrupted creation leaves a certificate without its key, or
// beside the key of an earlier run: a pair that can never sign a server certificate that chains.
TEST_F(LocalRootCATest, KeyIsWrittenBeforeTheCertificate) {
  std::filesystem::create_directories(sandbox.tls());
  const auto unwritable = sandbox.file("missing-folder") / "root-ca.crt.pem";
  EXPECT_THROW(LocalRootCATrust::generateRootCA(unwritable, rootKey(), sandbox.clock),
               std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::exists(rootKey()));
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  // Such a leftover key is simply replaced by the next start, which creates a matching pair.
  const std::string leftover = test::readText(rootKey());
  auto material = LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  EXPECT_NE(test::readText(rootKey()), leftover);
  EXPECT_EQ(X509_check_private_key(material.certificate.get(), material.privateKey.get()), 1);
}

TEST_F(LocalRootCATest, KeyOfAnotherRootStopsWithAClearMessage) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  openssl::EVPPKeyPtr stranger(EVP_EC_gen("P-256"));
  test::writeText(rootKey(), test::privateKeyPEM(stranger.get()));
  auto before = test::snapshot(sandbox.tls());
  bool installerCalled = false;
  try {
    LocalRootCATrust::loadSigningMaterial(sandbox.clock,
                                          [&](const auto&) { installerCalled = true; });
    FAIL() << "accepted a key that does not belong to the root certificate";
  } catch (const CertificateStoreError& error) {
    EXPECT_EQ(error.message(), "The root CA key " + rootKey().string() +
                                   " does not belong to the root CA certificate " +
                                   rootCertificate().string() +
                                   "; remove both files to create a new root CA");
  }
  EXPECT_FALSE(installerCalled);
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

// Roots made before the profile was fixed: no subject key identifier, a 21-octet serial, no name
// constraint. They are reissued once with the same key, so trust already given to it holds.
TEST_F(LocalRootCATest, RootOfAnEarlierProfileIsReissuedOnceWithItsKey) {
  std::filesystem::create_directories(sandbox.tls());
  openssl::EVPPKeyPtr key(EVP_EC_gen("P-256"));
  const std::time_t created = toTimeT(sandbox.clock.now()) - 400 * secondsPerDay;
  auto legacy = test::makeCertificate(
      key.get(), {{"CN", "Velkor Agent Local Root CA"}, {"O", "Velkor"}}, nullptr, nullptr,
      "80112233445566778899AABBCCDDEEFF00112233", created, 3650,
      {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
       {NID_key_usage, "keyCertSign,cRLSign"}});
  ASSERT_EQ(test::serialOctets(legacy.get()), 21u);
  test::writeText(rootCertificate(), test::certificatePEM(legacy.get()));
  test::writeText(rootKey(), test::privateKeyPEM(key.get()));
  const std::string keyText = test::readText(rootKey());

  std::vector<std::vector<std::uint8_t>> installed;
  auto installer = [&](const std::vector<std::uint8_t>& der) { installed.push_back(der); };
  auto material = LocalRootCATrust::loadSigningMaterial(sandbox.clock, installer);

  auto root = test::parseCertificatePEM(test::readText(rootCertificate()));
  EXPECT_EQ(X509_cmp(root.get(), material.certificate.get()), 0);
  EXPECT_EQ(test::readText(rootKey()), keyText);
  EXPECT_EQ(X509_check_private_key(root.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(root.get()), X509_get_subject_name(legacy.get())),
            0);
  EXPECT_EQ(test::notBefore(root.get()), test::notBefore(legacy.get()));
  EXPECT_EQ(test::notAfter(root.get()), test::notAfter(legacy.get()));
  EXPECT_NE(X509_get0_subject_key_id(root.get()), nullptr);
  EXPECT_GE(X509_get_ext_by_NID(root.get(), NID_name_constraints, -1), 0);
  EXPECT_LE(test::serialOctets(root.get()), 20u);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0],
            LocalRootCATrust::pemDecode("CERTIFICATE", test::readText(rootCertificate())));

  auto before = test::snapshot(sandbox.tls());
  LocalRootCATrust::loadSigningMaterial(sandbox.clock, installer);
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(LocalRootCATest, ValidityAfter2049IsGeneralizedTime) {
  using namespace std::chrono;
  sandbox.clock.set(sys_days{year{2045} / January / 1});
  auto material = LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(material.certificate.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(material.certificate.get())),
            V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(
      test::notAfter(material.certificate.get()) - test::notBefore(material.certificate.get()),
      3650 * secondsPerDay);
}

TEST_F(LocalRootCATest, InstallerReceivesNewRootOnceAndItsFailureIsThrown) {
  std::vector<std::vector<std::uint8_t>> installed;
  auto installer = [&](const std::vector<std::uint8_t>& der) { installed.push_back(der); };
  LocalRootCATrust::loadSigningMaterial(sandbox.clock, installer);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0],
            LocalRootCATrust::pemDecode("CERTIFICATE", test::readText(rootCertificate())));

  LocalRootCATrust::loadSigningMaterial(sandbox.clock, installer);
  EXPECT_EQ(installed.size(), 1u);  // an existing root is not installed again here

  std::filesystem::remove(rootCertificate());
  auto refusing = [](const std::vector<std::uint8_t>&) {
    throw CertificateStoreError::generationFailed("Certificate store install failed: -1");
  };
  EXPECT_THROW(LocalRootCATrust::loadSigningMaterial(sandbox.clock, refusing),
               CertificateStoreError);
  EXPECT_TRUE(std::filesystem::exists(rootCertificate()));
}

TEST_F(LocalRootCATest, ExistingRootIsKeptAcrossLoads) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  auto before = test::snapshot(sandbox.tls());
  sandbox.clock.advance(std::chrono::days(4000));  // even long after it expired
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

TEST_F(LocalRootCATest, MissingRootKeyFailsWithoutRegenerating) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  const std::string certificate = test::readText(rootCertificate());
  std::filesystem::remove(rootKey());
  bool installerCalled = false;
  try {
    LocalRootCATrust::loadSigningMaterial(sandbox.clock,
                                          [&](const auto&) { installerCalled = true; });
    FAIL() << "loaded without a key";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), rootKey());
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(installerCalled);
  EXPECT_FALSE(std::filesystem::exists(rootKey()));
  EXPECT_EQ(test::readText(rootCertificate()), certificate);
}

struct BrokenRootCase {
  const char* name;
  const char* file;  // which root file is replaced
  std::string content;
  std::string message;
};
void PrintTo(const BrokenRootCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenRootTest : public LocalRootCATest,
                       public testing::WithParamInterface<BrokenRootCase> {};

TEST_P(BrokenRootTest, FailsWithParserErrorAndKeepsFiles) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  test::writeText(sandbox.file(GetParam().file), GetParam().content);
  auto before = test::snapshot(sandbox.tls());
  try {
    LocalRootCATrust::loadSigningMaterial(sandbox.clock);
    FAIL() << "loaded a broken root";
  } catch (const CertificateStoreError& error) {
    EXPECT_EQ(error.message().rfind(GetParam().message, 0), 0u) << error.message();
  }
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenRootTest,
    testing::Values(
        BrokenRootCase{"KeyNotPem", "root-ca.key.pem", "not a key\n",
                       "Invalid PEM for PRIVATE KEY"},
        BrokenRootCase{"CertificateBodyNotBase64", "root-ca.crt.pem",
                       "-----BEGIN CERTIFICATE-----\nAB$D\n-----END CERTIFICATE-----\n",
                       "Invalid PEM base64 for CERTIFICATE"},
        BrokenRootCase{"CertificateNotX509", "root-ca.crt.pem",
                       "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n",
                       "Could not parse the certificate"},
        BrokenRootCase{"KeyNotPKCS8", "root-ca.key.pem",
                       "-----BEGIN PRIVATE KEY-----\nAAECAw==\n-----END PRIVATE KEY-----\n",
                       "Could not parse the PKCS#8 private key"}),
    [](const testing::TestParamInfo<BrokenRootCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(LocalRootCATest, RootKeyOfAnotherCurveIsRefused) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  openssl::EVPPKeyPtr other(EVP_EC_gen("P-384"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(other.get()), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* pkcs8 = nullptr;
  int pkcs8Length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &pkcs8);
  ASSERT_GT(pkcs8Length, 0);
  std::vector<std::uint8_t> bytes(pkcs8, pkcs8 + pkcs8Length);
  OPENSSL_free(pkcs8);
  test::writeText(rootKey(), LocalRootCATrust::pemEncode("PRIVATE KEY", bytes));
  try {
    LocalRootCATrust::loadSigningMaterial(sandbox.clock);
    FAIL() << "accepted a P-384 key";
  } catch (const CertificateStoreError& error) {
    EXPECT_EQ(error.message(), "Private key is not a P-256 key");
  }
}

TEST_F(LocalRootCATest, UncomputableExpiryFailsBeforeWritingAnything) {
  sandbox.clock.set(Clock::TimePoint::max() - std::chrono::days(100));
  try {
    LocalRootCATrust::loadSigningMaterial(sandbox.clock);
    FAIL() << "generated a root";
  } catch (const CertificateStoreError& error) {
    EXPECT_EQ(error.message(), "Could not compute root CA expiry");
  }
  EXPECT_EQ(LocalRootCATrust::rootCertificateURL(), std::nullopt);
}

}  // namespace
}  // namespace velkor
