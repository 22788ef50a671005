// The token layer over the PKCS#11 modules a Linux distribution ships, as a user reaches them:
// SoftHSM through p11-kit's proxy (registered in the test's own p11-kit configuration), the same
// wrapped in OpenSC's pkcs11-spy to see the calls, and OpenSC's module with no reader. Each test
// has its own HOME and XDG_CONFIG_HOME, so p11-kit reads only the configuration made here (plus
// the system's registrations where a test merges them in on purpose). p11-kit ignores a user's
// configuration in a process running as root, so under root the p11-kit part of a test runs in a
// child process that has become an ordinary user, as the agent runs.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "core/util/OpenSSLSupport.h"
#include "fixtures/ModuleSandbox.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {
namespace {

using test::Bytes;
using test::errorOf;

const std::string kModuleDir = VELKOR_TEST_PKCS11_MODULE_DIR;
const std::string kProxy = VELKOR_TEST_P11KIT_PROXY;
const std::string kOpenSC = kModuleDir + "/opensc-pkcs11.so";
const std::string kSpy = kModuleDir + "/pkcs11-spy.so";

std::string thumbprintOf(const Bytes& der) {
  return openssl::hexLower(openssl::sha256(der));
}

SignRequest requestFor(const Bytes& certificateDER, const std::string& pin) {
  return SignRequest{"7c9e6679-7425-40de-944b-e07fc1f90ae7",
                     "00112233445566778899aabbccddeeff0123",
                     "login",
                     std::string(64, 'a'),
                     thumbprintOf(certificateDER),
                     SecretText(pin)};
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool available(const std::string& path) {
  return std::filesystem::exists(path);
}

using test::asOrdinaryUser;
using test::ModuleSandbox;

class P11KitProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!available(kProxy)) GTEST_SKIP() << "p11-kit proxy not installed (p11-kit-modules)";
  }

  std::unique_ptr<PKCS11Manager> managerFor(const std::string& name, const std::string& path) {
    return std::make_unique<PKCS11Manager>(PKCS11Provider{name, path});
  }

  // From token status to a signature that OpenSSL verifies with the certificate.
  void signThroughout(PKCS11Manager& manager, const test::SoftHSMToken& token) {
    const TokenStatus status = manager.loadLibrary();
    EXPECT_TRUE(status.libraryLoaded);
    EXPECT_TRUE(status.tokenPresent);
    const TokenSnapshot snapshot = manager.tokenSnapshot();
    EXPECT_EQ(snapshot.status, TokenSnapshot::Status::present);
    EXPECT_EQ(snapshot.label, test::SoftHSMToken::label);
    EXPECT_EQ(snapshot.model, "SoftHSM v2");

    const Bytes& der = token.entries().at(0).certificateDER;
    const auto listed = manager.listCertificatesWithoutPIN();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().id, thumbprintOf(der));

    const SignResult result = manager.sign(requestFor(der, test::SoftHSMToken::userPIN));
    EXPECT_TRUE(test::verifiesWithCertificate(der, result));
    ASSERT_TRUE(result.privateKeyDiagnostics.has_value());
    EXPECT_EQ(result.privateKeyDiagnostics->matchMethod, "CKA_ID");
    EXPECT_EQ(result.pkcs11Traces.back().operation, "C_Sign");
    EXPECT_EQ(result.pkcs11Traces.back().returnCode, 0);

    // Nothing stayed open or logged in: the PIN test logs in afresh.
    EXPECT_EQ(manager.readCertificates(test::SoftHSMToken::userPIN).size(), 1u);
  }

  ModuleSandbox sandbox;
};

TEST_F(P11KitProxyTest, SoftHSMRegisteredForTheUserSignsThroughTheProxy) {
  const auto token = test::SoftHSMToken::withSigningCertificate();
  sandbox.userConfig("only");
  sandbox.registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());

  asOrdinaryUser({sandbox.home.path(), token->folder()}, [&] {
    const auto registered = registeredPKCS11Modules();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered.front().name, "velkor-softhsm");
    EXPECT_EQ(std::filesystem::canonical(registered.front().filename),
              std::filesystem::canonical(test::SoftHSMToken::modulePath()));

    auto manager = managerFor("p11-kit", kProxy);
    signThroughout(*manager, *token);
    manager->shutdown();
  });
}

// The system's own registrations (OpenSC, SoftHSM, ...) merged in do not get in the way: readers
// are out of reach, and the first slot with a token is the test token.
TEST_F(P11KitProxyTest, SystemRegistrationsMergedInDoNotBreakIt) {
  const auto token = test::SoftHSMToken::withSigningCertificate();
  sandbox.userConfig("merge");
  sandbox.registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());

  asOrdinaryUser({sandbox.home.path(), token->folder()}, [&] {
    const auto registered = registeredPKCS11Modules();
    EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                            [](const auto& module) { return module.name == "velkor-softhsm"; }));
    auto manager = managerFor("p11-kit", kProxy);
    signThroughout(*manager, *token);
    manager->shutdown();
  });
}

// OpenSC's spy between the agent and the proxy records the calls as the module sees them: the
// signature is started and made through the same function list as the login and the search.
TEST_F(P11KitProxyTest, SpyAroundTheProxyShowsTheSigningCalls) {
  if (!available(kSpy)) GTEST_SKIP() << "pkcs11-spy not installed (opensc-pkcs11)";
  const auto token = test::SoftHSMToken::withSigningCertificate();
  sandbox.userConfig("only");
  sandbox.registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());
  const auto log = sandbox.home / "spy.log";
  test::ScopedEnv spied("PKCS11SPY", kProxy.c_str());
  test::ScopedEnv output("PKCS11SPY_OUTPUT", log.c_str());

  asOrdinaryUser({sandbox.home.path(), token->folder()}, [&] {
    auto manager = managerFor("p11-kit (spied)", kSpy);
    signThroughout(*manager, *token);
    manager->shutdown();
  });

  const std::string calls = readFile(log);
  const auto at = [&](const std::string& name, std::size_t from = 0) {
    return calls.find(": " + name + "\n", from);
  };
  const std::size_t login = at("C_Login");
  const std::size_t signInit = at("C_SignInit", login);
  const std::size_t sign = at("C_Sign", signInit);
  const std::size_t logout = at("C_Logout", sign);
  ASSERT_NE(login, std::string::npos) << calls.substr(0, 2000);
  ASSERT_NE(signInit, std::string::npos);
  ASSERT_NE(sign, std::string::npos);
  EXPECT_NE(logout, std::string::npos);
  // The proxy knew the session: the signing call succeeded.
  const std::size_t signReturned = calls.find("Returned:", sign);
  ASSERT_NE(signReturned, std::string::npos);
  EXPECT_EQ(calls.compare(signReturned, 20, "Returned:  0 CKR_OK\n"), 0)
      << calls.substr(signReturned, 60);
}

// p11-kit with nothing registered: the proxy has no slot, which the status reports as no token.
TEST_F(P11KitProxyTest, NoRegisteredModulesIsNoToken) {
  sandbox.userConfig("only");
  asOrdinaryUser({sandbox.home.path()}, [&] {
    EXPECT_TRUE(registeredPKCS11Modules().empty());
    const std::string help = moduleMissingHelp("/opt/token/libmissing.so");
    EXPECT_NE(help.find("No PKCS#11 modules are registered with p11-kit on this computer"),
              std::string::npos)
        << help;

    auto manager = managerFor("p11-kit", kProxy);
    EXPECT_EQ(manager->refreshTokenStatus(),
              (TokenStatus{true, true, false, "", "p11-kit", false}));
    EXPECT_EQ(manager->tokenSnapshot(), TokenSnapshot{});
    EXPECT_EQ(errorOf([&] { manager->listCertificatesWithoutPIN(); }), AgentError::noToken());
    EXPECT_EQ(errorOf([&] { manager->sign(requestFor(Bytes{0x30}, "1234")); }),
              AgentError::noToken());
    EXPECT_FALSE(manager->isSigning());
    manager->shutdown();
  });
}

// With the module file missing, the help names what this computer offers.
TEST_F(P11KitProxyTest, MissingModuleHelpNamesTheRegisteredModules) {
  sandbox.userConfig("only");
  sandbox.registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());
  const std::string path = (sandbox.home / "libakisp11.so").string();
  asOrdinaryUser({sandbox.home.path()}, [&] {
    auto manager = managerFor("AKIS", path);
    EXPECT_EQ(errorOf([&] { manager->loadLibrary(); }), AgentError::libraryNotFound(path));

    const std::string help = moduleMissingHelp(path);
    EXPECT_NE(help.find("No PKCS#11 module file exists at " + path + "."), std::string::npos);
    EXPECT_NE(help.find("\n  velkor-softhsm: "), std::string::npos) << help;
    EXPECT_NE(help.find("VELKOR_PKCS11_MODULE=" + kProxy), std::string::npos) << help;
  });
}

// OpenSC's module on a computer without a reader (no pcscd to talk to): no token, no crash, no
// session.
TEST(OpenSCModuleTest, NoReaderIsReportedAsNoToken) {
  if (!available(kOpenSC)) GTEST_SKIP() << "OpenSC not installed (opensc-pkcs11)";
  ModuleSandbox sandbox;
  PKCS11Manager manager(PKCS11Provider{"OpenSC", kOpenSC});
  const TokenStatus status = manager.loadLibrary();
  EXPECT_EQ(status, (TokenStatus{true, true, false, "", "OpenSC", false}));
  EXPECT_EQ(manager.tokenSnapshot(), TokenSnapshot{});
  EXPECT_EQ(errorOf([&] { manager.listCertificatesWithoutPIN(); }), AgentError::noToken());
  EXPECT_EQ(errorOf([&] { manager.readCertificates("1234"); }), AgentError::noToken());
  EXPECT_EQ(errorOf([&] { manager.sign(requestFor(Bytes{0x30}, "1234")); }), AgentError::noToken());
  EXPECT_FALSE(manager.isSigning());
  EXPECT_NO_THROW(manager.shutdown());
}

}  // namespace
}  // namespace velkor
