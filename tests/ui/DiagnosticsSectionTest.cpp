// The Diagnostics section over the real model: one row per place with its badge, what to run for
// a failing one, and the report on the clipboard without the home folder.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <fstream>

#include "ui/DashboardHarness.h"
#include "ui/DiagnosticsSection.h"

namespace velkor {
namespace {

// Each test builds the view, waits for settled() and then for gathered() before it reads a row;
// looking earlier could find no rows at all. Later rounds go through regather().
class DiagnosticsSectionTest : public test::DashboardHarness {
 protected:
  // A trust step that finds the browser database in the user's home folder untrusted.
  AgentAppModel::Dependencies withHomeTrustStore() {
    auto result = dependencies(mock_.path());
    const auto nssdb = sandbox_ / "home" / ".pki" / "nssdb";
    // Replaces the real trust step with fixed results. Their order gives the row keys: the
    // untrusted database becomes trust.0 and the trusted system store trust.1. The path is
    // captured by value because the lambda outlives this function.
    result.startupSteps.trust = [nssdb](const TrustEventLog&) {
      return std::vector<TrustStoreResult>{
          {"Chromium (~/.pki/nssdb)", nssdb, false,
           "Run: certutil -d sql:" + nssdb.string() +
               " -A -t C,, -n 'Velkor Agent Local Root CA' -i root-ca.crt.pem"},
          {"System trust store", "/usr/local/share/ca-certificates", true, ""}};
    };
    return result;
  }

  ::testing::AssertionResult gathered() {
    DiagnosticsSection* section = view_->diagnostics();
    // Only good for the first round: once there are rows, this is true at once, even while a
    // refresh is still running.
    return test::spinUntil([section] { return !section->rows().empty(); });
  }

  void regather() {
    DiagnosticsSection* section = view_->diagnostics();
    // The spy is attached before the click so that a signal sent during the click itself is
    // counted too.
    QSignalSpy spy(section, &DiagnosticsSection::rowsChanged);
    click("diagnostics.refresh");
    ASSERT_TRUE(test::spinUntil([&] { return spy.count() > 0; }));
  }
};

// One state of the hosts file and what its row must then show. Only the end of the value is
// compared, since the sandbox path before it differs from run to run.
struct HostsCase {
  const char* name;
  const char* content;  // nullptr: no hosts file at all
  const char* badge;
  const char* valueEnd;
};

class DiagnosticsHostsTest : public DiagnosticsSectionTest,
                             public ::testing::WithParamInterface<HostsCase> {};

TEST_P(DiagnosticsHostsTest, EveryPlaceHasItsRow) {
  // Slot 2 is empty and slot 4 holds a token, which gives the value "Slots 2, 4; token in slot 4"
  // checked below.
  mock_.setSlots({{2, false}, {4, true}});
  // Written before the view is built, so the first round of rows already sees it. With nullptr no
  // file is made, which differs from a file without the entry.
  if (GetParam().content != nullptr) {
    std::ofstream(sandbox_ / "hosts") << GetParam().content;
  }
  build(withHomeTrustStore());
  ASSERT_TRUE(settled());
  ASSERT_TRUE(gathered());

  struct Row {
    const char* key;
    const char* badge;
  };
  // Only trust.0 fails by design of the fixture; the hosts badge comes from the parameter, so each
  // case changes one row and the rest must stay OK.
  const Row rows[] = {{"trust.0", "Failing|error"}, {"trust.1", "OK|success"},
                      {"module", "OK|success"},     {"slots", "OK|success"},
                      {"mechanisms", "OK|success"}, {"port", "OK|success"},
                      {"pin", "OK|success"},        {"hosts", GetParam().badge}};
  for (const auto& row : rows) {
    const QString name = QStringLiteral("diagnostics.row.") + row.key;
    EXPECT_EQ(badge(name + ".badge"), row.badge) << row.key;
    // A fix line exactly where the row fails.
    const bool failing = std::string(row.badge) != "OK|success";
    // Checked in both directions: trust.0 must have a fix label, and a passing row such as module
    // must have none.
    EXPECT_EQ(view_->findChild<QLabel*>(name + ".fix") != nullptr, failing) << row.key;
  }
  EXPECT_EQ(textOf("diagnostics.row.slots.value"), "Slots 2, 4; token in slot 4");
  EXPECT_EQ(textOf("diagnostics.row.mechanisms.value"), "CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS");
  EXPECT_EQ(textOf("diagnostics.row.pin.value").toStdString(),
            model_->certificateStore()->spkiSHA256Hex);
  EXPECT_TRUE(
      textOf("diagnostics.row.port.value").startsWith(QString::number(port_) + " (https://"));
  EXPECT_TRUE(textOf("diagnostics.row.hosts.value").endsWith(GetParam().valueEnd))
      << textOf("diagnostics.row.hosts.value").toStdString();
  EXPECT_TRUE(textOf("diagnostics.row.trust.0.fix").startsWith("Run: certutil -d sql:"));
}

// The localhost line alone is not enough; the row passes only when the file maps
// velkor-agent.local. The case name becomes the end of the test name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hosts, DiagnosticsHostsTest,
    ::testing::Values(
        HostsCase{"NoFile", nullptr, "Failing|error", "is not readable"},
        HostsCase{"WithoutEntry", "127.0.0.1 localhost\n", "Failing|error", "hosts"},
        HostsCase{"WithEntry", "127.0.0.1 localhost\n127.0.0.1 velkor-agent.local # velkor-agent\n",
                  "OK|success", "hosts"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsSectionTest, TrustNowPutsTheRootIntoTheStoreAndTheRowTurnsOK) {
  build(withHomeTrustStore());
  ASSERT_TRUE(settled());
  ASSERT_TRUE(gathered());
  EXPECT_EQ(badge("diagnostics.row.trust.0.badge"), "Failing|error");
  // The system store is no NSS database: nothing to trust there from here.
  EXPECT_EQ(view_->findChild<QPushButton*>("diagnostics.row.trust.1.trust"), nullptr);

  DiagnosticsSection* section = view_->diagnostics();
  QSignalSpy spy(section, &DiagnosticsSection::rowsChanged);
  click("diagnostics.row.trust.0.trust");
  ASSERT_TRUE(test::spinUntil([&] { return spy.count() > 0; }));
  // The stubbed startup step would still report this store as untrusted, so the OK cannot come
  // from running that step again.
  EXPECT_EQ(badge("diagnostics.row.trust.0.badge"), "OK|success");
  EXPECT_EQ(
      textOf("diagnostics.row.trust.0.value"),
      QString::fromStdString("Trusted (" + (sandbox_ / "home" / ".pki" / "nssdb").string() + ")"));
  // The button goes once the store is trusted.
  EXPECT_EQ(view_->findChild<QPushButton*>("diagnostics.row.trust.0.trust"), nullptr);
}

TEST_F(DiagnosticsSectionTest, CopiedReportHasTheFactsButNotTheHomeFolder) {
  build(withHomeTrustStore());
  ASSERT_TRUE(settled());
  ASSERT_TRUE(gathered());
  click("diagnostics.copy");
  const std::string copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied, view_->diagnostics()->reportText().toStdString());
  const std::string home = (sandbox_ / "home").string();
  // The stub puts the full home path into both the location and the certutil command, so both have
  // to be shortened: "sql:<home>/.pki/nssdb" turns into "sql:~/.pki/nssdb".
  EXPECT_EQ(copied.find(home), std::string::npos) << copied;
  EXPECT_NE(
      copied.find("[FAIL] Root CA trust: Chromium (~/.pki/nssdb): Not trusted (~/.pki/nssdb)"),
      std::string::npos)
      << copied;
  EXPECT_NE(copied.find("Fix: Run: certutil -d sql:~/.pki/nssdb"), std::string::npos) << copied;
  // Three spaces after [OK] line it up with "[FAIL] ", seven characters in both cases.
  EXPECT_NE(copied.find("[OK]   PKCS#11 module: " + mock_.path()), std::string::npos) << copied;
  EXPECT_NE(copied.find(model_->certificateStore()->spkiSHA256Hex), std::string::npos);
}

TEST_F(DiagnosticsSectionTest, RefreshSeesATokenPulledAndAModuleWithoutRSA) {
  build();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(gathered());
  EXPECT_EQ(badge("diagnostics.row.slots.badge"), "OK|success");

  // The slot stays and only its token goes, hence "Slots 1; no token". Without a token there are
  // no mechanisms to list, so that row shows a dash.
  mock_.removeToken(1);
  regather();
  EXPECT_EQ(badge("diagnostics.row.slots.badge"), "Failing|error");
  EXPECT_EQ(textOf("diagnostics.row.slots.value"), "Slots 1; no token");
  EXPECT_EQ(textOf("diagnostics.row.mechanisms.value"), "\u2014");

  mock_.setSlots({{1, true}});
  // The token is back but offers only the combined SHA-256 mechanism. The row still fails, because
  // CKM_RSA_PKCS itself is required.
  mock_.setMechanisms({CKM_SHA256_RSA_PKCS});
  regather();
  EXPECT_EQ(badge("diagnostics.row.mechanisms.badge"), "Failing|error");
  EXPECT_EQ(textOf("diagnostics.row.mechanisms.fix"),
            "The token does not offer CKM_RSA_PKCS, which signing needs");
}

TEST_F(DiagnosticsSectionTest, AModuleThatDoesNotLoadFailsItsRowsWithTheReason) {
  build(dependencies("/nonexistent/libtoken.so"));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(gathered());
  EXPECT_EQ(badge("diagnostics.row.module.badge"), "Failing|error");
  EXPECT_EQ(textOf("diagnostics.row.module.value"),
            "/nonexistent/libtoken.so (Mock; none found) \u2014 PKCS#11 library not found at "
            "/nonexistent/libtoken.so");
  EXPECT_TRUE(textOf("diagnostics.row.module.fix").contains("VELKOR_PKCS11_MODULE"));
  // Without a loaded module there are no slots to ask for, so the failure carries over to this
  // row.
  EXPECT_EQ(badge("diagnostics.row.slots.badge"), "Failing|error");
}

}  // namespace
}  // namespace velkor
