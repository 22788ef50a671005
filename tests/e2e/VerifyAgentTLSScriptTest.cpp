// scripts/verify_agent_tls.sh in a sandboxed home folder, before and after the agent's trust
// step: first each missing piece is named, then every line passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/ShellCommand.h"
#include "fixtures/TrustSandbox.h"
#include "fixtures/X509TestSupport.h"
#include "tls/LocalRootCATrust.h"
#include "tls/SystemTrust.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A line end at the close of the text adds no empty entry, so the size is the number of lines
// printed. Blank lines in between do count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The port is set in front of the command, so it holds for this one run and does not stay in the
// test's environment. The path is quoted because the source folder may contain spaces.
test::CommandResult runScript(std::uint16_t port) {
  return test::runCommand(
      "VELKOR_AGENT_PORT=" + std::to_string(port) + " " +
      test::shellQuote(std::string(VELKOR_SOURCE_DIR) + "/scripts/verify_agent_tls.sh"));
}

TEST(VerifyAgentTLSScript, NamesWhatFailsThenPassesAfterTheTrustStep) {
  test::TrustSandbox sandbox;  // HOME, XDG folders, SSL_CERT_FILE, VELKOR_HOSTS_FILE
  const fs::path profile = sandbox.home() / ".mozilla" / "firefox" / "w1.default-release";
  test::makeNSSDatabase(profile);
  // Called for what it leaves in the sandbox: the root CA has to exist before the first run, whose
  // first line is expected to be OK, and its certificate is installed in the system store later.
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  // The agent's host name is left out on purpose, so that the first run has a missing hosts entry
  // to name.
  test::writeText(sandbox.hostsFile(), "127.0.0.1 localhost\n");
  // Nothing listens on the port during the first run, which makes the agent check fail. The agent
  // is given the same port later, so both runs look at the same place.
  const std::uint16_t port = test::freeLoopbackPort();

  const auto before = runScript(port);
  EXPECT_EQ(before.exitStatus, 1) << before.output;
  // Listed in the order in which the script prints them. Each entry stops before the reason, which
  // is checked only for the word "run".
  const std::vector<std::string> failing = {
      "FAIL  Chromium (~/.pki/nssdb) (" + (sandbox.home() / ".pki" / "nssdb").string() + "): ",
      "FAIL  Firefox profile w1.default-release (" + profile.string() + "): ",
      "FAIL  System trust store (" + sandbox.bundle().string() + "): ",
      "FAIL  Agent on 127.0.0.1:" + std::to_string(port) + ": ",
      "FAIL  Host name " + std::string(build::agentHostName) + ": ",
  };
  const auto beforeLines = lines(before.output);
  // Five failures plus two lines make 7: the OK line for the root CA in front and the closing line
  // at the end. It is an ASSERT because the loop below indexes into the lines.
  ASSERT_EQ(beforeLines.size(), failing.size() + 2) << before.output;
  EXPECT_THAT(beforeLines.front(), StartsWith("OK    Local root CA"));
  for (std::size_t i = 0; i < failing.size(); ++i) {
    EXPECT_THAT(beforeLines[i + 1], StartsWith(failing[i]));
    EXPECT_THAT(beforeLines[i + 1], HasSubstr("run"));  // what to run to fix it
  }
  EXPECT_THAT(beforeLines[2], HasSubstr("-A -t \"C,,\""));

  // The real agent does the hosts entry and the user's databases at start-up (VELKOR_NO_ADMIN=1
  // keeps it from the system store); the system store is then trusted as the administrator
  // prompt would do it, into this sandbox's bundle.
  test::AgentProcess agent({"--headless"},
                           {{"SSL_CERT_FILE", sandbox.bundle().string()},
                            {"SSL_CERT_DIR", (sandbox.path() / "no-cert-dir").string()},
                            {"VELKOR_AGENT_PORT", std::to_string(port)}},
                           sandbox.path());
  ASSERT_TRUE(agent.waitForOutput("listening on", 60s)) << agent.output() << agent.errors();
  const fs::path anchors = sandbox.path() / "anchors";
  // With "sh -c", the first argument after the script becomes $0 and the next $1. So $0 is the
  // anchors folder and $1 the bundle, which is rewritten from every .crt file in that folder.
  const SystemTrustInstall install{SystemTrustLayout{"Sandbox",
                                                     anchors,
                                                     {"/bin/sh", "-c", "cat \"$0\"/*.crt > \"$1\"",
                                                      anchors.string(), sandbox.bundle().string()}},
                                   Elevation::direct};
  ASSERT_TRUE(
      LocalRootCATrust::installSystemTrustWithPrivileges(sandbox.rootCertificate(), install));

  const auto after = runScript(port);
  EXPECT_EQ(after.exitStatus, 0) << after.output;
  const auto afterLines = lines(after.output);
  ASSERT_EQ(afterLines.size(), failing.size() + 2) << after.output;
  // The condition leaves out the last line, the summary, which has no OK prefix: with 7 lines, i
  // runs from 0 to 5.
  for (std::size_t i = 0; i + 1 < afterLines.size(); ++i) {
    EXPECT_THAT(afterLines[i], StartsWith("OK    ")) << after.output;
  }
  EXPECT_EQ(afterLines.back(), "All checks passed");
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_THAT(agent.errors(),
              HasSubstr("Added hosts entry for " + std::string(build::agentHostName)));
  EXPECT_THAT(agent.errors(),
              HasSubstr("Local Root CA trusted in Firefox profile w1.default-release"));
}

}  // namespace
}  // namespace velkor
