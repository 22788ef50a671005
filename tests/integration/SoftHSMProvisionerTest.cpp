/*
 * Runs token provisioning end to end and reads the result back through PKCS#11, mostly against a
 * real SoftHSM module and, for scripted failures, against a mock that logs the calls it receives.
 * The provisioning tests follow one order: write the configuration, initialise a token, then
 * import objects under its label. The demo token tests cover creation, reuse and rebuilding on top
 * of that, and the fixture test feeds certificates read from a token into certificate selection.
 * Two pieces of process-wide state shape the set-up: the SOFTHSM2_CONF variable, which tells
 * SoftHSM where its token store is, and the module's single initialisation per process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/token/CertificateParser.h"
#include "core/token/CertificateSelection.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/DigestInfoBuilder.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/DemoToken.h"
#include "demo/SoftHSMTokenProvisioner.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"

namespace velkor::test {
namespace {

// A file that cannot be opened yields an empty string, so a missing configuration shows up as a
// failed text search and not as an exception.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// PKCS#1 v1.5 signing pads its input as given, so the hash and its DigestInfo wrapper have to be
// made before signRSAPKCS. The verifying side takes the plain message instead.
Bytes digestInfoFor(const Bytes& message) {
  auto digest = openssl::sha256(message);
  return DigestInfoBuilder::build(digest);
}

TEST(SoftHSMProvisionerTest, ConfigurationPointsAtTheFolderOwnTokenStore) {
  TempDir dir;
  SoftHSMTokenProvisioner provisioner(dir / "hsm");
  provisioner.writeConfiguration();
  const std::string text = readFile(provisioner.configurationPath());
  // The trailing newline pins the end of the value: a longer path that merely starts with the
  // expected one would not match.
  EXPECT_NE(text.find("directories.tokendir = " + (dir / "hsm" / "tokens").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::filesystem::is_directory(provisioner.tokenDirectory()));
  const auto perms = std::filesystem::status(provisioner.tokenDirectory()).permissions();
  // Masking leaves just the group and others bits, so a single one of them fails the check: 0700
  // gives none, while 0750 would leave 0050.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(SoftHSMProvisionerTest, ImportedObjectsAreReadableAndTheKeySignsForTheCertificate) {
  // The entries use different key numbers, 0 and 1, so the second certificate can serve as the
  // negative case when the signature is verified.
  SoftHSMToken token({{"Alice Key", {0xA1, 0x01}, signingProfile("Alice"), 0, true, true, true},
                      {"Orphan Cert", {0xB2}, signingProfile("Orphan"), 1, true, false, false}});
  SoftHSMClient client;
  auto slots = client.slotsWithLabel(SoftHSMToken::label);
  ASSERT_EQ(slots.size(), 1u);
  auto session = client.openSession(slots.front());

  // Certificates are public objects: visible before login, with value, id and label as imported.
  auto certificates = session->find(CKO_CERTIFICATE);
  // Sizes are asserted, not merely expected, where front() follows, because front() on an empty
  // vector is undefined.
  ASSERT_EQ(certificates.size(), 2u);
  auto alice = session->find(CKO_CERTIFICATE, Bytes{0xA1, 0x01});
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(session->attribute(alice.front(), CKA_VALUE), token.entries()[0].certificateDER);
  const std::string aliceLabel = "Alice Key";
  EXPECT_EQ(session->attribute(alice.front(), CKA_LABEL),
            Bytes(aliceLabel.begin(), aliceLabel.end()));
  // Without a login PKCS#11 hides private objects from a search, so the result is empty rather
  // than an error.
  EXPECT_TRUE(session->find(CKO_PRIVATE_KEY).empty()) << "private keys must need a login";

  session->login(SoftHSMToken::userPIN);
  auto keys = session->find(CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u) << "the orphan certificate has no key";
  auto aliceKey = session->find(CKO_PRIVATE_KEY, Bytes{0xA1, 0x01});
  ASSERT_EQ(aliceKey.size(), 1u);
  EXPECT_EQ(session->find(CKO_PUBLIC_KEY, Bytes{0xA1, 0x01}).size(), 1u);
  EXPECT_TRUE(session->find(CKO_PRIVATE_KEY, Bytes{0xB2}).empty());
  // The key is sensitive: its private exponent can never be read back.
  EXPECT_FALSE(session->attribute(aliceKey.front(), CKA_PRIVATE_EXPONENT).has_value());

  const std::string text = "{\"challenge_id\":\"c\"}";
  Bytes message(text.begin(), text.end());
  Bytes signature = session->signRSAPKCS(aliceKey.front(), digestInfoFor(message));
  // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verifySHA256RSASignature(token.entries()[0].certificateDER, message, signature));
  // ... and not against another key's certificate.
  EXPECT_FALSE(verifySHA256RSASignature(token.entries()[1].certificateDER, message, signature));
}

TEST(SoftHSMProvisionerTest, WrongPINIsReportedWithoutThePIN) {
  TempDir dir;
  SoftHSMTokenProvisioner provisioner(dir.path());
  provisioner.writeConfiguration();
  provisioner.initializeToken("PIN Case", "secret-1234", "so-secret-5678");
  // Only the provisioning error is caught. An exception of another type escapes the test body, and
  // gtest reports that as a failure too.
  try {
    // With an empty import list no object can cause the failure, so it has to come from the login,
    // which takes place even when there is nothing to import.
    provisioner.importObjects("PIN Case", "wrong-pin-999", {});
    FAIL() << "login with a wrong PIN succeeded";
  } catch (const SoftHSMProvisioningError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("C_Login"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-pin-999"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-1234"), std::string::npos) << message;
  }
}

TEST(SoftHSMProvisionerTest, UnknownTokenLabelAndMissingUtilityFailClearly) {
  TempDir dir;
  SoftHSMTokenProvisioner provisioner(dir.path());
  provisioner.writeConfiguration();
  // The configuration exists but no token has been initialised in it, so the label cannot be
  // found.
  EXPECT_THROW(provisioner.importObjects("No Such Token", "1234", {}), SoftHSMProvisioningError);

  SoftHSMTokenProvisioner withoutUtility(dir.path(), SoftHSMTokenProvisioner::defaultModulePath,
                                         "velkor-no-such-softhsm2-util");
  try {
    // The utility is needed when a token is initialised, so constructing the provisioner with an
    // unknown name succeeds and the error appears here.
    withoutUtility.initializeToken("Label", "1234", "5678");
    FAIL() << "a missing utility was not reported";
  } catch (const SoftHSMProvisioningError& error) {
    EXPECT_NE(std::string(error.what()).find("softhsm2"), std::string::npos) << error.what();
  }
}

TEST(SoftHSMProvisionerTest, RefusesToImportWhileTheModuleIsInUseInTheProcess) {
  auto token = SoftHSMToken::withSigningCertificate();
  // This client must stay alive across the import, since it keeps the module initialised.
  // Initialisation is shared by the whole process, so a C_Finalize issued by the provisioner would
  // also end this client's use of the module.
  SoftHSMClient inUse;
  SoftHSMTokenProvisioner provisioner(token->folder());
  try {
    provisioner.importObjects(SoftHSMToken::label, SoftHSMToken::userPIN, {});
    FAIL() << "imported into a module initialised elsewhere in the process";
  } catch (const SoftHSMProvisioningError& error) {
    EXPECT_NE(std::string(error.what()).find("already initialised"), std::string::npos)
        << error.what();
  }
  // The other user's initialisation is left intact.
  EXPECT_EQ(inUse.slotsWithLabel(SoftHSMToken::label).size(), 1u);
}

TEST(SoftHSMProvisionerTest, ConfigurationVariableIsSetForTheChildOnlyAndRestored) {
  TempDir dir;
  // The outer value names a file that does not exist, so initialising and importing can succeed
  // only if the provisioner substitutes its own configuration for the duration of each step.
  ScopedEnv outer("SOFTHSM2_CONF", "/nonexistent/outer.conf");
  SoftHSMTokenProvisioner provisioner(dir.path());
  provisioner.writeConfiguration();
  provisioner.initializeToken("Env Case", "1234", "5678");
  provisioner.importObjects("Env Case", "1234", {});
  EXPECT_STREQ(std::getenv("SOFTHSM2_CONF"), "/nonexistent/outer.conf");
  // Shows that the token landed in this provisioner's own store.
  EXPECT_FALSE(std::filesystem::is_empty(provisioner.tokenDirectory()));
}

// A failing module call is named as the binding traced it, with its return value; whatever was
// set up before it (session, login, initialisation) is undone in reverse order.
TEST(SoftHSMProvisionerTest, ModuleFailuresNameTheCallAndUndoTheSetUp) {
  // One failure scenario. Both the message and the complete call sequence are compared exactly, so
  // an extra, missing or reordered module call fails the case.
  struct Case {
    std::string name;
    std::string failingCall;  // scripted to fail with failingValue; empty: none
    CK_RV failingValue;
    std::string pin;
    std::string message;
    std::vector<std::string> calls;  // as the module received them
  };
  // The calls common to every case that gets as far as opening a session. C_GetSlotList appears
  // twice because the first call asks for the count and the second fills the list; C_GetTokenInfo
  // then supplies the label to match.
  const std::vector<std::string> found = {"C_GetFunctionList", "C_Initialize", "C_GetSlotList",
                                          "C_GetSlotList", "C_GetTokenInfo"};
  // The first vector is taken by value, so extending it leaves the shared prefix unchanged for the
  // next case.
  auto plus = [](std::vector<std::string> calls, const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  // Only steps that succeeded are undone. A refused login closes the session and finalises but
  // does not log out, a refused session only finalises, and a refused C_Initialize is followed by
  // nothing. Return values appear as eight hex digits, so CKR_SESSION_COUNT reads 0x000000B1.
  const std::vector<Case> cases = {
      {"wrong PIN", "", 0, "0000", "C_Login failed with 0x000000A0",
       plus(found, {"C_OpenSession", "C_Login", "C_CloseSession", "C_Finalize"})},
      {"session refused", "C_OpenSession", CKR_SESSION_COUNT, "1234",
       "C_OpenSession failed with 0x000000B1", plus(found, {"C_OpenSession", "C_Finalize"})},
      {"slot list refused",
       "C_GetSlotList",
       CKR_DEVICE_ERROR,
       "1234",
       "C_GetSlotList(count) failed with 0x00000030",
       {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_Finalize"}},
      {"initialisation refused",
       "C_Initialize",
       CKR_HOST_MEMORY,
       "1234",
       "C_Initialize failed with 0x00000002",
       {"C_GetFunctionList", "C_Initialize"}},
      // The mock module has no C_CreateObject: nothing is called, the texts of the binding apply.
      {"no C_CreateObject", "", 0, "1234", "PKCS#11 error C_CreateObject: Function unavailable",
       plus(found, {"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession", "C_Finalize"})},
  };
  TempDir dir;
  test::MockPKCS11 mock;
  SoftHSMTokenProvisioner provisioner(dir.path(), test::mockModulePath());
  // The last case needs a real object to import, because an empty list would never reach object
  // creation.
  const SoftHSMObjectImport key{{0x01}, "Key", sharedRSAKey(0), {}, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole call log is compared for each case, so calls left over from the previous one would
    // break it. The failure is scripted after the reset, and the token label has to equal the one
    // passed to importObjects for the run to get past the slot search.
    mock.reset();
    mock.setTokenInfo(test::MockPKCS11::makeTokenInfo("Mock Token", "m", "m", "1", 0));
    if (!c.failingCall.empty()) mock.failCall(c.failingCall, c.failingValue);
    try {
      provisioner.importObjects("Mock Token", c.pin, {key});
      // Records the failure without leaving the test, so the call log, the leak check and the
      // remaining cases are still evaluated.
      ADD_FAILURE() << "provisioning succeeded";
    } catch (const SoftHSMProvisioningError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(mock.callLog(), c.calls);
    EXPECT_TRUE(mock.nothingLeaked());
  }

  SoftHSMTokenProvisioner withoutModule(dir.path(), dir / "no-module.so");
  try {
    withoutModule.importObjects("Mock Token", "1234", {});
    ADD_FAILURE() << "provisioning without a module succeeded";
  } catch (const SoftHSMProvisioningError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot load " + (dir / "no-module.so").string() + ": no such file");
  }
}

// Object creation through the binding on a real token: a private object needs the login.
TEST(SoftHSMProvisionerTest, BindingCreatesObjectsAndMapsRefusals) {
  auto token = SoftHSMToken::withSigningCertificate();
  // Has to be set before the module is initialised, which is when SoftHSM reads its configuration.
  ScopedEnv configuration("SOFTHSM2_CONF", token->configurationPath().c_str());
  PKCS11Library library(SoftHSMToken::modulePath());
  library.load();
  PKCS11Trace trace;
  // Declaration order matters for the guards: they are destroyed in reverse, login first, then
  // session, then initialisation, while the trace and the library declared above them still exist.
  InitializationGuard initialized(library, trace);
  CK_SLOT_ID slot = 0;
  // SoftHSM also offers a slot with an uninitialised token, so the right slot is found by label
  // and not by position.
  for (const CK_SLOT_ID candidate : library.getSlotList(true, trace)) {
    // PKCS#11 stores the label as a fixed 32-byte field padded with blanks, so it is converted
    // before being compared.
    if (pkcs11UTF8String(library.getTokenInfo(candidate, trace).label) == SoftHSMToken::label) {
      slot = candidate;
    }
  }
  SessionGuard session(library, slot, trace);

  // The attribute array holds pointers to these locals, which must therefore outlive both
  // createObject calls.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  std::string label = "binding data";
  // CKA_TOKEN false makes this a session object that disappears with the session and is not stored
  // on the token. CKA_PRIVATE true is what makes creation depend on the login.
  const CK_ATTRIBUTE privateData[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &no, sizeof no},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_LABEL, label.data(), label.size()}};
  // Drops the entries of the set-up calls, so that exactly one entry, the refused creation, is
  // left to check below.
  trace.clear();
  try {
    library.createObject(session.handle(), privateData, "data", trace);
    ADD_FAILURE() << "a private object was created without login";
  } catch (const AgentError& error) {
    EXPECT_EQ(error, AgentError::pkcs11Error("0x00000101", "User not logged in"));
  }
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].operation, "C_CreateObject(data)");
  EXPECT_EQ(trace[0].returnCode, static_cast<std::int64_t>(CKR_USER_NOT_LOGGED_IN));

  // The login comes only after the refusal, and the same attributes are then accepted, which shows
  // that the missing login was the sole obstacle.
  LoginGuard login(library, session.handle(), SoftHSMToken::userPIN, trace);
  const CK_OBJECT_HANDLE created =
      library.createObject(session.handle(), privateData, "data", trace);
  EXPECT_NE(created, CK_INVALID_HANDLE);
  // The search is by class alone, so the new handle is looked for among the results without
  // assuming it is the only one.
  const auto found = library.findObjectsOfClass(session.handle(), CKO_DATA, trace);
  EXPECT_NE(std::find(found.begin(), found.end(), created), found.end());
  EXPECT_EQ(library.readAttributeData(session.handle(), created, CKA_LABEL, trace),
            Bytes(label.begin(), label.end()));
}

TEST(DemoTokenTest, CreatedOnceWithAUsableSigningCertificateThenReused) {
  TempDir data;
  ScopedEnv pin("VELKOR_DEMO_PIN", "demo-4321");
  DemoToken first = ensureDemoToken(data.path());
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.label, "Velkor Demo Token");
  EXPECT_EQ(first.modulePath, SoftHSMTokenProvisioner::defaultModulePath);
  EXPECT_EQ(first.configurationPath, (data / "demo-token" / "softhsm2.conf").string());
  // The hint may name the variable that holds the PIN but must not reveal its value.
  EXPECT_EQ(first.pinHint.find("demo-4321"), std::string::npos);
  EXPECT_NE(first.pinHint.find("VELKOR_DEMO_PIN"), std::string::npos);
  EXPECT_NE(first.notice().find("demo token"), std::string::npos);
  EXPECT_NE(first.notice().find("VELKOR_PKCS11_MODULE"), std::string::npos);
  const auto marker = data / "demo-token" / "demo-token.json";
  ASSERT_TRUE(std::filesystem::exists(marker));
  // The marker's write time is kept to prove that the second call leaves the file untouched, which
  // the created flag alone would not show.
  const auto markerTime = std::filesystem::last_write_time(marker);

  DemoToken second = ensureDemoToken(data.path());
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.configurationPath, first.configurationPath);
  EXPECT_EQ(std::filesystem::last_write_time(marker), markerTime);

  ScopedEnv configuration("SOFTHSM2_CONF", first.configurationPath.c_str());
  SoftHSMClient client(first.modulePath);
  auto slots = client.slotsWithLabel(first.label);
  ASSERT_EQ(slots.size(), 1u) << "a second call must not create another token";
  auto session = client.openSession(slots.front());
  auto certificates = session->find(CKO_CERTIFICATE);
  ASSERT_EQ(certificates.size(), 1u);
  Bytes der = session->attribute(certificates.front(), CKA_VALUE).value();
  Bytes id = session->attribute(certificates.front(), CKA_ID).value();
  EXPECT_TRUE(CertificateParser::isValidForSigning(der));
  TokenCertificate parsed = CertificateParser::parse(der, "x");
  EXPECT_EQ(parsed.publicKeyAlgorithm, "RSA (2048 bit)");
  EXPECT_EQ(parsed.keyUsage, "Digital Signature, Non Repudiation");
  const auto lifetime = parsed.validUntil - parsed.validFrom;
  // The bounds bracket one year: 365 days are 8760 hours, between 8640 and 8880.
  EXPECT_GT(lifetime, std::chrono::hours(24 * 360));
  EXPECT_LT(lifetime, std::chrono::hours(24 * 370));

  session->login("demo-4321");
  // The key is looked up by the certificate's CKA_ID, the attribute that ties the two objects
  // together, so a mismatch between them would find nothing.
  auto keys = session->find(CKO_PRIVATE_KEY, id);
  ASSERT_EQ(keys.size(), 1u);
  DTBSInput input{"c-1", "00112233445566778899aabbccddeeff", DTBSInput::payloadHashHex("payload"),
                  "login", 1};
  Bytes dtbs = DTBSBuilder::build(input);
  // Signs built DTBS bytes and verifies them against the certificate read from the token, so the
  // stored key and certificate are proven to belong together.
  Bytes signature = session->signRSAPKCS(keys.front(), digestInfoFor(dtbs));
  EXPECT_TRUE(verifySHA256RSASignature(der, dtbs, signature));
}

TEST(DemoTokenTest, MissingSoftHSMModuleIsReportedBeforeAnythingIsCreated) {
  TempDir data;
  DemoTokenOptions options;
  options.modulePath = data / "no-libsofthsm2.so";
  try {
    ensureDemoToken(data.path(), options);
    FAIL() << "a demo token was made without a module";
  } catch (const SoftHSMProvisioningError& error) {
    EXPECT_NE(std::string(error.what()).find("softhsm2"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(data / "demo-token" / "tokens"));
}

TEST(DemoTokenTest, HalfCreatedTokenIsRebuiltAndDefaultPINApplies) {
  TempDir data;
  // Clears a PIN that may be set in the surrounding environment, which would otherwise hide the
  // default.
  ScopedEnv pin("VELKOR_DEMO_PIN", nullptr);
  EXPECT_EQ(demoTokenPIN(), "123456");
  // A token store left behind without the marker, as after an interrupted first start.
  std::filesystem::create_directories(data / "demo-token" / "tokens" / "stale");
  DemoToken token = ensureDemoToken(data.path());
  // The existing token folder does not count as a finished token: without the marker the token is
  // created afresh.
  EXPECT_TRUE(token.created);
  EXPECT_FALSE(std::filesystem::exists(data / "demo-token" / "tokens" / "stale"));

  ScopedEnv configuration("SOFTHSM2_CONF", token.configurationPath.c_str());
  SoftHSMClient client(token.modulePath);
  auto slots = client.slotsWithLabel(token.label);
  ASSERT_EQ(slots.size(), 1u);
  auto session = client.openSession(slots.front());
  EXPECT_NO_THROW(session->login("123456"));
}

// The token fixture's cases, read back through PKCS#11 the way the agent's listing reads them,
// leave exactly the certificates fit for signing, sorted by subject.
TEST(SoftHSMTokenFixtureTest, CasesReadBackThroughPKCS11SelectTheSigningCertificates) {
  // Covers one reason for each outcome: a plain signing certificate, an expired one, one limited
  // to key encipherment, one with no key usage and an empty id, and one without its private key.
  // Labels differ from subjects in several entries, so sorting by label would give another order.
  SoftHSMToken token({
      {"zulu", {0x01}, signingProfile("zulu")},
      {"expired", {0x02}, expiredProfile("Expired"), 1},
      {"encipher", {0x03}, keyEnciphermentOnlyProfile("Encipherment"), 2},
      {"no usage", {}, noKeyUsageProfile("No Usage"), 3},
      {"orphan", {0x05}, signingProfile("Alpha Orphan"), 1, true, false},
  });
  SoftHSMClient client;
  auto slots = client.slotsWithLabel(SoftHSMToken::label);
  ASSERT_EQ(slots.size(), 1u);
  auto session = client.openSession(slots.front());
  std::vector<CertificateSelection::CertificateObject> objects;
  for (CK_OBJECT_HANDLE handle : session->find(CKO_CERTIFICATE)) {
    Bytes label = session->attribute(handle, CKA_LABEL).value();
    // An empty id must still be read as a present attribute of zero length, because value() throws
    // when there is none.
    objects.push_back({handle, std::string(label.begin(), label.end()),
                       session->attribute(handle, CKA_VALUE).value(),
                       session->attribute(handle, CKA_ID).value()});
  }
  ASSERT_EQ(objects.size(), 5u);
  auto records = CertificateSelection::signingRecords(objects, std::chrono::system_clock::now());
  std::vector<std::string> subjects;
  for (const auto& record : records) subjects.push_back(record.certificate.subject);
  // Of five certificates the expired and the encipherment ones drop out. A missing key usage is
  // accepted, and so is the orphan, since the objects passed in carry no information about private
  // keys. The subject zulu was imported first but comes last.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Alpha Orphan", "No Usage", "zulu"}));
  EXPECT_TRUE(records[1].tokenID.empty());
  EXPECT_EQ(records[2].tokenID, Bytes{0x01});
  EXPECT_EQ(records[2].certificate.label, "zulu");
}

}  // namespace
}  // namespace velkor::test
