// The diagnostics facts: rows for each place the agent depends on, gathered from the real model
// over the mock module, and the plain-text report with secrets and the home folder taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "AppModelHarness.h"
#include "app/AgentDiagnostics.h"
#include "tls/ChildProcess.h"
#include "tls/HostsFileManager.h"

namespace velkor {
namespace {

const DiagnosticsRow* rowWithKey(const std::vector<DiagnosticsRow>& rows, const std::string& key) {
  const auto found =
      std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.key == key; });
  return found == rows.end() ? nullptr : &*found;
}

AgentDiagnosticsFacts healthyFacts() {
  AgentDiagnosticsFacts facts;
  facts.trustResults = {{"Chromium (~/.pki/nssdb)", "/home/alice/.pki/nssdb", true, ""},
                        {"System trust store", "/usr/local/share/ca-certificates/velkor.crt", false,
                         "Run: sudo update-ca-certificates"}};
  facts.modulePath = "/usr/lib/softhsm/libsofthsm2.so";
  facts.module = PKCS11ModuleReport{
      "/usr/lib/softhsm/libsofthsm2.so", {0, 7}, {7}, {"CKM_RSA_PKCS", "CKM_SHA256_RSA_PKCS"}};
  facts.port = 8443;
  facts.serverURL = "https://velkor-agent.local:8443/api/v1";
  facts.certificatePin = std::string(64, 'a');
  facts.hostsEntryPresent = true;
  facts.hostsFile = "/etc/hosts";
  facts.hostEntryLine = "127.0.0.1 velkor-agent.local # velkor-agent";
  return facts;
}

TEST(AgentDiagnosticsRows, HealthyFactsGiveOneRowPerPlaceInOrder) {
  const auto rows = AgentDiagnostics::rowsFrom(healthyFacts());
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"trust.0", "trust.1", "module", "slots", "mechanisms",
                                            "port", "pin", "hosts"}));
  struct Expected {
    const char* key;
    bool ok;
    const char* value;
    const char* fix;
  };
  const Expected expected[] = {
      {"trust.0", true, "Trusted (/home/alice/.pki/nssdb)", ""},
      {"trust.1", false, "Not trusted (/usr/local/share/ca-certificates/velkor.crt)",
       "Run: sudo update-ca-certificates"},
      {"module", true, "/usr/lib/softhsm/libsofthsm2.so \u2014 loaded", ""},
      {"slots", true, "Slots 0, 7; token in slot 7", ""},
      {"mechanisms", true, "CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS", ""},
      {"port", true, "8443 (https://velkor-agent.local:8443/api/v1)", ""},
      {"hosts", true, "velkor-agent.local in /etc/hosts", ""},
  };
  for (const auto& e : expected) {
    const DiagnosticsRow* row = rowWithKey(rows, e.key);
    ASSERT_NE(row, nullptr) << e.key;
    EXPECT_EQ(row->ok, e.ok) << e.key;
    EXPECT_EQ(row->value, e.value) << e.key;
    EXPECT_EQ(row->fix, e.fix) << e.key;
  }
}

// Which trust rows offer "Trust Now": an NSS database that does not trust the root, and one
// found after the start; never a trusted one, nor the system store, nor anything before the
// trust step has run.
TEST(AgentDiagnosticsRows, TrustNowIsOfferedForUntrustedAndNewNSSDatabases) {
  AgentDiagnosticsFacts facts = healthyFacts();
  facts.trustResults.insert(facts.trustResults.begin() + 1,
                            {"Firefox profile a.default", "/home/alice/ff/a.default", false,
                             "certutil could not add the root CA: locked"});
  const test::TempDir existing;
  std::ofstream(existing.path() / "cert9.db") << "";
  facts.nssDatabases = {{"Chromium (~/.pki/nssdb)", "/home/alice/.pki/nssdb", true},
                        {"Firefox profile a.default", "/home/alice/ff/a.default", false},
                        {"Firefox profile new.default", existing.path(), false},
                        {"Firefox profile empty", "/home/alice/ff/no-database", false}};
  const auto rows = AgentDiagnostics::rowsFrom(facts);
  std::vector<std::pair<std::string, std::optional<TrustStoreResult>>> trustRows;
  for (const auto& row : rows) {
    if (row.key.starts_with("trust")) trustRows.emplace_back(row.key, row.trustNow);
  }
  using Offer = std::optional<TrustStoreResult>;
  EXPECT_EQ(trustRows, (decltype(trustRows){
                           {"trust.0", Offer()},
                           {"trust.1", TrustStoreResult{"Firefox profile a.default",
                                                        "/home/alice/ff/a.default", false, ""}},
                           {"trust.2", Offer()},
                           {"trust.new.0", TrustStoreResult{"Firefox profile new.default",
                                                            existing.path(), false, ""}}}));
  const DiagnosticsRow* found = rowWithKey(rows, "trust.new.0");
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(found->ok);
  EXPECT_EQ(found->place, "Root CA trust: Firefox profile new.default");
  EXPECT_EQ(found->value, "Not trusted (" + existing.path().string() + ")");

  facts.trustResults.clear();
  for (const auto& row : AgentDiagnostics::rowsFrom(facts)) {
    EXPECT_FALSE(row.trustNow.has_value()) << row.key;
  }
}

struct FailureCase {
  const char* name;
  void (*change)(AgentDiagnosticsFacts&);
  const char* key;
  const char* value;
  const char* fixContains;
};

class AgentDiagnosticsFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AgentDiagnosticsFailures, AFailingPlaceSaysWhatToDo) {
  AgentDiagnosticsFacts facts = healthyFacts();
  GetParam().change(facts);
  const auto rows = AgentDiagnostics::rowsFrom(facts);
  const DiagnosticsRow* row = rowWithKey(rows, GetParam().key);
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->ok);
  EXPECT_EQ(row->value, GetParam().value);
  EXPECT_NE(row->fix.find(GetParam().fixContains), std::string::npos) << row->fix;
}

INSTANTIATE_TEST_SUITE_P(
    Places, AgentDiagnosticsFailures,
    ::testing::Values(
        FailureCase{"NoTrustStepYet", [](auto& f) { f.trustResults.clear(); }, "trust",
                    "Not checked yet", "restart the agent"},
        FailureCase{"ModuleMissing",
                    [](auto& f) {
                      f.module.reset();
                      f.moduleError = "PKCS#11 library not found at /x.so";
                    },
                    "module",
                    "/usr/lib/softhsm/libsofthsm2.so \u2014 PKCS#11 library not found at /x.so",
                    "VELKOR_PKCS11_MODULE"},
        FailureCase{"SlotsOfAMissingModule", [](auto& f) { f.module.reset(); }, "slots", "\u2014",
                    "module must load"},
        FailureCase{"NoToken",
                    [](auto& f) {
                      f.module->tokenSlots.clear();
                      f.module->tokenMechanisms.clear();
                    },
                    "slots", "Slots 0, 7; no token", "Insert the token"},
        FailureCase{"NoRSAMechanism", [](auto& f) { f.module->tokenMechanisms = {"CKM_ECDSA"}; },
                    "mechanisms", "CKM_ECDSA", "CKM_RSA_PKCS"},
        FailureCase{"ServerStopped", [](auto& f) { f.serverURL.clear(); }, "port", "8443",
                    "Service Control"},
        FailureCase{"NoTLSIdentity", [](auto& f) { f.certificatePin.reset(); }, "pin", "\u2014",
                    "restart the server"},
        FailureCase{"HostsEntryMissing", [](auto& f) { f.hostsEntryPresent = false; }, "hosts",
                    "velkor-agent.local missing from /etc/hosts",
                    "'127.0.0.1 velkor-agent.local # velkor-agent'"},
        FailureCase{"HostsUnreadable", [](auto& f) { f.hostsEntryPresent.reset(); }, "hosts",
                    "/etc/hosts is not readable", "127.0.0.1 velkor-agent.local"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedactionCase {
  const char* name;
  const char* planted;  // put into a row's value
  const char* mustNotShow;
  const char* mustShow;
};

class AgentDiagnosticsRedaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(AgentDiagnosticsRedaction, TheReportCarriesNoSecretAndNoHomeFolder) {
  const auto& c = GetParam();
  auto rows = AgentDiagnostics::rowsFrom(healthyFacts());
  rows.push_back({"extra", "Planted", false, c.planted, c.planted});
  const std::string report = AgentDiagnostics::reportText(rows, "/home/alice");
  EXPECT_EQ(report.find(c.mustNotShow), std::string::npos) << report;
  EXPECT_NE(report.find(c.mustShow), std::string::npos) << report;
  // What must stay: the facts themselves.
  EXPECT_NE(report.find("[OK]   PKCS#11 module: /usr/lib/softhsm/libsofthsm2.so"),
            std::string::npos);
  EXPECT_NE(report.find(std::string(64, 'a')), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, AgentDiagnosticsRedaction,
    ::testing::Values(
        RedactionCase{"PinAssignment", "login with PIN=4711 failed", "4711", "login with"},
        RedactionCase{"PinJSON", R"({"pin": "8642"})", "8642", "{"},
        RedactionCase{"Bearer", "Authorization: Bearer abc.def-ghi", "abc.def-ghi",
                      "Authorization"},
        RedactionCase{"TicketField", "agent_ticket=XYZ123secret", "XYZ123secret", "Planted"},
        RedactionCase{"BareTicket", "ticket eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl seen",
                      "eyJzdWIiOiJ4In0", "ticket"},
        RedactionCase{"HomeFolder", "Firefox (/home/alice/.mozilla/firefox/p1)", "/home/alice",
                      "Firefox (~/.mozilla/firefox/p1)"},
        RedactionCase{"HomeFolderAtTheEnd", "home is /home/alice", "/home/alice", "home is ~"},
        RedactionCase{"OnlyWholeFolderNames", "other user /home/alicesmith/x", "~smith",
                      "/home/alicesmith/x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentDiagnosticsRedaction, TrustRowsUnderTheHomeFolderAreWrittenWithATilde) {
  const std::string report =
      AgentDiagnostics::reportText(AgentDiagnostics::rowsFrom(healthyFacts()), "/home/alice/");
  EXPECT_NE(report.find("[OK]   Root CA trust: Chromium (~/.pki/nssdb): Trusted (~/.pki/nssdb)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("[FAIL] Root CA trust: System trust store"), std::string::npos);
  EXPECT_NE(report.find("       Fix: Run: sudo update-ca-certificates"), std::string::npos);
}

class AgentDiagnosticsGather : public test::AppModelHarness {};

TEST_F(AgentDiagnosticsGather, ReadsTheModelTheModuleAndTheHostsFile) {
  mock_.setSlots({{3, false}, {5, true}});
  mock_.setMechanisms({CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS});
  {
    std::ofstream hosts(sandbox_ / "hosts");
    hosts << "127.0.0.1 localhost\n" << HostsFileManager::hostEntryLine() << "\n";
  }
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  std::optional<AgentDiagnosticsFacts> facts;
  ASSERT_TRUE(test::finish(AgentDiagnostics::gather(
      *model, [] { return true; }, [&](AgentDiagnosticsFacts found) { facts = found; })));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->modulePath, mock_.path());
  ASSERT_TRUE(facts->module.has_value()) << facts->moduleError;
  EXPECT_EQ(facts->module->slotIDs, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(facts->module->tokenSlots, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(facts->module->tokenMechanisms,
            (std::vector<std::string>{"CKM_SHA256_RSA_PKCS", "CKM_RSA_PKCS"}));
  EXPECT_EQ(facts->port, port_);
  EXPECT_EQ(facts->serverURL, model->serverBaseURL());
  ASSERT_TRUE(model->certificateStore().has_value());
  EXPECT_EQ(facts->certificatePin, model->certificateStore()->spkiSHA256Hex);
  EXPECT_EQ(facts->hostsEntryPresent, std::optional<bool>(true));
  EXPECT_EQ(facts->hostsFile, (sandbox_ / "hosts").string());
  EXPECT_EQ(facts->trustResults, model->trustResults());
  EXPECT_TRUE(mock_.nothingLeaked());

  // An owner that went away gets nothing.
  bool called = false;
  ASSERT_TRUE(test::finish(AgentDiagnostics::gather(
      *model, [] { return false; }, [&](AgentDiagnosticsFacts) { called = true; })));
  EXPECT_FALSE(called);
}

// A Firefox profile made while the agent runs (listed in profiles.ini under the XDG folder, as
// Firefox 153 makes them): Diagnostics offers it, and "Trust Now" puts the root there with the
// start-up's certutil step.
TEST_F(AgentDiagnosticsGather, AFirefoxProfileMadeWhileTheAgentRunsIsTrustedNow) {
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  const auto firefox = sandbox_ / "config" / "mozilla" / "firefox";
  const auto profile = firefox / "x1y2z3.default-esr";
  std::filesystem::create_directories(profile);
  std::ofstream(firefox / "profiles.ini")
      << "[Profile0]\nName=default-esr\nIsRelative=1\nPath=x1y2z3.default-esr\n";
  const auto created =
      runChildProcess({"certutil", "-d", "sql:" + profile.string(), "-N", "--empty-password"});
  ASSERT_TRUE(created.succeeded()) << created.output;

  auto gathered = [&] {
    std::optional<AgentDiagnosticsFacts> facts;
    EXPECT_TRUE(test::finish(AgentDiagnostics::gather(
        *model, [] { return true; }, [&](AgentDiagnosticsFacts found) { facts = found; })));
    return facts ? AgentDiagnostics::rowsFrom(*facts) : std::vector<DiagnosticsRow>{};
  };
  const auto before = gathered();
  const DiagnosticsRow* offered = rowWithKey(before, "trust.new.0");
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->place, "Root CA trust: Firefox profile x1y2z3.default-esr");
  ASSERT_TRUE(offered->trustNow.has_value());
  EXPECT_EQ(offered->trustNow->location, profile);

  ASSERT_TRUE(test::finish(model->trustStoreNow(offered->trustNow->name, profile)));
  EXPECT_EQ(model->trustResults().back(),
            (TrustStoreResult{"Firefox profile x1y2z3.default-esr", profile, true, ""}));
  EXPECT_EQ(logged("Local Root CA trusted in Firefox profile x1y2z3.default-esr"), 1);
  const auto verified = runChildProcess({"certutil", "-d", "sql:" + profile.string(), "-V", "-u",
                                         "L", "-n", "Velkor Agent Local Root CA"});
  EXPECT_TRUE(verified.succeeded()) << verified.output;

  const auto after = gathered();
  EXPECT_EQ(rowWithKey(after, "trust.new.0"), nullptr);
  const DiagnosticsRow* trusted = rowWithKey(after, "trust.1");
  ASSERT_NE(trusted, nullptr);
  EXPECT_TRUE(trusted->ok);
  EXPECT_EQ(trusted->value, "Trusted (" + profile.string() + ")");
  EXPECT_FALSE(trusted->trustNow.has_value());
}

TEST_F(AgentDiagnosticsGather, AModuleThatFailsToLoadIsReportedWithItsError) {
  auto model = makeModel(dependencies("/nonexistent/libtoken.so"));
  ASSERT_TRUE(bootstrapped(*model));
  std::optional<AgentDiagnosticsFacts> facts;
  ASSERT_TRUE(test::finish(AgentDiagnostics::gather(
      *model, [] { return true; }, [&](AgentDiagnosticsFacts found) { facts = found; })));
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->module.has_value());
  EXPECT_EQ(facts->moduleError, "PKCS#11 library not found at /nonexistent/libtoken.so");
  // No hosts file in the sandbox.
  EXPECT_FALSE(facts->hostsEntryPresent.has_value());
}

}  // namespace
}  // namespace velkor
