// The dashboard's widgets on the offscreen platform, over the real application model: for each
// server and token state the header, banner and every section's rows, badges and buttons as the
// widgets show them, and the actions the sections start.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <set>

#include "app/DashboardScrollCoordinator.h"
#include "app/EventLogModel.h"
#include "fixtures/PortHolder.h"
#include "ui/DashboardHarness.h"
#include "ui/DiagnosticsSection.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Drives the dashboard through its widgets, found by object name, and compares what they show with
// the application model, the settings and the log behind them. Token contents, a taken port and a
// stored section are arranged before build(), because the start-up reads them; settled() then
// waits until the opening work is over. Clicks and key presses start the actions, and spinUntil or
// test::finish waits for those that end later. Two tables, one of agent states and one of stored
// sections, each run a single test body once per row.
class DashboardViewTest : public test::DashboardHarness {
 protected:
  // Built from the fixture's port_, so the expected text follows whatever port the test was given:
  // with 50000 it starts "Port 50000 is already in use."
  std::string portInUseText() const {
    return "Port " + std::to_string(port_) +
           " is already in use. Velkor Agent may already be running on this computer.";
  }
};

// How the test brings the agent into the state of a case.
enum class Setup { starting, runningWithToken, runningWithoutToken, portTaken, stoppedByUser };

// One row is a way into a state plus what the widgets must show there. Badges are written as
// "text|style" and compared whole, so the right words in the wrong style still fail. The slot text
// is compared only when slotRow is true, and the port error's text is left out of the table
// because it holds a port known only at run time.
struct StateCase {
  const char* name;
  Setup setup;
  const char* header;         // "text|style"
  const char* serverBadge;    // "text|style"
  bool errorLine;             // the state's message under the badge
  bool start, stop, restart;  // Service Control
  bool progress;              // the busy indicator beside them
  const char* reader;         // Token Status rows
  const char* present;
  const char* label;
  const char* loginRequired;
  bool slotRow;
  const char* slot;
  bool tokenButtons;   // Refresh Token, Reload Certificates
  const char* banner;  // after the case's action; "" when none
  const char* bannerStyle;
};

// Adds the parameter in a class of its own, so the TEST_F tests stay on DashboardViewTest, which
// has no parameter to read.
class DashboardStateTest : public DashboardViewTest,
                           public ::testing::WithParamInterface<StateCase> {};

// Brings the agent into the row's state in a fixed order (port and slots, build, token refresh,
// stop) and only then reads the widgets. The order decides the banner, since the last action is
// the one whose message is expected.
TEST_P(DashboardStateTest, EverySectionShowsTheState) {
  const StateCase& c = GetParam();
  // Declared outside the if so that the holder lives to the end of the test body. Inside the block
  // it would be destroyed before build(), and the listener would find the port free.
  std::unique_ptr<test::PortHolder> holder;
  if (c.setup == Setup::portTaken) {
    holder = std::make_unique<test::PortHolder>(port_);
    ASSERT_TRUE(holder->bound());
  }
  // One slot with ID 1 and no token in it: the reader row then says "Yes" while the token row says
  // "No". It has to be set before build(), as the bootstrap already looks at the module.
  if (c.setup == Setup::runningWithoutToken) mock_.setSlots({{1, false}});

  // The model starts in `starting` and leaves it only once the queued bootstrap has run.
  build(dependencies(mock_.path()), c.setup != Setup::starting);
  // A starting case skips both waits, because waiting would let the queued bootstrap run and end
  // the very state under test. It also runs no action, which is why its row expects no banner.
  if (c.setup != Setup::starting) {
    ASSERT_TRUE(settled());
    ASSERT_TRUE(test::finish(viewModel_->refreshToken()));
  }
  // Comes after the token refresh so that the stop's message replaces the refresh's one in the
  // banner, while the token rows keep what the refresh found.
  if (c.setup == Setup::stoppedByUser) {
    ASSERT_TRUE(test::finish(viewModel_->stopServer()));
  }

  EXPECT_EQ(badge("header.badge"), c.header);
  EXPECT_EQ(badge("serverStatus.badge"), c.serverBadge);
  EXPECT_EQ(shown("serverStatus.error"), c.errorLine);
  // Only the taken port sets errorLine in the table, so this is the one case with a message to
  // compare.
  if (c.setup == Setup::portTaken) {
    EXPECT_EQ(textOf("serverStatus.error").toStdString(), portInUseText());
  }
  EXPECT_EQ(enabled("serviceControl.start"), c.start);
  EXPECT_EQ(enabled("serviceControl.stop"), c.stop);
  EXPECT_EQ(enabled("serviceControl.restart"), c.restart);
  EXPECT_EQ(shown("serviceControl.progress"), c.progress);

  EXPECT_EQ(badge("tokenStatus.readerConnected.badge"), c.reader);
  EXPECT_EQ(badge("tokenStatus.tokenPresent.badge"), c.present);
  EXPECT_EQ(textOf("tokenStatus.label.value").toStdString(), c.label);
  EXPECT_EQ(badge("tokenStatus.loginRequired.badge"), c.loginRequired);
  // The same for every row of the table, since no setup locks the PIN; the locked badge is checked
  // in the snapshot test further down.
  EXPECT_EQ(badge("tokenStatus.pinLocked.badge"), "No|neutral");
  EXPECT_EQ(shown("tokenStatus.slotID"), c.slotRow);
  if (c.slotRow) {
    EXPECT_EQ(textOf("tokenStatus.slotID.value").toStdString(), c.slot);
  }
  EXPECT_EQ(enabled("tokenStatus.refreshToken"), c.tokenButtons);
  EXPECT_EQ(enabled("tokenStatus.reloadCertificates"), c.tokenButtons);

  // The std::string makes this a comparison of contents; two const char pointers would be compared
  // by address. The text below is compared even when the banner is hidden, so a hidden banner must
  // also be empty.
  EXPECT_EQ(shown("banner"), std::string(c.banner) != "");
  EXPECT_EQ(textOf("banner.text").toStdString(), c.banner);
  EXPECT_EQ(widget("banner")->property("messageStyle").toString().toStdString(), c.bannerStyle);

  // Rows that follow the configuration and the TLS identity, whatever the state.
  EXPECT_EQ(textOf("serverStatus.version.value"), "1.0.3 (4)");
  EXPECT_EQ(textOf("serverStatus.port.value"), QString::number(port_));
  EXPECT_EQ(textOf("serverStatus.url.value").toStdString(), model_->serverBaseURL());
  // The uptime runs on the fixture's clock, which this test never advances, so a running server
  // shows exactly "0m 00s" however long the test takes. The states without a running server show a
  // dash.
  const bool running = c.setup == Setup::runningWithToken || c.setup == Setup::runningWithoutToken;
  EXPECT_EQ(textOf("serverStatus.uptime.value"), running ? "0m 00s" : "\u2014");
}

// The token rows do not depend on the listener: PortTaken and StoppedByUser expect the same
// reader, token, label and slot as RunningWithToken. Header and server badge may differ in style
// for one state, as for StoppedByUser, where "Stopped" is neutral in one and a warning in the
// other. The lambda turns the row's name into the test's name, for which GoogleTest wants unique
// names of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    States, DashboardStateTest,
    ::testing::Values(
        StateCase{"Starting", Setup::starting, "Starting\u2026|warning", "Starting\u2026|warning",
                  false, false, false, false, true, "No|neutral", "No|neutral", "\u2014",
                  "No|neutral", false, "", false, "", ""},
        StateCase{"RunningWithToken", Setup::runningWithToken,
                  "Running \u00b7 Token Present|success", "Running|success", false, false, true,
                  true, false, "Yes|success", "Yes|success", "Card A", "Required|success", true,
                  "1", true, "Token durumu güncellendi — token mevcut.", "success"},
        StateCase{"RunningWithoutToken", Setup::runningWithoutToken,
                  "Running \u00b7 No Token|warning", "Running|success", false, false, true, true,
                  false, "Yes|success", "No|neutral", "\u2014", "No|neutral", false, "", true,
                  "Token durumu güncellendi — token bulunamadı.", "info"},
        StateCase{"PortTaken", Setup::portTaken, "Error|error", "Error|error", true, true, false,
                  true, false, "Yes|success", "Yes|success", "Card A", "Required|success", true,
                  "1", true, "Token durumu güncellendi — token mevcut.", "success"},
        StateCase{"StoppedByUser", Setup::stoppedByUser, "Stopped|neutral", "Stopped|warning",
                  false, true, false, true, false, "Yes|success", "Yes|success", "Card A",
                  "Required|success", true, "1", true, "HTTPS sunucusu durduruldu.", "info"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the rows whose values come from the clock and the TLS files, and the buttons that copy
// them. The expected texts are read from the model's certificate store and the fixture's TLS
// folder, not written out here, so they follow the certificates in use.
TEST_F(DashboardViewTest, UptimeFollowsTheModelsClockAndTheTLSPinItsIdentity) {
  build();
  ASSERT_TRUE(settled());
  // 3725 seconds are 3600 + 120 + 5, hence "1h 02m 05s" below. The refresh() after it makes the
  // view read the clock again.
  clock_.advance(3725s);
  view_->refresh();
  EXPECT_EQ(textOf("serverStatus.uptime.value"), "1h 02m 05s");
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(model_->certificateStore().has_value());
  EXPECT_EQ(textOf("serverStatus.spki.value").toStdString(),
            model_->certificateStore()->spkiSHA256Hex);
  EXPECT_EQ(textOf("serverStatus.rootCA.value").toStdString(),
            (tlsDirectory() / "root-ca.crt.pem").string());

  // The copy button puts the row's value, and only that, on the clipboard.
  click("serverStatus.spki.copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            model_->certificateStore()->spkiSHA256Hex);
  click("serverStatus.copyRootCAPath");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            (tlsDirectory() / "root-ca.crt.pem").string());
  // Exactly one entry, after two copies: the fingerprint's copy button must not log this message
  // as well.
  EXPECT_EQ(logged("Local Root CA path copied to clipboard"), 1);
}

// Stops and starts the server by clicks alone. A click returns before its action has ended, so
// each one is followed by a wait for both the lifecycle state and the banner; waiting for the
// state alone could read the banner too early.
TEST_F(DashboardViewTest, ServiceControlButtonsRunTheViewModelsActions) {
  build();
  ASSERT_TRUE(settled());
  click("serviceControl.stop");
  // The banner follows once the stop (its teardown off the main thread) has ended.
  ASSERT_TRUE(test::spinUntil([&] {
    return model_->serverLifecycleState() == AgentServerLifecycleState::stopped() &&
           textOf("banner.text") == "HTTPS sunucusu durduruldu.";
  }));
  EXPECT_EQ(badge("header.badge"), "Stopped|neutral");
  click("serviceControl.start");
  ASSERT_TRUE(test::spinUntil([&] {
    return model_->serverLifecycleState() == AgentServerLifecycleState::running() &&
           textOf("banner.text") == "HTTPS sunucusu başlatıldı.";
  }));
  EXPECT_EQ(widget("banner")->property("messageStyle").toString(), "success");
  EXPECT_FALSE(enabled("serviceControl.start"));
}

TEST_F(DashboardViewTest, TokenSnapshotRowsShowDashesForEmptyFieldsAndTheLockedState) {
  // Four empty texts and a locked PIN. CKF_LOGIN_REQUIRED is not among the flags, which is why the
  // login row below expects "No". Set before build() so that every read of the token sees it.
  mock_.setTokenInfo(test::MockPKCS11::makeTokenInfo(
      "", "", "", "", CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED));
  build();
  ASSERT_TRUE(settled());
  // Refreshes the snapshot, from which the label, manufacturer, model and serial rows are filled;
  // the presence badge has its own source.
  ASSERT_TRUE(test::finish(viewModel_->refreshTokenSnapshot()));
  for (const char* row : {"label", "manufacturer", "model", "serial"}) {
    EXPECT_EQ(textOf(QStringLiteral("tokenStatus.%1.value").arg(row)), "\u2014") << row;
  }
  // Present comes from the status, the label from the snapshot: they may disagree.
  EXPECT_EQ(badge("tokenStatus.tokenPresent.badge"), "Yes|success");
  EXPECT_EQ(badge("tokenStatus.pinLocked.badge"), "Locked|success");
  EXPECT_EQ(badge("tokenStatus.loginRequired.badge"), "No|neutral");
  EXPECT_EQ(textOf("tokenStatus.provider.value"), "Mock");
}

// Certificates.

// The card showing the certificate `id` (cards carry their certificate's id).
QWidget* cardFor(DashboardView& view, const std::string& id) {
  // Walks the view's children at any depth. A widget without the property yields an empty string,
  // so `id` must not be empty or the first such widget would match. The result is null when no
  // card carries the id.
  for (QWidget* card : view.findChildren<QWidget*>()) {
    if (card->property("certificateID").toString().toStdString() == id) return card;
  }
  return nullptr;
}

// Follows two certificates through a change of selection and past their expiry, checking both
// cards each time so that the card losing the selection is covered along with the one gaining it.
TEST_F(DashboardViewTest, CertificateCardsShowValidityAndMoveTheSelection) {
  addSigningCertificate("Alpha Signer", 0);
  addSigningCertificate("Beta Signer", 1);
  build();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::finish(viewModel_->reloadCertificates()));
  EXPECT_EQ(textOf("banner.text"), "2 sertifika yüklendi.");
  const auto& certificates = model_->viewModel().certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_FALSE(shown("certificates.empty"));

  // Checks every card against one expected selection and one validity badge. Cards are looked up
  // by id on each call, so no widget pointer is kept across a refresh. A failed ASSERT in here
  // leaves only the lambda, and the test goes on after the call.
  auto checkCards = [&](const std::string& selectedID, const char* validity) {
    for (const auto& certificate : certificates) {
      QWidget* card = cardFor(*view_, certificate.id);
      ASSERT_NE(card, nullptr) << certificate.subject;
      const QString name = card->objectName();
      const bool selected = certificate.id == selectedID;
      EXPECT_EQ(badge(name + ".validity"), validity) << certificate.subject;
      EXPECT_EQ(textOf(name + ".subject").toStdString(), certificate.subject);
      EXPECT_EQ(textOf(name + ".sha256.value").toStdString(), certificate.sha256Thumbprint);
      EXPECT_EQ(textOf(name + ".issuer.value").toStdString(), certificate.issuer);
      EXPECT_EQ(textOf(name + ".validUntil.value").toStdString(),
                formatCertificateDate(certificate.validUntil));
      EXPECT_EQ(card->property("selected").toBool(), selected);
      // Uses findChild directly because the marker exists on the selected card only, and widget()
      // would report its absence on the other card as a failure.
      EXPECT_EQ(view_->findChild<QWidget*>(name + ".selected") != nullptr, selected);
      auto* button = widget<QPushButton>(name + ".select");
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text(), selected ? "Selected for Signing" : "Select for Signing");
      EXPECT_EQ(button->isEnabled(), !selected);
    }
  };
  // Copied, not referenced: the click below changes the selection, and the search needs the old
  // id. The dereference relies on the reload having selected a certificate.
  const std::string first = *model_->viewModel().selectedCertificateID();
  checkCards(first, "Valid|success");
  // With two certificates, the first one whose id differs from the selected one is the other card.
  const auto other = std::find_if(certificates.begin(), certificates.end(),
                                  [&](const auto& c) { return c.id != first; });
  ASSERT_NE(other, certificates.end());
  const std::string otherID = other->id;
  click(cardFor(*view_, otherID)->objectName() + ".select");
  EXPECT_EQ(model_->viewModel().selectedCertificateID(), otherID);
  checkCards(otherID, "Valid|success");

  // Past their end (by the model's clock) both read "Expired"; the selection and signing stay.
  clock_.advance(std::chrono::hours(24 * 365 * 30));
  view_->refresh();
  checkCards(otherID, "Expired|error");
  // The button also needs a PIN, so one is typed before checking that an expired certificate still
  // leaves signing enabled.
  QTest::keyClicks(widget<QLineEdit>("signingTest.field"), "1234");
  EXPECT_TRUE(enabled("signingTest.sign"));
}

// A token's texts may hold markup: a label that guessed the format would render it.
TEST_F(DashboardViewTest, TextsFromTheTokenAreShownAsTheyAreNeverAsRichText) {
  const std::vector<std::string> hostile = {"Ali <b>Veli</b>", "<img src=x>Alice"};
  addSigningCertificate(hostile[0], 0);
  addSigningCertificate(hostile[1], 1);
  build();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::finish(viewModel_->reloadCertificates()));
  const auto& certificates = model_->viewModel().certificates();
  ASSERT_EQ(certificates.size(), 2u);
  // A set, so the comparison does not depend on the order in which the certificates come back.
  std::set<std::string> subjects;
  for (const auto& certificate : certificates) {
    QWidget* card = cardFor(*view_, certificate.id);
    ASSERT_NE(card, nullptr);
    subjects.insert(textOf(card->objectName() + ".subject").toStdString());
  }
  EXPECT_EQ(subjects, std::set<std::string>(hostile.begin(), hostile.end()));

  // Every label of the page, those with the subjects among them, shows its text as plain text.
  int withMarkup = 0;
  for (QLabel* label : view_->findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    // QLabel starts out with Qt::AutoText, which renders text that looks like markup, so every
    // label has to be set to plain text explicitly. A new label that forgets this fails here as
    // soon as it has a text, whether or not that text holds markup.
    EXPECT_EQ(label->textFormat(), Qt::PlainText)
        << label->objectName().toStdString() << ": " << label->text().toStdString();
    if (label->text().contains(QStringLiteral("<b>")) ||
        label->text().contains(QStringLiteral("<img"))) {
      ++withMarkup;
    }
  }
  // Guards the loop itself: both subjects must have been met, or the format check could pass
  // without having seen any markup.
  EXPECT_GE(withMarkup, 2);
}

TEST_F(DashboardViewTest, WithoutCertificatesOnlyTheHintShowsAndSigningIsDisabled) {
  build();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(shown("certificates.empty"));
  EXPECT_EQ(textOf("certificates.empty"),
            "No certificates loaded. Insert token or use PIN test if required.");
  EXPECT_EQ(view_->findChild<QWidget*>("certificates.card.0"), nullptr);
  // A PIN is typed and confirmed in the view model, so the disabled button below can only be due
  // to the missing certificate, not to an empty field.
  QTest::keyClicks(widget<QLineEdit>("signingTest.field"), "1234");
  EXPECT_EQ(viewModel_->signPINInput(), "1234");
  EXPECT_FALSE(enabled("signingTest.sign"));
}

// PIN Test.

TEST_F(DashboardViewTest, PINTestShowsEachOutcomeAndEmptiesTheField) {
  addSigningCertificate("Alpha Signer", 0);
  build();
  ASSERT_TRUE(settled());
  click("tokenStatus.reloadCertificates");
  ASSERT_TRUE(test::spinUntil([&] { return !model_->viewModel().certificates().empty(); }));
  auto* field = widget<QLineEdit>("pinTest.field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->placeholderText(), "Enter token PIN");
  EXPECT_FALSE(enabled("pinTest.test"));
  EXPECT_FALSE(shown("pinTest.outcome"));

  // Return in the empty field runs the test anyway.
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(test::spinUntil([&] { return !viewModel_->isTestingPIN(); }));
  EXPECT_TRUE(shown("pinTest.outcome"));
  EXPECT_EQ(textOf("pinTest.outcome.text"), "PIN is required");
  EXPECT_EQ(widget("pinTest.outcome")->property("outcome").toString(), "failure");
  EXPECT_EQ(textOf("banner.text"), "PIN girilmedi.");

  struct Attempt {
    const char* pin;
    const char* outcome;
    const char* style;
    const char* banner;
  };
  const Attempt attempts[] = {
      {"9999", "Incorrect PIN", "failure", "PIN testi başarısız — yanlış PIN."},
      {"1234", "PIN accepted — token login successful", "success", "PIN testi başarılı."},
  };
  for (const auto& attempt : attempts) {
    // keyClicks types into whatever the field already holds. The second attempt therefore depends
    // on the first having emptied it; otherwise "99991234" would be tested.
    QTest::keyClicks(field, attempt.pin);
    EXPECT_TRUE(enabled("pinTest.test")) << attempt.pin;
    click("pinTest.test");
    // Locked while the login runs.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(enabled("pinTest.test"));
    ASSERT_TRUE(test::spinUntil([&] { return !viewModel_->isTestingPIN(); }));
    EXPECT_EQ(textOf("pinTest.outcome.text"), attempt.outcome) << attempt.pin;
    EXPECT_EQ(widget("pinTest.outcome")->property("outcome").toString(), attempt.style);
    EXPECT_EQ(textOf("banner.text"), attempt.banner);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(field->isEnabled());
    // Disabled again because the field is empty, although the login is over.
    EXPECT_FALSE(enabled("pinTest.test"));
  }
  // Never in the log.
  for (const auto& entry : log_.entries()) {
    EXPECT_EQ(entry.message.find("9999"), std::string::npos) << entry.message;
  }
}

// Signing Test.

TEST_F(DashboardViewTest, DemoSigningShowsTheResultTraceAndDERInDebugMode) {
  addSigningCertificate("Alpha Signer", 0);
  build();
  ASSERT_TRUE(settled());
  click("tokenStatus.reloadCertificates");
  ASSERT_TRUE(test::spinUntil([&] { return !model_->viewModel().certificates().empty(); }));
  EXPECT_EQ(textOf("signingTest.demo.challenge_id.value"), "12345678-1234-1234-1234-123456789012");
  EXPECT_EQ(textOf("signingTest.demo.nonce.value"), "0123456789abcdef");
  EXPECT_EQ(textOf("signingTest.demo.purpose.value"), "login");
  EXPECT_EQ(textOf("signingTest.demo.payload_hash.value").toStdString(),
            TokenViewModel::demoPayloadHash());
  EXPECT_FALSE(shown("signingTest.result"));

  QTest::keyClicks(widget<QLineEdit>("signingTest.field"), "1234");
  click("signingTest.sign");
  ASSERT_TRUE(test::spinUntil([&] { return !model_->viewModel().isSigning(); }));
  // Fatal, as the result is dereferenced next; on failure the model's error message is printed to
  // tell why the signing gave none.
  ASSERT_TRUE(model_->viewModel().signResult().has_value())
      << model_->viewModel().errorMessage().value_or("");
  // A reference into the model, used to the end of the test. That holds because nothing below
  // signs again.
  const SignResult& result = *model_->viewModel().signResult();
  EXPECT_TRUE(shown("signingTest.result"));
  EXPECT_FALSE(shown("signingTest.error"));
  EXPECT_EQ(textOf("signingTest.result.dtbsHash.value").toStdString(), result.dtbsHashHex);
  // 344 characters fit a 2048-bit RSA signature in Base64: 256 bytes need 86 groups of three, the
  // last one padded, and each group becomes four characters.
  EXPECT_EQ(textOf("signingTest.result.signatureLength.value"), "344");
  EXPECT_EQ(textOf("signingTest.result.algorithm.value"), "SHA256withRSA");
  EXPECT_EQ(textOf("signingTest.result.duration.value"),
            QString::number(result.executionTimeMs) + " ms");
  // The traces share one label, one per line. The count is asserted before the loop because the
  // loop indexes both lists with the same number.
  const QStringList traces = textOf("signingTest.result.traces").split('\n');
  ASSERT_EQ(static_cast<std::size_t>(traces.size()), result.pkcs11Traces.size());
  for (std::size_t i = 0; i < result.pkcs11Traces.size(); ++i) {
    EXPECT_EQ(traces[static_cast<int>(i)].toStdString(),
              result.pkcs11Traces[i].operation + ": " + result.pkcs11Traces[i].formattedCode());
  }
  EXPECT_TRUE(traces.contains("C_Sign: CKR_OK (0x00000000)") ||
              std::any_of(traces.begin(), traces.end(),
                          [](const QString& line) { return line.startsWith("C_Sign: "); }));
  EXPECT_EQ(textOf("banner.text").toStdString(),
            "Demo challenge imzalandı (" + std::to_string(result.executionTimeMs) + " ms).");
  // The PIN does not outlive the signing in its field, and with the field empty the button is
  // disabled until a PIN is typed again.
  EXPECT_TRUE(widget<QLineEdit>("signingTest.field")->text().isEmpty());
  EXPECT_FALSE(enabled("signingTest.sign"));

  // Debug mode shows the certificate without signing again, and hides it when switched off.
  EXPECT_FALSE(shown("signingTest.result.der"));
  click("logs.debug");
  EXPECT_TRUE(log_.debugMode());
  EXPECT_TRUE(shown("signingTest.result.derTitle"));
  EXPECT_EQ(textOf("signingTest.result.der").toStdString(), result.certificateDERBase64);
  click("logs.debug");
  EXPECT_FALSE(log_.debugMode());
  EXPECT_FALSE(shown("signingTest.result.der"));
  EXPECT_FALSE(shown("signingTest.result.derTitle"));
}

// Stops a signing midway, pulls the token and lets the signing go on, to show that the window
// stays usable meanwhile and that the failure reaches the error line and the banner.
TEST_F(DashboardViewTest, TokenRemovedDuringASigningEndsInTheErrorLineWithoutFreezing) {
  addSigningCertificate("Alpha Signer", 0);
  build();
  ASSERT_TRUE(settled());
  click("tokenStatus.reloadCertificates");
  ASSERT_TRUE(test::spinUntil([&] { return !model_->viewModel().certificates().empty(); }));
  // Has to be on before the click, or the signing could run through C_Sign before anything holds
  // it.
  mock_.holdSign(true);
  QTest::keyClicks(widget<QLineEdit>("signingTest.field"), "1234");
  click("signingTest.sign");
  // Waits until one signing really is inside C_Sign. Without it the checks below might run before
  // the module was reached, and the token would be pulled too early.
  ASSERT_EQ(mock_.waitForSignsWaiting(1, 30000), 1);

  // The token is held inside C_Sign; the window keeps answering.
  QCoreApplication::processEvents();
  EXPECT_TRUE(model_->viewModel().isSigning());
  EXPECT_FALSE(widget<QLineEdit>("signingTest.field")->isEnabled());
  EXPECT_FALSE(enabled("signingTest.sign"));
  // Two switches that have nothing to do with the signing: their effect shows at once, though the
  // signing is still held.
  click("logs.debug");
  EXPECT_TRUE(log_.debugMode());
  click("notifications.errorsOnly");
  EXPECT_TRUE(settings_.errorsOnly());

  // The card is pulled under the signing: its session is gone when C_Sign goes on.
  mock_.removeToken(1);
  // Released only after the token is gone. The other way round, C_Sign could succeed before the
  // removal and the test would see a signature.
  mock_.holdSign(false);
  ASSERT_TRUE(test::spinUntil([&] { return !model_->viewModel().isSigning(); }));
  EXPECT_FALSE(model_->viewModel().signResult().has_value());
  ASSERT_TRUE(model_->viewModel().errorMessage().has_value());
  EXPECT_TRUE(shown("signingTest.error"));
  EXPECT_EQ(textOf("signingTest.error.text").toStdString(), *model_->viewModel().errorMessage());
  EXPECT_FALSE(shown("signingTest.result"));
  EXPECT_EQ(textOf("banner.text"), "İmzalama başarısız.");
  EXPECT_EQ(widget("banner")->property("messageStyle").toString(), "failure");
  EXPECT_TRUE(widget<QLineEdit>("signingTest.field")->isEnabled());

  // The next refresh sees the token gone.
  click("tokenStatus.refreshToken");
  // Waits for the badge itself, as the click only starts the refresh.
  ASSERT_TRUE(
      test::spinUntil([&] { return badge("tokenStatus.tokenPresent.badge") == "No|neutral"; }));
  EXPECT_EQ(badge("header.badge"), "Running \u00b7 No Token|warning");
}

// Notification settings.

TEST_F(DashboardViewTest, NotificationSwitchesWriteTheStoreAndFollowTheMasterSwitch) {
  build();
  ASSERT_TRUE(settled());
  // No session bus in the tests: the note says notifications are off this way.
  EXPECT_TRUE(shown("notifications.info"));
  EXPECT_TRUE(textOf("notifications.info.text").endsWith("Olaylar Event Log'a yazılır."));

  const char* dependents[] = {"serverEvents", "tokenEvents", "signingEvents", "errorsOnly"};
  click("notifications.serverEvents");
  EXPECT_FALSE(settings_.serverEvents());
  click("notifications.errorsOnly");
  EXPECT_TRUE(settings_.errorsOnly());

  click("notifications.enabled");
  EXPECT_FALSE(settings_.enabled());
  // In the order of `dependents`: serverEvents was just switched off and errorsOnly on, while the
  // two between them keep their initial true. The same values are expected again after the master
  // switch is back on.
  const bool values[] = {false, true, true, true};
  for (std::size_t i = 0; i < 4; ++i) {
    auto* box = widget<QCheckBox>(QStringLiteral("notifications.") + dependents[i]);
    EXPECT_FALSE(box->isEnabled()) << dependents[i];
    EXPECT_EQ(box->isChecked(), values[i]) << dependents[i];
  }
  click("notifications.enabled");
  EXPECT_TRUE(settings_.enabled());
  for (std::size_t i = 0; i < 4; ++i) {
    auto* box = widget<QCheckBox>(QStringLiteral("notifications.") + dependents[i]);
    EXPECT_TRUE(box->isEnabled()) << dependents[i];
    EXPECT_EQ(box->isChecked(), values[i]) << dependents[i];
  }
  EXPECT_FALSE(settings_.serverEvents());
  EXPECT_TRUE(settings_.errorsOnly());

  // A change made elsewhere (the store itself) shows at once.
  settings_.setTokenEvents(false);
  EXPECT_FALSE(widget<QCheckBox>("notifications.tokenEvents")->isChecked());
}

// Event log.

TEST_F(DashboardViewTest, EventLogShowsAtMost200EntriesNewestFirstAndClears) {
  build();
  ASSERT_TRUE(settled());
  struct LevelCase {
    AgentLogLevel level;
    const char* symbol;
  };
  // Indexed by line number modulo 4 both when logging and when checking, so the order of the rows
  // matters only in that both loops share it.
  const LevelCase levels[] = {{AgentLogLevel::info, "info.circle"},
                              {AgentLogLevel::success, "checkmark.circle"},
                              {AgentLogLevel::warning, "exclamationmark.triangle"},
                              {AgentLogLevel::error, "xmark.octagon"}};
  // 260 lines are more than the 200 shown, so the oldest 60 drop out, and with them whatever the
  // start-up logged before.
  for (int i = 0; i < 260; ++i) {
    log_.log(levels[i % 4].level, "line " + std::to_string(i));
  }
  auto* list = widget<QTreeWidget>("logs.list");
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(shown("logs.empty"));
  ASSERT_EQ(list->topLevelItemCount(), 200);
  for (int row = 0; row < 200; ++row) {
    const int line = 259 - row;
    QTreeWidgetItem* item = list->topLevelItem(row);
    EXPECT_EQ(item->text(2).toStdString(), "line " + std::to_string(line));
    EXPECT_EQ(item->data(1, Qt::UserRole).toString(), levels[line % 4].symbol);
    EXPECT_EQ(item->text(0).size(), 8);  // HH:mm:ss
  }
  EXPECT_GE(list->minimumHeight(), 160);
  EXPECT_LE(list->maximumHeight(), 240);

  click("logs.clear");
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_TRUE(shown("logs.empty"));
  EXPECT_EQ(textOf("logs.empty"), "No events yet.");
  EXPECT_FALSE(shown("logs.list"));
  // Clearing hides the list and shows the hint, but the button stays enabled with nothing left to
  // clear.
  EXPECT_TRUE(enabled("logs.clear"));
}

// Navigation.

struct StoredSectionCase {
  const char* name;
  QVariant stored;  // invalid: nothing stored
  const char* selected;
};

// Kept apart from DashboardStateTest because its parameter is of another type.
class DashboardStoredSectionTest : public DashboardViewTest,
                                   public ::testing::WithParamInterface<StoredSectionCase> {};

// Stores a section, builds the dashboard and checks that the navigation state and the sidebar's
// checked button agree on where it opened.
TEST_P(DashboardStoredSectionTest, OpensOnTheRememberedAvailableSectionOnly) {
  const auto& c = GetParam();
  if (c.stored.isValid()) {
    // Written before build(), which opens its own QSettings on the same file. The temporary object
    // is destroyed at the end of this statement, and that writes the value out.
    navigationSettings()->setValue(DashboardNavigationState::lastSectionKey, c.stored);
  }
  build();
  ASSERT_TRUE(settled());
  EXPECT_EQ(DashboardDestinations::identifier(navigation_->selectedSection()), c.selected);
  for (const auto destination : DashboardDestinations::all()) {
    const QString name = QStringLiteral("sidebar.") +
                         QString::fromUtf8(DashboardDestinations::identifier(destination).data());
    // Looked up without widget(), because not every destination has a button: the "Soon" rows are
    // no QPushButton and settings has no row at all. Those are skipped rather than failed.
    auto* button = view_->findChild<QPushButton*>(name);
    if (!button) continue;
    EXPECT_EQ(button->isChecked(), destination == navigation_->selectedSection())
        << name.toStdString();
  }
}

// Only an exact identifier of an available section is taken. "pdfSigning" and "settings" are real
// destinations that cannot be opened, "PinTest" differs in case and 42 names no section, so all of
// these fall back to the overview, as an empty settings file does.
INSTANTIATE_TEST_SUITE_P(
    Stored, DashboardStoredSectionTest,
    ::testing::Values(
        StoredSectionCase{"Nothing", QVariant(), "overview"},
        StoredSectionCase{"PinTest", QVariant(QStringLiteral("pinTest")), "pinTest"},
        StoredSectionCase{"Diagnostics", QVariant(QStringLiteral("diagnostics")), "diagnostics"},
        StoredSectionCase{"PdfSigning", QVariant(QStringLiteral("pdfSigning")), "overview"},
        StoredSectionCase{"Settings", QVariant(QStringLiteral("settings")), "overview"},
        StoredSectionCase{"Unknown", QVariant(QStringLiteral("bogus")), "overview"},
        StoredSectionCase{"WrongCase", QVariant(QStringLiteral("PinTest")), "overview"},
        StoredSectionCase{"NotAText", QVariant(42), "overview"}),
    [](const auto& info) { return std::string(info.param.name); });

// The group with the id "settings" carries the title "Application" and stays in the sidebar,
// although the settings row itself must be absent.
TEST_F(DashboardViewTest, SidebarListsTheGroupsWithSoonRowsAndNoSettings) {
  build();
  ASSERT_TRUE(settled());
  for (const auto& [id, title] :
       std::vector<std::pair<QString, QString>>{{"service", "Service"},
                                                {"operations", "Operations"},
                                                {"diagnostics", "Diagnostics"},
                                                {"settings", "Application"}}) {
    EXPECT_EQ(textOf("sidebar.group." + id), title);
  }
  for (const char* soon : {"pdfSigning", "xmlSigning"}) {
    QWidget* row = widget(QStringLiteral("sidebar.") + soon);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isEnabled()) << soon;
    EXPECT_EQ(textOf(QStringLiteral("sidebar.%1.soon").arg(soon)), "Soon");
    // The row exists as a plain widget but not as a push button, so there is nothing in it to
    // press.
    EXPECT_EQ(view_->findChild<QPushButton*>(QStringLiteral("sidebar.") + soon), nullptr);
  }
  EXPECT_EQ(view_->findChild<QWidget*>("sidebar.settings"), nullptr);
  auto* diagnostics = widget<QPushButton>("sidebar.diagnostics");
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_EQ(diagnostics->text(), "Diagnostics");
  EXPECT_EQ(view_->findChild<QWidget*>("sidebar.diagnostics.soon"), nullptr);
}

// Checks both directions: a sidebar click moves the page, and moving the page by hand moves the
// selection. While a sidebar jump is under way the second direction has to rest, or the sections
// passed would be selected one after another.
TEST_F(DashboardViewTest, SidebarClicksScrollThePageAndHandScrollingMovesTheSelection) {
  build();
  ASSERT_TRUE(settled());
  QScrollBar* bar = view_->page()->verticalScrollBar();
  // A page that fits the window could not scroll, and the waits below would never be met.
  ASSERT_GT(bar->maximum(), 0);

  std::vector<DashboardDestination> selections;
  // Records every change, not just the final one, so a section selected briefly during the jump
  // would show up in the list.
  QObject::connect(navigation_.get(), &DashboardNavigationState::selectedSectionChanged,
                   [&](DashboardDestination destination) { selections.push_back(destination); });
  click("sidebar.pinTest");
  EXPECT_EQ(navigation_->selectedSection(), DashboardDestination::pinTest);
  EXPECT_TRUE(navigation_->isScrollingFromSidebar());
  // Both conditions are needed: the bar must have moved and the jump must be over. The section's
  // position is not final before that.
  ASSERT_TRUE(
      test::spinUntil([&] { return bar->value() > 0 && !navigation_->isScrollingFromSidebar(); }));
  // The jump brought the section's top to the top of the visible area (or as far as the page
  // goes; blocks that finish loading meanwhile may push it down a little), and passed the
  // sections on the way without selecting any of them.
  const int pinTestOffset = view_->sectionWidget(DashboardDestination::pinTest)->y() - bar->value();
  EXPECT_GT(pinTestOffset, DashboardScrollCoordinator::visibleBandTop) << pinTestOffset;
  EXPECT_LT(pinTestOffset, DashboardScrollCoordinator::visibleBandBottom) << pinTestOffset;
  EXPECT_EQ(selections, std::vector<DashboardDestination>{DashboardDestination::pinTest});
  EXPECT_EQ(navigation_->selectedSection(), DashboardDestination::pinTest);
  EXPECT_TRUE(widget<QPushButton>("sidebar.pinTest")->isChecked());
  EXPECT_FALSE(widget<QPushButton>("sidebar.overview")->isChecked());
  // Read through a fresh QSettings object, which shows that the selection reaches the file while
  // the dashboard is still open.
  EXPECT_EQ(navigationSettings()->value(DashboardNavigationState::lastSectionKey).toString(),
            "pinTest");

  // By hand: Token Status's top 100 points below the top of the visible area.
  const int tokenTop = view_->sectionWidget(DashboardDestination::token)->y();
  // A section at 600 would put the bar at 500, leaving its top 100 below the edge. The jump flag
  // is off by now, so this move counts as scrolling by hand.
  bar->setValue(tokenTop - 100);
  ASSERT_TRUE(test::spinUntil(
      [&] { return navigation_->selectedSection() == DashboardDestination::token; }));
  EXPECT_TRUE(widget<QPushButton>("sidebar.token")->isChecked());

  // Unavailable rows do nothing.
  QWidget* soon = widget("sidebar.pdfSigning");
  // A direct mouse event, since click() looks for a button and asserts that it is enabled.
  QTest::mouseClick(soon, Qt::LeftButton);
  EXPECT_EQ(navigation_->selectedSection(), DashboardDestination::token);
}

TEST_F(DashboardViewTest, RefreshAllEndsWithItsOwnMessageAndShowsProgressMeanwhile) {
  build();
  ASSERT_TRUE(settled());
  // isVisibleTo also takes hidden parents into account, whereas shown() reads only the widget's
  // own flag.
  EXPECT_FALSE(widget("toolbar.progress")->isVisibleTo(view_.get()));
  click("toolbar.refreshAll");
  // Waits for this exact text, so a message from one of the steps on the way does not end the
  // wait.
  ASSERT_TRUE(
      test::spinUntil([&] { return textOf("banner.text") == "Tüm durum bilgileri güncellendi."; }));
  EXPECT_EQ(widget("banner")->property("messageStyle").toString(), "info");
  EXPECT_FALSE(widget("toolbar.progress")->isVisibleTo(view_.get()));
}

TEST_F(DashboardViewTest, HeaderShowsTheProductAndItsVersion) {
  build();
  ASSERT_TRUE(settled());
  EXPECT_EQ(textOf("header.title"), "Velkor Agent");
  EXPECT_EQ(textOf("header.subtitle"), "Local signing service for browser e-sign");
  EXPECT_EQ(textOf("header.version"), "Version 1.0.3 (4)");
  // Exactly one: settled() only asks for at least one, so a second opening entry would be noticed
  // here.
  EXPECT_EQ(logged("Dashboard opened"), 1);
  // The agent adds its root to every browser profile it finds at start, Firefox's too.
  EXPECT_EQ(textOf("serverStatus.trust.note"),
            "Chrome/Chromium and Firefox use the certificate stores (already installed): at each "
            "start the agent adds the Local Root CA to every browser profile it finds. A Firefox "
            "profile created after the agent started is covered at the agent's next start; until "
            "then import the root by hand, or discovery fails with a fake CORS error.");
  // Only the beginning is compared, so the steps after it can be reworded without touching the
  // test.
  EXPECT_TRUE(textOf("serverStatus.trust.firefox").startsWith("Firefox by hand: Settings"));
  EXPECT_GE(view_->minimumWidth(), 920);
  EXPECT_GE(view_->minimumHeight(), 780);
}

}  // namespace
}  // namespace velkor
