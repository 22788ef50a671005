#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/AgentProcess.h"
#include "fixtures/TLSTestClient.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;

constexpr const char* kListening = "listening on https://127.0.0.1:57601";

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

std::string pinFrom(const std::string& output) {
  const std::string marker = "SPKI SHA-256 pin: ";
  auto at = output.find(marker);
  if (at == std::string::npos) return {};
  return output.substr(at + marker.size(), 64);
}

struct CurlReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// A browser-like client: verifies the agent's chain and host name against the agent's own root.
CurlReply fetchVerified(const std::string& url, const std::filesystem::path& rootCA) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, rootCA.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(HeadlessAgentTest, ServesPingOverVerifiedTLSAndStopsCleanlyOnSignal) {
  for (int stopSignal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.waitForOutput(kListening, 30s)) << agent.output() << agent.errors();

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

    auto reply = fetchVerified("https://127.0.0.1:57601/ping", tls / "root-ca.crt.pem");
    ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"running","success":true,"version":"1.0.3"})");

    auto localhost =
        fetchVerified("https://localhost:57601/api/v1/nothing", tls / "root-ca.crt.pem");
    ASSERT_EQ(localhost.result, CURLE_OK) << curl_easy_strerror(localhost.result);
    EXPECT_EQ(localhost.status, 404);
    EXPECT_EQ(localhost.body, R"({"code":1001,"success":false,"message":"Unknown endpoint"})");

    // The chain is leaf then root.
    test::TLSTestClient client(57601, {readFile(tls / "root-ca.crt.pem")});
    EXPECT_EQ(client.peerChainLength(), 2);

    EXPECT_EQ(agent.stop(stopSignal), 0) << agent.errors();
  }
}

TEST(HeadlessAgentTest, SecondInstanceReportsPortInUse) {
  AgentProcess first;
  ASSERT_TRUE(first.waitForOutput(kListening, 30s)) << first.errors();

  AgentProcess second;
  int status = second.waitForExit(30s);
  EXPECT_NE(status, 0);
  EXPECT_NE(second.errors().find("Port 57601 is already in use. Velkor Agent may already be "
                                 "running on this Mac."),
            std::string::npos)
      << second.errors();

  // The first keeps serving.
  auto reply = fetchVerified("https://127.0.0.1:57601/ping",
                             first.dataDirectory() / "tls" / "root-ca.crt.pem");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(first.stop(SIGTERM), 0);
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

TEST(HeadlessAgentTest, WithoutATokenModuleMakesADemoTokenOnceAndKeepsItsIdentity) {
  test::TempDir sandbox;
  std::string firstPin;
  for (int run = 0; run < 2; ++run) {
    AgentProcess agent({"--headless"}, {}, sandbox.path());
    ASSERT_TRUE(agent.waitForOutput("Token: ", 60s)) << agent.output() << agent.errors();
    EXPECT_NE(agent.output().find("Using the demo token \"Velkor Demo Token\""), std::string::npos);
    EXPECT_NE(agent.output().find("set VELKOR_PKCS11_MODULE"), std::string::npos);
    EXPECT_NE(agent.output().find("Token: present \"Velkor Demo Token\""), std::string::npos)
        << agent.output() << agent.errors();

    std::string pin = pinFrom(agent.output());
    if (run == 0) firstPin = pin;
    EXPECT_EQ(pin, firstPin) << "the TLS identity is reused on the second start";
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.errors();
    EXPECT_NE(agent.output().find("PKCS#11 finalized"), std::string::npos);
  }
  auto tokens = sandbox.path() / "data" / "VelkorAgent" / "demo-token" / "tokens";
  ASSERT_TRUE(std::filesystem::exists(tokens));
  int tokenFolders = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tokens)) {
    ++tokenFolders;
  }
  EXPECT_EQ(tokenFolders, 1) << "the demo token is created once";
}

TEST(HeadlessAgentTest, AMissingConfiguredModuleIsReportedAndTheServerStillRuns) {
  AgentProcess agent({"--headless"}, {{"VELKOR_PKCS11_MODULE", "/nonexistent/libtoken.so"}});
  ASSERT_TRUE(agent.waitForOutput("Token: ", 30s)) << agent.output() << agent.errors();
  EXPECT_NE(agent.output().find(
                "Token: unavailable: PKCS#11 library not found at /nonexistent/libtoken.so"),
            std::string::npos)
      << agent.output();
  EXPECT_EQ(agent.output().find("demo token"), std::string::npos);
  auto reply = fetchVerified("https://127.0.0.1:57601/ping",
                             agent.dataDirectory() / "tls" / "root-ca.crt.pem");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velkor
