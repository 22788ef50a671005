#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/pkcs11/PKCS11Library.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

constexpr const char* kSoftHSMModule = "/usr/lib/softhsm/libsofthsm2.so";

// Finalises SoftHSM whatever the test's outcome, so that later tests can initialise it again.
struct Finalizer {
  PKCS11Library& library;
  ~Finalizer() {
    PKCS11Trace ignored;
    try {
      library.finalize(ignored);
    } catch (const AgentError&) {
    }
  }
};

// The binding against a real module: its own token folder, a freshly initialised token.
TEST(PKCS11SoftHSMSmokeTest, LoadListSlotsAndReadTokenInfo) {
  ASSERT_TRUE(std::filesystem::exists(kSoftHSMModule)) << "softhsm2 is a test dependency";
  test::TempDir dir;
  std::filesystem::create_directory(dir / "tokens");
  const std::string config = (dir / "softhsm2.conf").string();
  std::ofstream(config) << "directories.tokendir = " << (dir / "tokens").string() << "\n"
                        << "objectstore.backend = file\nlog.level = ERROR\n";
  test::ScopedEnv softhsmConfig("SOFTHSM2_CONF", config.c_str());
  const std::string init =
      "softhsm2-util --init-token --free --label 'Velkor Smoke' --pin 1234 "
      "--so-pin 12345678 > '" +
      (dir / "init.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(init.c_str()), 0);

  PKCS11Library library(kSoftHSMModule);
  library.load();
  EXPECT_TRUE(library.hasDirectSignInit());
  EXPECT_TRUE(library.hasDirectSign());
  PKCS11Trace trace;
  library.initialize(trace);
  Finalizer finalizer{library};

  const auto slots = library.getSlotList(true, trace);
  ASSERT_FALSE(slots.empty());
  std::optional<CK_SLOT_ID> smokeSlot;
  for (const CK_SLOT_ID slot : slots) {
    const CK_TOKEN_INFO info = library.getTokenInfo(slot, trace);
    if (pkcs11UTF8String(info.label) != "Velkor Smoke") continue;
    smokeSlot = slot;
    EXPECT_EQ(pkcs11UTF8String(info.manufacturerID), "SoftHSM project");
    EXPECT_EQ(pkcs11UTF8String(info.model), "SoftHSM v2");
    EXPECT_FALSE(pkcs11UTF8String(info.serialNumber).empty());
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_FALSE(info.flags & CKF_USER_PIN_LOCKED);
  }
  ASSERT_TRUE(smokeSlot.has_value());

  library.verifyMechanism(*smokeSlot, trace);
  {
    SessionGuard session(library, *smokeSlot, trace);
    try {
      LoginGuard wrong(library, session.handle(), "0000", trace);
      ADD_FAILURE() << "a wrong PIN was accepted";
    } catch (const AgentError& error) {
      EXPECT_EQ(error, AgentError::wrongPIN());
    }
    LoginGuard login(library, session.handle(), "1234", trace);
    EXPECT_TRUE(library.findObjectsOfClass(session.handle(), CKO_PRIVATE_KEY, trace).empty());
  }
  const std::vector<std::string> tail = {"C_OpenSession",     "C_Login",       "C_Login",
                                         "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                                         "C_Logout",          "C_CloseSession"};
  ASSERT_GE(trace.size(), tail.size());
  std::vector<std::string> last;
  for (auto it = trace.end() - static_cast<std::ptrdiff_t>(tail.size()); it != trace.end(); ++it) {
    last.push_back(it->operation);
  }
  EXPECT_EQ(last, tail);
  EXPECT_EQ(trace[trace.size() - 7].returnCode, static_cast<std::int64_t>(CKR_PIN_INCORRECT));
}

}  // namespace
}  // namespace velkor
