#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11ErrorMapper.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/pkcs11/PKCS11Library.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/TempDir.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using test::errorOf;
using test::labels;
using test::MockModuleVariant;
using test::MockPKCS11;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

const Bytes kDigestInfo(51, 0x30);

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(PKCS11ErrorMapperTest, DescriptionsAndMappedErrors) {
  struct Case {
    CK_RV rv;
    std::string description;
    AgentError mapped;
  };
  const std::vector<Case> cases = {
      {CKR_FUNCTION_FAILED, "Function failed", AgentError::signingFailed("Function failed")},
      {CKR_ARGUMENTS_BAD, "Arguments bad", AgentError::pkcs11Error("0x00000007", "Arguments bad")},
      {CKR_DATA_INVALID, "Data invalid", AgentError::signingFailed("Data invalid: Data invalid")},
      {CKR_FUNCTION_NOT_SUPPORTED, "Function not supported", AgentError::unsupportedMechanism()},
      {CKR_KEY_NEEDED, "Key needed (secondary authentication required)",
       AgentError::signingFailed("Key needed (secondary authentication required)")},
      {CKR_KEY_TYPE_INCONSISTENT, "Key type inconsistent", AgentError::unsupportedKey()},
      {CKR_MECHANISM_INVALID, "Mechanism invalid", AgentError::unsupportedMechanism()},
      {CKR_PIN_INCORRECT, "PIN incorrect", AgentError::wrongPIN()},
      {CKR_PIN_LOCKED, "PIN locked", AgentError::tokenLocked()},
      {CKR_SIGNATURE_INVALID, "Signature invalid",
       AgentError::signingFailed("Signature invalid: Signature invalid")},
      {CKR_TOKEN_NOT_PRESENT, "Token not present", AgentError::noToken()},
      {CKR_USER_NOT_LOGGED_IN, "User not logged in",
       AgentError::pkcs11Error("0x00000101", "User not logged in")},
      {CKR_GENERAL_ERROR, "PKCS#11 operation failed",
       AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed")},
      {0x80000123, "PKCS#11 operation failed",
       AgentError::pkcs11Error("0x80000123", "PKCS#11 operation failed")},
  };
  EXPECT_EQ(PKCS11ErrorMapper::description(CKR_OK), "OK");
  for (const auto& c : cases) {
    EXPECT_EQ(PKCS11ErrorMapper::description(c.rv), c.description) << c.rv;
    EXPECT_EQ(PKCS11ErrorMapper::map(c.rv), c.mapped) << c.rv;
  }
  EXPECT_FALSE(PKCS11ErrorMapper::map(CKR_FUNCTION_FAILED).privateKeyDiagnostics().has_value());
}

TEST(PKCS11TypesTest, PaddedTextRule) {
  struct Case {
    Bytes input;
    std::string expected;
  };
  Bytes akis = bytesOf("AKIS");
  akis.resize(32, ' ');
  const std::vector<Case> cases = {
      {akis, "AKIS"},
      {{0xFF, 0xFE}, "FFFE"},
      {bytesOf(std::string("\0\0 Token 1 \t\0", 14)), "Token 1"},
      {bytesOf("\t  x y  \n"), "x y"},
      {bytesOf("\xC3\x87"
               "a\xC4\x9F  "),
       "\xC3\x87"
       "a\xC4\x9F"},                   // non-ASCII kept as is
      {{0xC0, 0x80}, "C080"},          // overlong NUL
      {{0xED, 0xA0, 0x80}, "EDA080"},  // surrogate
      {{0x41, 0xE2, 0x82}, "41E282"},  // truncated sequence
      {{}, ""},
      {bytesOf("        "), ""},
      // NULs and blanks mixed in the padding, in either order, go in one pass.
      {bytesOf(std::string("AB\0\0  ", 6)), "AB"},
      {bytesOf(std::string("AB  \0\0", 6)), "AB"},
      {bytesOf(std::string(" \0 \tAB \0 \0", 10)), "AB"},
      {bytesOf(std::string("A\0 B", 4)), std::string("A\0 B", 4)},  // inner ones stay
  };
  for (const auto& c : cases) EXPECT_EQ(pkcs11UTF8String(c.input), c.expected);
}

TEST(PKCS11TypesTest, AttributeAndMechanismNames) {
  EXPECT_EQ(pkcs11AttributeName(CKA_CLASS), "CKA_CLASS");
  EXPECT_EQ(pkcs11AttributeName(CKA_ALLOWED_MECHANISMS), "CKA_ALLOWED_MECHANISMS");
  EXPECT_EQ(pkcs11AttributeName(CKA_MODULUS_BITS), "CKA_MODULUS_BITS");
  EXPECT_EQ(pkcs11AttributeName(CKA_VALUE), "0x00000011");
  EXPECT_EQ(pkcs11MechanismName(CKM_RSA_PKCS), "CKM_RSA_PKCS");
  EXPECT_EQ(pkcs11MechanismName(CKM_SHA256_RSA_PKCS), "CKM_SHA256_RSA_PKCS");
  EXPECT_EQ(pkcs11MechanismName(CKM_SHA384_RSA_PKCS), "CKM_SHA384_RSA_PKCS");
  EXPECT_EQ(pkcs11MechanismName(CKM_SHA512_RSA_PKCS), "0x00000042");
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(PKCS11LibraryLoadTest, MissingFileThenAppearingLater) {
  test::TempDir dir;
  const std::string path = (dir / "libmodule.so").string();
  PKCS11Library library(path);
  const AgentError missing = errorOf([&] { library.load(); });
  EXPECT_EQ(missing, AgentError::libraryNotFound(path));
  EXPECT_EQ(missing.errorDescription(), "PKCS#11 library not found at " + path);
  EXPECT_FALSE(library.isLoaded());

  MockPKCS11::copyModule(MockModuleVariant::standard, path);
  MockPKCS11 mock(path);
  library.load();
  EXPECT_TRUE(library.isLoaded());
  EXPECT_TRUE(library.hasDirectSignInit());
  EXPECT_TRUE(library.hasDirectSign());
  PKCS11Trace trace;
  library.initialize(trace);
  EXPECT_TRUE(mock.initialized());
  EXPECT_EQ(labels(trace), std::vector<std::string>{"C_Initialize"});
}

TEST(PKCS11LibraryLoadTest, FileThatIsNotASharedLibrary) {
  test::TempDir dir;
  const std::string path = (dir / "notes.so").string();
  std::ofstream(path) << "not a shared object\n";
  PKCS11Library library(path);
  const AgentError error = errorOf([&] { library.load(); });
  EXPECT_EQ(error.kind(), AgentError::Case::libraryLoadFailed);
  EXPECT_EQ(error.path(), path);
  EXPECT_FALSE(error.detail().empty());
  EXPECT_FALSE(library.isLoaded());
  EXPECT_FALSE(library.hasModuleHandle());
}

TEST(PKCS11LibraryLoadTest, ModuleWithoutGetFunctionList) {
  const std::string path = test::mockModulePath(MockModuleVariant::withoutGetFunctionList);
  PKCS11Library library(path);
  EXPECT_EQ(errorOf([&] { library.load(); }),
            AgentError::libraryLoadFailed(path, "C_GetFunctionList symbol not found"));
  EXPECT_FALSE(library.isLoaded());
  EXPECT_TRUE(library.hasModuleHandle());  // kept until the object goes, as loaders expect
  PKCS11Trace trace;
  EXPECT_EQ(errorOf([&] { library.getSlotList(true, trace); }),
            AgentError::libraryLoadFailed(path, "Library is not loaded"));
  EXPECT_TRUE(trace.empty());
}

TEST(PKCS11LibraryLoadTest, GetFunctionListFailureUsesItsDescription) {
  MockPKCS11 mock;
  mock.failCall("C_GetFunctionList", CKR_HOST_MEMORY);
  PKCS11Library library(mock.path());
  EXPECT_EQ(errorOf([&] { library.load(); }),
            AgentError::libraryLoadFailed(mock.path(), "PKCS#11 operation failed"));
  mock.failCall("C_GetFunctionList", CKR_FUNCTION_FAILED);
  EXPECT_EQ(errorOf([&] { library.load(); }),
            AgentError::libraryLoadFailed(mock.path(), "Function failed"));
  // CKR_OK without a list is a failure too, not a load reported as "OK".
  mock.failCall("C_GetFunctionList", CKR_OK);
  EXPECT_EQ(errorOf([&] { library.load(); }),
            AgentError::libraryLoadFailed(mock.path(), "C_GetFunctionList returned no list"));
  EXPECT_FALSE(library.isLoaded());
}

TEST(PKCS11LibraryLoadTest, EveryOperationBeforeLoadReportsNotLoaded) {
  const std::string path = "/nonexistent/libmodule.so";
  PKCS11Library library(path);
  const AgentError notLoaded = AgentError::libraryLoadFailed(path, "Library is not loaded");
  PKCS11Trace trace;
  const std::vector<std::function<void()>> operations = {
      [&] { library.initialize(trace); },
      [&] { library.finalize(trace); },
      [&] { library.getSlotList(false, trace); },
      [&] { library.getTokenInfo(1, trace); },
      [&] { library.openSession(1, trace); },
      [&] { library.closeSession(1, trace); },
      [&] { library.login(1, "1234", trace); },
      [&] { library.logout(1, trace); },
      [&] { library.verifyMechanism(1, trace); },
      [&] { library.findObjectsOfClass(1, CKO_CERTIFICATE, trace); },
      [&] { library.readAttributeData(1, 1, CKA_VALUE, trace); },
  };
  for (const auto& operation : operations) EXPECT_EQ(errorOf(operation), notLoaded);

  EXPECT_EQ(library.readAttributeValue(1, 1, CKA_LABEL, trace),
            (PKCS11Library::AttributeResult{std::nullopt, CKR_FUNCTION_FAILED}));
  EXPECT_EQ(library.trySignInitBeforeFindFinal(1, trace), std::nullopt);
  EXPECT_EQ(
      errorOf([&] { library.signInit(1, 2, CKM_RSA_PKCS, trace); }),
      AgentError::pkcs11Error("0x00000006", "C_SignInit(CKM_RSA_PKCS) failed: Function failed"));
  EXPECT_EQ(errorOf([&] { library.signPreallocated(1, kDigestInfo, 2048, 0, trace); }),
            AgentError::signingFailed("C_Sign unavailable"));
  EXPECT_TRUE(trace.empty());
}

// ---------------------------------------------------------------------------------------------
// Operations against the mock module

class PKCS11LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(mock.nothingLeaked()); }

  PKCS11Library& loaded(MockModuleVariant variant = MockModuleVariant::standard) {
    library = std::make_unique<PKCS11Library>(test::mockModulePath(variant));
    library->load();
    PKCS11Trace ignored;
    library->initialize(ignored);
    return *library;
  }

  MockPKCS11 mock;
  std::unique_ptr<PKCS11Library> library;
  PKCS11Trace trace;
};

TEST_F(PKCS11LibraryTest, SessionLoginAndTokenInfoTraceEveryCall) {
  mock.setSlots({{4, false}, {7, true}, {9, true}});
  mock.setTokenInfo(MockPKCS11::makeTokenInfo("AKIS", "Velkor Labs", "CardOS", "0012AB",
                                              CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW));
  auto& lib = loaded();

  EXPECT_EQ(lib.getSlotList(true, trace), (std::vector<CK_SLOT_ID>{7, 9}));
  EXPECT_EQ(lib.getSlotList(false, trace), (std::vector<CK_SLOT_ID>{4, 7, 9}));
  const CK_TOKEN_INFO info = lib.getTokenInfo(7, trace);
  EXPECT_EQ(pkcs11UTF8String(info.label), "AKIS");
  EXPECT_EQ(pkcs11UTF8String(info.manufacturerID), "Velkor Labs");
  EXPECT_EQ(pkcs11UTF8String(info.model), "CardOS");
  EXPECT_EQ(pkcs11UTF8String(info.serialNumber), "0012AB");
  EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW);
  {
    SessionGuard session(lib, 7, trace);
    EXPECT_EQ(mock.openSessions(), 1);
    LoginGuard login(lib, session.handle(), "1234", trace);
    EXPECT_TRUE(mock.loggedIn());
  }
  EXPECT_EQ(mock.successfulLogouts(), 1);
  lib.finalize(trace);
  EXPECT_FALSE(mock.initialized());

  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_GetSlotList(count)", "C_GetSlotList",
                                                     "C_GetSlotList(count)", "C_GetSlotList",
                                                     "C_GetTokenInfo", "C_OpenSession", "C_Login",
                                                     "C_Logout", "C_CloseSession", "C_Finalize"}));
  EXPECT_TRUE(std::all_of(trace.begin(), trace.end(), [](auto& t) { return t.returnCode == 0; }));
}

TEST_F(PKCS11LibraryTest, EmptySlotListMakesOneCall) {
  mock.setSlots({{1, false}});
  auto& lib = loaded();
  EXPECT_TRUE(lib.getSlotList(true, trace).empty());
  EXPECT_EQ(labels(trace), std::vector<std::string>{"C_GetSlotList(count)"});
}

TEST_F(PKCS11LibraryTest, SlotListFailuresAreMapped) {
  auto& lib = loaded();
  mock.failCall("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(errorOf([&] { lib.getSlotList(true, trace); }), AgentError::noToken());
  // The list call (after a good count call) fails: the error is that of the second call.
  mock.failCall("C_GetSlotList", CKR_DEVICE_REMOVED, 1);
  trace.clear();
  EXPECT_EQ(errorOf([&] { lib.getSlotList(true, trace); }),
            AgentError::pkcs11Error("0x00000032", "PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_GetSlotList(count)", "C_GetSlotList"}));
  EXPECT_EQ(trace.back().returnCode, static_cast<std::int64_t>(CKR_DEVICE_REMOVED));
}

TEST_F(PKCS11LibraryTest, AbsurdCountsAreRefusedWithoutAllocating) {
  auto& lib = loaded();
  for (const CK_ULONG count : {CK_UNAVAILABLE_INFORMATION, CK_ULONG{1} << 40}) {
    mock.reportCount("C_GetSlotList", count);
    mock.reportCount("C_GetMechanismList", count);
    trace.clear();
    EXPECT_EQ(errorOf([&] { lib.getSlotList(true, trace); }),
              AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed"));
    EXPECT_EQ(labels(trace), std::vector<std::string>{"C_GetSlotList(count)"});
    EXPECT_EQ(errorOf([&] { lib.verifyMechanism(1, trace); }),
              AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed"));
  }
}

TEST_F(PKCS11LibraryTest, TokenInfoFailures) {
  mock.setSlots({{1, true}, {2, false}});
  auto& lib = loaded();
  EXPECT_EQ(errorOf([&] { lib.getTokenInfo(2, trace); }), AgentError::noToken());
  EXPECT_EQ(errorOf([&] { lib.getTokenInfo(99, trace); }),
            AgentError::pkcs11Error("0x00000003", "PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_GetTokenInfo", "C_GetTokenInfo"}));
}

TEST_F(PKCS11LibraryTest, LoginFailuresAreMappedAndLeaveNothingOpen) {
  struct Case {
    std::string pin;
    std::optional<CK_RV> scripted;
    AgentError expected;
  };
  const std::vector<Case> cases = {
      {"0000", std::nullopt, AgentError::wrongPIN()},
      {"1234", CKR_PIN_LOCKED, AgentError::tokenLocked()},
      {"1234", CKR_GENERAL_ERROR,
       AgentError::pkcs11Error("0x00000005", "PKCS#11 operation failed")},
  };
  auto& lib = loaded();
  for (const auto& c : cases) {
    if (c.scripted) mock.failCall("C_Login", *c.scripted);
    trace.clear();
    const AgentError error = errorOf([&] {
      SessionGuard session(lib, 1, trace);
      LoginGuard login(lib, session.handle(), c.pin, trace);
    });
    EXPECT_EQ(error, c.expected);
    // The failed login is not followed by a logout; the session is closed all the same.
    EXPECT_EQ(labels(trace),
              (std::vector<std::string>{"C_OpenSession", "C_Login", "C_CloseSession"}));
    EXPECT_TRUE(mock.nothingLeaked());
  }
  EXPECT_EQ(mock.callCount("C_Logout"), 0);
}

TEST_F(PKCS11LibraryTest, SessionAndLogoutFailuresCarryTheDescription) {
  auto& lib = loaded();
  mock.failCall("C_OpenSession", CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(errorOf([&] { lib.openSession(1, trace); }),
            AgentError::sessionOpenFailed("Token not present"));
  EXPECT_EQ(errorOf([&] { lib.closeSession(42, trace); }),
            AgentError::sessionCloseFailed("PKCS#11 operation failed"));  // handle invalid
  mock.reset();
  auto& reloaded = loaded();
  const CK_SESSION_HANDLE session = reloaded.openSession(1, trace);
  EXPECT_EQ(errorOf([&] { reloaded.logout(session, trace); }),
            AgentError::logoutFailed("User not logged in"));
  reloaded.closeSession(session, trace);
}

TEST_F(PKCS11LibraryTest, GuardCleanupFailuresNeverReplaceTheResult) {
  auto& lib = loaded();
  mock.failCall("C_Logout", CKR_DEVICE_ERROR);
  const AgentError error = errorOf([&] {
    SessionGuard session(lib, 1, trace);
    LoginGuard login(lib, session.handle(), "1234", trace);
    throw AgentError::certificateNotFound("ab");
  });
  EXPECT_EQ(error, AgentError::certificateNotFound("ab"));
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"}));
  EXPECT_EQ(trace[2].returnCode, static_cast<std::int64_t>(CKR_DEVICE_ERROR));
}

TEST_F(PKCS11LibraryTest, InitializeAndFinalizeFailures) {
  library = std::make_unique<PKCS11Library>(mock.path());
  library->load();
  mock.failCall("C_Initialize", CKR_FUNCTION_FAILED);
  EXPECT_EQ(errorOf([&] { library->initialize(trace); }),
            AgentError::initializationFailed("Function failed"));
  EXPECT_EQ(errorOf([&] { library->finalize(trace); }),
            AgentError::finalizationFailed("PKCS#11 operation failed"));  // not initialised
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_Initialize", "C_Finalize"}));
}

TEST_F(PKCS11LibraryTest, MissingFunctionsReportTheirTexts) {
  struct Case {
    std::string function;
    std::function<void(PKCS11Library&, PKCS11Trace&)> operation;
    AgentError expected;
  };
  const std::vector<Case> cases = {
      {"C_Initialize", [](auto& l, auto& t) { l.initialize(t); },
       AgentError::initializationFailed("C_Initialize unavailable")},
      {"C_Finalize", [](auto& l, auto& t) { l.finalize(t); },
       AgentError::finalizationFailed("C_Finalize unavailable")},
      {"C_GetSlotList", [](auto& l, auto& t) { l.getSlotList(true, t); },
       AgentError::pkcs11Error("C_GetSlotList", "Function unavailable")},
      {"C_GetTokenInfo", [](auto& l, auto& t) { l.getTokenInfo(1, t); },
       AgentError::pkcs11Error("C_GetTokenInfo", "Function unavailable")},
      {"C_OpenSession", [](auto& l, auto& t) { l.openSession(1, t); },
       AgentError::sessionOpenFailed("C_OpenSession unavailable")},
      {"C_CloseSession", [](auto& l, auto& t) { l.closeSession(1, t); },
       AgentError::sessionCloseFailed("C_CloseSession unavailable")},
      {"C_Login", [](auto& l, auto& t) { l.login(1, "1234", t); },
       AgentError::loginFailed("C_Login unavailable")},
      {"C_Logout", [](auto& l, auto& t) { l.logout(1, t); },
       AgentError::logoutFailed("C_Logout unavailable")},
      {"C_GetMechanismList", [](auto& l, auto& t) { l.verifyMechanism(1, t); },
       AgentError::unsupportedMechanism()},
      {"C_GetMechanismInfo", [](auto& l, auto& t) { l.verifyMechanism(1, t); },
       AgentError::unsupportedMechanism()},
      {"C_FindObjectsInit", [](auto& l, auto& t) { l.findObjectsOfClass(1, CKO_CERTIFICATE, t); },
       AgentError::certificateReadFailed("Find object functions unavailable")},
      {"C_FindObjects", [](auto& l, auto& t) { l.findObjectsOfClass(1, CKO_CERTIFICATE, t); },
       AgentError::certificateReadFailed("Find object functions unavailable")},
      {"C_FindObjectsFinal", [](auto& l, auto& t) { l.findPrivateKeyByTokenID(1, Bytes{1}, t); },
       AgentError::certificateReadFailed("Find object functions unavailable")},
      {"C_GetAttributeValue", [](auto& l, auto& t) { l.readAttributeData(1, 1, CKA_VALUE, t); },
       AgentError::certificateReadFailed("C_GetAttributeValue unavailable")},
      {"C_CreateObject", [](auto& l, auto& t) { l.createObject(1, {}, "data", t); },
       AgentError::pkcs11Error("C_CreateObject", "Function unavailable")},
  };
  for (const auto& c : cases) {
    mock.reset();
    mock.removeFunction(c.function);
    PKCS11Library lib(mock.path());
    lib.load();
    PKCS11Trace calls;
    EXPECT_EQ(errorOf([&] { c.operation(lib, calls); }), c.expected) << c.function;
    EXPECT_TRUE(calls.empty()) << c.function;
  }

  mock.reset();
  mock.removeFunction("C_GetAttributeValue");
  mock.removeFunction("C_FindObjectsFinal");
  PKCS11Library lib(mock.path());
  lib.load();
  EXPECT_EQ(lib.readAttributeValue(1, 1, CKA_LABEL, trace),
            (PKCS11Library::AttributeResult{std::nullopt, CKR_FUNCTION_FAILED}));
  EXPECT_EQ(lib.trySignInitBeforeFindFinal(1, trace), std::nullopt);
  EXPECT_TRUE(trace.empty());
}

TEST_F(PKCS11LibraryTest, VerifyMechanism) {
  auto& lib = loaded();
  lib.verifyMechanism(1, trace);
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_GetMechanismList(count)",
                                                     "C_GetMechanismList", "C_GetMechanismInfo"}));

  // The information query's answer does not matter once the mechanism is listed.
  mock.failCall("C_GetMechanismInfo", CKR_GENERAL_ERROR);
  trace.clear();
  EXPECT_NO_THROW(lib.verifyMechanism(1, trace));
  EXPECT_EQ(trace.back().returnCode, static_cast<std::int64_t>(CKR_GENERAL_ERROR));

  mock.setMechanisms({CKM_SHA256_RSA_PKCS, CKM_ECDSA});
  trace.clear();
  EXPECT_EQ(errorOf([&] { lib.verifyMechanism(1, trace); }), AgentError::unsupportedMechanism());
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{"C_GetMechanismList(count)", "C_GetMechanismList"}));

  mock.setMechanisms({});
  EXPECT_EQ(errorOf([&] { lib.verifyMechanism(1, trace); }), AgentError::unsupportedMechanism());

  mock.failCall("C_GetMechanismList", CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(errorOf([&] { lib.verifyMechanism(1, trace); }), AgentError::noToken());
}

TEST_F(PKCS11LibraryTest, SearchReturnsAtMost64Of70Objects) {
  std::vector<CK_OBJECT_HANDLE> created;
  for (int i = 0; i < 70; ++i) created.push_back(mock.addCertificate({1}, "c", {0x30}));
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  const auto found = lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace);
  EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>(created.begin(), created.begin() + 64));
  EXPECT_EQ(mock.callCount("C_FindObjects"), 1);
  EXPECT_EQ(mock.openSearches(), 0);
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_OpenSession", "C_FindObjectsInit",
                                                     "C_FindObjects", "C_FindObjectsFinal"}));
}

// A module may hand out fewer handles than asked while more remain: the search goes on until the
// module has none left, never past 64 objects.
TEST_F(PKCS11LibraryTest, SearchCollectsBatchesUntilTheModuleHasNoMore) {
  std::vector<CK_OBJECT_HANDLE> created;
  for (int i = 0; i < 10; ++i) created.push_back(mock.addCertificate({1}, "c", {0x30}));
  mock.setFindBatch(3);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  trace.clear();
  EXPECT_EQ(lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace), created);
  std::vector<std::string> expected = {"C_FindObjectsInit"};
  expected.insert(expected.end(), 5, "C_FindObjects");  // 3 + 3 + 3 + 1, then none
  expected.push_back("C_FindObjectsFinal");
  EXPECT_EQ(labels(trace), expected);

  for (int i = 10; i < 70; ++i) created.push_back(mock.addCertificate({1}, "c", {0x30}));
  mock.setFindBatch(7);
  EXPECT_EQ(lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace),
            std::vector<CK_OBJECT_HANDLE>(created.begin(), created.begin() + 64));
  EXPECT_EQ(mock.callCount("C_FindObjects"), 5 + 10);  // nine batches of 7, then room for one
  EXPECT_EQ(mock.openSearches(), 0);
}

TEST_F(PKCS11LibraryTest, SignInitDuringOpenSearchSeesKeysOfLaterBatches) {
  for (int i = 0; i < 4; ++i) mock.addPrivateKey({});
  const CK_OBJECT_HANDLE last = mock.addPrivateKey({});
  mock.setDefaultSignInitDuringSearch(CKR_KEY_FUNCTION_NOT_PERMITTED);
  mock.setSignInitDuringSearchResult(last, CKR_OK);
  mock.setFindBatch(2);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  EXPECT_EQ(lib.trySignInitBeforeFindFinal(session.handle(), trace),
            (PKCS11Library::PreSignMatch{last, CKR_OK}));
  lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, trace);
}

// A reader pulled out while the objects are listed: the failure is reported, the search is
// finished.
TEST_F(PKCS11LibraryTest, TokenRemovedBetweenBatches) {
  for (int i = 0; i < 5; ++i) mock.addCertificate({1}, "c", {0x30});
  mock.setFindBatch(2);
  mock.failCall("C_FindObjects", CKR_DEVICE_REMOVED, 1);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  trace.clear();
  EXPECT_EQ(errorOf([&] { lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace); }),
            AgentError::certificateReadFailed("PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects",
                                                     "C_FindObjects", "C_FindObjectsFinal"}));
  EXPECT_EQ(mock.openSearches(), 0);
}

TEST_F(PKCS11LibraryTest, SearchFailures) {
  mock.addCertificate({1}, "c", {0x30});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);

  mock.failCall("C_FindObjectsInit", CKR_OPERATION_ACTIVE);
  trace.clear();
  EXPECT_EQ(errorOf([&] { lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace); }),
            AgentError::certificateReadFailed("PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), std::vector<std::string>{"C_FindObjectsInit"});
  EXPECT_EQ(mock.callCount("C_FindObjectsFinal"), 0);

  mock.failCall("C_FindObjectsInit", CKR_OK, 1000);  // behaves normally again
  auto& again = lib;
  auto& second = session;
  mock.failCall("C_FindObjects", CKR_DEVICE_ERROR);
  trace.clear();
  EXPECT_EQ(errorOf([&] { again.findObjectsOfClass(second.handle(), CKO_CERTIFICATE, trace); }),
            AgentError::certificateReadFailed("PKCS#11 operation failed"));
  // The search is finished before the failure is reported.
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}));
  EXPECT_EQ(mock.openSearches(), 0);

  // A found count beyond the buffer is cut to the buffer.
  mock.failCall("C_FindObjects", CKR_OK, 1000);
  mock.reportCount("C_FindObjects", CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(again.findObjectsOfClass(second.handle(), CKO_CERTIFICATE, trace).size(), 64u);
  EXPECT_EQ(mock.openSearches(), 0);
}

// Ending a search cannot undo what it found: a failing C_FindObjectsFinal is recorded, never
// reported as the search's failure.
TEST_F(PKCS11LibraryTest, FailingSearchEndIsOnlyRecorded) {
  const CK_OBJECT_HANDLE certificate = mock.addCertificate({1}, "c", {0x30});
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({});
  mock.setSignInitDuringSearchResult(key, CKR_OK);
  mock.failCall("C_FindObjectsFinal", CKR_DEVICE_ERROR);
  auto& lib = loaded();
  // Each search in a session of its own: the refused end leaves the module's search open.
  {
    SessionGuard session(lib, 1, trace);
    trace.clear();
    EXPECT_EQ(lib.findObjectsOfClass(session.handle(), CKO_CERTIFICATE, trace),
              std::vector<CK_OBJECT_HANDLE>{certificate});
    ASSERT_EQ(labels(trace).back(), "C_FindObjectsFinal");
    EXPECT_EQ(trace.back().returnCode, static_cast<std::int64_t>(CKR_DEVICE_ERROR));
  }
  {
    SessionGuard session(lib, 1, trace);
    LoginGuard login(lib, session.handle(), "1234", trace);
    trace.clear();
    EXPECT_EQ(lib.trySignInitBeforeFindFinal(session.handle(), trace),
              (PKCS11Library::PreSignMatch{key, CKR_OK}));
    ASSERT_EQ(labels(trace).back(), "C_FindObjectsFinal(pre-sign)");
    EXPECT_EQ(trace.back().returnCode, static_cast<std::int64_t>(CKR_DEVICE_ERROR));
  }
}

// A module initialised for one task: finalised when the guard goes, not when initialising
// failed, and a failing finalize never escapes the guard.
TEST_F(PKCS11LibraryTest, InitializationGuardFinalisesOnlyWhatItInitialised) {
  library = std::make_unique<PKCS11Library>(mock.path());
  library->load();
  {
    InitializationGuard initialized(*library, trace);
    EXPECT_TRUE(mock.initialized());
  }
  EXPECT_FALSE(mock.initialized());
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_Initialize", "C_Finalize"}));

  mock.failCall("C_Initialize", CKR_GENERAL_ERROR);
  trace.clear();
  EXPECT_EQ(errorOf([&] { InitializationGuard initialized(*library, trace); }),
            AgentError::initializationFailed("PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), std::vector<std::string>{"C_Initialize"});

  mock.reset();
  mock.failCall("C_Finalize", CKR_DEVICE_ERROR);
  trace.clear();
  EXPECT_NO_THROW({ InitializationGuard initialized(*library, trace); });
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_Initialize", "C_Finalize"}));
  EXPECT_EQ(trace.back().returnCode, static_cast<std::int64_t>(CKR_DEVICE_ERROR));
}

TEST_F(PKCS11LibraryTest, PrivateKeysByTokenID) {
  mock.addPrivateKey({.id = {0xAA}});
  const CK_OBJECT_HANDLE wanted = mock.addPrivateKey({.id = {0xBB, 0x01}});
  mock.addCertificate({0xBB, 0x01}, "c", {0x30});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  EXPECT_TRUE(lib.findPrivateKeyByTokenID(session.handle(), {}, trace).empty());
  EXPECT_EQ(labels(trace), std::vector<std::string>{"C_OpenSession"});
  // Private objects stay hidden until login.
  EXPECT_TRUE(lib.findPrivateKeyByTokenID(session.handle(), Bytes{0xBB, 0x01}, trace).empty());
  LoginGuard login(lib, session.handle(), "1234", trace);
  EXPECT_EQ(lib.findPrivateKeyByTokenID(session.handle(), Bytes{0xBB, 0x01}, trace),
            std::vector<CK_OBJECT_HANDLE>{wanted});
}

TEST_F(PKCS11LibraryTest, SignInitDuringOpenSearch) {
  const CK_OBJECT_HANDLE first = mock.addPrivateKey({});
  const CK_OBJECT_HANDLE second = mock.addPrivateKey({});
  mock.setSignInitDuringSearchResult(first, CKR_KEY_FUNCTION_NOT_PERMITTED);
  mock.setSignInitDuringSearchResult(second, CKR_OK);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  trace.clear();
  const auto match = lib.trySignInitBeforeFindFinal(session.handle(), trace);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(*match, (PKCS11Library::PreSignMatch{second, CKR_OK}));
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{
                "C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)", "C_FindObjects(pre-sign)",
                "C_SignInit(CKM_RSA_PKCS,handle=" + std::to_string(first) + ")",
                "C_SignInit(CKM_RSA_PKCS,handle=" + std::to_string(second) + ")",
                "C_FindObjectsFinal(pre-sign)"}));
  EXPECT_EQ(trace[3].returnCode, static_cast<std::int64_t>(CKR_KEY_FUNCTION_NOT_PERMITTED));
  EXPECT_EQ(mock.openSearches(), 0);
  EXPECT_EQ(mock.activeSignatures(), 1);  // left initialised for C_Sign
}

TEST_F(PKCS11LibraryTest, SignInitDuringOpenSearchRefused) {
  mock.addPrivateKey({});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  trace.clear();
  EXPECT_EQ(lib.trySignInitBeforeFindFinal(session.handle(), trace), std::nullopt);
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{
                "C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)", "C_FindObjects(pre-sign)",
                "C_SignInit(CKM_RSA_PKCS,handle=1)", "C_FindObjectsFinal(pre-sign)"}));
  EXPECT_EQ(trace[3].returnCode, static_cast<std::int64_t>(CKR_OPERATION_ACTIVE));
  EXPECT_EQ(mock.openSearches(), 0);
  EXPECT_EQ(mock.activeSignatures(), 0);
}

TEST_F(PKCS11LibraryTest, SignInitDuringOpenSearchGoesThroughTheFunctionList) {
  // Without an exported C_SignInit the list's entry still starts the signature.
  MockPKCS11 variant(MockModuleVariant::withoutSignInitExport);
  const CK_OBJECT_HANDLE key = variant.addPrivateKey({});
  variant.setDefaultSignInitDuringSearch(CKR_OK);
  auto& lib = loaded(MockModuleVariant::withoutSignInitExport);
  {
    SessionGuard session(lib, 1, trace);
    LoginGuard login(lib, session.handle(), "1234", trace);
    EXPECT_EQ(lib.trySignInitBeforeFindFinal(session.handle(), trace),
              (PKCS11Library::PreSignMatch{key, CKR_OK}));
  }
  EXPECT_EQ(variant.callCount("C_SignInit"), 1);
  EXPECT_TRUE(variant.nothingLeaked());
}

TEST_F(PKCS11LibraryTest, SignInitDuringOpenSearchWithNoSignInitAnywhere) {
  MockPKCS11 variant(MockModuleVariant::withoutSignInitExport);
  variant.addPrivateKey({});
  variant.setDefaultSignInitDuringSearch(CKR_OK);
  variant.removeFunction("C_SignInit");
  auto& lib = loaded(MockModuleVariant::withoutSignInitExport);
  {
    SessionGuard session(lib, 1, trace);
    LoginGuard login(lib, session.handle(), "1234", trace);
    trace.clear();
    EXPECT_EQ(lib.trySignInitBeforeFindFinal(session.handle(), trace), std::nullopt);
    EXPECT_EQ(labels(trace), (std::vector<std::string>{
                                 "C_FindObjectsInit(pre-sign)", "C_FindObjects(pre-sign)",
                                 "C_FindObjects(pre-sign)", "C_FindObjectsFinal(pre-sign)"}));
  }
  EXPECT_EQ(variant.callCount("C_SignInit"), 0);
  EXPECT_TRUE(variant.nothingLeaked());
}

TEST_F(PKCS11LibraryTest, AttributeValueReads) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({.label = "Sign"});
  mock.setAttribute(key, CKA_ID, {});
  mock.failAttribute(key, CKA_MODULUS, CKR_ATTRIBUTE_SENSITIVE);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  trace.clear();
  const auto s = session.handle();

  EXPECT_EQ(lib.readAttributeValue(s, key, CKA_LABEL, trace),
            (PKCS11Library::AttributeResult{bytesOf("Sign"), CKR_OK}));
  EXPECT_EQ(lib.readAttributeValue(s, key, CKA_ID, trace),
            (PKCS11Library::AttributeResult{Bytes{}, CKR_OK}));
  EXPECT_EQ(lib.readAttributeValue(s, key, CKA_MODULUS, trace),
            (PKCS11Library::AttributeResult{std::nullopt, CKR_ATTRIBUTE_SENSITIVE}));
  EXPECT_EQ(lib.readAttributeValue(s, key, CKA_VALUE, trace),
            (PKCS11Library::AttributeResult{std::nullopt, CKR_ATTRIBUTE_TYPE_INVALID}));
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{
                "C_GetAttributeValue(CKA_LABEL.size)", "C_GetAttributeValue(CKA_LABEL)",
                "C_GetAttributeValue(CKA_ID.size)", "C_GetAttributeValue(CKA_MODULUS.size)",
                "C_GetAttributeValue(0x00000011.size)"}));
}

TEST_F(PKCS11LibraryTest, ImpossibleAttributeLengthsAreFailedReads) {
  const CK_OBJECT_HANDLE certificate = mock.addCertificate({1}, "c", Bytes(40, 0x30));
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  for (const CK_ULONG length : {CK_UNAVAILABLE_INFORMATION, CK_ULONG{1} << 40}) {
    mock.reportAttributeLength(certificate, CKA_VALUE, length);
    trace.clear();
    EXPECT_EQ(lib.readAttributeValue(session.handle(), certificate, CKA_VALUE, trace),
              (PKCS11Library::AttributeResult{std::nullopt, CKR_FUNCTION_FAILED}));
    EXPECT_EQ(labels(trace), std::vector<std::string>{"C_GetAttributeValue(0x00000011.size)"});
    const AgentError error =
        errorOf([&] { lib.readAttributeData(session.handle(), certificate, CKA_VALUE, trace); });
    EXPECT_EQ(error.kind(), AgentError::Case::certificateReadFailed);
  }
  EXPECT_EQ(mock.callCount("C_GetAttributeValue"), 4);  // size calls only
}

TEST_F(PKCS11LibraryTest, ValueCallLengthBoundsTheResult) {
  // The size query over-reports; the value call writes and reports the real 40 bytes.
  const Bytes der(40, 0x30);
  const CK_OBJECT_HANDLE certificate = mock.addCertificate({1}, "c", der);
  mock.reportAttributeLength(certificate, CKA_VALUE, 100);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  EXPECT_EQ(lib.readAttributeData(session.handle(), certificate, CKA_VALUE, trace), der);
  EXPECT_EQ(lib.readAttributeValue(session.handle(), certificate, CKA_VALUE, trace),
            (PKCS11Library::AttributeResult{der, CKR_OK}));
}

TEST_F(PKCS11LibraryTest, AttributeDataReads) {
  const Bytes der(700, 0x42);
  const CK_OBJECT_HANDLE certificate = mock.addCertificate({}, "Cert", der);
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  trace.clear();
  EXPECT_EQ(lib.readAttributeData(session.handle(), certificate, CKA_VALUE, trace), der);
  EXPECT_EQ(lib.readAttributeData(session.handle(), certificate, CKA_ID, trace), Bytes{});
  EXPECT_EQ(labels(trace),
            (std::vector<std::string>{"C_GetAttributeValue(size)", "C_GetAttributeValue",
                                      "C_GetAttributeValue(size)", "C_GetAttributeValue"}));
  mock.failAttribute(certificate, CKA_LABEL, CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(
      errorOf([&] { lib.readAttributeData(session.handle(), certificate, CKA_LABEL, trace); }),
      AgentError::certificateReadFailed("PKCS#11 operation failed"));
  mock.failCall("C_GetAttributeValue", CKR_FUNCTION_FAILED, 1);
  EXPECT_EQ(
      errorOf([&] { lib.readAttributeData(session.handle(), certificate, CKA_VALUE, trace); }),
      AgentError::certificateReadFailed("Function failed"));
}

TEST_F(PKCS11LibraryTest, SignInitThroughTheExportedSymbol) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  trace.clear();
  EXPECT_EQ(lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace), CKR_OK);
  // A second start while one is active is refused by the module and reported.
  EXPECT_EQ(errorOf([&] { lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace); }),
            AgentError::pkcs11Error("0x00000090",
                                    "C_SignInit(CKM_RSA_PKCS) failed: PKCS#11 operation failed"));
  EXPECT_EQ(labels(trace), (std::vector<std::string>{"C_SignInit(CKM_RSA_PKCS,handle=1)",
                                                     "C_SignInit(CKM_RSA_PKCS,handle=1)"}));
  // Both went through the function list, not the exported symbol.
  EXPECT_EQ(mock.callCount("C_SignInit"), 2);
  EXPECT_EQ(mock.callCount("exported C_SignInit"), 0);
}

// Signing takes the function list's C_SignInit and C_Sign (the entries every other call uses; a
// proxy module's exported symbols do not know its list's sessions) and falls back to the
// exported symbols only where the list has no entry.
TEST_F(PKCS11LibraryTest, SignEntryPointsPreferTheFunctionList) {
  struct Case {
    std::string name;
    MockModuleVariant variant;
    std::vector<std::string> emptyListEntries;
    int exportedSignInits;  // -1: no C_SignInit anywhere
    int exportedSigns;      // -1: no C_Sign anywhere
  };
  const std::vector<Case> cases = {
      {"list and exports", MockModuleVariant::standard, {}, 0, 0},
      {"list only", MockModuleVariant::withoutSignExports, {}, 0, 0},
      {"exports only", MockModuleVariant::standard, {"C_SignInit", "C_Sign"}, 1, 1},
      {"no C_SignInit", MockModuleVariant::withoutSignInitExport, {"C_SignInit"}, -1, 0},
      {"no C_Sign", MockModuleVariant::withoutSignExport, {"C_Sign"}, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockPKCS11 variant(c.variant);
    const CK_OBJECT_HANDLE key = variant.addPrivateKey({});
    for (const auto& function : c.emptyListEntries) variant.removeFunction(function);
    auto& lib = loaded(c.variant);
    {
      SessionGuard session(lib, 1, trace);
      LoginGuard login(lib, session.handle(), "1234", trace);
      trace.clear();
      if (c.exportedSignInits < 0) {
        EXPECT_EQ(errorOf([&] { lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace); }),
                  AgentError::pkcs11Error("0x00000006",
                                          "C_SignInit(CKM_RSA_PKCS) failed: Function failed"));
        EXPECT_EQ(lib.probeSignInit(session.handle(), key, CKM_RSA_PKCS, trace), std::nullopt);
        EXPECT_TRUE(trace.empty());
        EXPECT_EQ(variant.callCount("C_SignInit"), 0);
        continue;
      }
      EXPECT_EQ(lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace), CKR_OK);
      EXPECT_EQ(variant.callCount("exported C_SignInit"), c.exportedSignInits);
      trace.clear();
      if (c.exportedSigns < 0) {
        EXPECT_EQ(
            errorOf([&] { lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, trace); }),
            AgentError::signingFailed("C_Sign unavailable"));
        EXPECT_TRUE(trace.empty());
        EXPECT_EQ(variant.callCount("C_Sign"), 0);
        continue;
      }
      EXPECT_EQ(
          lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, trace).signature.size(),
          256u);
      EXPECT_EQ(labels(trace), std::vector<std::string>{"C_Sign"});
      EXPECT_EQ(variant.callCount("C_Sign"), 1);
      EXPECT_EQ(variant.callCount("exported C_Sign"), c.exportedSigns);
    }
    EXPECT_TRUE(variant.nothingLeaked());
  }
}

TEST_F(PKCS11LibraryTest, SignPreallocatedSizesTheBufferFromTheKey) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  struct Case {
    std::int64_t bits;
    std::int64_t buffer;
  };
  for (const Case c : {Case{1024, 256}, Case{2048, 256}, Case{2049, 384}, Case{3000, 384},
                       Case{3072, 384}, Case{4096, 512}}) {
    mock.setSignatureLength(static_cast<CK_ULONG>(c.buffer));
    lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace);
    trace.clear();
    const auto result = lib.signPreallocated(session.handle(), kDigestInfo, c.bits, 0, trace);
    EXPECT_EQ(result.signature.size(), static_cast<std::size_t>(c.buffer)) << c.bits;
    const SignOperationDiagnostics expected{
        51, c.bits, c.buffer, c.buffer, 0, 0, "preallocated-buffer"};
    EXPECT_EQ(result.diagnostics, expected) << c.bits;
    EXPECT_EQ(labels(trace), std::vector<std::string>{"C_Sign"});
  }
  EXPECT_EQ(mock.callCount("C_Sign"), 6);  // one call per signature, no length query
}

TEST_F(PKCS11LibraryTest, SignPreallocatedFailures) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  trace.clear();

  EXPECT_EQ(errorOf([&] { lib.signPreallocated(session.handle(), Bytes(50, 1), 2048, 0, trace); }),
            AgentError::signingFailed("DigestInfo must be 51 bytes, got 50"));
  EXPECT_TRUE(trace.empty());

  // No signature started: the module's refusal is reported with its code.
  EXPECT_EQ(errorOf([&] { lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, trace); }),
            AgentError::pkcs11Error("0x00000091", "C_Sign failed: PKCS#11 operation failed"));

  mock.failCall("C_Sign", CKR_DATA_INVALID);
  EXPECT_EQ(errorOf([&] { lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, trace); }),
            AgentError::pkcs11Error("0x00000020", "C_Sign failed: Data invalid"));

  // A module that claims to have written more than it was given: only the buffer is returned.
  mock.failCall("C_Sign", CKR_OK, 1000);
  mock.reportCount("C_Sign", 100000);
  lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace);
  const auto result = lib.signPreallocated(session.handle(), kDigestInfo, 2048, 7, trace);
  EXPECT_EQ(result.signature.size(), 256u);
  EXPECT_EQ(result.diagnostics.returnedSignatureLength, 100000);
  EXPECT_EQ(result.diagnostics.signInitReturnCode, 7);
}

TEST_F(PKCS11LibraryTest, TestsCanHoldTheSigningCall) {
  const CK_OBJECT_HANDLE key = mock.addPrivateKey({});
  auto& lib = loaded();
  SessionGuard session(lib, 1, trace);
  LoginGuard login(lib, session.handle(), "1234", trace);
  lib.signInit(session.handle(), key, CKM_RSA_PKCS, trace);
  mock.holdSign(true);
  PKCS11Trace signTrace;
  std::optional<PKCS11Library::PreallocatedSignResult> result;
  std::thread signer(
      [&] { result = lib.signPreallocated(session.handle(), kDigestInfo, 2048, 0, signTrace); });
  EXPECT_EQ(mock.waitForSignsWaiting(1, 10000), 1);
  EXPECT_FALSE(result.has_value());
  mock.holdSign(false);
  signer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->signature.size(), 256u);
  EXPECT_EQ(mock.waitForSignsWaiting(0, 0), 0);
}

TEST_F(PKCS11LibraryTest, DiscardingTheObjectClosesWithoutFinalize) {
  loaded();
  EXPECT_TRUE(mock.initialized());
  library.reset();
  EXPECT_EQ(mock.callCount("C_Finalize"), 0);

  PKCS11Library lib(mock.path());
  lib.load();
  lib.finalize(trace);
  lib.unload();
  EXPECT_FALSE(lib.isLoaded());
  EXPECT_FALSE(lib.hasModuleHandle());
  EXPECT_FALSE(lib.hasDirectSignInit());
  EXPECT_EQ(errorOf([&] { lib.getSlotList(true, trace); }),
            AgentError::libraryLoadFailed(mock.path(), "Library is not loaded"));
  // A later load starts afresh.
  lib.load();
  lib.initialize(trace);
  EXPECT_TRUE(mock.initialized());
}

}  // namespace
}  // namespace velkor
