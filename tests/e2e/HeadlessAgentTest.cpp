#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/PortHolder.h"
#include "fixtures/ShellCommand.h"
#include "fixtures/TLSTestClient.h"
#include "fixtures/X509TestSupport.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;

std::string listening(const AgentProcess& agent) {
  return "listening on " + agent.baseURL();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

int occurrences(const std::string& text, const std::string& line) {
  int count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

std::string pinFrom(const std::string& output) {
  const std::string marker = "SPKI SHA-256 pin: ";
  auto at = output.find(marker);
  if (at == std::string::npos) return {};
  return output.substr(at + marker.size(), 64);
}

// A browser-like client: verifies the agent's chain and host name against the agent's own root.
test::HTTPSReply fetchVerified(const std::string& url, const std::filesystem::path& rootCA) {
  return test::HTTPSClient(rootCA, 10).get(url);
}

TEST(HeadlessAgentTest, ServesPingOverVerifiedTLSAndStopsCleanlyOnSignal) {
  for (int stopSignal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.waitForOutput(listening(agent), 30s)) << agent.output() << agent.errors();

    auto tls = agent.dataDirectory() / "tls";
    for (const char* name : {"root-ca.crt.pem", "root-ca.key.pem", "agent.crt.pem", "agent.key.pem",
                             "metadata.json"}) {
      EXPECT_TRUE(std::filesystem::exists(tls / name)) << name;
    }
    EXPECT_EQ(modeOf(tls / "root-ca.key.pem"), 0600u);
    EXPECT_EQ(modeOf(tls / "agent.key.pem"), 0600u);

    // The printed pin is the one the metadata records for the served certificate.
    std::string pin = pinFrom(agent.output());
    ASSERT_EQ(pin.size(), 64u) << agent.output();
    EXPECT_NE(readFile(tls / "metadata.json").find(pin), std::string::npos);

    auto reply = fetchVerified(agent.baseURL() + "/ping", tls / "root-ca.crt.pem");
    ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"running","success":true,"version":"1.0.3"})");

    auto localhost =
        fetchVerified("https://localhost:" + std::to_string(agent.port()) + "/api/v1/nothing",
                      tls / "root-ca.crt.pem");
    ASSERT_EQ(localhost.result, CURLE_OK) << curl_easy_strerror(localhost.result);
    EXPECT_EQ(localhost.status, 404);
    EXPECT_EQ(localhost.body, R"({"code":1001,"success":false,"message":"Unknown endpoint"})");

    // The chain is leaf then root.
    test::TLSTestClient client(agent.port(), {readFile(tls / "root-ca.crt.pem")});
    EXPECT_EQ(client.peerChainLength(), 2);

    EXPECT_EQ(agent.stop(stopSignal), 0) << agent.errors();
    // The ordered stop shows each step once: the log's line on standard error, the closing line
    // on standard output.
    const std::string stopping = std::string("Stopping (SIG") + sigabbrev_np(stopSignal) + ")\n";
    EXPECT_NE(agent.output().find(stopping + "Stopped\n"), std::string::npos) << agent.output();
    EXPECT_EQ(occurrences(agent.output() + agent.errors(), "PKCS#11 finalized"), 1)
        << agent.output() << agent.errors();
    EXPECT_EQ(occurrences(agent.errors(), "info: PKCS#11 finalized\n"), 1) << agent.errors();
  }
}

TEST(HeadlessAgentTest, SecondInstanceReportsPortInUse) {
  AgentProcess first;
  ASSERT_TRUE(first.waitForOutput(listening(first), 30s)) << first.errors();

  const std::string port = std::to_string(first.port());
  AgentProcess second({"--headless"}, {{"VELKOR_AGENT_PORT", port}});
  EXPECT_EQ(second.port(), first.port());
  int status = second.waitForExit(30s);
  EXPECT_NE(status, 0);
  EXPECT_NE(second.errors().find("Port " + port +
                                 " is already in use. Velkor Agent may already be "
                                 "running on this computer."),
            std::string::npos)
      << second.errors();

  // The first keeps serving.
  auto reply =
      fetchVerified(first.baseURL() + "/ping", first.dataDirectory() / "tls" / "root-ca.crt.pem");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(HeadlessAgentTest, PortInUseStopsTheStartBeforeAnyWork) {
  test::PortHolder holder(0);
  ASSERT_TRUE(holder.bound());
  AgentProcess agent({"--headless", "--demo-token"},
                     {{"VELKOR_AGENT_PORT", std::to_string(holder.port())}});
  EXPECT_EQ(agent.waitForExit(30s), 1);
  EXPECT_NE(agent.errors().find("Port " + std::to_string(agent.port()) + " is already in use."),
            std::string::npos)
      << agent.errors();
  // Neither a demo token nor TLS files were made for a start that cannot serve: the folder holds
  // only the single-instance lock, taken before the port was checked.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(agent.dataDirectory())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"VelkorAgent.instance.lock"}) << agent.output();
}

// A second launch for the same user hands over to the running agent and leaves with status 0;
// the first says so and keeps serving, and stops in order on SIGTERM.
TEST(HeadlessAgentTest, SecondLaunchForTheSameUserActivatesTheFirst) {
  AgentProcess first;
  ASSERT_TRUE(first.waitForOutput(listening(first), 30s)) << first.errors();

  AgentProcess second({"--headless"}, {}, first.sandbox());
  EXPECT_EQ(second.waitForExit(30s), 0) << second.errors();
  EXPECT_EQ(second.output().find("listening"), std::string::npos) << second.output();
  EXPECT_TRUE(
      first.waitForErrors("info: Existing Agent instance activated from second launch", 10s))
      << first.errors();

  auto reply =
      fetchVerified(first.baseURL() + "/ping", first.dataDirectory() / "tls" / "root-ca.crt.pem");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.errors();
  EXPECT_NE(first.errors().find("info: PKCS#11 finalized"), std::string::npos) << first.errors();

  // With the first gone, a new launch runs as the agent itself.
  AgentProcess third({"--headless"}, {}, first.sandbox());
  EXPECT_TRUE(third.waitForOutput(listening(third), 30s)) << third.errors();
  EXPECT_EQ(third.stop(SIGTERM), 0);
}

// Without HOME and without a passwd entry there is no folder of the user's own: the agent must not
// fall back to a shared temporary folder where another user could plant a root CA.
TEST(HeadlessAgentTest, RefusesToStartWithoutAHomeFolder) {
  constexpr uid_t stranger = 48213;
  if (geteuid() != 0 || getpwuid(stranger) != nullptr) {
    GTEST_SKIP() << "needs root and a user id without a passwd entry";
  }
  test::TempDir sandbox;
  // The stranger must reach the binary, and a build under a private home (/root) is out of its
  // reach: it runs a copy in a folder it may enter.
  namespace fs = std::filesystem;
  fs::permissions(sandbox.path(), fs::perms::others_exec, fs::perm_options::add);
  const auto binary = sandbox.path() / "bin" / "velkor-agent";
  fs::create_directory(binary.parent_path());
  fs::copy_file(VELKOR_AGENT_BINARY, binary);
  fs::permissions(binary.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(binary, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto shared = sandbox.path() / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // A port of its own, so that an agent running on the default port does not answer first.
  const std::string command =
      "cd / && timeout 30 setpriv --reuid=" + std::to_string(stranger) +
      " --regid=" + std::to_string(stranger) +
      " --clear-groups env -i PATH=/usr/bin:/bin TMPDIR=" + test::shellQuote(shared.string()) +
      " VELKOR_AGENT_PORT=" + std::to_string(test::freeLoopbackPort()) +
      " VELKOR_NO_ADMIN=1 VELKOR_HOSTS_FILE=" + test::shellQuote((shared / "hosts").string()) +
      " " + test::shellQuote(binary.string()) + " --headless";
  const auto result = test::runCommand(command);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  EXPECT_NE(result.output.find("Velkor Agent cannot start: "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("HOME is not set and this user has no passwd entry"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(std::filesystem::is_empty(shared));
}

// The served chain passes the strict verifiers that refused earlier ones, and the printed pin is
// that of the certificate served even when metadata.json says otherwise.
TEST(HeadlessAgentTest, ServedChainPassesStrictVerificationAndThePinIsTheServedOne) {
  test::TempDir sandbox;
  {
    AgentProcess first({"--headless"}, {}, sandbox.path());
    ASSERT_TRUE(first.waitForOutput(listening(first), 30s)) << first.errors();
    EXPECT_EQ(first.stop(SIGTERM), 0);
  }
  const auto tls = sandbox.path() / "data" / "VelkorAgent" / "tls";
  std::string metadata = readFile(tls / "metadata.json");
  const std::string stalePin(64, 'f');
  const auto pinAt = metadata.find("\"spkiSHA256Hex\":\"") + 17;
  metadata.replace(pinAt, 64, stalePin);
  std::ofstream(tls / "metadata.json") << metadata;

  AgentProcess agent({"--headless"}, {}, sandbox.path());
  ASSERT_TRUE(agent.waitForOutput(listening(agent), 30s)) << agent.errors();
  const std::string servedPin =
      test::sha256HexOfSPKI(test::parseCertificatePEM(readFile(tls / "agent.crt.pem")).get());
  EXPECT_EQ(pinFrom(agent.output()), servedPin);
  EXPECT_NE(servedPin, stalePin);

  static const char* script = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
context.verify_flags |= ssl.VERIFY_X509_STRICT | ssl.VERIFY_X509_PARTIAL_CHAIN
for name in sys.argv[3:]:
    with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=name):
            print("verified", name)
)";
  const auto result = test::runCommand("timeout 60 python3 -c " + test::shellQuote(script) + " " +
                                       test::shellQuote((tls / "root-ca.crt.pem").string()) + " " +
                                       std::to_string(agent.port()) + " " + build::agentHostName +
                                       " localhost 127.0.0.1");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(result.output, "verified " + std::string(build::agentHostName) +
                               "\nverified localhost\nverified 127.0.0.1\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A backend URL without a scheme still falls back to the default, but no longer silently.
TEST(HeadlessAgentTest, TicketSettingThatDoesNotParseIsLoggedAsInvalid) {
  AgentProcess agent({"--headless"}, {{"VELKOR_BACKEND_URL", "api.example.com"}});
  ASSERT_TRUE(agent.waitForOutput(listening(agent), 30s)) << agent.errors();
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_NE(agent.errors().find("warning: Invalid setting VELKOR_BACKEND_URL: \"api.example.com\" "
                                "is not an absolute URL with a scheme; using "
                                "https://api.velkor.example\n"),
            std::string::npos)
      << agent.errors();
}

// An agent that crashes leaves in the test's log where each of its threads stopped, so that a
// crash seen once (in CI, say) can be traced.
TEST(HeadlessAgentTest, ACrashShowsWhereEachThreadOfTheAgentStopped) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  if (pattern != "core" && pattern != "core.%p") {
    GTEST_SKIP() << "core dumps are not written to the crashed program's folder here "
                    "(core_pattern \""
                 << pattern << "\")";
  }
  rlimit coreLimit{};
  if (getrlimit(RLIMIT_CORE, &coreLimit) != 0 || coreLimit.rlim_max == 0) {
    GTEST_SKIP() << "core dumps are turned off for this user";
  }
  if (test::runCommand("command -v gdb >/dev/null").exitStatus != 0) {
    GTEST_SKIP() << "gdb is not installed";
  }
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForOutput(listening(agent), 30s)) << agent.output() << agent.errors();
  EXPECT_EQ(agent.stop(SIGSEGV), 128 + SIGSEGV);
  EXPECT_NE(agent.errors().find("--- where the agent stopped (gdb, from its core dump) ---\n"),
            std::string::npos)
      << agent.errors();
  EXPECT_NE(agent.errors().find(" in main ("), std::string::npos) << agent.errors();
}

// Without a display to open, a start without the switch runs headless and says why.
TEST(HeadlessAgentTest, WithoutADisplayItRunsHeadlessAndSaysWhy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no display named",
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       "warning: No tray icon or dashboard: neither DISPLAY nor WAYLAND_DISPLAY is set; running "
       "headless\n"},
      // An X display number no server answers on.
      {"a display that cannot be opened",
       {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}},
       "warning: No tray icon or dashboard: the display :4093 could not be opened ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(std::vector<std::string>{}, c.environment);
    ASSERT_TRUE(agent.waitForOutput(listening(agent), 30s)) << agent.output() << agent.errors();
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_NE(agent.errors().find(c.warning), std::string::npos) << agent.errors();
    EXPECT_NE(agent.output().find("Stopping (SIGTERM)\nStopped\n"), std::string::npos)
        << agent.output();
  }
}

// OpenSC's module loads the PC/SC library when it starts; on a computer without it (a fresh
// Debian has opensc without libpcsclite1) its C_Initialize fails. The start-up message says what
// to check. A configuration naming a library that does not exist plays that computer.
TEST(HeadlessAgentTest, AModuleThatCannotStartIsReportedWithWhatToCheck) {
  const std::string openSC = std::string(VELKOR_TEST_PKCS11_MODULE_DIR) + "/opensc-pkcs11.so";
  if (!std::filesystem::exists(openSC)) GTEST_SKIP() << "OpenSC not installed (opensc-pkcs11)";
  test::TempDir folder;
  const auto configuration = folder / "opensc.conf";
  std::ofstream(configuration) << "app default {\n  reader_driver pcsc {\n"
                                  "    provider_library = /nonexistent/libpcsclite.so.1;\n  }\n}\n";
  AgentProcess agent({"--headless"}, {{"VELKOR_PKCS11_MODULE", openSC},
                                      {"VELKOR_PKCS11_PROVIDER", "OpenSC"},
                                      {"OPENSC_CONF", configuration.string()}});
  ASSERT_TRUE(agent.waitForOutput("libpcsclite1", 30s)) << agent.output() << agent.errors();
  EXPECT_NE(agent.output().find("Token: unavailable: PKCS#11 initialization failed: "),
            std::string::npos)
      << agent.output();
  EXPECT_NE(agent.output().find("The PKCS#11 module at " + openSC +
                                " was loaded but could not "
                                "start."),
            std::string::npos)
      << agent.output();
  EXPECT_NE(agent.output().find("check that the pcscd service runs"), std::string::npos);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(HeadlessAgentTest, RejectsUnknownArguments) {
  AgentProcess agent({"--bogus"});
  EXPECT_EQ(agent.waitForExit(10s), 2);
  EXPECT_NE(agent.errors().find("unknown argument '--bogus'"), std::string::npos);
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

TEST(HeadlessAgentTest, AskedForADemoTokenMakesItOnceAndKeepsItsIdentity) {
  test::TempDir sandbox;
  std::string firstPin;
  for (int run = 0; run < 2; ++run) {
    // Asked for by the switch, then by the environment.
    AgentProcess agent =
        run == 0 ? AgentProcess({"--headless", "--demo-token"}, {}, sandbox.path())
                 : AgentProcess({"--headless"}, {{"VELKOR_DEMO_TOKEN", "1"}}, sandbox.path());
    ASSERT_TRUE(agent.waitForOutput("Token: ", 60s)) << agent.output() << agent.errors();
    EXPECT_NE(agent.output().find("Using the demo token \"Velkor Demo Token\""), std::string::npos);
    EXPECT_NE(agent.output().find("set VELKOR_PKCS11_MODULE"), std::string::npos);
    EXPECT_NE(agent.output().find("Token: present \"Velkor Demo Token\""), std::string::npos)
        << agent.output() << agent.errors();

    std::string pin = pinFrom(agent.output());
    if (run == 0) firstPin = pin;
    EXPECT_EQ(pin, firstPin) << "the TLS identity is reused on the second start";
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.errors();
    EXPECT_NE(agent.errors().find("info: PKCS#11 finalized"), std::string::npos);
  }
  auto tokens = sandbox.path() / "data" / "VelkorAgent" / "demo-token" / "tokens";
  ASSERT_TRUE(std::filesystem::exists(tokens));
  int tokenFolders = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tokens)) {
    ++tokenFolders;
  }
  EXPECT_EQ(tokenFolders, 1) << "the demo token is created once";
}

TEST(HeadlessAgentTest, WithoutTheDemoSwitchAMissingModuleIsReportedAndNoSoftwareTokenAppears) {
  if (std::filesystem::exists("/usr/local/lib/libakisp11.so"))
    GTEST_SKIP() << "vendor module installed";
  // Nothing registered with p11-kit either (the user's configuration replaces the system's, read
  // by an ordinary user), so that no module is found automatically.
  test::TempDir sandbox;
  const auto config = sandbox.path() / "home" / ".config";
  std::filesystem::create_directories(config / "pkcs11");
  std::ofstream(config / "pkcs11" / "pkcs11.conf") << "user-config: only\n";
  AgentProcess agent({"--headless"},
                     {{"VELKOR_DEMO_TOKEN", "0"}, {"XDG_CONFIG_HOME", config.string()}},
                     sandbox.path(), true);
  ASSERT_TRUE(agent.waitForOutput("Token: ", 30s)) << agent.output() << agent.errors();
  EXPECT_NE(agent.output().find(
                "Token: unavailable: PKCS#11 library not found at /usr/local/lib/libakisp11.so"),
            std::string::npos)
      << agent.output();
  EXPECT_FALSE(std::filesystem::exists(agent.dataDirectory() / "demo-token"));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(HeadlessAgentTest, AMissingConfiguredModuleIsReportedAndTheServerStillRuns) {
  AgentProcess agent({"--headless"}, {{"VELKOR_PKCS11_MODULE", "/nonexistent/libtoken.so"}});
  ASSERT_TRUE(agent.waitForOutput("Token: ", 30s)) << agent.output() << agent.errors();
  EXPECT_NE(agent.output().find(
                "Token: unavailable: PKCS#11 library not found at /nonexistent/libtoken.so"),
            std::string::npos)
      << agent.output();
  EXPECT_EQ(agent.output().find("demo token"), std::string::npos);
  auto reply =
      fetchVerified(agent.baseURL() + "/ping", agent.dataDirectory() / "tls" / "root-ca.crt.pem");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velkor
