// The token's owner (PKCS11Manager) and its helpers (PKCS11Signer, CertificateManager) against
// the scriptable mock module: what the module sees for each operation, every failure path, and
// that nothing is left open on the token afterwards.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/token/CertificateManager.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "core/token/PKCS11Signer.h"
#include "core/util/ASCIIText.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/CertificateMinting.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using test::errorOf;
using test::labels;
using test::MockModuleVariant;
using test::MockPKCS11;
using test::MockPrivateKey;
using Names = std::vector<std::string>;

// Joins the lists in the order given, so that the long expected call sequences below can be put
// together from named pieces.
Names concat(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Names repeat(const std::string& name, int times) {
  return Names(static_cast<std::size_t>(times), name);
}

// The key index ties a certificate to a private key: index 0 is the key that the fixture places on
// the token. A certificate minted with another index cannot be verified with a signature made by
// key 0, which several tests rely on.
Bytes certificateDER(const CertificateMinting::CertificateProfile& profile,
                     std::size_t keyIndex = 0) {
  return CertificateMinting::mintCertificate(profile, test::sharedRSAKey(keyIndex),
                                             test::sharedECKey());
}

// The lowercase hex SHA-256 of the bytes. Requests use it to name a certificate, and one test uses
// it to recompute the hash of the signed text.
std::string thumbprintOf(const Bytes& der) {
  return openssl::hexLower(openssl::sha256(der));
}

const Bytes kID = {0x01};
// Distinctive on purpose: the failure tests search error texts for it, and a common digit string
// could turn up there by chance.
const char* kDistinctPIN = "pin-7391";

// PKCS#11 list functions are called twice, first for the count and then for the entries, so one
// look at the slots shows up as two calls.
const Names kSlotList = {"C_GetSlotList", "C_GetSlotList"};
// A search that finds something asks once more to learn that nothing is left.
const Names kSearch = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_FindObjectsFinal"};
// Three attributes per certificate (label, value and identifier), each read as a size call
// followed by a value call.
const Names kCertificateReads = repeat("C_GetAttributeValue", 6);

// A mock token holding one valid signing certificate and its key (same CKA_ID), and a manager
// over it. The module refuses a signature start during an open search (as SoftHSM does), so
// the key is found by the CKA_ID template.
class TokenServiceTest : public ::testing::Test {
 protected:
  // Runs before each test. The certificate and the key share kID, which is how the signer finds
  // the key that belongs to a certificate.
  void SetUp() override {
    mock.setPIN(kDistinctPIN);
    der = certificateDER(test::signingProfile("Mock Signer"));
    certificate = mock.addCertificate(kID, "Signing Key", der);
    key = mock.addPrivateKey(
        MockPrivateKey{.id = kID, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
  }

  // Makes a manager over the given module file without loading it; the module is loaded on first
  // use. Tests that rebuild the token destroy the old manager and call this again.
  std::unique_ptr<PKCS11Manager> makeManager(const std::string& path) {
    return std::make_unique<PKCS11Manager>(PKCS11Provider{"AKIS", path});
  }

  // A request that passes validation, so a failure in a test comes from what the test changed. The
  // payload hash is in upper case to show that the signed text carries it in lower case.
  SignRequest request(const std::string& thumbprint, const std::string& pin = kDistinctPIN) {
    return SignRequest{"0f8fad5b-d9cb-469f-a165-70867728950e",
                       "a3f1c2d4e5f60718293a4b5c6d7e8f90",
                       "login",
                       std::string(64, 'A'),
                       thumbprint,
                       SecretText(pin)};
  }

  ::testing::AssertionResult clean() const {
    // The check that each operation should end with: no resource left open according to the mock,
    // and as many logouts as logins. The leak report comes first because its message says what was
    // left. After a failing or missing C_Logout the second condition cannot hold, so those tests
    // ask nothingLeaked alone.
    auto leaked = mock.nothingLeaked();
    if (!leaked) return leaked;
    if (mock.successfulLogins() != mock.successfulLogouts()) {
      return ::testing::AssertionFailure()
             << mock.successfulLogins() << " logins but " << mock.successfulLogouts() << " logouts";
    }
    return ::testing::AssertionSuccess();
  }

  MockPKCS11 mock;
  Bytes der;
  CK_OBJECT_HANDLE certificate = 0;
  CK_OBJECT_HANDLE key = 0;
  // Declared after the mock on purpose. Members are initialised in declaration order, and this
  // initialiser needs mock.path(); they are destroyed in reverse, so the manager finalises the
  // module while the mock still exists.
  std::unique_ptr<PKCS11Manager> manager = makeManager(mock.path());
};

// ---------------------------------------------------------------------------------------------
// Providers

TEST(PKCS11ProviderTest, BuiltInProviderAndEnvironmentOverrides) {
  {
    // Both variables are taken out of the environment for this block, so a setting of the machine
    // that runs the tests cannot change the default under test.
    test::ScopedEnv module(PKCS11Provider::moduleVariable, nullptr);
    test::ScopedEnv name(PKCS11Provider::providerVariable, nullptr);
    EXPECT_EQ(PKCS11Provider::fromEnvironment(),
              (PKCS11Provider{"AKIS", "/usr/local/lib/libakisp11.so"}));
    EXPECT_EQ(PKCS11Manager().provider(), AKISProvider::provider());
  }
  {
    test::ScopedEnv module(PKCS11Provider::moduleVariable, "/opt/token/module.so");
    test::ScopedEnv name(PKCS11Provider::providerVariable, "SoftHSM");
    EXPECT_EQ(PKCS11Provider::fromEnvironment(),
              (PKCS11Provider{"SoftHSM", "/opt/token/module.so"}));
    EXPECT_EQ(PKCS11Manager().providerNameValue(), "SoftHSM");
  }
  {
    // A variable that is set but empty counts as not set; otherwise the module path would become
    // an empty string.
    test::ScopedEnv module(PKCS11Provider::moduleVariable, "");
    test::ScopedEnv name(PKCS11Provider::providerVariable, "");
    EXPECT_EQ(PKCS11Provider::fromEnvironment(), AKISProvider::provider());
  }
}

TEST(PKCS11ProviderTest, MissingModuleHelpNamesWhatTheUserCanDo) {
  const std::string path = "/usr/local/lib/libakisp11.so";
  constexpr const char* choiceHint =
      "Or choose a module in the dashboard (Token Status, \"Change…\"), which remembers it, or "
      "for one run with --module PATH.";
  // With no registered modules the text explains how to get one and gives the variable without an
  // example path.
  const std::string none = moduleMissingHelp(path, {});
  EXPECT_EQ(none,
            "No PKCS#11 module file exists at /usr/local/lib/libakisp11.so.\n"
            "No PKCS#11 modules are registered with p11-kit on this computer. Install your token's "
            "module (OpenSC's opensc-pkcs11.so serves most smart cards) and point the agent at "
            "it.\n"
            "To use a module, start the agent with VELKOR_PKCS11_MODULE set to its path.\n" +
                std::string(choiceHint));

  // With registered modules the text lists them in the order given and uses the first one's path
  // as the example.
  const std::string some =
      moduleMissingHelp(path, {{"opensc-pkcs11", "/usr/lib/pkcs11/opensc-pkcs11.so"},
                               {"softhsm2", "/usr/lib/softhsm/libsofthsm2.so"}});
  const std::string listed =
      "No PKCS#11 module file exists at /usr/local/lib/libakisp11.so.\n"
      "PKCS#11 modules registered with p11-kit on this computer:\n"
      "  opensc-pkcs11: /usr/lib/pkcs11/opensc-pkcs11.so\n"
      "  softhsm2: /usr/lib/softhsm/libsofthsm2.so\n"
      "To use a module, start the agent with VELKOR_PKCS11_MODULE set to its path, for example "
      "VELKOR_PKCS11_MODULE=/usr/lib/pkcs11/opensc-pkcs11.so.";
  EXPECT_EQ(some.substr(0, listed.size()), listed);
  // Whether the p11-kit proxy is offered depends on a file of the machine that runs the test, so
  // both endings are accounted for. Just the common first part is compared unconditionally.
  if (std::filesystem::exists(p11KitProxyModulePath())) {
    EXPECT_EQ(some.substr(listed.size()),
              "\nTo reach every registered token through p11-kit, use VELKOR_PKCS11_MODULE=" +
                  p11KitProxyModulePath() + ".\n" + choiceHint);
  } else {
    EXPECT_EQ(some, listed + "\n" + choiceHint);
  }
}

// Extra advice is chosen by the module's file name. A name containing opensc-pkcs11, also with a
// prefix as in onepin-opensc-pkcs11.so, gets the card reader text and p11-kit-proxy.so gets the
// proxy text; other modules get the general sentence alone.
TEST(PKCS11ProviderTest, InitializationHelpNamesWhatTheModuleNeeds) {
  const std::string first =
      " was loaded but could not start. Check that the services and "
      "libraries it needs are installed and running.";
  const std::string openSC =
      "\nOpenSC reaches card readers through PC/SC and loads its library when it starts: check "
      "that the pcscd service runs (systemctl status pcscd.socket) and that libpcsclite1 is "
      "installed (Debian and Ubuntu: sudo apt install pcscd libpcsclite1).";
  const std::string proxy =
      "\nThe p11-kit proxy starts every registered module; one of them failed (p11-kit "
      "list-modules shows which).";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", openSC},
      {"/usr/lib/x86_64-linux-gnu/pkcs11/onepin-opensc-pkcs11.so", openSC},
      {"/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", proxy},
      {"/usr/local/lib/libakisp11.so", ""},
      // Only the file's name counts, not a folder on the way.
      {"/opt/opensc-tools/libvendor.so", ""},
  };
  for (const auto& [path, rest] : cases) {
    EXPECT_EQ(moduleInitializationHelp(path), "The PKCS#11 module at " + path + first + rest);
  }
}

TEST(PKCS11ManagerLoadTest, DefaultModuleMissingIsReportedWithItsPath) {
  test::ScopedEnv module(PKCS11Provider::moduleVariable, nullptr);
  test::ScopedEnv name(PKCS11Provider::providerVariable, nullptr);
  // On a machine that has the real module, loading would get past the missing file, so the test
  // has nothing to check there.
  if (std::filesystem::exists(AKISProvider::libraryPath)) GTEST_SKIP() << "AKIS module installed";
  PKCS11Manager manager;
  EXPECT_EQ(errorOf([&] { manager.loadLibrary(); }).errorDescription(),
            "PKCS#11 library not found at /usr/local/lib/libakisp11.so");
  EXPECT_FALSE(manager.isLibraryLoaded());
}

// ---------------------------------------------------------------------------------------------
// What the module sees

TEST_F(TokenServiceTest, FirstUseLoadsAndInitialisesOnce) {
  // The first use resolves the function list, initialises the module and then looks for a token,
  // in that order. The status returned already includes the result of that look.
  const TokenStatus status = manager->loadLibrary();
  EXPECT_EQ(mock.callLog(), concat({{"C_GetFunctionList", "C_Initialize"}, kSlotList}));
  EXPECT_EQ(status, (TokenStatus{true, true, true, "Slot 1", "AKIS", false}));
  mock.clearCallLog();
  // Later operations reuse the loaded module: a second C_Initialize on a live module would be an
  // error in PKCS#11.
  manager->loadLibrary();
  manager->tokenSnapshot();
  EXPECT_EQ(mock.callCount("C_GetFunctionList"), 1);
  EXPECT_EQ(mock.callCount("C_Initialize"), 1);
}

TEST_F(TokenServiceTest, EachOperationsCallsInOrder) {
  // Loading happens before the table runs, so the loading calls do not appear in the first case's
  // sequence.
  manager->loadLibrary();
  // The signing conversation from the module's side. After login the certificates are listed and
  // the chosen one is read again, then the private keys are searched. A signature start while a
  // search is open is refused by this mock, so the search is closed, the key is found by its
  // CKA_ID and C_SignInit is repeated. The 13 reads are six attributes at two calls each plus one
  // size call.
  const Names signSequence = concat({
      kSlotList,
      {"C_GetMechanismList", "C_GetMechanismList", "C_GetMechanismInfo", "C_OpenSession",
       "C_Login"},
      kSearch,
      kCertificateReads,  // listing
      kCertificateReads,  // re-read of the chosen certificate
      kSearch,            // private keys
      {"C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_SignInit",
       "C_FindObjectsFinal"},  // refused
      kSearch,                 // by CKA_ID
      {"C_SignInit"},
      repeat("C_GetAttributeValue", 13),  // seven diagnostic reads (no modulus: size only)
      {"C_GetAttributeValue"},            // does the key ask for the PIN again?
      {"C_Sign", "C_Logout", "C_CloseSession"},
  });
  const std::string thumbprint = thumbprintOf(der);
  const struct {
    const char* name;
    std::function<void()> operation;
    Names calls;
  } cases[] = {
      {"refreshTokenStatus", [&] { manager->refreshTokenStatus(); }, kSlotList},
      {"tokenSnapshot", [&] { manager->tokenSnapshot(); }, concat({kSlotList, {"C_GetTokenInfo"}})},
      {"listCertificatesWithoutPIN", [&] { manager->listCertificatesWithoutPIN(); },
       concat({kSlotList, {"C_OpenSession"}, kSearch, kCertificateReads, {"C_CloseSession"}})},
      {"readCertificates", [&] { manager->readCertificates(kDistinctPIN); },
       concat({kSlotList,
               {"C_OpenSession", "C_Login"},
               kSearch,
               kCertificateReads,
               {"C_Logout", "C_CloseSession"}})},
      {"sign", [&] { manager->sign(request(thumbprint)); }, signSequence},
      {"shutdown", [&] { manager->shutdown(); }, {"C_Finalize"}},
  };
  // The cases share one manager and run in table order, so shutdown has to stay last: an operation
  // after it would load the module again and log extra calls.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Cleared before each operation, so the comparison covers that operation's calls and nothing
    // from the case before.
    mock.clearCallLog();
    entry.operation();
    EXPECT_EQ(mock.callLog(), entry.calls);
    EXPECT_TRUE(clean());
  }
  EXPECT_FALSE(mock.initialized());
}

// The trace in a result differs from the module's own log. It leaves out the slot choice made
// before the signer runs, labels calls with their purpose, and stops at C_Sign because logout and
// session close come after the result is made.
TEST_F(TokenServiceTest, SignResultReportsTheSequenceUpToCSign) {
  const SignResult result = manager->sign(request(thumbprintOf(der)));
  const Names pair = {"C_GetAttributeValue(size)", "C_GetAttributeValue"};
  // Diagnostic reads carry the attribute's name in the trace, once for the size call and once for
  // the value call.
  auto diagnostic = [](const char* name) {
    return Names{std::string("C_GetAttributeValue(") + name + ".size)",
                 std::string("C_GetAttributeValue(") + name + ")"};
  };
  // The label includes the key handle, so the trace shows which key each signature start was tried
  // on. Here both starts concern the same key.
  const std::string signInit = "C_SignInit(CKM_RSA_PKCS,handle=" + std::to_string(key) + ")";
  const Names expected = concat({
      {"C_GetMechanismList(count)", "C_GetMechanismList", "C_GetMechanismInfo", "C_OpenSession",
       "C_Login"},
      kSearch,
      pair,
      pair,
      pair,  // label, value, identifier while listing
      pair,
      pair,
      pair,  // and again for the chosen certificate
      kSearch,
      {"C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)", "C_FindObjects(pre-sign)",
       signInit, "C_FindObjectsFinal(pre-sign)"},
      kSearch,
      {signInit},
      diagnostic("CKA_ID"),
      diagnostic("CKA_LABEL"),
      diagnostic("CKA_KEY_TYPE"),
      diagnostic("CKA_SIGN"),
      diagnostic("CKA_ALLOWED_MECHANISMS"),
      diagnostic("CKA_MODULUS_BITS"),
      {"C_GetAttributeValue(CKA_MODULUS.size)"},  // the key has no modulus: size call only
      {"C_GetAttributeValue(CKA_ALWAYS_AUTHENTICATE)"},
      {"C_Sign"},
  });
  EXPECT_EQ(labels(result.pkcs11Traces), expected);
  EXPECT_EQ(result.mechanism, "CKM_RSA_PKCS");
  EXPECT_EQ(result.challengeID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(result.certificateDERBase64, openssl::base64(der));
  ASSERT_TRUE(result.privateKeyDiagnostics.has_value());
  EXPECT_EQ(result.privateKeyDiagnostics->matchMethod, "CKA_ID");
  EXPECT_EQ(result.privateKeyDiagnostics->matchedHandle, key);
  // 51 is the length of the signed input: 19 bytes of DigestInfo header plus a 32-byte SHA-256
  // hash. A 2048-bit RSA key gives a signature of 2048 / 8 = 256 bytes.
  EXPECT_EQ(result.signOperationDiagnostics,
            (SignOperationDiagnostics{51, 2048, 256, 256, 0, 0, "preallocated-buffer"}));
  EXPECT_EQ(openssl::base64Decode(result.signatureBase64).value().size(), 256u);
  // CKM_RSA_PKCS pads its input but does not hash it or name a hash, so the software has to supply
  // the DigestInfo itself. The first 38 hex digits are its 19-byte header for SHA-256, and the
  // rest is the hash.
  EXPECT_EQ(result.digestInfoHex.substr(0, 38), "3031300d060960864801650304020105000420");
  EXPECT_EQ(result.digestInfoHex.substr(38), result.dtbsHashHex);
  // The signed text is compact JSON with its keys in alphabetical order and the payload hash in
  // lower case. The exact bytes matter: another key order or a single space would give another
  // hash, and whoever rebuilds the text to verify the signature would fail.
  EXPECT_EQ(result.dtbsUTF8,
            "{\"challenge_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"nonce\":"
            "\"a3f1c2d4e5f60718293a4b5c6d7e8f90\",\"payload_hash\":\"" +
                std::string(64, 'a') + "\",\"purpose\":\"login\",\"version\":1}");
  EXPECT_EQ(result.dtbsHashHex,
            thumbprintOf(Bytes(result.dtbsUTF8.begin(), result.dtbsUTF8.end())));
  EXPECT_GE(result.executionTimeMs, 0);
  EXPECT_TRUE(clean());
}

// The request uses upper case while the thumbprints computed from the token are in lower case, so
// the signer has to normalise one side before comparing.
TEST_F(TokenServiceTest, ThumbprintIsComparedCaseInsensitively) {
  const std::string upper = asciiUppercase(thumbprintOf(der));
  const SignResult result = manager->sign(request(upper));
  EXPECT_EQ(result.certificateDERBase64, openssl::base64(der));
}

// The second certificate has its own key and its own CKA_ID. Checking the matched handle as well
// as the certificate shows that the signer did not pair the right certificate with the first key
// it found.
TEST_F(TokenServiceTest, SignerPicksTheRequestedCertificateAmongSeveral) {
  const Bytes otherID = {0x02};
  const Bytes other = certificateDER(test::signingProfile("Another Signer"), 1);
  mock.addCertificate(otherID, "Other Key", other);
  const CK_OBJECT_HANDLE otherKey = mock.addPrivateKey(
      MockPrivateKey{.id = otherID, .label = "Other Key", .signingKey = test::sharedRSAKey(1)});
  const SignResult result = manager->sign(request(thumbprintOf(other)));
  EXPECT_EQ(result.certificateDERBase64, openssl::base64(other));
  EXPECT_EQ(result.privateKeyDiagnostics->matchedHandle, otherKey);
}

// Strategies that accept a key without tying it to the certificate (a signature start during
// the search, the only key, the first key the token accepts) must not turn a signature with
// another key into a success: the signature is checked against the certificate.
TEST_F(TokenServiceTest, SignatureWithAKeyOfAnotherCertificateFails) {
  struct Case {
    std::string name;
    std::function<void(MockPKCS11&)> script;
    std::string method;
    std::string summary;
  };
  // In each case the certificate's own key is missing and the keys present have other ids, so the
  // CKA_ID match finds nothing and a weaker strategy takes over. The expected method and summary
  // say which one.
  const std::vector<Case> cases = {
      {"signature start during the search",
       [](MockPKCS11& m) {
         // This key accepts a signature start while the search is still open, so the signer takes
         // it at the earliest step, before it looks at ids.
         const auto wrong = m.addPrivateKey(
             MockPrivateKey{.id = {0x09}, .label = "Other", .signingKey = test::sharedRSAKey(1)});
         m.setSignInitDuringSearchResult(wrong, CKR_OK);
       },
       "SIGN_INIT_PROBE", "C_SignInit(CKM_RSA_PKCS) succeeded before C_FindObjectsFinal."},
      {"the only key",
       [](MockPKCS11& m) {
         m.addPrivateKey(
             MockPrivateKey{.id = {0x09}, .label = "Other", .signingKey = test::sharedRSAKey(1)});
       },
       "SINGLE_KEY_FALLBACK",
       "Only one private key on token; selected without attribute reads before C_SignInit."},
      {"the first key accepted",
       [](MockPKCS11& m) {
         // Two keys keep the single-key shortcut out of play, so the signer has to try the handles
         // in turn. Their ids become 0x11 and 0x12, and neither uses key 0.
         for (std::size_t index : {1, 2}) {
           m.addPrivateKey(MockPrivateKey{.id = {static_cast<std::uint8_t>(0x10 + index)},
                                          .label = "Other " + std::to_string(index),
                                          .signingKey = test::sharedRSAKey(index)});
         }
       },
       "SIGN_INIT_PROBE",
       "Selected first private key handle that accepts C_SignInit(CKM_RSA_PKCS)."},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The manager goes first because its destructor finalises the module. After mock.reset() that
    // C_Finalize would land in the log of the fresh token.
    manager.reset();
    mock.reset();
    mock.setPIN(kDistinctPIN);
    mock.addCertificate(kID, "Signing Key", der);  // its own key is not on the token
    entry.script(mock);
    manager = makeManager(mock.path());
    const AgentError error = errorOf([&] { manager->sign(request(thumbprintOf(der))); });
    // ASSERT stops the test here, since the checks that follow read diagnostics that exist just
    // for this kind of failure.
    ASSERT_EQ(error.kind(), AgentError::Case::signingFailed) << error.errorDescription();
    EXPECT_EQ(error.detail(), PKCS11Signer::kSignatureMismatch);
    ASSERT_TRUE(error.privateKeyDiagnostics().has_value());
    const PrivateKeyMatchDiagnostics& diagnostics = *error.privateKeyDiagnostics();
    EXPECT_EQ(diagnostics.matchMethod, entry.method);
    EXPECT_EQ(diagnostics.summary, entry.summary);
    EXPECT_TRUE(diagnostics.matchedHandle.has_value());
    EXPECT_EQ(error.errorDescription(), std::string("Signing failed: ") +
                                            PKCS11Signer::kSignatureMismatch + "\n\n" +
                                            diagnostics.formattedReport());
    // The token did produce a signature; it was thrown away afterwards, when it did not verify
    // against the certificate.
    EXPECT_EQ(mock.callCount("C_Sign"), 1);
    EXPECT_FALSE(manager->isSigning());
    EXPECT_TRUE(clean());
  }
}

// The reader is pulled out while the certificates are being listed: the listing fails with the
// module's answer, nothing stays open, and the next status shows the token gone.
TEST_F(TokenServiceTest, ReaderRemovedMidListing) {
  struct Case {
    std::string name;
    std::function<void(MockPKCS11&)> remove;
    AgentError expected;
  };
  // The last argument of failCall is the number of calls let through before the failure. With one
  // handle per batch, the second C_FindObjects fails when one certificate has already been found.
  // With six reads let through, the first certificate is read completely and the first read of the
  // second one fails.
  const std::vector<Case> cases = {
      {"between search batches",
       [](MockPKCS11& m) {
         m.setFindBatch(1);
         m.failCall("C_FindObjects", CKR_DEVICE_REMOVED, 1);
       },
       AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"while reading the second certificate",
       [](MockPKCS11& m) { m.failCall("C_GetAttributeValue", CKR_TOKEN_NOT_PRESENT, 6); },
       AgentError::certificateReadFailed("Token not present")},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Both listings are tried because the one with a PIN also has a login to undo when the reader
    // disappears.
    for (const bool withPIN : {false, true}) {
      manager.reset();
      mock.reset();
      mock.setPIN(kDistinctPIN);
      mock.addCertificate(kID, "Signing Key", der);
      mock.addCertificate({0x02}, "Second", certificateDER(test::signingProfile("Second"), 1));
      manager = makeManager(mock.path());
      manager->loadLibrary();
      entry.remove(mock);
      const AgentError error = errorOf([&] {
        withPIN ? manager->readCertificates(kDistinctPIN) : manager->listCertificatesWithoutPIN();
      });
      EXPECT_EQ(error, entry.expected) << error.errorDescription();
      EXPECT_TRUE(clean());
      // Slot 1 is still there but holds no token, and the snapshot has to equal the default one:
      // no label, serial number or slot of the removed card may remain.
      mock.setSlots({{1, false}});
      EXPECT_EQ(manager->tokenSnapshot(), TokenSnapshot{});
    }
  }
}

TEST_F(TokenServiceTest, SignatureOfTheCertificatesKeyVerifies) {
  const SignResult result = manager->sign(request(thumbprintOf(der)));
  // Checks the signature with the public key inside the certificate, not just its length or the
  // absence of an error.
  EXPECT_TRUE(test::verifiesWithCertificate(der, result));
  EXPECT_TRUE(clean());
}

// A key with CKA_ALWAYS_AUTHENTICATE (a card's signature key) signs only after a context-specific
// login with the request's PIN between C_SignInit and C_Sign; a key whose attribute is false or
// absent signs under the session's login alone.
TEST_F(TokenServiceTest, KeyThatAsksForThePINAgainSignsAfterAContextSpecificLogin) {
  const struct {
    const char* name;
    // Three states, because a module may report the attribute as true, report it as false or not
    // have it at all; the last two must lead to the same behaviour.
    std::optional<CK_BBOOL> attribute;
    int contextLogins;
  } cases[] = {
      {"always authenticate", CK_TRUE, 1},
      {"attribute false", CK_FALSE, 0},
      {"attribute absent", std::nullopt, 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    manager.reset();
    mock.reset();
    mock.setPIN(kDistinctPIN);
    mock.addCertificate(kID, "Signing Key", der);
    key = mock.addPrivateKey(MockPrivateKey{.id = kID,
                                            .label = "Signing Key",
                                            .signingKey = test::sharedRSAKey(0),
                                            .alwaysAuthenticate = entry.attribute == CK_TRUE});
    // The constructor flag is false for both remaining cases, so the explicit CK_FALSE is set here
    // to keep "present but false" apart from "absent".
    if (entry.attribute == CK_FALSE) mock.setAttribute(key, CKA_ALWAYS_AUTHENTICATE, {CK_FALSE});
    manager = makeManager(mock.path());

    const SignResult result = manager->sign(request(thumbprintOf(der)));
    EXPECT_TRUE(test::verifiesWithCertificate(der, result));
    // Context-specific logins are counted apart from the session's user login. That one stays at
    // one in each case, and it alone needs a C_Logout, so clean() still balances.
    EXPECT_EQ(mock.contextLogins(), entry.contextLogins);
    EXPECT_EQ(mock.successfulLogins(), 1);
    const Names traced = labels(result.pkcs11Traces);
    ASSERT_GE(traced.size(), 3u);
    const Names tail(traced.end() - 3, traced.end());
    // The end of the trace shows the order: read the attribute, log in again if asked, sign.
    // Without a second login, the first of the three entries is copied from the trace itself, so
    // just the last two are really compared.
    EXPECT_EQ(tail, entry.contextLogins == 1
                        ? (Names{"C_GetAttributeValue(CKA_ALWAYS_AUTHENTICATE)",
                                 "C_Login(CKU_CONTEXT_SPECIFIC)", "C_Sign"})
                        : (Names{traced[traced.size() - 3],
                                 "C_GetAttributeValue(CKA_ALWAYS_AUTHENTICATE)", "C_Sign"}));
    EXPECT_TRUE(clean());
  }
}

// The mock refuses such a key's signature without the second login, as a card does; the agent's
// answer when the module refuses the second login is the login's own error, and the session,
// login and signature are all gone afterwards.
TEST_F(TokenServiceTest, RefusedContextSpecificLoginFailsTheSigningAndLeavesNothingOpen) {
  const struct {
    const char* name;
    CK_RV refusal;
    AgentError expected;
  } cases[] = {
      {"PIN refused", CKR_PIN_INCORRECT, AgentError::wrongPIN()},
      {"PIN blocked by then", CKR_PIN_LOCKED, AgentError::tokenLocked()},
      {"context logins unsupported", CKR_USER_TYPE_INVALID,
       AgentError::pkcs11Error("0x00000103", "PKCS#11 operation failed")},
      {"card pulled", CKR_TOKEN_NOT_PRESENT, AgentError::noToken()},
  };
  // The second login happens after C_SignInit, so at the moment of refusal a session, a user login
  // and a started signature are all open and have to be undone.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    manager.reset();
    mock.reset();
    mock.setPIN(kDistinctPIN);
    mock.addCertificate(kID, "Signing Key", der);
    mock.addPrivateKey(MockPrivateKey{.id = kID,
                                      .label = "Signing Key",
                                      .signingKey = test::sharedRSAKey(0),
                                      .alwaysAuthenticate = true});
    manager = makeManager(mock.path());
    mock.failCall("C_Login", entry.refusal, 1);  // the user login passes, the second one not

    const AgentError error = errorOf([&] { manager->sign(request(thumbprintOf(der))); });
    EXPECT_EQ(error, entry.expected) << error.errorDescription();
    // One user login and one refused second login. The refused one is not tried again, because
    // each wrong PIN can use up one of the card's tries.
    EXPECT_EQ(mock.callCount("C_Login"), 2);
    EXPECT_EQ(mock.callCount("C_Sign"), 0);
    EXPECT_EQ(mock.contextLogins(), 0);
    EXPECT_FALSE(manager->isSigning());
    EXPECT_TRUE(clean());
    // C_SignInit had started an operation that no C_Sign finished, so the clean-up itself has to
    // end it.
    EXPECT_EQ(mock.activeSignatures(), 0);
  }

  // A module that does not report the attribute although its key needs the second login: the
  // signature is refused with the module's answer, nothing is left open.
  manager.reset();
  mock.reset();
  mock.setPIN(kDistinctPIN);
  mock.addCertificate(kID, "Signing Key", der);
  key = mock.addPrivateKey(MockPrivateKey{.id = kID,
                                          .label = "Signing Key",
                                          .signingKey = test::sharedRSAKey(0),
                                          .alwaysAuthenticate = true});
  // Just the reading of the attribute fails; the key still demands the second login. The signer
  // treats the unreadable attribute as absent and goes on to C_Sign, and the module refuses with
  // 0x101, CKR_USER_NOT_LOGGED_IN.
  mock.failAttribute(key, CKA_ALWAYS_AUTHENTICATE, CKR_ATTRIBUTE_SENSITIVE);
  manager = makeManager(mock.path());
  const AgentError error = errorOf([&] { manager->sign(request(thumbprintOf(der))); });
  EXPECT_EQ(error, AgentError::pkcs11Error("0x00000101", "C_Sign failed: User not logged in"));
  EXPECT_EQ(mock.contextLogins(), 0);
  EXPECT_TRUE(clean());
}

// ---------------------------------------------------------------------------------------------
// Status operations

TEST_F(TokenServiceTest, NoTokenIsAStatusForStatusOperationsOnly) {
  // One slot without a token. The two status calls describe this as a normal state, while listing,
  // PIN test and signing cannot do their work and throw noToken.
  mock.setSlots({{1, false}});
  EXPECT_EQ(manager->refreshTokenStatus(), (TokenStatus{true, true, false, "", "AKIS", false}));
  EXPECT_EQ(manager->tokenSnapshot(), TokenSnapshot{});
  EXPECT_EQ(TokenSnapshot::rawValue(manager->tokenSnapshot().status), "absent");
  EXPECT_EQ(errorOf([&] { manager->listCertificatesWithoutPIN(); }), AgentError::noToken());
  EXPECT_EQ(errorOf([&] { manager->readCertificates(kDistinctPIN); }), AgentError::noToken());
  EXPECT_EQ(errorOf([&] { manager->sign(request(thumbprintOf(der))); }), AgentError::noToken());
  EXPECT_FALSE(manager->isSigning());
  // The missing token is noticed while choosing the slot, before a session is opened, so there is
  // nothing to clean up.
  EXPECT_EQ(mock.callCount("C_OpenSession"), 0);
}

// A card can be pulled between the slot list and C_GetTokenInfo. That one return code is reported
// as absence; another failure, here 0x30 for CKR_DEVICE_ERROR, stays an error, so a broken reader
// is not mistaken for an empty one.
TEST_F(TokenServiceTest, TokenReportedAbsentByTokenInfoIsAnAbsentSnapshot) {
  mock.failCall("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(manager->tokenSnapshot(), TokenSnapshot{});
  mock.failCall("C_GetTokenInfo", CKR_DEVICE_ERROR);
  EXPECT_EQ(errorOf([&] { manager->tokenSnapshot(); }),
            AgentError::pkcs11Error("0x00000030", "PKCS#11 operation failed"));
}

TEST_F(TokenServiceTest, SnapshotFromTokenInformation) {
  struct Case {
    CK_FLAGS flags;
    TokenSnapshot::Status status;
    bool loginRequired;
    bool pinLocked;
  };
  // The lock flag changes two fields, the status and pinLocked. The last row has no flags, which
  // gives a present token that needs no login.
  const Case cases[] = {
      {CKF_LOGIN_REQUIRED, TokenSnapshot::Status::present, true, false},
      {CKF_LOGIN_REQUIRED | CKF_USER_PIN_LOCKED, TokenSnapshot::Status::locked, true, true},
      {0, TokenSnapshot::Status::present, false, false},
  };
  for (const auto& entry : cases) {
    mock.setTokenInfo(
        MockPKCS11::makeTokenInfo("AKIS", "Velkor Cards", "Model X", "00112233", entry.flags));
    const TokenSnapshot snapshot = manager->tokenSnapshot();
    EXPECT_EQ(snapshot, (TokenSnapshot{entry.status, 1, "AKIS", "Velkor Cards", "Model X",
                                       "00112233", entry.loginRequired, entry.pinLocked}));
  }
  // The snapshot comes from C_GetTokenInfo alone, without a session, so polling the status leaves
  // no session to close.
  EXPECT_EQ(mock.callCount("C_OpenSession"), 0);
}

// Slots without a token are skipped, and among the others the module's order decides, not the
// number: {3 empty, 5, 7} gives 5, and {9, 5} gives 9.
TEST_F(TokenServiceTest, FirstSlotWithATokenIsUsed) {
  mock.setSlots({{3, false}, {5, true}, {7, true}});
  EXPECT_EQ(manager->refreshTokenStatus().slotDescription, "Slot 5");
  EXPECT_EQ(manager->tokenSnapshot().slotID, 5u);
  EXPECT_EQ(manager->listCertificatesWithoutPIN().size(), 1u);
  mock.setSlots({{9, true}, {5, true}});
  EXPECT_EQ(manager->refreshTokenStatus().slotDescription, "Slot 9");
}

// A failed load leaves nothing behind: the same manager works as soon as the module file appears,
// so the user can install the module without restarting the agent.
TEST(PKCS11ManagerLoadTest, ModuleFileMissingThenAppearing) {
  test::TempDir dir;
  const std::string path = (dir / "libtoken.so").string();
  PKCS11Manager manager(PKCS11Provider{"AKIS", path});
  EXPECT_EQ(errorOf([&] { manager.refreshTokenStatus(); }), AgentError::libraryNotFound(path));
  EXPECT_EQ(errorOf([&] { manager.tokenSnapshot(); }), AgentError::libraryNotFound(path));
  EXPECT_EQ(errorOf([&] { manager.loadLibrary(); }).errorDescription(),
            "PKCS#11 library not found at " + path);

  // The file is copied first and the mock is then attached to that path, so the manager and the
  // test control the same module.
  MockPKCS11::copyModule(MockModuleVariant::standard, path);
  MockPKCS11 mock(path);
  EXPECT_EQ(manager.refreshTokenStatus(), (TokenStatus{true, true, true, "Slot 1", "AKIS", false}));
  EXPECT_EQ(mock.callCount("C_Initialize"), 1);
  // The manager was declared before the mock and so is destroyed after it. Shutting down here lets
  // C_Finalize run while the mock still exists.
  manager.shutdown();
  EXPECT_FALSE(mock.initialized());
}

// Loading can fail at three steps: the file is no shared library, the library lacks the
// C_GetFunctionList symbol, or the call to it returns an error. Each must name the module's path,
// so the user knows which file is meant.
TEST(PKCS11ManagerLoadTest, ModulesThatCannotBeUsed) {
  test::TempDir dir;
  const std::string text = (dir / "not-a-library.so").string();
  std::ofstream(text) << "this is not a shared library\n";
  {
    PKCS11Manager manager(PKCS11Provider{"AKIS", text});
    const AgentError error = errorOf([&] { manager.tokenSnapshot(); });
    EXPECT_EQ(error.kind(), AgentError::Case::libraryLoadFailed);
    EXPECT_EQ(error.path(), text);
    // The detail comes from the system's dynamic loader and differs between systems, so its
    // wording is not compared.
    EXPECT_FALSE(error.detail().empty());
  }
  {
    const std::string path = test::mockModulePath(MockModuleVariant::withoutGetFunctionList);
    PKCS11Manager manager(PKCS11Provider{"AKIS", path});
    EXPECT_EQ(errorOf([&] { manager.loadLibrary(); }),
              AgentError::libraryLoadFailed(path, "C_GetFunctionList symbol not found"));
  }
  {
    MockPKCS11 mock;
    mock.failCall("C_GetFunctionList", CKR_HOST_MEMORY);
    PKCS11Manager manager(PKCS11Provider{"AKIS", mock.path()});
    EXPECT_EQ(errorOf([&] { manager.loadLibrary(); }),
              AgentError::libraryLoadFailed(mock.path(), "PKCS#11 operation failed"));
  }
}

// A failed C_Initialize must not leave the module half loaded. The retry fetches the function list
// again, hence two calls of each function and not a second C_Initialize on the old list.
TEST_F(TokenServiceTest, FailedInitialisationIsRetriedFromTheStart) {
  mock.failCall("C_Initialize", CKR_DEVICE_ERROR);
  EXPECT_EQ(errorOf([&] { manager->loadLibrary(); }),
            AgentError::initializationFailed("PKCS#11 operation failed"));
  EXPECT_FALSE(manager->isLibraryLoaded());
  mock.failCall("C_Initialize", CKR_DEVICE_ERROR, 1000);  // the next calls behave normally
  EXPECT_TRUE(manager->loadLibrary().tokenPresent);
  EXPECT_EQ(mock.callCount("C_GetFunctionList"), 2);
  EXPECT_EQ(mock.callCount("C_Initialize"), 2);
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(TokenServiceTest, ListingKeepsSigningCertificatesSortedBySubject) {
  // Adds one certificate of each kind that matters to the filter. The expired one and the one
  // limited to key encipherment must disappear, while the one without a key usage extension is
  // kept, since without it no usage is ruled out.
  mock.addCertificate({0x02}, "Beta", certificateDER(test::signingProfile("beta"), 1));
  mock.addCertificate({0x03}, "Old", certificateDER(test::expiredProfile("Old"), 2));
  mock.addCertificate({0x04}, "Crypt",
                      certificateDER(test::keyEnciphermentOnlyProfile("Crypt"), 3));
  mock.addCertificate({}, "Alpha  ", certificateDER(test::noKeyUsageProfile("Alpha"), 2));
  // The listing without a PIN and the one with it must give the same result, so one body checks
  // both.
  for (const auto& certificates :
       {manager->listCertificatesWithoutPIN(), manager->readCertificates(kDistinctPIN)}) {
    Names subjects;
    for (const auto& entry : certificates) {
      subjects.push_back(entry.subject + "/" + entry.label);
      EXPECT_EQ(entry.id, entry.sha256Thumbprint);
    }
    // The order ignores case: comparing bytes would put "beta" after "Mock Signer", because
    // capital letters come first in ASCII. The label "Alpha  " has lost its trailing blanks.
    EXPECT_EQ(subjects, (Names{"Alpha/Alpha", "beta/Beta", "Mock Signer/Signing Key"}));
  }
  EXPECT_TRUE(clean());
}

// Uses CertificateManager directly on a library and a session, without the service, to see the
// records that the signer works with: the object handle and the raw CKA_ID next to the parsed
// certificate.
TEST_F(TokenServiceTest, CertificateManagerKeepsHandlesIdentifiersAndLabels) {
  const CK_OBJECT_HANDLE noID =
      mock.addCertificate({}, "  No ID \t", certificateDER(test::signingProfile("Zed"), 1));
  auto library = std::make_shared<PKCS11Library>(mock.path());
  library->load();
  PKCS11Trace trace;
  library->initialize(trace);
  {
    // The guard closes the session at the end of this block. It has to be gone before finalize()
    // below, which ends the module that the session belongs to.
    SessionGuard session(*library, 1, trace);
    const auto records = CertificateManager(library).listCertificates(session.handle(), trace);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].objectHandle, certificate);
    EXPECT_EQ(records[0].tokenID, kID);
    EXPECT_EQ(records[0].certificate.label, "Signing Key");
    EXPECT_EQ(records[1].objectHandle, noID);
    // A certificate without a CKA_ID is still listed, with an empty identifier; a search for its
    // key by id is then not possible.
    EXPECT_TRUE(records[1].tokenID.empty());
    EXPECT_EQ(records[1].certificate.label, "No ID");

    // Validity is judged at the injected clock's time: two years on, both have expired.
    const ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(24 * 730));
    EXPECT_TRUE(
        CertificateManager(library, later).listCertificates(session.handle(), trace).empty());
  }
  library->finalize(trace);
  EXPECT_TRUE(clean());
}

TEST_F(TokenServiceTest, NoSigningCertificatesWithoutPIN) {
  // Removes the fixture's good certificate, so that just unusable ones remain. It also puts back
  // the mock's default PIN, which is why "1234" is accepted below.
  mock.reset();
  mock.addCertificate({0x03}, "Old", certificateDER(test::expiredProfile("Old"), 2));
  mock.addCertificate({0x04}, "Crypt",
                      certificateDER(test::keyEnciphermentOnlyProfile("Crypt"), 3));
  EXPECT_EQ(errorOf([&] { manager->listCertificatesWithoutPIN(); }).errorDescription(),
            "Failed to read certificates: No signing certificates found without PIN");
  EXPECT_EQ(mock.callCount("C_CloseSession"), 1);
  EXPECT_TRUE(clean());
  // With a PIN an empty list is an answer, not a failure.
  EXPECT_TRUE(manager->readCertificates("1234").empty());
  EXPECT_TRUE(clean());
}

TEST_F(TokenServiceTest, PINTestFailures) {
  EXPECT_EQ(errorOf([&] { manager->readCertificates("0000"); }), AgentError::wrongPIN());
  // A refused login must not be followed by a logout, since nobody is logged in, but the session
  // opened for it still has to be closed.
  EXPECT_EQ(mock.callCount("C_Logout"), 0);
  EXPECT_EQ(mock.callCount("C_CloseSession"), 1);
  EXPECT_TRUE(clean());

  // The PIN given next is the right one, so the lock alone causes the refusal, and the user is
  // told about the lock instead of a wrong PIN.
  mock.setTokenInfo(MockPKCS11::makeTokenInfo("AKIS", "Velkor", "M", "1",
                                              CKF_LOGIN_REQUIRED | CKF_USER_PIN_LOCKED));
  EXPECT_EQ(errorOf([&] { manager->readCertificates(kDistinctPIN); }), AgentError::tokenLocked());
  EXPECT_EQ(mock.callCount("C_Logout"), 0);
  EXPECT_TRUE(clean());
}

// ---------------------------------------------------------------------------------------------
// Failure paths: the operation's error, and nothing left open

TEST_F(TokenServiceTest, SignFailuresLeaveNothingOpenAndClearTheFlag) {
  const std::string thumbprint = thumbprintOf(der);
  struct Case {
    const char* name;
    std::function<void(MockPKCS11&)> script;
    std::string pin;
    std::string thumbprint;
    AgentError expected;
  };
  // Each row breaks a different step of the signing and gives the error that must reach the
  // caller. Failures before the key search keep the error type of their step, such as
  // sessionOpenFailed or certificateReadFailed, while a removed card becomes noToken even when
  // C_Sign reports it. The unknown thumbprint comes back in lower case.
  const std::vector<Case> cases = {
      {"unknown certificate", [](MockPKCS11&) {}, kDistinctPIN, std::string(64, 'B'),
       AgentError::certificateNotFound(std::string(64, 'b'))},
      {"wrong PIN", [](MockPKCS11&) {}, "0000", thumbprint, AgentError::wrongPIN()},
      {"mechanism missing", [](MockPKCS11& m) { m.setMechanisms({CKM_SHA256_RSA_PKCS}); },
       kDistinctPIN, thumbprint, AgentError::unsupportedMechanism()},
      {"mechanism list fails",
       [](MockPKCS11& m) { m.failCall("C_GetMechanismList", CKR_DEVICE_ERROR); }, kDistinctPIN,
       thumbprint, AgentError::pkcs11Error("0x00000030", "PKCS#11 operation failed")},
      {"session refused", [](MockPKCS11& m) { m.failCall("C_OpenSession", CKR_DEVICE_ERROR); },
       kDistinctPIN, thumbprint, AgentError::sessionOpenFailed("PKCS#11 operation failed")},
      {"certificate search fails",
       [](MockPKCS11& m) { m.failCall("C_FindObjects", CKR_DEVICE_ERROR); }, kDistinctPIN,
       thumbprint, AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"certificate value unreadable",
       [&](MockPKCS11& m) { m.failAttribute(certificate, CKA_VALUE, CKR_DEVICE_ERROR); },
       kDistinctPIN, thumbprint, AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"re-read of the certificate fails",
       [](MockPKCS11& m) { m.failCall("C_GetAttributeValue", CKR_DEVICE_ERROR, 6); }, kDistinctPIN,
       thumbprint, AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"certificate length unavailable",
       [&](MockPKCS11& m) {
         // This is the PKCS#11 value for a length that cannot be given. Taken as a number it is
         // the largest CK_ULONG, so it has to be caught before a buffer is sized with it.
         m.reportAttributeLength(certificate, CKA_VALUE, CK_UNAVAILABLE_INFORMATION);
       },
       kDistinctPIN, thumbprint, AgentError::certificateReadFailed("Attribute length unavailable")},
      {"certificate value is not DER",
       [&](MockPKCS11& m) {
         // The header announces three content bytes and just two follow, so the DER is cut short
         // although the attribute reads without an error.
         m.setAttribute(certificate, CKA_VALUE, {0x30, 0x03, 0x02, 0x01});
       },
       kDistinctPIN, thumbprint,
       AgentError::certificateReadFailed("Invalid certificate DER encoding")},
      {"absurd object count", [](MockPKCS11& m) { m.reportCount("C_FindObjects", 1u << 30); },
       kDistinctPIN, thumbprint, AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"C_Sign fails", [](MockPKCS11& m) { m.failCall("C_Sign", CKR_DEVICE_ERROR); }, kDistinctPIN,
       thumbprint,
       AgentError::pkcs11Error("0x00000030", "C_Sign failed: PKCS#11 operation failed")},
      {"card pulled before C_Sign", [](MockPKCS11& m) { m.failCall("C_Sign", CKR_DEVICE_REMOVED); },
       kDistinctPIN, thumbprint, AgentError::noToken()},
      {"logout fails after a failed signature",
       [](MockPKCS11& m) {
         // Two failures in a row: the caller must get the one from C_Sign, 0x21, because the
         // failed logout during clean-up would hide the real cause.
         m.failCall("C_Sign", CKR_DATA_LEN_RANGE);
         m.failCall("C_Logout", CKR_DEVICE_ERROR);
       },
       kDistinctPIN, thumbprint,
       AgentError::pkcs11Error("0x00000021", "C_Sign failed: PKCS#11 operation failed")},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    manager.reset();
    mock.reset();
    mock.setPIN(kDistinctPIN);
    certificate = mock.addCertificate(kID, "Signing Key", der);
    key = mock.addPrivateKey(
        MockPrivateKey{.id = kID, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
    manager = makeManager(mock.path());
    // Runs after the token is rebuilt, since some scripts refer to the member handle and need the
    // one assigned just above, not that of the case before.
    entry.script(mock);
    const AgentError error = errorOf([&] { manager->sign(request(entry.thumbprint, entry.pin)); });
    EXPECT_EQ(error, entry.expected) << error.errorDescription();
    // Error texts reach logs and the user, so the PIN must not appear in one, whatever step
    // failed.
    EXPECT_EQ(error.errorDescription().find(kDistinctPIN), std::string::npos);
    EXPECT_FALSE(manager->isSigning());
    if (mock.callCount("C_Logout") == 0 || mock.successfulLogouts() > 0) {
      EXPECT_TRUE(clean());
    } else {
      // A failing C_Logout leaves the login to the session close (the login ends with the
      // application's last session).
      EXPECT_TRUE(mock.nothingLeaked());
    }
    // A started signature that is left open would block the next C_SignInit on its session.
    EXPECT_EQ(mock.activeSignatures(), 0);
  }
}

TEST_F(TokenServiceTest, ListingFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    // Receives the handle of the certificate to break, because handles are handed out anew each
    // time the token is rebuilt.
    std::function<void(MockPKCS11&, CK_OBJECT_HANDLE)> script;
    AgentError expected;
  };
  const std::vector<Case> cases = {
      {"search refused",
       [](MockPKCS11& m, CK_OBJECT_HANDLE) { m.failCall("C_FindObjectsInit", CKR_DEVICE_ERROR); },
       AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"search fails",
       [](MockPKCS11& m, CK_OBJECT_HANDLE) { m.failCall("C_FindObjects", CKR_DEVICE_ERROR); },
       AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"identifier unreadable",
       [](MockPKCS11& m, CK_OBJECT_HANDLE c) { m.failAttribute(c, CKA_ID, CKR_DEVICE_ERROR); },
       AgentError::certificateReadFailed("PKCS#11 operation failed")},
      {"value is not DER",
       [](MockPKCS11& m, CK_OBJECT_HANDLE c) {
         m.setAttribute(c, CKA_VALUE, {0xDE, 0xAD});
       },
       AgentError::certificateReadFailed("Invalid certificate DER encoding")},
      {"label length unavailable",
       [](MockPKCS11& m, CK_OBJECT_HANDLE c) {
         m.reportAttributeLength(c, CKA_LABEL, CK_UNAVAILABLE_INFORMATION);
       },
       AgentError::certificateReadFailed("Attribute length unavailable")},
  };
  // The two listings share their reading code but differ in the login, so each failure is run
  // through both.
  const std::vector<std::pair<const char*, std::function<void(PKCS11Manager&)>>> operations = {
      {"without PIN", [](PKCS11Manager& m) { m.listCertificatesWithoutPIN(); }},
      {"with PIN", [](PKCS11Manager& m) { m.readCertificates(kDistinctPIN); }},
  };
  for (const auto& [operationName, operation] : operations) {
    for (const auto& entry : cases) {
      SCOPED_TRACE(std::string(operationName) + ": " + entry.name);
      manager.reset();
      mock.reset();
      mock.setPIN(kDistinctPIN);
      // A good certificate first: no partial list may come back.
      mock.addCertificate({0x09}, "Good", certificateDER(test::signingProfile("Good"), 1));
      const CK_OBJECT_HANDLE bad = mock.addCertificate(kID, "Signing Key", der);
      manager = makeManager(mock.path());
      // The script affects the second certificate or the search as a whole. The good certificate
      // was added before it, so a listing that kept going would return one entry instead of the
      // expected error.
      entry.script(mock, bad);
      EXPECT_EQ(errorOf([&] { operation(*manager); }), entry.expected);
      EXPECT_TRUE(clean());
    }
  }
}

TEST_F(TokenServiceTest, NoAcceptableKeyFailsWithDiagnostics) {
  // The key exists and matches by CKA_ID but refuses to start a signature, so no strategy can
  // succeed. The error then carries the diagnostics, with the number of keys and a line for the
  // handle that was tried.
  mock.setSignInitResult(key, CKR_KEY_FUNCTION_NOT_PERMITTED);
  const AgentError error = errorOf([&] { manager->sign(request(thumbprintOf(der))); });
  EXPECT_EQ(error.kind(), AgentError::Case::signingFailed);
  EXPECT_EQ(error.detail(), "No private key handle accepted C_SignInit(CKM_RSA_PKCS)");
  ASSERT_TRUE(error.privateKeyDiagnostics().has_value());
  EXPECT_EQ(error.privateKeyDiagnostics()->privateKeyCount, 1);
  EXPECT_NE(error.errorDescription().find("Private key handle " + std::to_string(key) + ":"),
            std::string::npos);
  EXPECT_TRUE(clean());
  EXPECT_FALSE(manager->isSigning());
}

// One digit short of 64, the payload hash fails the signer's own validation. A malformed request
// must not open a session or spend a PIN try.
TEST_F(TokenServiceTest, ValidationFailureMakesNoCallOnTheToken) {
  // Loaded beforehand, so the log of the signing does not contain the loading calls.
  manager->loadLibrary();
  mock.clearCallLog();
  SignRequest bad = request(thumbprintOf(der));
  bad.payloadHash = std::string(63, 'a');
  EXPECT_EQ(errorOf([&] { manager->sign(bad); }).errorDescription(),
            "Validation failed: payload_hash must be 64 hex characters");
  // Only the slot choice of the service precedes the signer's own checks.
  EXPECT_EQ(mock.callLog(), kSlotList);
  EXPECT_FALSE(manager->isSigning());
}

TEST_F(TokenServiceTest, MissingFunctionsAndTheirTexts) {
  const std::string thumbprint = thumbprintOf(der);
  struct Case {
    const char* function;
    std::function<void(PKCS11Manager&)> operation;
    std::string description;
  };
  // Modules may leave entries of the function list empty, and calling one would crash the agent.
  // Each row removes one function and expects an error that names the step; without
  // C_GetMechanismInfo the signer cannot confirm the mechanism and reports it as unsupported.
  const std::vector<Case> cases = {
      {"C_Initialize", [](PKCS11Manager& m) { m.loadLibrary(); },
       "PKCS#11 initialization failed: C_Initialize unavailable"},
      {"C_GetSlotList", [](PKCS11Manager& m) { m.refreshTokenStatus(); },
       "PKCS#11 error C_GetSlotList: Function unavailable"},
      {"C_GetTokenInfo", [](PKCS11Manager& m) { m.tokenSnapshot(); },
       "PKCS#11 error C_GetTokenInfo: Function unavailable"},
      {"C_OpenSession", [](PKCS11Manager& m) { m.listCertificatesWithoutPIN(); },
       "Failed to open PKCS#11 session: C_OpenSession unavailable"},
      {"C_Login", [](PKCS11Manager& m) { m.readCertificates(kDistinctPIN); },
       "Token login failed: C_Login unavailable"},
      {"C_FindObjectsFinal", [](PKCS11Manager& m) { m.listCertificatesWithoutPIN(); },
       "Failed to read certificates: Find object functions unavailable"},
      {"C_GetAttributeValue", [](PKCS11Manager& m) { m.listCertificatesWithoutPIN(); },
       "Failed to read certificates: C_GetAttributeValue unavailable"},
      {"C_GetMechanismInfo", [&](PKCS11Manager& m) { m.sign(request(thumbprint)); },
       "Token does not support CKM_RSA_PKCS"},
      {"C_Finalize",
       [](PKCS11Manager& m) {
         // The module has to be loaded first, because shutdown on an unloaded manager returns
         // without reaching C_Finalize.
         m.loadLibrary();
         m.shutdown();
       },
       "PKCS#11 finalization failed: C_Finalize unavailable"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.function);
    manager.reset();
    mock.reset();
    mock.setPIN(kDistinctPIN);
    mock.addCertificate(kID, "Signing Key", der);
    mock.addPrivateKey(
        MockPrivateKey{.id = kID, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
    // Removed before the new manager loads the module, so the manager sees the gap from its first
    // call on.
    mock.removeFunction(entry.function);
    manager = makeManager(mock.path());
    EXPECT_EQ(errorOf([&] { entry.operation(*manager); }).errorDescription(), entry.description);
    EXPECT_TRUE(clean());
  }

  // A missing C_Logout is a clean-up failure: the PIN test still answers.
  manager.reset();
  mock.reset();
  mock.addCertificate(kID, "Signing Key", der);
  mock.removeFunction("C_Logout");
  manager = makeManager(mock.path());
  EXPECT_EQ(manager->readCertificates("1234").size(), 1u);
  // Just the leak check, without the count of logouts: the login could not be ended by C_Logout
  // and goes away with the session.
  EXPECT_TRUE(mock.nothingLeaked());
}

// Signing goes through the function list; the exported symbols stand in only for empty entries.
TEST(PKCS11ManagerSymbolsTest, SigningEntryPointsOfTheListOrTheExports) {
  const Bytes der = certificateDER(test::signingProfile("Mock Signer"));
  struct Case {
    std::string name;
    MockModuleVariant variant;
    std::vector<std::string> emptyListEntries;
    std::string detail;  // empty: the signing succeeds
  };
  // The rows separate the two sources. Without exports, success proves that the list is used; with
  // empty list entries, success proves that the exports step in; with neither, the signing fails,
  // at the key choice for C_SignInit and at the last step for C_Sign.
  const Case cases[] = {
      {"exports neither", MockModuleVariant::withoutSignExports, {}, ""},
      {"list lacks both, exports both", MockModuleVariant::standard, {"C_SignInit", "C_Sign"}, ""},
      {"no C_SignInit anywhere",
       MockModuleVariant::withoutSignInitExport,
       {"C_SignInit"},
       "No private key handle accepted C_SignInit(CKM_RSA_PKCS)"},
      {"no C_Sign anywhere",
       MockModuleVariant::withoutSignExport,
       {"C_Sign"},
       "C_Sign unavailable"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A local mock with its own variant instead of the fixture's. It is declared before the
    // manager so that it outlives the manager's C_Finalize.
    MockPKCS11 mock(entry.variant);
    mock.addCertificate(kID, "Signing Key", der);
    mock.addPrivateKey(
        MockPrivateKey{.id = kID, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
    for (const auto& function : entry.emptyListEntries) mock.removeFunction(function);
    PKCS11Manager manager(PKCS11Provider{"AKIS", mock.path()});
    const SignRequest request{"0f8fad5b-d9cb-469f-a165-70867728950e",
                              "a3f1c2d4e5f60718293a4b5c6d7e8f90",
                              "login",
                              std::string(64, '0'),
                              thumbprintOf(der),
                              "1234"};
    if (entry.detail.empty()) {
      const SignResult result = manager.sign(request);
      EXPECT_TRUE(test::verifiesWithCertificate(der, result));
      EXPECT_EQ(mock.callCount("C_Sign"), 1);
    } else {
      const AgentError error = errorOf([&] { manager.sign(request); });
      EXPECT_EQ(error.kind(), AgentError::Case::signingFailed);
      EXPECT_EQ(error.detail(), entry.detail);
      // C_Sign is not reached in either failing row: in one no key could be chosen, in the other
      // there is nothing to call.
      EXPECT_EQ(mock.callCount("C_Sign"), 0);
    }
    EXPECT_TRUE(mock.nothingLeaked());
    EXPECT_EQ(mock.successfulLogins(), mock.successfulLogouts());
  }
}

TEST_F(TokenServiceTest, AbsurdSlotCountIsAnErrorNotAnAllocation) {
  // Converted to CK_ULONG, -2 becomes a number just below the largest one. Reserving room for that
  // many slots would fail or exhaust the memory, so the count is refused with 0x05,
  // CKR_GENERAL_ERROR.
  mock.reportCount("C_GetSlotList", static_cast<CK_ULONG>(-2));
  EXPECT_EQ(errorOf([&] { manager->refreshTokenStatus(); }),
            AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed"));
  EXPECT_EQ(errorOf([&] { manager->tokenSnapshot(); }),
            AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed"));
}

// The module claims 1,048,576 bytes for a signature that was written into a 256-byte buffer. The
// result is cut to the buffer, since trusting the claim would read past its end, while the
// diagnostics keep the number the module gave.
TEST_F(TokenServiceTest, AbsurdSignatureLengthIsBoundedByTheBuffer) {
  mock.reportCount("C_Sign", 1u << 20);
  const SignResult result = manager->sign(request(thumbprintOf(der)));
  EXPECT_EQ(openssl::base64Decode(result.signatureBase64).value().size(), 256u);
  EXPECT_EQ(result.signOperationDiagnostics->returnedSignatureLength, 1 << 20);
  EXPECT_TRUE(clean());
}

// ---------------------------------------------------------------------------------------------
// Shutdown and reload

TEST_F(TokenServiceTest, ShutdownBeforeUseDoesNothing) {
  // Nothing was loaded, so there is nothing to finalise; even loading the module just to shut it
  // down would show up in the log.
  manager->shutdown();
  EXPECT_TRUE(mock.callLog().empty());
}

// After a shutdown the manager can be used again: the next operation fetches the function list and
// initialises a second time. The repeated shutdown in between does nothing, so C_Finalize is
// counted once.
TEST_F(TokenServiceTest, ShutdownFinalisesUnloadsAndTheNextCallReloads) {
  manager->loadLibrary();
  manager->shutdown();
  EXPECT_FALSE(mock.initialized());
  EXPECT_FALSE(manager->isLibraryLoaded());
  manager->shutdown();  // nothing loaded any more
  EXPECT_EQ(mock.callCount("C_Finalize"), 1);
  EXPECT_TRUE(manager->refreshTokenStatus().tokenPresent);
  EXPECT_EQ(mock.callCount("C_GetFunctionList"), 2);
  EXPECT_EQ(mock.callCount("C_Initialize"), 2);
}

// The destructor does the work of shutdown, so an agent that ends without calling it still
// finalises the module.
TEST_F(TokenServiceTest, DiscardedServiceFinalisesTheModule) {
  manager->loadLibrary();
  manager.reset();
  EXPECT_FALSE(mock.initialized());
  EXPECT_EQ(mock.callCount("C_Finalize"), 1);
}

// When C_Finalize fails, the module is still initialised, so the manager keeps it loaded.
// Unloading it would pull the code away from a live module, and a new C_Initialize would be
// refused; the counts of one show that neither is tried.
TEST_F(TokenServiceTest, FailedFinalizeLeavesTheModuleUsable) {
  manager->loadLibrary();
  mock.failCall("C_Finalize", CKR_DEVICE_ERROR);
  EXPECT_EQ(errorOf([&] { manager->shutdown(); }),
            AgentError::finalizationFailed("PKCS#11 operation failed"));
  EXPECT_TRUE(manager->isLibraryLoaded());
  EXPECT_EQ(manager->listCertificatesWithoutPIN().size(), 1u);
  EXPECT_FALSE(manager->sign(request(thumbprintOf(der))).signatureBase64.empty());
  EXPECT_EQ(mock.callCount("C_GetFunctionList"), 1);
  EXPECT_EQ(mock.callCount("C_Initialize"), 1);
  EXPECT_TRUE(clean());
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(TokenServiceTest, SecondSigningIsRefusedWhileTheFirstRuns) {
  const std::string thumbprint = thumbprintOf(der);
  manager->loadLibrary();
  // From here on C_Sign blocks inside the module, which keeps the first signing open for as long
  // as the test needs. The async launch policy matters: a deferred task would not start until
  // get().
  mock.holdSign(true);
  auto first = std::async(std::launch::async, [&] { return manager->sign(request(thumbprint)); });
  // Waits up to 10 seconds until the first signing has really reached C_Sign. Without this step
  // the second request could win the race and become the one that runs.
  ASSERT_EQ(mock.waitForSignsWaiting(1, 10'000), 1);

  // Run apart so that a second signing that queued instead of failing shows as a failure
  // here rather than as a hung test.
  auto second = std::async(std::launch::async,
                           [&] { return errorOf([&] { manager->sign(request(thumbprint)); }); });
  const bool refusedAtOnce = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(refusedAtOnce) << "the second signing waited for the first";
  mock.holdSign(refusedAtOnce);  // a queued signing needs the first to finish
  EXPECT_EQ(second.get(), AgentError::signingInProgress());
  // A zero wait just asks for the state: the first signing is still running although the second
  // one has been answered.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the refusal must not wait for the signing in progress";
  EXPECT_EQ(mock.callCount("C_Sign"), 1);

  mock.holdSign(false);
  EXPECT_FALSE(first.get().signatureBase64.empty());
  // Once the first signing has ended, the flag is cleared and a new request goes through, so a
  // refusal does not outlast its cause.
  EXPECT_FALSE(manager->sign(request(thumbprint)).signatureBase64.empty());
  EXPECT_TRUE(clean());
}

// A card can take seconds to sign; the token status is not held up behind it: the state read
// last is the answer, and the module is not asked while the signing holds it.
TEST_F(TokenServiceTest, TokenStatusWhileASigningHoldsTheTokenIsTheLastRead) {
  const std::string thumbprint = thumbprintOf(der);
  mock.setTokenInfo(MockPKCS11::makeTokenInfo("Card", "Maker", "Model", "42", CKF_LOGIN_REQUIRED));
  // This read fills the state that is given out later while the token is busy. Without an earlier
  // read there would be nothing to give out, and the call would wait, as the next test shows.
  const TokenSnapshot before = manager->tokenSnapshot();
  ASSERT_EQ(before.label, "Card");
  mock.holdSign(true);
  auto signing = std::async(std::launch::async, [&] { return manager->sign(request(thumbprint)); });
  ASSERT_EQ(mock.waitForSignsWaiting(1, 10'000), 1);
  // Taken while the signing is held, so a later difference can come just from the snapshot calls.
  const int tokenInfoCalls = mock.callCount("C_GetTokenInfo");

  auto snapshot = std::async(std::launch::async, [&] { return manager->tokenSnapshot(); });
  // Answered while C_Sign is still held.
  ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(snapshot.get(), before);
  // The unchanged count proves that the answer came from memory; the equal snapshot alone could
  // also have been a fresh read of the same card.
  EXPECT_EQ(mock.callCount("C_GetTokenInfo"), tokenInfoCalls);

  mock.holdSign(false);
  EXPECT_FALSE(signing.get().signatureBase64.empty());
  // With the token free again, the module is asked.
  manager->tokenSnapshot();
  EXPECT_EQ(mock.callCount("C_GetTokenInfo"), tokenInfoCalls + 1);
  EXPECT_TRUE(clean());
}

TEST_F(TokenServiceTest, OtherOperationsWaitForTheSigningInProgress) {
  const std::string thumbprint = thumbprintOf(der);
  // Loading looks at the slots but takes no snapshot, so the manager has no earlier state to
  // answer from and tokenSnapshot has to wait like refreshTokenStatus.
  manager->loadLibrary();
  mock.holdSign(true);
  auto signing = std::async(std::launch::async, [&] { return manager->sign(request(thumbprint)); });
  ASSERT_EQ(mock.waitForSignsWaiting(1, 10'000), 1);
  // Four at this point: two calls from loading and two from the signing's own slot choice.
  const int slotListsBefore = mock.callCount("C_GetSlotList");

  auto status = std::async(std::launch::async, [&] { return manager->refreshTokenStatus(); });
  auto snapshot = std::async(std::launch::async, [&] { return manager->tokenSnapshot(); });
  // Neither may reach the module while the signing's conversation is open.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Both operations have been started, yet the module has seen no further slot query. A call in
  // the middle could disturb the signing's session, or load a second conversation onto a card that
  // handles one at a time.
  EXPECT_EQ(mock.callCount("C_GetSlotList"), slotListsBefore);

  mock.holdSign(false);
  EXPECT_FALSE(signing.get().signatureBase64.empty());
  EXPECT_TRUE(status.get().tokenPresent);
  EXPECT_EQ(snapshot.get().status, TokenSnapshot::Status::present);
  // The module saw the signing's whole conversation before any status call.
  const Names log = mock.callLog();
  // There is one session in this test, the signing's, so the first C_CloseSession marks its end.
  // The slot queries before it must be the four counted earlier; more would mean that a status
  // call slipped in.
  const auto closeAt = std::find(log.begin(), log.end(), "C_CloseSession");
  ASSERT_NE(closeAt, log.end());
  EXPECT_EQ(std::count(log.begin(), closeAt, "C_GetSlotList"), slotListsBefore);
  EXPECT_TRUE(clean());
}

}  // namespace
}  // namespace velkor
