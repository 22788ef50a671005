#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/pkcs11/PrivateKeyDiscovery.h"
#include "core/pkcs11/RSAModulusExtractor.h"
#include "fixtures/MockPKCS11.h"

namespace velkor {
namespace {

using test::MockModuleVariant;
using test::MockPKCS11;
using test::MockPrivateKey;

using Labels = std::vector<std::string>;

Labels labels(const PKCS11Trace& trace) {
  Labels out;
  for (const auto& entry : trace) out.push_back(entry.operation);
  return out;
}

Labels concat(std::initializer_list<Labels> parts) {
  Labels out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A search that finds keys asks once more to learn that nothing is left.
const Labels kKeySearch = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjects",
                           "C_FindObjectsFinal"};
const Labels kEmptySearch = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};

std::string signInit(CK_OBJECT_HANDLE key) {
  return "C_SignInit(CKM_RSA_PKCS,handle=" + std::to_string(key) + ")";
}

Labels preSign(std::initializer_list<CK_OBJECT_HANDLE> tried) {
  Labels out = {"C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)",
                "C_FindObjects(pre-sign)"};
  for (auto key : tried) out.push_back(signInit(key));
  out.push_back("C_FindObjectsFinal(pre-sign)");
  return out;
}

// A pre-sign search by the certificate's CKA_ID that finds nothing.
const Labels kEmptyPreSign = {"C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)",
                              "C_FindObjectsFinal(pre-sign)"};

Labels read(const std::string& attribute, bool present = true) {
  if (!present) return {"C_GetAttributeValue(" + attribute + ".size)"};
  return {"C_GetAttributeValue(" + attribute + ".size)", "C_GetAttributeValue(" + attribute + ")"};
}

// The seven diagnostic reads of one key whose attributes are all present and non-empty.
Labels diagnosticReads() {
  return concat({read("CKA_ID"), read("CKA_LABEL"), read("CKA_KEY_TYPE"), read("CKA_SIGN"),
                 read("CKA_ALLOWED_MECHANISMS"), read("CKA_MODULUS_BITS"), read("CKA_MODULUS")});
}

// ---------------------------------------------------------------------------------------------
// Certificates made for the case

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

Bytes selfSignedDER(EVP_PKEY* key) {
  X509Ptr certificate(X509_new(), &X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Discovery Test"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key);
  X509_sign(certificate.get(), key, EVP_sha256());
  const int length = i2d_X509(certificate.get(), nullptr);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(certificate.get(), &cursor);
  return der;
}

struct RSACertificate {
  Bytes der;
  Bytes modulus;
};

const RSACertificate& rsaCertificate() {
  static const RSACertificate certificate = [] {
    PKeyPtr key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return RSACertificate{selfSignedDER(key.get()), modulus};
  }();
  return certificate;
}

TEST(RSAModulusExtractorTest, ModulusOfRSACertificatesOnly) {
  const auto& certificate = rsaCertificate();
  EXPECT_EQ(RSAModulusExtractor::modulus(certificate.der), certificate.modulus);
  EXPECT_EQ(certificate.modulus.size(), 128u);
  EXPECT_NE(certificate.modulus.front(), 0);  // no sign byte, as tokens report CKA_MODULUS

  PKeyPtr ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  EXPECT_EQ(RSAModulusExtractor::modulus(selfSignedDER(ec.get())), std::nullopt);
  EXPECT_EQ(RSAModulusExtractor::modulus(Bytes{}), std::nullopt);
  EXPECT_EQ(RSAModulusExtractor::modulus(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), std::nullopt);
  Bytes truncated = certificate.der;
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(RSAModulusExtractor::modulus(truncated), std::nullopt);
}

TEST(PrivateKeyDiscoveryDisplayTest, AttributeRenderings) {
  const auto ulong = [](CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  const CK_ULONG list[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS};
  Bytes mechanisms(sizeof list + 1, 0xEE);  // a trailing partial value is not shown
  std::memcpy(mechanisms.data(), list, sizeof list);

  struct Case {
    CK_ATTRIBUTE_TYPE type;
    std::optional<Bytes> bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {CKA_ID, std::nullopt, "<empty>"},
      {CKA_LABEL, Bytes{}, "<empty>"},
      {CKA_ID, Bytes{0xAB, 0x01}, "ab01"},
      {CKA_MODULUS, Bytes{0x00, 0xC1}, "00c1"},
      {CKA_LABEL, Bytes{'K', 'e', 'y', ' ', ' '}, "Key"},
      {CKA_KEY_TYPE, ulong(CKK_RSA), "CKK_RSA"},
      {CKA_KEY_TYPE, ulong(CKK_EC), "0x00000003"},
      {CKA_KEY_TYPE, Bytes{0x00, 0x01}, "0001"},
      {CKA_SIGN, Bytes{CK_TRUE}, "true"},
      {CKA_SIGN, Bytes{CK_FALSE}, "false"},
      {CKA_SIGN, Bytes{0x02}, "false"},
      {CKA_MODULUS_BITS, ulong(3072), "3072"},
      {CKA_MODULUS_BITS, Bytes{0x08, 0x00}, "0800"},
      {CKA_ALLOWED_MECHANISMS, mechanisms, "CKM_RSA_PKCS, 0x00000040"},
      {CKA_ALLOWED_MECHANISMS, Bytes{0x01}, "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrivateKeyDiscovery::displayValue(c.type, c.bytes), c.expected) << c.type;
  }
}

// ---------------------------------------------------------------------------------------------
// Discovery on scripted tokens

struct Outcome {
  std::optional<PrivateKeyMatchResult> match;
  std::optional<AgentError> error;
  PKCS11Trace trace;
  int signaturesActiveAfterMatch = 0;
  int searchesOpenAfterMatch = 0;
};

class PrivateKeyDiscoveryTest : public ::testing::Test {
 protected:
  // Runs one discovery in a logged-in session and checks that the token is left clean.
  Outcome discover(MockPKCS11& module, const Bytes& certificateID, const std::string& label,
                   const Bytes& der = {}) {
    auto library = std::make_shared<PKCS11Library>(module.path());
    library->load();
    PKCS11Trace setup;
    library->initialize(setup);
    Outcome outcome;
    {
      SessionGuard session(*library, 1, setup);
      LoginGuard login(*library, session.handle(), "1234", setup);
      try {
        outcome.match = PrivateKeyDiscovery(library).matchPrivateKey(
            session.handle(), certificateID, label, der, outcome.trace);
      } catch (const AgentError& error) {
        outcome.error = error;
      }
      outcome.signaturesActiveAfterMatch = module.activeSignatures();
      outcome.searchesOpenAfterMatch = module.openSearches();
    }
    EXPECT_TRUE(module.nothingLeaked());
    EXPECT_EQ(module.successfulLogins(), module.successfulLogouts());
    EXPECT_EQ(outcome.searchesOpenAfterMatch, 0);
    if (outcome.match) {
      EXPECT_EQ(outcome.signaturesActiveAfterMatch, 1);
      EXPECT_TRUE(outcome.match->signInitAlreadyCalled);
      EXPECT_EQ(outcome.match->signInitReturnCode, 0);
      EXPECT_EQ(outcome.match->diagnostics.matchedHandle, outcome.match->handle);
    }
    return outcome;
  }

  static void expectMatch(const Outcome& outcome, CK_OBJECT_HANDLE handle,
                          const std::string& method, const std::string& summary) {
    ASSERT_TRUE(outcome.match.has_value())
        << (outcome.error ? outcome.error->errorDescription() : "");
    EXPECT_EQ(outcome.match->handle, handle);
    EXPECT_EQ(outcome.match->diagnostics.matchMethod, method);
    EXPECT_EQ(outcome.match->diagnostics.summary, summary);
  }

  MockPKCS11 mock;
};

MockPrivateKey fullKey(Bytes id, std::string label) {
  MockPrivateKey key;
  key.id = std::move(id);
  key.label = std::move(label);
  key.modulus = {0xC1, 0x02, 0x03};
  return key;
}

TEST_F(PrivateKeyDiscoveryTest, SignatureStartDuringSearchWins) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0x02}, "Key"));
  mock.setDefaultSignInitDuringSearch(CKR_OK);
  const Outcome outcome = discover(mock, {0x01}, "Cert");
  expectMatch(outcome, key, "SIGN_INIT_PROBE",
              "C_SignInit(CKM_RSA_PKCS) succeeded before C_FindObjectsFinal.");
  EXPECT_EQ(labels(outcome.trace), concat({kKeySearch, preSign({key}), diagnosticReads()}));
  EXPECT_EQ(outcome.match->diagnostics.privateKeyCount, 1);
  EXPECT_EQ(outcome.match->diagnostics.certificateTokenIDHex, "01");
  EXPECT_EQ(outcome.match->diagnostics.certificateLabel, "Cert");
}

// A card's authentication and signature keys both accept a signature start during the search:
// with several keys only those with the certificate's CKA_ID are tried, so the certificate's own
// key is the one started.
TEST_F(PrivateKeyDiscoveryTest, SignatureStartDuringSearchAmongSeveralKeysTriesTheCertificatesID) {
  const CK_OBJECT_HANDLE authentication = mock.addPrivateKey(fullKey({0x01}, "PIV AUTH key"));
  const CK_OBJECT_HANDLE signature = mock.addPrivateKey(fullKey({0x02}, "SIGN key"));
  mock.setDefaultSignInitDuringSearch(CKR_OK);
  const Outcome outcome = discover(mock, {0x02}, "Certificate for Digital Signature");
  expectMatch(outcome, signature, "SIGN_INIT_PROBE",
              "C_SignInit(CKM_RSA_PKCS) succeeded before C_FindObjectsFinal.");
  EXPECT_EQ(mock.callCount("C_SignInit"), 1);
  const Labels traced = labels(outcome.trace);
  EXPECT_EQ(std::count(traced.begin(), traced.end(), signInit(authentication)), 0);
  EXPECT_EQ(outcome.match->diagnostics.privateKeyCount, 2);
}

TEST_F(PrivateKeyDiscoveryTest, TemplateSearchByTokenIDWins) {
  const CK_OBJECT_HANDLE other = mock.addPrivateKey(fullKey({0x01}, "A"));
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0xBE, 0xEF}, "B"));
  const Outcome outcome = discover(mock, {0xBE, 0xEF}, "Cert");
  expectMatch(outcome, key, "CKA_ID",
              "Matched private key via PKCS#11 template CKO_PRIVATE_KEY + CKA_ID.");
  EXPECT_EQ(labels(outcome.trace), concat({kKeySearch,
                                           preSign({key}),
                                           kKeySearch,
                                           {signInit(key)},
                                           diagnosticReads(),
                                           diagnosticReads()}));
  EXPECT_EQ(outcome.trace[7].returnCode, static_cast<std::int64_t>(CKR_OPERATION_ACTIVE));
  EXPECT_EQ(outcome.match->diagnostics.privateKeys.size(), 2u);
  EXPECT_NE(other, key);
}

TEST_F(PrivateKeyDiscoveryTest, SingleKeyFallbackWins) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0x09}, "Only"));
  const Outcome outcome = discover(mock, {0x01}, "Cert");
  expectMatch(outcome, key, "SINGLE_KEY_FALLBACK",
              "Only one private key on token; selected without attribute reads before C_SignInit.");
  EXPECT_EQ(labels(outcome.trace),
            concat({kKeySearch, preSign({key}), kEmptySearch, {signInit(key)}, diagnosticReads()}));
}

TEST_F(PrivateKeyDiscoveryTest, OperationActiveCountsAsAccepted) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0x09}, "Only"));
  mock.setSignInitResult(key, CKR_OPERATION_ACTIVE);
  auto library = std::make_shared<PKCS11Library>(mock.path());
  library->load();
  PKCS11Trace trace;
  library->initialize(trace);
  {
    SessionGuard session(*library, 1, trace);
    LoginGuard login(*library, session.handle(), "1234", trace);
    const auto match =
        PrivateKeyDiscovery(library).matchPrivateKey(session.handle(), {}, "", {}, trace);
    EXPECT_EQ(match.handle, key);
    EXPECT_EQ(match.diagnostics.matchMethod, "SINGLE_KEY_FALLBACK");
    EXPECT_EQ(match.signInitReturnCode, 0);
    EXPECT_EQ(match.diagnostics.certificateTokenIDHex, "");
  }
  EXPECT_TRUE(mock.nothingLeaked());
}

TEST_F(PrivateKeyDiscoveryTest, TokenIDComparedAfterReadingWins) {
  // This token cannot search by CKA_ID, so the template search finds nothing.
  mock.makeUnsearchable(CKA_ID);
  mock.addPrivateKey(fullKey({0x01}, "A"));
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0x02}, "B"));
  const Outcome outcome = discover(mock, {0x02}, "Cert");
  expectMatch(outcome, key, "CKA_ID", "Matched private key by CKA_ID after attribute read.");
  const Labels snapshot = concat({read("CKA_ID"), read("CKA_LABEL")});
  EXPECT_EQ(labels(outcome.trace), concat({kKeySearch,
                                           kEmptyPreSign,  // this token cannot search by CKA_ID
                                           kEmptySearch,
                                           snapshot,
                                           snapshot,
                                           {signInit(key)},
                                           diagnosticReads(),
                                           diagnosticReads()}));
}

TEST_F(PrivateKeyDiscoveryTest, LabelWins) {
  MockPrivateKey sign;
  sign.label = "Sign";
  MockPrivateKey auth;
  auth.label = "Auth";
  mock.addPrivateKey(sign);
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(auth);
  const Outcome outcome = discover(mock, {}, " Auth \n");
  expectMatch(outcome, key, "CKA_LABEL", "Matched private key by CKA_LABEL.");
  EXPECT_EQ(outcome.match->diagnostics.certificateLabel, " Auth \n");
  // No template search without a certificate CKA_ID.
  EXPECT_EQ(std::count(outcome.trace.begin(), outcome.trace.end(),
                       PKCS11OperationTrace{"C_FindObjectsInit", 0}),
            1);
}

TEST_F(PrivateKeyDiscoveryTest, ModulusWins) {
  const auto& certificate = rsaCertificate();
  MockPrivateKey other;
  other.id = {0x01};
  other.modulus = Bytes(128, 0x11);
  MockPrivateKey mine;
  mine.id = {0x02};
  mine.modulus = certificate.modulus;
  mock.addPrivateKey(other);
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(mine);
  const Outcome outcome = discover(mock, {0x07}, "Signing", certificate.der);
  expectMatch(outcome, key, "RSA_MODULUS", "Matched private key by RSA modulus comparison.");
  const Labels snapshot = concat({read("CKA_ID"), read("CKA_LABEL", false)});
  const Labels modulusRead = concat({snapshot, read("CKA_MODULUS")});
  const Labels diagnostics =
      concat({read("CKA_ID"), read("CKA_LABEL", false), read("CKA_KEY_TYPE"), read("CKA_SIGN"),
              read("CKA_ALLOWED_MECHANISMS"), read("CKA_MODULUS_BITS"), read("CKA_MODULUS")});
  EXPECT_EQ(labels(outcome.trace), concat({kKeySearch,
                                           kEmptyPreSign,  // no key has the certificate's CKA_ID
                                           kEmptySearch,
                                           snapshot,
                                           snapshot,
                                           modulusRead,
                                           modulusRead,
                                           {signInit(key)},
                                           diagnostics,
                                           diagnostics}));
}

TEST_F(PrivateKeyDiscoveryTest, FirstKeyAcceptingASignatureStartWins) {
  const CK_OBJECT_HANDLE refusing = mock.addPrivateKey(fullKey({0x01}, "A"));
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(fullKey({0x02}, "B"));
  mock.setSignInitResult(refusing, CKR_KEY_FUNCTION_NOT_PERMITTED);
  const Outcome outcome = discover(mock, {}, "");
  expectMatch(outcome, key, "SIGN_INIT_PROBE",
              "Selected first private key handle that accepts C_SignInit(CKM_RSA_PKCS).");
  const Labels snapshot = concat({read("CKA_ID"), read("CKA_LABEL")});
  EXPECT_EQ(labels(outcome.trace), concat({kKeySearch,
                                           preSign({refusing, key}),
                                           snapshot,
                                           snapshot,
                                           {signInit(refusing), signInit(key)},
                                           diagnosticReads(),
                                           diagnosticReads()}));
}

TEST_F(PrivateKeyDiscoveryTest, DiagnosticsOfTheMatch) {
  MockPrivateKey keySetup = fullKey({0xAB, 0x01}, "Sign");
  keySetup.allowedMechanisms = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS};
  keySetup.modulus = {0x00, 0xC1};
  const CK_OBJECT_HANDLE key = mock.addPrivateKey(keySetup);
  mock.failAttribute(key, CKA_MODULUS_BITS, CKR_ATTRIBUTE_SENSITIVE);
  const Outcome outcome = discover(mock, {0xAB, 0x01}, "Sign");
  ASSERT_TRUE(outcome.match);
  const std::vector<PKCS11AttributeRead> expected = {
      {"CKA_ID", true, "ab01", 0},
      {"CKA_LABEL", true, "Sign", 0},
      {"CKA_KEY_TYPE", true, "CKK_RSA", 0},
      {"CKA_SIGN", true, "true", 0},
      {"CKA_ALLOWED_MECHANISMS", true, "CKM_RSA_PKCS, 0x00000040", 0},
      {"CKA_MODULUS_BITS", false, "<empty>", static_cast<std::int64_t>(CKR_ATTRIBUTE_SENSITIVE)},
      {"CKA_MODULUS", true, "00c1", 0},
  };
  ASSERT_EQ(outcome.match->diagnostics.privateKeys.size(), 1u);
  EXPECT_EQ(outcome.match->diagnostics.privateKeys[0].handle, key);
  EXPECT_EQ(outcome.match->diagnostics.privateKeys[0].attributes, expected);
}

TEST_F(PrivateKeyDiscoveryTest, AllKeysRefused) {
  std::vector<CK_OBJECT_HANDLE> keys;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    keys.push_back(mock.addPrivateKey(fullKey({i}, "")));
    mock.setSignInitResult(keys.back(), CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
  const Outcome outcome = discover(mock, {0x01}, "Cert");
  ASSERT_TRUE(outcome.error.has_value());
  const AgentError& error = *outcome.error;
  EXPECT_EQ(error.kind(), AgentError::Case::signingFailed);
  EXPECT_EQ(error.detail(), "No private key handle accepted C_SignInit(CKM_RSA_PKCS)");
  ASSERT_TRUE(error.privateKeyDiagnostics().has_value());
  const auto& diagnostics = *error.privateKeyDiagnostics();
  EXPECT_EQ(diagnostics.matchMethod, "NONE");
  EXPECT_EQ(diagnostics.summary, "All private key handles rejected C_SignInit(CKM_RSA_PKCS).");
  EXPECT_EQ(diagnostics.privateKeyCount, 3);
  EXPECT_FALSE(diagnostics.matchedHandle.has_value());

  const std::string text = error.errorDescription();
  EXPECT_EQ(text.rfind("Signing failed: No private key handle accepted C_SignInit(CKM_RSA_PKCS)\n\n"
                       "All private key handles rejected C_SignInit(CKM_RSA_PKCS).",
                       0),
            0u);
  for (const auto key : keys) {
    const std::string header = "Private key handle " + std::to_string(key) + ":\n";
    const auto at = text.find(header);
    ASSERT_NE(at, std::string::npos);
    const auto blockEnd = (text + "\n").find("\n\n", at);  // the last block ends the text
    const std::string block = text.substr(at + header.size(), blockEnd - at - header.size());
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6) << text;  // seven lines
  }
  EXPECT_NE(text.find("Match method: NONE"), std::string::npos);
  EXPECT_EQ(text.find("Matched private key handle"), std::string::npos);

  // Every refusal stays in the trace: the key with the certificate's CKA_ID during the search,
  // the template match, the CKA_ID match after reading, and three in the final sweep.
  const auto refused = std::count_if(outcome.trace.begin(), outcome.trace.end(), [](auto& t) {
    return t.operation.rfind("C_SignInit(", 0) == 0;
  });
  EXPECT_EQ(refused, 6) << ::testing::PrintToString(labels(outcome.trace));
}

TEST_F(PrivateKeyDiscoveryTest, NoPrivateKeysFailsBeforeAnySignatureStart) {
  mock.addCertificate({0x01}, "Cert", {0x30});
  const Outcome outcome = discover(mock, {0x01, 0xFF}, "Cert");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->detail(), "No private key objects found after login");
  PrivateKeyMatchDiagnostics expected;
  expected.privateKeyCount = 0;
  expected.certificateTokenIDHex = "01ff";
  expected.certificateLabel = "Cert";
  expected.matchMethod = "NONE";
  expected.summary = "No CKO_PRIVATE_KEY objects found on token after PIN login.";
  EXPECT_EQ(outcome.error->privateKeyDiagnostics(), expected);
  EXPECT_EQ(labels(outcome.trace), kEmptySearch);
}

TEST_F(PrivateKeyDiscoveryTest, KeySearchFailureIsPassedOn) {
  mock.addPrivateKey(fullKey({0x01}, "A"));
  mock.failCall("C_FindObjectsInit", CKR_DEVICE_ERROR);
  const Outcome outcome = discover(mock, {0x01}, "Cert");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(*outcome.error, AgentError::certificateReadFailed("PKCS#11 operation failed"));
}

TEST_F(PrivateKeyDiscoveryTest, ModuleWithoutAnySignInit) {
  MockPKCS11 variant(MockModuleVariant::withoutSignInitExport);
  variant.addPrivateKey(fullKey({0x01}, "A"));
  variant.addPrivateKey(fullKey({0x02}, "B"));
  variant.setDefaultSignInitDuringSearch(CKR_OK);
  variant.removeFunction("C_SignInit");
  const Outcome outcome = discover(variant, {0x01}, "A");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->detail(), "No private key handle accepted C_SignInit(CKM_RSA_PKCS)");
  EXPECT_TRUE(std::none_of(outcome.trace.begin(), outcome.trace.end(), [](auto& t) {
    return t.operation.find("C_SignInit") != std::string::npos;
  }));
  EXPECT_EQ(variant.callCount("C_SignInit"), 0);
}

// Without the exported symbol the function list's C_SignInit serves every strategy.
TEST_F(PrivateKeyDiscoveryTest, ModuleWithoutExportedSignInitUsesItsFunctionList) {
  MockPKCS11 variant(MockModuleVariant::withoutSignInitExport);
  variant.addPrivateKey(fullKey({0x01}, "A"));
  const CK_OBJECT_HANDLE wanted = variant.addPrivateKey(fullKey({0x02}, "B"));
  const Outcome outcome = discover(variant, {0x02}, "B");
  expectMatch(outcome, wanted, "CKA_ID",
              "Matched private key via PKCS#11 template CKO_PRIVATE_KEY + CKA_ID.");
  EXPECT_EQ(variant.callCount("exported C_SignInit"), 0);
}

TEST_F(PrivateKeyDiscoveryTest, SeventyKeysAreSeenAsSixtyFour) {
  for (int i = 0; i < 70; ++i) mock.addPrivateKey(fullKey({}, ""));
  const Outcome outcome = discover(mock, {}, "");
  expectMatch(outcome, 1, "SIGN_INIT_PROBE",
              "Selected first private key handle that accepts C_SignInit(CKM_RSA_PKCS).");
  EXPECT_EQ(outcome.match->diagnostics.privateKeyCount, 64);
  EXPECT_EQ(outcome.match->diagnostics.privateKeys.size(), 64u);
}

}  // namespace
}  // namespace velkor
