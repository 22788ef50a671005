#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "fixtures/TrustSandbox.h"
#include "fixtures/X509TestSupport.h"
#include "tls/HostsFileManager.h"
#include "tls/PrivilegedShell.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string hostName = build::agentHostName;
const std::string entry = "127.0.0.1 " + hostName + " # velkor-agent";
const std::string added = "info: Added hosts entry for " + hostName;
const std::string notReadable =
    "warning: Hosts file is not readable — " + hostName + " may require manual setup";

// Each line as "level: text".
std::vector<std::string> runStep() {
  std::vector<std::string> log;
  HostsFileManager::performStartupStep([&log](AgentLogLevel level, const std::string& text) {
    log.push_back(std::string(rawValue(level)) + ": " + text);
  });
  return log;
}

TEST(HostsFileManager, EntryLineAndFile) {
  EXPECT_EQ(HostsFileManager::hostEntryLine(), entry);
  test::TrustSandbox sandbox;
  EXPECT_EQ(HostsFileManager::hostsFilePath(), sandbox.hostsFile());
  test::ScopedEnv unset("VELKOR_HOSTS_FILE", nullptr);
  EXPECT_EQ(HostsFileManager::hostsFilePath(), "/etc/hosts");
}

struct HostsCase {
  const char* name;
  std::string before;
  std::string after;  // the file once the step has run (twice)
  std::vector<std::string> log;
};
void PrintTo(const HostsCase& c, std::ostream* os) {
  *os << c.name;
}

class HostsStepTest : public testing::TestWithParam<HostsCase> {};

// The step runs twice: the second run must find the entry and neither write nor report.
TEST_P(HostsStepTest, AppendsTheEntryOnlyWhenTheNameIsMissing) {
  const auto& c = GetParam();
  test::TrustSandbox sandbox;
  test::writeText(sandbox.hostsFile(), c.before);
  EXPECT_EQ(runStep(), c.log);
  EXPECT_EQ(test::readText(sandbox.hostsFile()), c.after);
  EXPECT_EQ(runStep(), std::vector<std::string>{});
  EXPECT_EQ(test::readText(sandbox.hostsFile()), c.after);
}

const std::string localhost = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostsStepTest,
    testing::Values(HostsCase{"without the name", localhost, localhost + entry + "\n", {added}},
                    HostsCase{"last line without line feed",
                              "127.0.0.1 localhost",
                              "127.0.0.1 localhost\n" + entry + "\n",
                              {added}},
                    HostsCase{"empty", "", entry + "\n", {added}},
                    HostsCase{"name in a comment",
                              localhost + "# " + hostName + " was here\n",
                              localhost + "# " + hostName + " was here\n",
                              {}},
                    HostsCase{"name among aliases",
                              "127.0.0.1 localhost " + hostName + "\n",
                              "127.0.0.1 localhost " + hostName + "\n",
                              {}},
                    HostsCase{"name inside a longer name",
                              "10.0.0.1 my" + hostName + "x\n",
                              "10.0.0.1 my" + hostName + "x\n",
                              {}},
                    HostsCase{"other case is another name",
                              "127.0.0.1 VELKOR-AGENT.LOCAL\n",
                              "127.0.0.1 VELKOR-AGENT.LOCAL\n" + entry + "\n",
                              {added}}),
    [](const testing::TestParamInfo<HostsCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(HostsStep, UnreadableFileIsReportedAndLeftAlone) {
  test::TrustSandbox sandbox;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"a directory", [&] { fs::create_directories(sandbox.hostsFile()); }},
      {"not UTF-8", [&] { test::writeText(sandbox.hostsFile(), "127.0.0.1 \xff\xfe\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sandbox.hostsFile());
    c.make();
    EXPECT_EQ(runStep(), std::vector<std::string>{notReadable});
  }
  EXPECT_EQ(test::readText(sandbox.hostsFile()), "127.0.0.1 \xff\xfe\n");
  fs::remove(sandbox.hostsFile());
  runStep();
  EXPECT_FALSE(fs::exists(sandbox.hostsFile()));
}

TEST(HostsStep, FileTheUserCannotWriteNeedsTheAdministrator) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  test::TrustSandbox sandbox;  // VELKOR_NO_ADMIN=1: the prompt is refused
  test::writeText(sandbox.hostsFile(), localhost);
  fs::permissions(sandbox.hostsFile(), fs::perms::owner_read);
  EXPECT_EQ(runStep(), std::vector<std::string>{
                           "warning: Could not update hosts file — add manually: " + entry +
                           " (administrator steps are turned off by VELKOR_NO_ADMIN=1)"});
  EXPECT_EQ(test::readText(sandbox.hostsFile()), localhost);
}

// The command the administrator prompt runs, run here by /bin/sh itself on a file whose path needs
// every bit of the quoting.
TEST(HostsAppendCommand, AppendsOnceAndKeepsTheLastLineWhole) {
  test::TempDir dir;
  const fs::path file = dir / "ho'sts \"x\" \\y";
  const std::string line = "127.0.0.1 " + hostName + " # it's a \"test\" \\n";
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {localhost, localhost + line + "\n"},
      {"127.0.0.1 localhost", "127.0.0.1 localhost\n" + line + "\n"},
      {"", line + "\n"},
      {"# " + hostName + "\n", "# " + hostName + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    test::writeText(file, c.before);
    const std::string command = HostsFileManager::hostsAppendCommand(line, file);
    EXPECT_TRUE(runShellCommandWithPrivileges(command, Elevation::direct));
    EXPECT_TRUE(runShellCommandWithPrivileges(command, Elevation::direct));
    EXPECT_EQ(test::readText(file), c.after);
  }
  test::writeText(file, localhost);
  const PrivilegedRun refused = runShellCommandWithPrivileges(
      HostsFileManager::hostsAppendCommand(line, file), Elevation::refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.failure, "administrator steps are turned off by VELKOR_NO_ADMIN=1");
  EXPECT_EQ(test::readText(file), localhost);
  const PrivilegedRun failed = runShellCommandWithPrivileges("exit 7", Elevation::direct);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.failure, "the command failed with status 7");
}

TEST(ShellQuote, SingleQuotesEveryCharacter) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("$(x) \"`y`\" \\"), "'$(x) \"`y`\" \\'");
}

}  // namespace
}  // namespace velkor
