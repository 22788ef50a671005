#include <gtest/gtest.h>

#include "core/model/AgentError.h"
#include "core/model/SignModels.h"

namespace velkor {
namespace {

struct DescriptionCase {
  AgentError error;
  std::string text;
};

TEST(AgentErrorTest, DescriptionsMatchCatalogue) {
  const std::vector<DescriptionCase> cases = {
      {AgentError::libraryNotFound("/x.so"), "PKCS#11 library not found at /x.so"},
      {AgentError::libraryLoadFailed("/x.so", "bad"),
       "Failed to load PKCS#11 library at /x.so: bad"},
      {AgentError::initializationFailed("d"), "PKCS#11 initialization failed: d"},
      {AgentError::finalizationFailed("d"), "PKCS#11 finalization failed: d"},
      {AgentError::sessionOpenFailed("d"), "Failed to open PKCS#11 session: d"},
      {AgentError::sessionCloseFailed("d"), "Failed to close PKCS#11 session: d"},
      {AgentError::loginFailed("d"), "Token login failed: d"},
      {AgentError::logoutFailed("d"), "Token logout failed: d"},
      {AgentError::certificateReadFailed("d"), "Failed to read certificates: d"},
      {AgentError::digestError("d"), "Digest operation failed: d"},
      {AgentError::validationFailed("d"), "Validation failed: d"},
      {AgentError::certificateNotFound("ab12"), "Certificate not found for thumbprint ab12"},
      {AgentError::signingFailed("d"), "Signing failed: d"},
      {AgentError::pkcs11Error("0x00000007", "d"), "PKCS#11 error 0x00000007: d"},
      {AgentError::providerNotAvailable("AKIS"), "PKCS#11 provider 'AKIS' is not available"},
      {AgentError::noReader(), "No smart card reader detected"},
      {AgentError::noToken(), "No token present in reader"},
      {AgentError::noSlot(), "No PKCS#11 slot available"},
      {AgentError::wrongPIN(), "Incorrect PIN"},
      {AgentError::tokenLocked(), "Token is locked due to too many incorrect PIN attempts"},
      {AgentError::signingInProgress(), "Another signing operation is already in progress"},
      {AgentError::unsupportedMechanism(), "Token does not support CKM_RSA_PKCS"},
      {AgentError::unsupportedKey(), "Unsupported signing key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

PrivateKeyMatchDiagnostics sampleDiagnostics() {
  PrivateKeyMatchDiagnostics d;
  d.privateKeyCount = 1;
  d.summary = "No private key matched the certificate.";
  d.matchMethod = "NONE";
  d.privateKeys.push_back({7, {{"CKA_ID", true, "0a0b", 0}, {"CKA_LABEL", false, "", 0x12}}});
  return d;
}

TEST(AgentErrorTest, SigningFailedAppendsReportAfterTwoLineFeeds) {
  auto diagnostics = sampleDiagnostics();
  auto error = AgentError::signingFailed("no key", diagnostics);
  EXPECT_EQ(error.errorDescription(), "Signing failed: no key\n\n" + diagnostics.formattedReport());
}

TEST(AgentErrorTest, EqualityComparesCaseAndFields) {
  EXPECT_EQ(AgentError::loginFailed("a"), AgentError::loginFailed("a"));
  EXPECT_NE(AgentError::loginFailed("a"), AgentError::loginFailed("b"));
  EXPECT_NE(AgentError::loginFailed("a"), AgentError::logoutFailed("a"));
  EXPECT_NE(AgentError::signingFailed("a"), AgentError::signingFailed("a", sampleDiagnostics()));
}

TEST(PrivateKeyMatchDiagnosticsTest, FormattedReportWithoutMatch) {
  EXPECT_EQ(sampleDiagnostics().formattedReport(),
            "No private key matched the certificate.\n"
            "\n"
            "Certificate CKA_ID: <unavailable>\n"
            "Certificate label: <unavailable>\n"
            "Private key objects found: 1\n"
            "Match method: NONE\n"
            "\n"
            "Private key handle 7:\n"
            "  CKA_ID: 0a0b\n"
            "  CKA_LABEL: unreadable (0x00000012)\n");
}

TEST(PrivateKeyMatchDiagnosticsTest, FormattedReportWithMatch) {
  PrivateKeyMatchDiagnostics d;
  d.privateKeyCount = 0;
  d.summary = "Matched.";
  d.certificateTokenIDHex = "01";
  d.certificateLabel = "Sig";
  d.matchedHandle = 42;
  d.matchMethod = "CKA_ID";
  EXPECT_EQ(d.formattedReport(),
            "Matched.\n\nCertificate CKA_ID: 01\nCertificate label: Sig\n"
            "Private key objects found: 0\nMatch method: CKA_ID\n"
            "Matched private key handle: 42\n");
}

TEST(PKCS11OperationTraceTest, FormattedCode) {
  EXPECT_EQ((PKCS11OperationTrace{"C_Login", 0}).formattedCode(), "0x00000000");
  EXPECT_EQ((PKCS11OperationTrace{"C_Login", 0x101}).formattedCode(), "0x00000101");
  EXPECT_EQ((PKCS11OperationTrace{"C_Login", 0xA0}).formattedCode(), "0x000000A0");
}

}  // namespace
}  // namespace velkor
