// Changing the token module while the agent runs (PKCS11Manager::switchModule) and the bounded
// load under it, against copies of the mock module (each copy its own token): what the old and
// the new module see, every bad module a user can pick, and a module that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11ModuleLoading.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/CertificateMinting.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::errorOf;
using test::MockModuleVariant;
using test::MockPKCS11;

// Applies to working modules as well, so it must leave them time to load, while each test of a
// silent module waits it out in full. The expected messages spell it as "0.3 s" and have to change
// with it.
constexpr auto kBound = 300ms;

// Waits (up to a generous limit) for a condition another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  // Up to 1000 sleeps of 10 ms, so at least 10 s before giving up. The condition is evaluated once
  // more for the result, so it must be harmless to call repeatedly.
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// A module file of its own for each role, so each has its own token state.
std::string copyOfMock(const test::TempDir& folder, const std::string& name,
                       MockModuleVariant variant = MockModuleVariant::standard) {
  const auto path = folder.path() / name;
  // The loader hands back the same library when one file is opened twice, and its globals with it.
  // Separate files are what keep the token state and call counts of two mocks apart.
  MockPKCS11::copyModule(variant, path);
  return path.string();
}

class PKCS11ModuleSwitchTest : public ::testing::Test {
 protected:
  // The two labels differ so that a token snapshot shows which module answered it. The short bound
  // is set here, before a test body makes its first call on the manager.
  void SetUp() override {
    second.setTokenInfo(MockPKCS11::makeTokenInfo("Card B", "Maker B", "Model B", "B-1",
                                                  CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED));
    first.setTokenInfo(MockPKCS11::makeTokenInfo("Card A", "Maker A", "Model A", "A-1",
                                                 CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED));
    manager.setLoadBound(kBound);
  }

  // Declaration order matters: the modules are copied into this folder and the manager takes its
  // path from `first`. Destruction runs the other way, so the manager goes while both mocks and
  // their files still exist.
  test::TempDir folder;
  MockPKCS11 first{copyOfMock(folder, "first.so")};
  MockPKCS11 second{copyOfMock(folder, "second.so")};
  PKCS11Manager manager{PKCS11Provider{"First", first.path()}};
};

// The snapshot at the start makes the manager load the first module; without it there would be
// nothing to finalise and the count of one would prove nothing.
TEST_F(PKCS11ModuleSwitchTest, FinalisesTheOldModuleAndServesTheNewOne) {
  EXPECT_EQ(manager.tokenSnapshot().label, "Card A");
  ASSERT_TRUE(first.initialized());

  const TokenStatus status = manager.switchModule(PKCS11Provider{"Second", second.path()});
  EXPECT_TRUE(status.libraryLoaded);
  EXPECT_TRUE(status.tokenPresent);
  // The status carries the provider's name here, not the label "Card B" stored on the token, which
  // the snapshot further down returns.
  EXPECT_EQ(status.tokenLabel, "Second");
  EXPECT_FALSE(first.initialized());
  EXPECT_EQ(first.callCount("C_Finalize"), 1);
  EXPECT_EQ(manager.tokenSnapshot().label, "Card B");
  EXPECT_EQ(manager.providerNameValue(), "Second");
  EXPECT_EQ(manager.provider(), (PKCS11Provider{"Second", second.path()}));
  EXPECT_TRUE(first.nothingLeaked());
}

// Holds functions rather than finished values because the folder, and so the path and the message
// containing it, exist only once the test is running.
struct BadModule {
  const char* name;
  // Makes the module file (in `folder`) and scripts it through a handle kept in `handles`;
  // returns its path.
  std::function<std::string(const test::TempDir& folder,
                            std::vector<std::unique_ptr<MockPKCS11>>& handles)>
      make;
  // The failure's text, from its beginning.
  std::function<std::string(const std::string& path)> description;
};

// Takes the manager and both mocks from the plain fixture and adds only the parameter, so these
// cases start from the same state as the other switch tests.
class PKCS11BadModuleSwitch : public PKCS11ModuleSwitchTest,
                              public ::testing::WithParamInterface<BadModule> {};

TEST_P(PKCS11BadModuleSwitch, FailsWithAClearMessageLeavesNoModuleAndAllowsAnotherChoice) {
  ASSERT_EQ(manager.tokenSnapshot().label, "Card A");
  // Lives until the end of the test, so a mock scripted by `make` keeps its handle during the
  // switch and the later calls.
  std::vector<std::unique_ptr<MockPKCS11>> handles;
  const std::string path = GetParam().make(folder, handles);
  const std::string expected = GetParam().description(path);

  const AgentError failure = errorOf([&] { manager.switchModule(PKCS11Provider{"Bad", path}); });
  // Only the beginning is compared, because some cases leave open what follows; the full text is
  // printed on failure.
  EXPECT_EQ(failure.errorDescription().substr(0, expected.size()), expected)
      << failure.errorDescription();
  // The previous module is gone, not kept half-alive.
  EXPECT_FALSE(first.initialized());
  // The refused module stays the current provider, so what the manager reports as its module fits
  // the error it goes on giving.
  EXPECT_EQ(manager.provider().libraryPath, path);
  // Later operations report the same failure instead of reaching any module.
  EXPECT_EQ(errorOf([&] { manager.tokenSnapshot(); }).kind(), failure.kind());

  // Choosing a working module afterwards needs no restart.
  EXPECT_TRUE(manager.switchModule(PKCS11Provider{"First", first.path()}).tokenPresent);
  // The first module was finalised by the failed switch, so this also shows that a module can be
  // taken into use again after C_Finalize.
  EXPECT_EQ(manager.tokenSnapshot().label, "Card A");
}

INSTANTIATE_TEST_SUITE_P(
    Choices, PKCS11BadModuleSwitch,
    ::testing::Values(BadModule{"NotASharedObject",
                                [](const test::TempDir& folder, auto&) {
                                  const auto path = folder.path() / "notes.so";
                                  // Longer than an ELF header, so the loader reads it as one.
                                  std::ofstream(path)
                                      << std::string(200, '#') << "\nnot a module\n";
                                  return path.string();
                                },
                                [](const std::string& path) {
                                  // The path comes twice: once in the agent's own words and once
                                  // at the start of the dynamic loader's message, which is
                                  // appended to them.
                                  return "Failed to load PKCS#11 library at " + path + ": " + path +
                                         ": invalid ELF header";
                                }},
                      BadModule{"WithoutGetFunctionList",
                                [](const test::TempDir& folder, auto&) {
                                  return copyOfMock(folder, "nolist.so",
                                                    MockModuleVariant::withoutGetFunctionList);
                                },
                                [](const std::string& path) {
                                  return "Failed to load PKCS#11 library at " + path +
                                         ": C_GetFunctionList symbol not found";
                                }},
                      BadModule{"InitializeFails",
                                [](const test::TempDir& folder, auto& handles) {
                                  const std::string path = copyOfMock(folder, "initfails.so");
                                  // The script is set through a handle on the same file the
                                  // manager will load, and the handle is stored so that it
                                  // outlasts this function.
                                  handles.push_back(std::make_unique<MockPKCS11>(path));
                                  handles.back()->failCall("C_Initialize", CKR_DEVICE_ERROR);
                                  return path;
                                },
                                [](const std::string&) {
                                  // Stops at the colon, leaving the wording for the module's error
                                  // code open.
                                  return std::string("PKCS#11 initialization failed: ");
                                }},
                      BadModule{"PathVanishedBeforeLoading",
                                [](const test::TempDir& folder, auto&) {
                                  // Copied first and then removed, like a module uninstalled
                                  // between being picked and being loaded. The message differs
                                  // from that of a file which exists but cannot be loaded.
                                  const std::string path = copyOfMock(folder, "vanishing.so");
                                  std::filesystem::remove(path);
                                  return path;
                                },
                                [](const std::string& path) {
                                  return "PKCS#11 library not found at " + path;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// The switch runs on its own thread so the test can put a limit on it. Meanwhile C_Initialize is
// held, which stands for a driver that never returns.
TEST_F(PKCS11ModuleSwitchTest, AModuleThatNeverAnswersIsGivenUpAfterTheBoundAndNotRetried) {
  const std::string path = copyOfMock(folder, "hanging.so");
  MockPKCS11 hanging(path);
  hanging.holdInitialize(true);

  auto switching = std::async(std::launch::async, [&] {
    return errorOf([&] { manager.switchModule(PKCS11Provider{"Hanging", path}); });
  });
  // Bounded: the switch returns while the module still sits in C_Initialize. (The limit only
  // keeps a broken bound from hanging the run.)
  ASSERT_EQ(switching.wait_for(60s), std::future_status::ready);
  const AgentError failure = switching.get();
  EXPECT_EQ(failure.kind(), AgentError::Case::initializationFailed);
  EXPECT_EQ(failure.errorDescription(), "PKCS#11 initialization failed: the module at " + path +
                                            " did not answer within 0.3 s");
  // The text begins like that of a module whose C_Initialize returns an error, so callers have
  // this check to tell silence from refusal.
  EXPECT_TRUE(isUnansweredModule(failure));

  // Other operations get the same answer at once, without a second thread lost to the module.
  EXPECT_EQ(errorOf([&] { manager.tokenSnapshot(); }).errorDescription(),
            failure.errorDescription());
  // Still held at this point, so the failures above were reported without the module ever having
  // finished its start.
  EXPECT_FALSE(hanging.initialized());

  // The user picks another module; the stuck one, once it answers, is finalised by its thread.
  EXPECT_TRUE(manager.switchModule(PKCS11Provider{"Second", second.path()}).tokenPresent);
  hanging.holdInitialize(false);
  // Polled, because the clean-up happens on the thread left behind in the module, at some moment
  // after the hold is lifted.
  EXPECT_TRUE(eventually([&] { return hanging.callCount("C_Finalize") == 1; }));
  EXPECT_FALSE(hanging.initialized());
  // One call in all: neither the snapshot nor the second switch went back to the silent module.
  EXPECT_EQ(hanging.callCount("C_Initialize"), 1);
}

// Finalising a module while another thread is inside it would break that call, so the switch has
// to wait. The order is forced with a held signature: signing enters the module, the switch is
// requested, and only then is the signature released.
TEST_F(PKCS11ModuleSwitchTest, ASigningInProgressFinishesOnTheOldModuleFirst) {
  // Minted for the same RSA key that the mock receives as its private key, under the same id, so
  // the signature can be checked against this certificate at the end.
  const Bytes der = CertificateMinting::mintCertificate(test::signingProfile("Switch Signer"),
                                                        test::sharedRSAKey(0), test::sharedECKey());
  first.setPIN("1234");
  first.addCertificate({0x01}, "Signing Key", der);
  first.addPrivateKey(test::MockPrivateKey{
      .id = {0x01}, .label = "Signing Key", .signingKey = test::sharedRSAKey(0)});
  manager.loadLibrary();
  first.holdSign(true);
  auto signing = std::async(std::launch::async, [&] {
    return manager.sign(SignRequest{
        "0f8fad5b-d9cb-469f-a165-70867728950e", "a3f1c2d4e5f60718293a4b5c6d7e8f90", "login",
        std::string(64, 'A'), openssl::hexLower(openssl::sha256(der)), "1234"});
  });
  // Without this wait the switch could get in before the signing reached the module, and the test
  // would pass or fail by chance.
  ASSERT_EQ(first.waitForSignsWaiting(1, 10'000), 1);

  auto switching = std::async(std::launch::async, [&] {
    return manager.switchModule(PKCS11Provider{"Second", second.path()});
  });
  // A timeout is the wanted result: the switch is still waiting after 100 ms while the signature
  // is held.
  EXPECT_EQ(switching.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(first.callCount("C_Finalize"), 0) << "the module went away under the signing";

  first.holdSign(false);
  const SignResult result = signing.get();
  EXPECT_TRUE(test::verifiesWithCertificate(der, result));
  EXPECT_TRUE(switching.get().tokenPresent);
  EXPECT_TRUE(first.nothingLeaked());
  EXPECT_EQ(first.callCount("C_Finalize"), 1);
}

// A probe must not leave the module initialised, whatever it finds, since the module may be the
// next one chosen.
TEST(PKCS11ModuleProbeTest, SaysWhetherAModuleLoadsAndHoldsATokenAndLeavesItFinalised) {
  test::TempDir folder;
  MockPKCS11 mock(copyOfMock(folder, "probed.so"));
  EXPECT_EQ(probePKCS11Module(mock.path(), kBound), (PKCS11ModuleProbe{true, true, ""}));
  EXPECT_FALSE(mock.initialized());
  // A slot with no token in it: the module still counts as loading, and only the token answer
  // turns false.
  mock.setSlots({{1, false}});
  EXPECT_EQ(probePKCS11Module(mock.path(), kBound), (PKCS11ModuleProbe{true, false, ""}));

  const PKCS11ModuleProbe missing = probePKCS11Module((folder.path() / "gone.so").string(), kBound);
  EXPECT_FALSE(missing.loads);
  EXPECT_EQ(missing.failure,
            "PKCS#11 library not found at " + (folder.path() / "gone.so").string());

  mock.holdInitialize(true);
  const PKCS11ModuleProbe hanging = probePKCS11Module(mock.path(), kBound);
  EXPECT_FALSE(hanging.loads);
  EXPECT_NE(hanging.failure.find("did not answer within 0.3 s"), std::string::npos);
  mock.holdInitialize(false);
  // Three finalisations: one for each of the two completed probes and one from the held probe once
  // it is released. The probe of the missing file never touched this mock.
  EXPECT_TRUE(eventually([&] { return mock.callCount("C_Finalize") == 3; }));
  EXPECT_FALSE(mock.initialized());
}

}  // namespace
}  // namespace velkor
