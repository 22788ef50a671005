// The real agent binary over HTTPS with a smart card in a PC/SC reader: our virtual PIV card in
// vpcd's reader behind a pcscd of the test's own, reached through OpenSC's unchanged PKCS#11
// module. Skipped, with the reason, where the reader cannot run (programs missing, not root).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/OpenSSLSupport.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"
#include "fixtures/TicketMinter.h"
#include "fixtures/VirtualCardReader.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentProcess;
using test::HTTPSClient;
using test::HTTPSReply;
using test::VirtualCardReader;

const std::string kOrigin = "https://app.velkor.example";
const std::string kWrongPIN = "654321";
const char* const kINSGeneralAuthenticate = "GENERAL AUTHENTICATE";
constexpr int kGeneralAuthenticate = 0x87;
constexpr int kVerify = 0x20;
constexpr int kGetResponse = 0xC0;

json bodyOf(const HTTPSReply& reply) {
  return json::parse(reply.body, nullptr, false);
}

// The value of "<field> : <value>" in pkcs11-tool's slot listing.
std::string listedField(const std::string& listing, const std::string& field) {
  const std::regex pattern("\\b" + field + "\\s*:\\s*(.*)");
  std::smatch match;
  if (!std::regex_search(listing, match, pattern)) return {};
  std::string value = match[1];
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

class CardEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = VirtualCardReader::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    jwks.setDefaultResponse(test::JWKSTestResponse::json(minter.jwks().dump(), "max-age=600"));
    reader = std::make_unique<VirtualCardReader>(readerOptions());
  }

  virtual VirtualCardReader::Options readerOptions() const { return {}; }

  // `sandbox` and `asOrdinaryUser` as AgentProcess takes them.
  void startAgent(std::map<std::string, std::string> environment = {},
                  std::optional<std::filesystem::path> sandbox = std::nullopt,
                  bool asOrdinaryUser = false) {
    for (const auto& [name, value] : reader->environment()) environment.try_emplace(name, value);
    environment.try_emplace("VELKOR_PKCS11_MODULE", VirtualCardReader::modulePath());
    environment.try_emplace("VELKOR_PKCS11_PROVIDER", "OpenSC");
    environment.try_emplace("VELKOR_JWKS_URL", jwks.url());
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--headless"}, environment,
                                           std::move(sandbox), asOrdinaryUser);
    ASSERT_TRUE(agent->waitForOutput("Token:", 60s)) << agent->output() << agent->errors();
    client.emplace(agent->dataDirectory() / "tls" / "root-ca.crt.pem");
  }

  // The agent with OpenSC's pkcs11-spy between it and OpenSC, the calls logged to spyLog(); false
  // when the spy is not installed.
  bool startAgentThroughSpy() {
    const std::string spy = std::string(VELKOR_TEST_PKCS11_MODULE_DIR) + "/pkcs11-spy.so";
    if (!std::filesystem::exists(spy)) return false;
    startAgent({{"VELKOR_PKCS11_MODULE", spy},
                {"PKCS11SPY", VirtualCardReader::modulePath()},
                {"PKCS11SPY_OUTPUT", spyLog().string()}});
    return true;
  }

  std::filesystem::path spyLog() const { return spyFolder / "spy.log"; }

  std::string url(const std::string& path) const { return agent->baseURL() + path; }

  std::string ticket() {
    minter.defaults().origin = kOrigin;
    return minter.mint(std::chrono::system_clock::now());
  }

  std::string thumbprint(const std::string& reference) const {
    return openssl::hexLower(openssl::sha256(reader->certificate(reference)));
  }

  json signBody(const std::string& reference, const std::string& pin) {
    return {{"challenge_id", minter.defaults().challengeID},
            {"nonce", "00112233445566778899aabbccddeeff00"},
            {"purpose", minter.defaults().purpose},
            {"payload_hash", std::string(64, 'D')},
            {"certificate_id", thumbprint(reference)},
            {"pin", pin}};
  }

  HTTPSReply sign(const std::string& reference, const std::string& pin = "123456") {
    return client->request("POST", url("/api/v1/sign"),
                           {{"Authorization", "Bearer " + ticket()},
                            {"Origin", kOrigin},
                            {"Content-Type", "application/json"}},
                           signBody(reference, pin).dump());
  }

  json tokenStatus() { return bodyOf(client->get(url("/api/v1/token/status")))["data"]; }

  // What a backend does with a reply: rebuild the data to be signed, check the signature with
  // the returned certificate, which must be the card's certificate of that slot.
  ::testing::AssertionResult verifiedReply(const HTTPSReply& reply, const std::string& reference) {
    if (reply.status != 200) {
      return ::testing::AssertionFailure() << reply.status << " " << reply.body;
    }
    const json body = signBody(reference, "");
    const json data = bodyOf(reply)["data"];
    const std::string dtbs = R"({"challenge_id":")" + body["challenge_id"].get<std::string>() +
                             R"(","nonce":")" + body["nonce"].get<std::string>() +
                             R"(","payload_hash":")" + std::string(64, 'd') + R"(","purpose":")" +
                             body["purpose"].get<std::string>() + R"(","version":1})";
    const std::vector<std::uint8_t> dtbsBytes(dtbs.begin(), dtbs.end());
    const auto certificate = openssl::base64Decode(data["certificate"].get<std::string>());
    const auto signature = openssl::base64Decode(data["signature"].get<std::string>());
    if (!certificate || *certificate != reader->certificate(reference)) {
      return ::testing::AssertionFailure() << "not the certificate of slot " << reference;
    }
    if (!signature || !test::verifySHA256RSASignature(*certificate, dtbsBytes, *signature)) {
      return ::testing::AssertionFailure() << "signature does not verify";
    }
    return ::testing::AssertionSuccess();
  }

  test::JWKSTestServer jwks;
  test::TicketMinter minter;
  std::unique_ptr<VirtualCardReader> reader;
  std::unique_ptr<AgentProcess> agent;
  std::optional<HTTPSClient> client;
  test::TempDir spyFolder;
};

TEST_F(CardEndToEndTest, StatusAndBothCertificatesAsOpenSCReportsTheCard) {
  startAgent();
  const std::string listing =
      reader->runClient("pkcs11-tool --module " + VirtualCardReader::modulePath() + " -L 2>&1");
  ASSERT_NE(listedField(listing, "token label"), "") << listing;

  const json status = tokenStatus();
  EXPECT_EQ(status["status"], "present") << status.dump();
  EXPECT_EQ(status["label"], listedField(listing, "token label"));
  EXPECT_EQ(status["label"], reader->options().authenticationName);
  EXPECT_EQ(status["manufacturer"], listedField(listing, "token manufacturer"));
  EXPECT_EQ(status["serial"], listedField(listing, "serial num"));
  EXPECT_EQ(status["serial"], reader->options().guid.substr(16));
  EXPECT_EQ(status["login_required"], true);
  EXPECT_EQ(status["pin_locked"], false);

  const HTTPSReply listed = client->get(
      url("/api/v1/certificates"), {{"Authorization", "Bearer " + ticket()}, {"Origin", kOrigin}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> ids;
  const json body = bodyOf(listed);
  for (const auto& certificate : body["data"]["certificates"]) {
    ids.push_back(certificate["id"]);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {thumbprint("9A"), thumbprint("9C")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected) << listed.body;
}

// 9C's key carries CKA_ALWAYS_AUTHENTICATE through OpenSC and the card wants its PIN right
// before each use: it signs only because the agent logs in again for the operation.
TEST_F(CardEndToEndTest, SignsWithTheAuthenticationAndTheSignatureKey) {
  startAgent();
  for (const std::string reference : {"9A", "9C", "9C"}) {
    SCOPED_TRACE(reference);
    reader->resetCounts();
    const auto start = std::chrono::steady_clock::now();
    const HTTPSReply reply = sign(reference);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(verifiedReply(reply, reference));
    const json counts = reader->counts();
    EXPECT_EQ(counts.value("signatures " + reference, 0), 1) << counts.dump();
    // The session's login, and for 9C the login for the one operation.
    EXPECT_EQ(counts.value("verify ok", 0), reference == "9C" ? 2 : 1) << counts.dump();
    EXPECT_EQ(counts.value("verify failed", 0), 0);
    std::cout << "[ card ] signing with " << reference << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
              << " ms through HTTPS, APDUs " << counts.dump() << "\n";
  }
}

TEST_F(CardEndToEndTest, WrongPINCountsDownOnTheCardUntilItBlocks) {
  startAgent();
  const std::string wrongPINEnvelope =
      R"({"code":2102,"success":false,"message":"PIN incorrect","data":{}})";
  for (int triesLeft = 2; triesLeft >= 1; --triesLeft) {
    const HTTPSReply reply = sign("9A", kWrongPIN);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, wrongPINEnvelope);
    EXPECT_EQ(reader->count("tries left"), triesLeft);
  }
  EXPECT_EQ(tokenStatus()["status"], "present");

  // The third wrong PIN blocks it on the card; from then on even the right PIN is refused.
  const HTTPSReply blocking = sign("9A", kWrongPIN);
  EXPECT_EQ(reader->count("tries left"), 0);
  EXPECT_TRUE(blocking.status == 422 || blocking.status == 401) << blocking.body;
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    const HTTPSReply refused = sign("9C");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, R"({"code":2103,"success":false,"message":"Token PIN is locked"})");
    const json status = tokenStatus();
    EXPECT_EQ(status["status"], "locked") << status.dump();
    EXPECT_EQ(status["pin_locked"], true);
  }
  EXPECT_EQ(reader->count("verify ok"), 0);
}

// One call in pkcs11-spy's log: its name, its user type (C_Login), its return value's name.
struct SpiedCall {
  std::string name;
  std::string userType;
  std::string result;
};

std::vector<SpiedCall> spiedCalls(const std::filesystem::path& log) {
  std::ifstream file(log);
  std::vector<SpiedCall> calls;
  const std::regex callLine(R"(^\d+: (C_\w+))");
  const std::regex userLine(R"(^\[in\] userType = (\w+))");
  const std::regex returnLine(R"(^Returned:\s+\d+\s+(\w+))");
  std::string line;
  std::smatch match;
  while (std::getline(file, line)) {
    if (std::regex_search(line, match, callLine)) {
      calls.push_back({match[1], "", ""});
    } else if (calls.empty()) {
      continue;
    } else if (std::regex_search(line, match, userLine)) {
      calls.back().userType = match[1];
    } else if (std::regex_search(line, match, returnLine)) {
      calls.back().result = match[1];
    }
  }
  return calls;
}

std::string lastCalls(const std::vector<SpiedCall>& calls, std::size_t count) {
  std::string text;
  for (std::size_t i = calls.size() > count ? calls.size() - count : 0; i < calls.size(); ++i) {
    text += calls[i].name + " " + calls[i].userType + " " + calls[i].result + "\n";
  }
  return text;
}

// Sessions opened and not closed, and user logins not ended, in a spied call list.
struct LeftOpen {
  int sessions = 0;
  int logins = 0;
};

LeftOpen leftOpen(const std::vector<SpiedCall>& calls) {
  LeftOpen open;
  for (const auto& call : calls) {
    if (call.name == "C_OpenSession" && call.result == "CKR_OK") ++open.sessions;
    if (call.name == "C_CloseSession") --open.sessions;
    if (call.name == "C_Login" && call.userType == "CKU_USER" && call.result == "CKR_OK") {
      ++open.logins;
    }
    if (call.name == "C_Logout") --open.logins;
  }
  return open;
}

// The card is pulled at a chosen command of one signing. Through vpcd the module learns of it
// as a failed exchange (pcscd notices the empty reader at its next poll), so the reply is an error
// envelope; every session the module opened for it was closed and every login ended (seen
// through OpenSC's pkcs11-spy); once the card is back, signing works without a restart. A card
// pulled before the request is the absent-token error.
TEST_F(CardEndToEndTest, CardPulledDuringASigning) {
  if (!startAgentThroughSpy()) GTEST_SKIP() << "OpenSC's pkcs11-spy.so is not installed";
  const auto backIn = [&] {
    reader->setFaults(json::array());
    reader->insert();
    const auto start = std::chrono::steady_clock::now();
    while (tokenStatus()["status"] != "present" && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(50ms);
    }
  };
  const struct {
    const char* name;
    json rule;
  } cases[] = {
      // 9C: VERIFY for the operation's login, GENERAL AUTHENTICATE in two chained parts, GET
      // RESPONSE for the signature's last bytes.
      {"before C_Sign (the operation's login)", {{"ins", kVerify}, {"nth", 2}}},
      {"at the first command of the signature", {{"ins", kGeneralAuthenticate}, {"nth", 1}}},
      {"between the chained parts", {{"ins", kGeneralAuthenticate}, {"nth", 2}}},
      {"before the last bytes of the answer", {{"ins", kGetResponse}, {"nth", 1}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    json rule = entry.rule;
    rule["action"] = "remove";
    reader->resetCounts();
    reader->setFaults(json::array({rule}));
    const HTTPSReply reply = sign("9C");
    const auto calls = spiedCalls(spyLog());
    EXPECT_FALSE(reader->counts()["inserted"].get<bool>()) << "the card was not pulled";
    EXPECT_NE(reply.status, 200) << reply.body;
    const json envelope = bodyOf(reply);
    EXPECT_EQ(envelope["success"], false) << reply.body << "\n" << lastCalls(calls, 12);

    // Every session the agent opened was closed, every user login ended.
    EXPECT_EQ(leftOpen(calls).sessions, 0) << lastCalls(calls, 12);
    EXPECT_EQ(leftOpen(calls).logins, 0) << lastCalls(calls, 12);

    backIn();
    EXPECT_TRUE(verifiedReply(sign("9C"), "9C"));
  }

  // Pulled before the request, once the reader has noticed.
  reader->remove();
  const auto start = std::chrono::steady_clock::now();
  while (tokenStatus()["status"] != "absent" && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  const HTTPSReply absent = sign("9C");
  EXPECT_EQ(absent.status, 422);
  EXPECT_EQ(absent.body, R"({"code":2201,"success":false,"message":"No token present"})");
  backIn();
  EXPECT_TRUE(verifiedReply(sign("9C"), "9C"));
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// A card that answers badly or not at all in the middle of a signing: the request gets an
// error envelope, the agent keeps answering, and once the card behaves the next signing works.
TEST_F(CardEndToEndTest, CardThatAnswersBadly) {
  if (!startAgentThroughSpy()) GTEST_SKIP() << "OpenSC's pkcs11-spy.so is not installed";
  const struct {
    const char* name;
    json rule;
  } cases[] = {
      {"garbage", {{"action", "garbage"}}},
      {"truncated answer", {{"action", "truncated"}}},
      {"oversized answer", {{"action", "oversized"}}},
      {"unexpected status word", {{"action", "sw"}, {"sw", "6A80"}}},
      {"stops answering", {{"action", "silent"}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    json rule = entry.rule;
    // The last chained part carries the signature's command.
    rule["ins"] = kGeneralAuthenticate;
    rule["nth"] = 2;
    reader->setFaults(json::array({rule}));
    auto signing = std::async(std::launch::async, [&] { return sign("9C"); });
    if (entry.rule["action"] == "silent") {
      // While the card is silent, the agent still answers; then the card is pulled.
      while (reader->count(kINSGeneralAuthenticate) < 2) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(client->get(url("/ping")).status, 200);
      EXPECT_EQ(client->get(url("/api/v1/health")).status, 200);
      EXPECT_EQ(signing.wait_for(0s), std::future_status::timeout);
      reader->remove();
    }
    const HTTPSReply reply = signing.get();
    EXPECT_NE(reply.status, 200);
    const json envelope = bodyOf(reply);
    EXPECT_FALSE(envelope.is_discarded()) << reply.body;
    EXPECT_EQ(envelope["success"], false) << reply.body;
    EXPECT_TRUE(envelope["code"].is_number()) << reply.body;
    EXPECT_EQ(client->get(url("/ping")).status, 200);
    EXPECT_EQ(client->get(url("/api/v1/health")).status, 200);
    // The failed signing left no session open and no login standing in the module.
    const auto calls = spiedCalls(spyLog());
    EXPECT_EQ(leftOpen(calls).sessions, 0) << lastCalls(calls, 12);
    EXPECT_EQ(leftOpen(calls).logins, 0) << lastCalls(calls, 12);

    reader->setFaults(json::array());
    reader->insert();
    const auto start = std::chrono::steady_clock::now();
    while (tokenStatus()["status"] != "present" && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(verifiedReply(sign("9C"), "9C"));
    reader->resetCounts();
  }
}

// A slow card (a second per signature command, as real cards take) holds up nothing else.
TEST_F(CardEndToEndTest, OtherRequestsAnswerWhileASlowCardSigns) {
  startAgent();
  reader->setFaults(json::array(
      {{{"ins", kGeneralAuthenticate}, {"nth", 0}, {"action", "delay"}, {"ms", 1500}}}));
  const auto start = std::chrono::steady_clock::now();
  auto signing = std::async(std::launch::async, [&] { return sign("9C"); });
  while (reader->count(kINSGeneralAuthenticate) == 0) std::this_thread::sleep_for(10ms);
  // The card holds its answer now; each of these goes over a connection of its own.
  EXPECT_EQ(client->get(url("/ping")).status, 200);
  EXPECT_EQ(client->get(url("/api/v1/health")).status, 200);
  EXPECT_EQ(client->get(url("/api/v1/token/status")).status, 200);
  EXPECT_EQ(signing.wait_for(0s), std::future_status::timeout)
      << "the answers came after the signing";
  EXPECT_TRUE(verifiedReply(signing.get(), "9C"));
  std::cout << "[ card ] slow signing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
}

// ---------------------------------------------------------------------------------------------
// Reader events: the agent follows the card without a refresh being asked for

// Occurrences of `text` in the agent's event log (standard error in headless mode).
int occurrences(const std::string& log, const std::string& text) {
  int count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

class CardReaderEventsTest : public CardEndToEndTest {
 protected:
  // Waits until the event log holds `text` more than `before` times; the time it took.
  std::optional<std::chrono::milliseconds> waitForLogLine(const std::string& text, int before) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 10s) {
      agent->waitForOutput("\x01", 10ms);  // drains both streams
      if (occurrences(agent->errors(), text) > before) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
    }
    return std::nullopt;
  }

  // The last token notification is `notification` and stays so for a second (an event still
  // on its way would change it within that); false when it is not reached within 10 s.
  bool settlesOn(const std::string& notification) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 10s) {
      if (lastTokenNotification() != notification) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::this_thread::sleep_for(1s);
      if (lastTokenNotification() == notification) return true;
    }
    return false;
  }

  // The last of the token notifications in the event log.
  std::string lastTokenNotification() {
    agent->waitForOutput("\x01", 10ms);
    const std::string& log = agent->errors();
    const auto removed = log.rfind("Token removed");
    const auto detected = log.rfind("Token detected");
    if (removed == std::string::npos && detected == std::string::npos) return {};
    if (detected == std::string::npos) return "Token removed";
    if (removed == std::string::npos || detected > removed) return "Token detected";
    return "Token removed";
  }
};

TEST_F(CardReaderEventsTest, InsertionAndRemovalReachTheAgentWithoutARefresh) {
  startAgent();
  const std::string detected = "Token detected: " + reader->options().authenticationName;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int removedBefore = occurrences(agent->errors(), "Token removed");
    reader->remove();
    const auto removal = waitForLogLine("Token removed", removedBefore);
    ASSERT_TRUE(removal.has_value()) << agent->errors();
    EXPECT_EQ(tokenStatus()["status"], "absent");

    const int detectedBefore = occurrences(agent->errors(), detected);
    const auto start = std::chrono::steady_clock::now();
    reader->insert();
    const auto insertion = waitForLogLine(detected, detectedBefore);
    ASSERT_TRUE(insertion.has_value()) << agent->errors();
    EXPECT_EQ(tokenStatus()["status"], "present");
    std::cout << "[ card ] removal reached the agent's model in " << removal->count()
              << " ms, insertion in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
  }
  // Each event was one refresh as the Refresh Token action makes it, nothing more.
  EXPECT_EQ(occurrences(agent->errors(), "Token removed"), 2);
  EXPECT_EQ(occurrences(agent->errors(), detected), 2);
}

// The status endpoint reads the token when asked; the time from insertion to its first
// "present" is what a page polling it sees.
TEST_F(CardReaderEventsTest, InsertionToTheStatusEndpoint) {
  startAgent();
  reader->remove();
  while (tokenStatus()["status"] != "absent") std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  reader->insert();
  while (tokenStatus()["status"] != "present" && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tokenStatus()["status"], "present");
  std::cout << "[ card ] insertion reached the status endpoint in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
}

// Out, in, out, in, each state lasting one of the reader's presence checks: whatever order the
// events and the module's view of the card come in, the agent ends with the card present.
TEST_F(CardReaderEventsTest, QuickReinsertionsEndWithTheCardPresent) {
  startAgent();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      reader->remove();
      reader->insert();
    }
    ASSERT_TRUE(settlesOn("Token detected")) << agent->errors();
    EXPECT_EQ(tokenStatus()["status"], "present");
  }
  // A pull the reader never reports (out and back between two of its presence checks) can leave
  // OpenSC holding what it bound while the card was going: no objects, label "PIV_II", serial
  // "00000000", until the reader reports a change. The signing therefore comes after one removal
  // the reader notices.
  reader->remove();
  ASSERT_TRUE(settlesOn("Token removed")) << agent->errors();
  reader->insert();
  ASSERT_TRUE(settlesOn("Token detected")) << agent->errors();
  EXPECT_TRUE(verifiedReply(sign("9A"), "9A")) << agent->errors();
}

// Another card in place of the first: the agent reads the new one (its serial, its certificates),
// and signs with its keys.
TEST_F(CardReaderEventsTest, SwappedCardIsReadAfresh) {
  startAgent();
  const std::string firstSerial = tokenStatus()["serial"];
  VirtualCardReader::Options other;
  other.authenticationName = "Another Card Holder";
  other.signatureName = "Another Card Signer";
  other.guid = "ffeeddccbbaa99887766554433221100";
  const int detectedBefore = occurrences(agent->errors(), "Token detected: Another Card Holder");
  reader->swapCard(other);
  ASSERT_TRUE(waitForLogLine("Token detected: Another Card Holder", detectedBefore).has_value())
      << agent->errors();
  ASSERT_TRUE(settlesOn("Token detected")) << agent->errors();

  const json status = tokenStatus();
  EXPECT_EQ(status["status"], "present") << status.dump();
  EXPECT_EQ(status["serial"], other.guid.substr(16));
  EXPECT_NE(status["serial"], firstSerial);
  EXPECT_EQ(status["label"], other.authenticationName);
  const HTTPSReply listed = client->get(
      url("/api/v1/certificates"), {{"Authorization", "Bearer " + ticket()}, {"Origin", kOrigin}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> ids;
  const json body = bodyOf(listed);
  for (const auto& certificate : body["data"]["certificates"]) ids.push_back(certificate["id"]);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {thumbprint("9A"), thumbprint("9C")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected) << listed.body;
  EXPECT_TRUE(verifiedReply(sign("9C"), "9C"));
}

// OpenSC registered with p11-kit (in the agent's own user configuration, the system's ignored)
// and the agent given p11-kit's proxy: reader events reach it the same way, and it signs.
TEST_F(CardReaderEventsTest, EventsFollowedThroughP11KitProxy) {
  const std::string proxy = VELKOR_TEST_P11KIT_PROXY;
  if (!std::filesystem::exists(proxy)) GTEST_SKIP() << "p11-kit's proxy is not installed";
  // p11-kit reads a user's configuration only in a process that does not run as root.
  reader->openToOrdinaryUsers();
  const test::TempDir sandbox;
  const std::filesystem::path configuration = sandbox / "config" / "pkcs11";
  std::filesystem::create_directories(configuration / "modules");
  std::ofstream(configuration / "pkcs11.conf") << "user-config: only\n";
  std::ofstream(configuration / "modules" / "velkor-opensc.module")
      << "module: " << VirtualCardReader::modulePath() << "\n";
  startAgent({{"VELKOR_PKCS11_MODULE", proxy}, {"VELKOR_PKCS11_PROVIDER", "p11-kit"}},
             sandbox.path(), true);
  ASSERT_NE(agent->errors().find("Token module p11-kit (" + proxy + ")"), std::string::npos)
      << agent->errors();
  ASSERT_EQ(tokenStatus()["serial"], reader->options().guid.substr(16)) << agent->errors();

  const std::string detected = "Token detected: " + reader->options().authenticationName;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int removedBefore = occurrences(agent->errors(), "Token removed");
    reader->remove();
    ASSERT_TRUE(waitForLogLine("Token removed", removedBefore).has_value()) << agent->errors();
    EXPECT_EQ(tokenStatus()["status"], "absent");
    const int detectedBefore = occurrences(agent->errors(), detected);
    reader->insert();
    ASSERT_TRUE(waitForLogLine(detected, detectedBefore).has_value()) << agent->errors();
    EXPECT_EQ(tokenStatus()["status"], "present");
  }
  EXPECT_TRUE(verifiedReply(sign("9C"), "9C"));
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->errors();
}

// How often each thread of `pid` has left the processor so far ("<tid> <name>" to the sum of its
// voluntary and involuntary context switches): a thread that sleeps in a wait adds nothing.
std::map<std::string, long> contextSwitches(pid_t pid) {
  std::map<std::string, long> switches;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    switches[task.path().filename().string() + " " + name] = total;
  }
  return switches;
}

// Nothing happens: no card event, no request. The agent's threads, the reader watcher among them,
// stay asleep; no timer wakes them to look at the token.
TEST_F(CardReaderEventsTest, ThreadsSleepWhileNothingHappens) {
  startAgent();
  // The start-up's reads of the token are over once its certificates are listed.
  ASSERT_EQ(client
                ->get(url("/api/v1/certificates"),
                      {{"Authorization", "Bearer " + ticket()}, {"Origin", kOrigin}})
                .status,
            200);
  std::this_thread::sleep_for(1s);
  const auto before = contextSwitches(agent->pid());
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(5s);
  const auto after = contextSwitches(agent->pid());
  long total = 0;
  std::string detail;
  for (const auto& [thread, count] : after) {
    const auto earlier = before.find(thread);
    const long woke = count - (earlier == before.end() ? 0 : earlier->second);
    total += woke;
    if (woke != 0) detail += thread + ": " + std::to_string(woke) + "; ";
  }
  std::cout << "[ card ] the agent's " << after.size() << " threads left the processor " << total
            << " times in 5 s without events (" << detail << ")\n";
  EXPECT_EQ(total, 0) << detail;

  // The count does see a wake-up: a card event wakes the watcher and the refresh's threads.
  const int removedBefore = occurrences(agent->errors(), "Token removed");
  reader->remove();
  ASSERT_TRUE(waitForLogLine("Token removed", removedBefore).has_value()) << agent->errors();
  long afterEvent = 0;
  for (const auto& [thread, count] : contextSwitches(agent->pid())) {
    const auto earlier = after.find(thread);
    afterEvent += count - (earlier == after.end() ? 0 : earlier->second);
  }
  EXPECT_GT(afterEvent, 0);
}

class CardInTheSecondReaderTest : public CardReaderEventsTest {
 protected:
  VirtualCardReader::Options readerOptions() const override {
    VirtualCardReader::Options options;
    options.inserted = false;
    return options;
  }
};

TEST_F(CardInTheSecondReaderTest, CardThatAppearsInAnotherReaderAfterStart) {
  startAgent();
  EXPECT_EQ(tokenStatus()["status"], "absent");
  reader->moveToSecondReader();
  ASSERT_TRUE(waitForLogLine("Token detected: " + reader->options().authenticationName, 0))
      << agent->errors();
  const json status = tokenStatus();
  EXPECT_EQ(status["status"], "present");
  EXPECT_TRUE(verifiedReply(sign("9A"), "9A"));
}

// Quitting while the watcher waits for an event: a clean exit in the usual time, the module
// finalised once.
TEST_F(CardReaderEventsTest, ShutdownWhileWaitingForReaderEvents) {
  if (!startAgentThroughSpy()) GTEST_SKIP() << "OpenSC's pkcs11-spy.so is not installed";
  // One event first, so the watcher is known to be running and back in its wait.
  const int removedBefore = occurrences(agent->errors(), "Token removed");
  reader->remove();
  ASSERT_TRUE(waitForLogLine("Token removed", removedBefore).has_value()) << agent->errors();

  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->errors();
  EXPECT_EQ(occurrences(agent->errors(), "PKCS#11 finalized"), 1);
  int finalizations = 0;
  for (const auto& call : spiedCalls(spyLog())) {
    if (call.name == "C_Finalize") ++finalizations;
  }
  EXPECT_EQ(finalizations, 1) << lastCalls(spiedCalls(spyLog()), 400);
}

}  // namespace
}  // namespace velkor
