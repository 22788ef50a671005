// The real binary choosing its token module: `--list-modules`, `--module PATH` for one run, and
// the automatic choice among the modules p11-kit registers in the user's own configuration. The
// agent runs as an ordinary user where p11-kit must read that configuration.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures/AgentProcess.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/ModuleSandbox.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;

// Objects at namespace scope in one source file are initialised in the order they are written, so
// this folder has to stay above the two module paths built from it.
const std::string kModuleDir = VELKOR_TEST_PKCS11_MODULE_DIR;
const std::string kOpenSC = kModuleDir + "/opensc-pkcs11.so";
const std::string kTrust = kModuleDir + "/p11-kit-trust.so";
constexpr const char* kVendor = "/usr/local/lib/libakisp11.so";

// A sandbox whose p11-kit user configuration registers only what a test puts there. The agent's
// XDG_CONFIG_HOME is the home's .config, where p11-kit looks as well.
class ModuleChoiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed vendor module would change the answers: the listing expects "(not installed)"
    // for it, and the last test expects the start to fail on exactly this path.
    if (std::filesystem::exists(kVendor)) GTEST_SKIP() << "vendor module installed";
    std::filesystem::create_directories(config() / "pkcs11" / "modules");
    // With "only", p11-kit reads the user's configuration and leaves out the system's, so modules
    // registered on the machine cannot change the choice. The temporary stream closes at the end
    // of the statement, so the file is complete before an agent starts.
    std::ofstream(config() / "pkcs11" / "pkcs11.conf") << "user-config: only\n";
  }

  std::filesystem::path config() const { return sandbox_.path() / "home" / ".config"; }

  // The file name without ".module" is the name the agent shows for the module. The options are
  // appended as they stand, so each one needs its own line end, as in "trust-policy: yes\n". SetUp
  // must have made the folder.
  void registerModule(const std::string& name, const std::string& path,
                      const std::string& options = "") const {
    std::ofstream(config() / "pkcs11" / "modules" / (name + ".module"))
        << "module: " << path << "\n"
        << options;
  }

  // Writes the settings file as if an earlier run had stored this choice. It replaces the whole
  // file, so a second call leaves only the later path.
  void remember(const std::string& path) const {
    std::filesystem::create_directories(config() / "VelkorAgent");
    std::ofstream(config() / "VelkorAgent" / "VelkorAgent.conf")
        << "[General]\nvelkor.token.modulePath=" << path << "\n";
  }

  // The copy is made on the first call and found again on later ones, so the path stays the same
  // throughout a test. The file name matters: the --module test registers nothing and still
  // expects "velkor-mock" as the provider's name.
  std::string mockCopy() const {
    const auto path = sandbox_.path() / "velkor-mock.so";
    if (!std::filesystem::exists(path)) {
      test::MockPKCS11::copyModule(test::MockModuleVariant::standard, path);
    }
    return path.string();
  }

  // Returns as soon as the agent object is made. The caller then waits for the exit, as with
  // --list-modules, or for a line of output, as started() does.
  std::unique_ptr<AgentProcess> run(std::vector<std::string> arguments) {
    return std::make_unique<AgentProcess>(
        std::move(arguments),
        std::map<std::string, std::string>{
            {"XDG_CONFIG_HOME", config().string()},
            // OpenSC finds no reader daemon here, not the machine's.
            {"PCSCLITE_CSOCK_NAME", (sandbox_.path() / "no-pcscd.comm").string()}},
        sandbox_.path(), true);
  }

  // The agent's start, up to its token line.
  std::unique_ptr<AgentProcess> started(std::vector<std::string> arguments = {"--headless"}) {
    auto agent = run(std::move(arguments));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a pointer. After a timeout the test goes on and its own checks fail
    // too.
    EXPECT_TRUE(agent->waitForOutput("Token: ", 60s)) << agent->output() << agent->errors();
    return agent;
  }

  // Under root the token folder belongs to root while the agent runs as an ordinary user, so the
  // folder is handed over first. Otherwise both are the same user and nothing is needed. Call it
  // before the agent starts.
  std::string softHSMFolderHandedOver(const test::SoftHSMToken& token) const {
    if (geteuid() == 0) test::handOver(token.folder());
    return token.folder().string();
  }

  test::TempDir sandbox_;
};

TEST_F(ModuleChoiceEndToEnd, ListModulesProbesTheRegisteredVendorAndRememberedModules) {
  if (!std::filesystem::exists(kTrust)) GTEST_SKIP() << "p11-kit-trust not installed";
  const auto token = test::SoftHSMToken::withSigningCertificate();
  softHSMFolderHandedOver(*token);
  const std::string mock = mockCopy();
  registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());
  registerModule("velkor-mock", mock);
  // Registered so that the listing has a trust module to leave out; without this line the check
  // that its name is missing would prove nothing.
  registerModule("p11-kit-trust", kTrust, "trust-policy: yes\n");
  remember(mock);

  auto agent = run({"--list-modules"});
  // Listing ends by itself, so the test waits for the exit and sends no signal.
  ASSERT_EQ(agent->waitForExit(60s), 0) << agent->output() << agent->errors();
  const std::string& out = agent->output();
  auto has = [&out](const std::string& text) { return out.find(text) != std::string::npos; };
  // Searching backwards from position 0 can match only at the very start, so this also shows that
  // nothing is printed before the heading.
  EXPECT_EQ(out.rfind("Token modules registered with p11-kit:\n", 0), 0u) << out;
  EXPECT_TRUE(
      has("\n  velkor-softhsm: " + test::SoftHSMToken::modulePath() + " (loads, token present)\n"))
      << out;
  EXPECT_TRUE(has("\n  velkor-mock: " + mock + " (loads, token present)\n")) << out;
  EXPECT_FALSE(has("p11-kit-trust")) << out;
  EXPECT_TRUE(has(std::string("Vendor default:\n  AKIS: ") + kVendor + " (not installed)\n"))
      << out;
  EXPECT_TRUE(has("Remembered choice:\n  " + mock + " (loads, token present)\n")) << out;
  EXPECT_TRUE(
      has("At start: Token module velkor-mock (" + mock + "), chosen by: remembered choice\n"))
      << out;
  // Listing starts no agent.
  EXPECT_FALSE(std::filesystem::exists(agent->dataDirectory() / "tls"));
}

TEST_F(ModuleChoiceEndToEnd, TheModuleArgumentWinsForThisRunAndIsNotRemembered) {
  const std::string mock = mockCopy();
  // No module needs to exist at this path: it only has to differ from the argument, so that the
  // provider's name shows which of the two won and the settings file shows whether it was
  // overwritten.
  remember("/opt/elsewhere/libcard.so");
  auto agent = run({"--headless", "--module", mock});
  ASSERT_TRUE(agent->waitForOutput("Token: ", 60s)) << agent->output() << agent->errors();
  EXPECT_NE(agent->output().find("(provider velkor-mock)"), std::string::npos) << agent->output();
  EXPECT_NE(agent->errors().find("Token module velkor-mock (" + mock +
                                 "), chosen by: --module argument (this run)"),
            std::string::npos)
      << agent->errors();
  // The agent is stopped before the settings are read, so a write made during shutdown would be
  // noticed as well.
  EXPECT_EQ(agent->stop(SIGTERM), 0);
  std::ifstream settings(config() / "VelkorAgent" / "VelkorAgent.conf");
  const std::string kept((std::istreambuf_iterator<char>(settings)), {});
  EXPECT_NE(kept.find("velkor.token.modulePath=/opt/elsewhere/libcard.so"), std::string::npos)
      << kept;
}

TEST_F(ModuleChoiceEndToEnd, WithNothingConfiguredTheFirstRegisteredModuleWithATokenIsUsed) {
  if (!std::filesystem::exists(kOpenSC)) GTEST_SKIP() << "OpenSC not installed";
  const auto token = test::SoftHSMToken::withSigningCertificate();
  softHSMFolderHandedOver(*token);
  // OpenSC finds no reader here and so has no token. The agent has to pass over a module that
  // loads and settle on the one whose token is present.
  registerModule("opensc-pkcs11", kOpenSC);
  registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());

  auto agent = started();
  EXPECT_NE(agent->output().find(std::string("Token: present \"") + test::SoftHSMToken::label),
            std::string::npos)
      << agent->output();
  // The token line is looked for in the standard output, the reason for the choice in the error
  // output.
  EXPECT_NE(
      agent->errors().find("Token module velkor-softhsm (" + test::SoftHSMToken::modulePath() +
                           "), chosen by: automatic: first registered module with a token"),
      std::string::npos)
      << agent->errors();
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

TEST_F(ModuleChoiceEndToEnd, WithNoTokenAnywhereOpenSCIsKeptForACardInsertedLater) {
  if (!std::filesystem::exists(kOpenSC)) GTEST_SKIP() << "OpenSC not installed";
  // The only registered module has no token, yet it is the one chosen, and not the vendor path
  // that the start falls back to when nothing is registered.
  registerModule("opensc-pkcs11", kOpenSC);

  auto agent = started();
  EXPECT_NE(agent->output().find("Token: none present (provider opensc-pkcs11)"), std::string::npos)
      << agent->output();
  EXPECT_NE(agent->errors().find("Token module opensc-pkcs11 (" + kOpenSC +
                                 "), chosen by: automatic: OpenSC, waiting for a card"),
            std::string::npos)
      << agent->errors();
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

TEST_F(ModuleChoiceEndToEnd, ABadRememberedValueIsReportedAndTheStartGoesOn) {
  std::filesystem::create_directories(config() / "VelkorAgent");
  // Two paths separated by a comma cannot be taken as one path. As no module is registered either,
  // the start ends at the vendor path, which SetUp made sure is missing, hence the "not found"
  // text expected below.
  std::ofstream(config() / "VelkorAgent" / "VelkorAgent.conf")
      << "[General]\nvelkor.token.modulePath=/a.so, /b.so\n";
  auto agent = started();
  EXPECT_NE(agent->errors().find("The remembered token module setting is not a path"),
            std::string::npos)
      << agent->errors();
  EXPECT_NE(agent->output().find(std::string("Token: unavailable: PKCS#11 library not found at ") +
                                 kVendor),
            std::string::npos)
      << agent->output();
  // An unavailable token does not make the agent fail: it keeps running and still ends with status
  // 0.
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velkor
