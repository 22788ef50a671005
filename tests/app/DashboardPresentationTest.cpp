// The texts, badges and enabling rules the dashboard's sections show, checked without a display;
// the ones read from the application model against a real model on the mock PKCS#11 module.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <chrono>
#include <string>
#include <vector>

#include "AppModelHarness.h"
#include "app/DashboardPresentation.h"
#include "app/DashboardTicketStatus.h"
#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketSecurityService.h"

namespace velkor {

// GoogleTest finds this printer through the argument's namespace, so it sits outside the unnamed
// namespace below, where that lookup would not reach. With it, a failed badge comparison prints
// the text and style by name, for example {"Stopped", neutral}.
void PrintTo(const StatusBadgeContent& badge, std::ostream* out) {
  // Names are picked by the enumerator's integer value, so their order has to match the order of
  // StatusBadgeStyle. Adding or moving an enumerator there means changing this array too.
  static const char* const styles[] = {"success", "warning", "error", "neutral"};
  *out << "{\"" << badge.text << "\", " << styles[static_cast<int>(badge.style)] << "}";
}

namespace {

using namespace std::chrono_literals;
using State = AgentServerLifecycleState;
using Style = StatusBadgeStyle;

// Token presence changes the badge only while the server runs: running without a token drops from
// success to warning. Starting, stopped and error keep one badge whatever the flag says. The error
// message never reaches the badge, since "port taken" and an empty message both give plain
// "Error".
TEST(DashboardPresentationTest, HeaderBadgeByServerStateAndToken) {
  struct Case {
    State state;
    bool token;
    StatusBadgeContent expected;
  };
  const std::vector<Case> cases = {
      {State::running(), true, {"Running \u00B7 Token Present", Style::success}},
      {State::running(), false, {"Running \u00B7 No Token", Style::warning}},
      {State::starting(), true, {"Starting\u2026", Style::warning}},
      {State::starting(), false, {"Starting\u2026", Style::warning}},
      {State::stopping(), true, {"Stopping\u2026", Style::neutral}},
      {State::stopped(), true, {"Stopped", Style::neutral}},
      {State::stopped(), false, {"Stopped", Style::neutral}},
      {State::error("port taken"), true, {"Error", Style::error}},
      {State::error(""), false, {"Error", Style::error}},
  };
  for (const auto& c : cases) {
    // Several rows share a badge text, so the token flag is added to tell apart rows such as the
    // two "Stopped" ones.
    SCOPED_TRACE(c.expected.text + (c.token ? " with token" : " without token"));
    EXPECT_EQ(AgentDashboardHeaderStatus::from(c.state, c.token), c.expected);
  }
}

// This badge is graded differently from the header's: stopped and stopping are warnings here,
// while the header shows both as neutral. The two mappings are separate, and a change to one
// should not be copied to the other.
TEST(DashboardPresentationTest, ServerStatusBadgeByState) {
  struct Case {
    State state;
    StatusBadgeContent expected;
  };
  const std::vector<Case> cases = {
      {State::running(), {"Running", Style::success}},
      {State::stopped(), {"Stopped", Style::warning}},
      {State::starting(), {"Starting\u2026", Style::warning}},
      {State::stopping(), {"Stopping\u2026", Style::warning}},
      {State::error("boom"), {"Error", Style::error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.text);
    EXPECT_EQ(serverStatusBadge(c.state), c.expected);
  }
}

TEST(DashboardPresentationTest, JWKSBadgeByState) {
  using JState = JWKSClient::Status::State;
  // A cached key set counts as success just like a freshly available one. Expired is only a
  // warning; the error style is kept for the error state.
  EXPECT_EQ(jwksStatusBadge(JState::available), (StatusBadgeContent{"Available", Style::success}));
  EXPECT_EQ(jwksStatusBadge(JState::cached), (StatusBadgeContent{"Cached", Style::success}));
  EXPECT_EQ(jwksStatusBadge(JState::expired), (StatusBadgeContent{"Expired", Style::warning}));
  EXPECT_EQ(jwksStatusBadge(JState::error), (StatusBadgeContent{"Error", Style::error}));
}

TEST(DashboardPresentationTest, UptimeText) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  // Hours appear from 3600 seconds on, and only then are minutes padded to two digits: 3725 is 1 *
  // 3600 + 2 * 60 + 5, giving "1h 02m 05s", while 61 gives "1m 01s". Hours do not roll over into
  // days, so 90061 becomes "25h 01m 01s". A negative uptime is shown as zero.
  const std::vector<Case> cases = {
      {-5, "0m 00s"},         {0, "0m 00s"},
      {9, "0m 09s"},          {59, "0m 59s"},
      {60, "1m 00s"},         {61, "1m 01s"},
      {599, "9m 59s"},        {600, "10m 00s"},
      {3599, "59m 59s"},      {3600, "1h 00m 00s"},
      {3725, "1h 02m 05s"},   {86399, "23h 59m 59s"},
      {90061, "25h 01m 01s"}, {360000, "100h 00m 00s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatUptime(c.seconds), c.expected);
  }
}

TEST(DashboardPresentationTest, VersionTextsAndPlaceholder) {
  // The version and build number are spelled out here, so a version bump has to update both
  // expectations.
  EXPECT_EQ(agentVersionText(), "1.0.3 (4)");
  EXPECT_EQ(dashboardVersionLine(), "Version 1.0.3 (4)");
  EXPECT_EQ(noValueText, "\u2014");
  // Only the empty string turns into the dash; other text passes through untouched, without
  // trimming.
  EXPECT_EQ(textOrNoValue(""), "\u2014");
  EXPECT_EQ(textOrNoValue("AKIS"), "AKIS");
  EXPECT_EQ(textOrNoValue(" "), " ") << "a blank is a value";
}

TEST(DashboardPresentationTest, CertificateDatesAreInternetDateTimesInUTC) {
  using namespace std::chrono;
  // The inputs reach far outside the years 1677 to 2262 that a 64-bit nanosecond count can hold,
  // so the formatter must not convert through such a clock on the way. Years are padded to four
  // digits, as in "0001-01-01T00:00:00Z", and a default-constructed time is the Unix epoch.
  const std::vector<std::pair<CertificateTime, std::string>> cases = {
      {CertificateTime{seconds(1768464000)}, "2026-01-15T08:00:00Z"},
      {CertificateTime{}, "1970-01-01T00:00:00Z"},
      // RFC 5280's "no well-defined expiration", beyond what a nanosecond clock holds.
      {sys_days{9999y / December / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
      // GeneralizedTime before 1950, and before 1677.
      {sys_days{1949y / December / 31} + 23h + 59min + 59s, "1949-12-31T23:59:59Z"},
      {sys_days{1y / January / 1}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(formatCertificateDate(time), text);
}

TEST(DashboardPresentationTest, EventLogTimesAreHoursMinutesSecondsOfTheDay) {
  const Clock::TimePoint time{std::chrono::seconds(1768464000 + 3 * 3600 + 4 * 60 + 5)};
  // The extra 700 ms must be cut off, not rounded: the time ends in second 05, and rounding would
  // show 06.
  const std::string text = formatEventLogTime(time + 700ms);
  // Hours and minutes depend on the machine's time zone, so only their shape and range are
  // checked. This is an ASSERT because the substr(6) below throws on a string shorter than six
  // characters.
  ASSERT_TRUE(QRegularExpression(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"))
                  .match(QString::fromStdString(text))
                  .hasMatch())
      << text;
  // Every time zone's offset is a whole number of minutes: the seconds are those of UTC.
  EXPECT_EQ(text.substr(6), "05");
}

TEST(DashboardPresentationTest, ACertificateExpiresAfterItsLastValidInstant) {
  TokenCertificate certificate;
  const CertificateTime until{std::chrono::seconds(1768464000)};
  certificate.validUntil = until;
  EXPECT_FALSE(isCertificateExpired(certificate, until - 1s));
  // The end of validity is inclusive: at exactly validUntil the certificate still counts as valid.
  EXPECT_FALSE(isCertificateExpired(certificate, until));
  // One millisecond past the end is enough, so the comparison must not round down to whole
  // seconds.
  EXPECT_TRUE(isCertificateExpired(certificate, until + 1ms));
  // Ends beyond the clock's range compare as they are, not clamped or wrapped.
  const Clock::TimePoint now = until;
  certificate.validUntil = std::chrono::sys_days{std::chrono::year(9999) / 12 / 31};
  EXPECT_FALSE(isCertificateExpired(certificate, now));
  // Even the latest instant the clock can express lies before the year 9999. Converting the end
  // date to the clock's own type would overflow and could turn this answer around.
  EXPECT_FALSE(isCertificateExpired(certificate, Clock::TimePoint::max()));
  certificate.validUntil = std::chrono::sys_days{std::chrono::year(1600) / 1 / 1};
  EXPECT_TRUE(isCertificateExpired(certificate, now));
  // The mirror case: the clock's earliest instant is still later than the year 1600, so the
  // certificate is expired at every time the clock can express.
  EXPECT_TRUE(isCertificateExpired(certificate, Clock::TimePoint::min()));
}

// The second argument is used only when there is no outcome yet. Once there is one it is ignored,
// so a verified outcome reads "Verified" even when the fallback is a dash.
TEST(DashboardPresentationTest, LastVerificationText) {
  const auto rejected = VerificationOutcome::rejected(TicketSecurityError::agentTicketExpired());
  EXPECT_EQ(ticketVerificationText(std::nullopt, "\u2014"), "\u2014");
  EXPECT_EQ(ticketVerificationText(std::nullopt, "Verified"), "Verified");
  // The number is read from the error itself, so this holds when error codes are renumbered.
  EXPECT_EQ(ticketVerificationText(rejected, "Verified"),
            "Rejected (" + std::to_string(TicketSecurityError::agentTicketExpired().code()) + ")");
  EXPECT_EQ(ticketVerificationText(VerificationOutcome::verified({}), "\u2014"), "Verified");
}

TEST(DashboardPresentationTest, ServiceControlButtonsByState) {
  struct Case {
    State state;
    ServiceControlEnabling expected;
  };
  // Stopped and error enable the same controls, so a failed server can be handled like a stopped
  // one. Running swaps the first two flags. The fourth flag is set only during the two
  // transitions, when the other three are off.
  const std::vector<Case> cases = {
      {State::running(), {false, true, true, false}},
      {State::stopped(), {true, false, true, false}},
      {State::error("x"), {true, false, true, false}},
      {State::starting(), {false, false, false, true}},
      {State::stopping(), {false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state.kind()));
    EXPECT_EQ(ServiceControlEnabling::from(c.state), c.expected);
  }
}

TEST(DashboardPresentationTest, UptimeRowOnlyWhileRunning) {
  // The seconds go through the same format as formatUptime, but only in the running state. The
  // loop below passes 3725 again and gets the dash, so a leftover count is not shown once the
  // server leaves that state.
  EXPECT_EQ(uptimeText(State::running(), 3725), "1h 02m 05s");
  EXPECT_EQ(uptimeText(State::running(), 59), "0m 59s");
  for (const State& state :
       {State::stopped(), State::starting(), State::stopping(), State::error("x")}) {
    SCOPED_TRACE(static_cast<int>(state.kind()));
    EXPECT_EQ(uptimeText(state, 3725), "\u2014");
  }
}

// Builds a certificate whose id and thumbprint are the same string, which is why the card's
// SHA-256 row can be checked against the id. Only the id and the end of validity vary between
// callers.
TokenCertificate sampleCertificate(std::string id, CertificateTime validUntil) {
  TokenCertificate certificate;
  certificate.id = certificate.sha256Thumbprint = std::move(id);
  certificate.subject = "Alpha";
  certificate.issuer = "CN=Test CA";
  certificate.serialNumber = "0A:FF";
  certificate.validFrom = CertificateTime{std::chrono::seconds(1768464000)};
  certificate.validUntil = validUntil;
  certificate.publicKeyAlgorithm = "RSA (2048 bit)";
  certificate.keyUsage = "Digital Signature, Non Repudiation";
  return certificate;
}

TEST(DashboardPresentationTest, CertificateCardsBySelectionAndExpiry) {
  // A fixed "now" is passed in, so the expiry results do not depend on the day the tests run.
  const CertificateTime now{std::chrono::seconds(1800000000)};
  const auto valid = sampleCertificate("aa11", now + 24h);
  const auto expired = sampleCertificate("bb22", now - 1s);
  struct Case {
    const char* what;
    // The rows refer to the certificates instead of copying them, so valid and expired have to be
    // declared before the table and outlive it.
    const TokenCertificate& certificate;
    std::optional<std::string> selectedID;
    bool selected;
    StatusBadgeContent validity;
    const char* button;
  };
  // Selection and validity are independent: an expired certificate that is selected keeps its
  // selection and shows both badges. Ids are matched with case, so "AA11" does not select "aa11".
  const std::vector<Case> cases = {
      {"valid, nothing selected",
       valid,
       std::nullopt,
       false,
       {"Valid", Style::success},
       "Select for Signing"},
      {"valid, another selected",
       valid,
       std::string("bb22"),
       false,
       {"Valid", Style::success},
       "Select for Signing"},
      {"valid and selected",
       valid,
       std::string("aa11"),
       true,
       {"Valid", Style::success},
       "Selected for Signing"},
      {"expired and selected",
       expired,
       std::string("bb22"),
       true,
       {"Expired", Style::error},
       "Selected for Signing"},
      {"id compared exactly",
       valid,
       std::string("AA11"),
       false,
       {"Valid", Style::success},
       "Select for Signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto card = CertificateCardPresentation::from(c.certificate, c.selectedID, now);
    EXPECT_EQ(card.selected, c.selected);
    EXPECT_EQ(card.validity, c.validity);
    // The selection badge is absent, not empty, on an unselected card.
    EXPECT_EQ(card.selection, c.selected ? std::optional<StatusBadgeContent>(
                                               StatusBadgeContent{"Selected", Style::neutral})
                                         : std::nullopt);
    EXPECT_EQ(card.buttonText, c.button);
    // The button is disabled on the selected card, and its text then states the selection instead
    // of offering it.
    EXPECT_EQ(card.buttonEnabled, !c.selected);
  }
  const auto card = CertificateCardPresentation::from(valid, std::nullopt, now);
  // Vectors compare element by element, so this fixes the order of the rows as well as their
  // content.
  EXPECT_EQ(card.details, (std::vector<std::pair<std::string, std::string>>{
                              {"Issuer", "CN=Test CA"},
                              {"Serial", "0A:FF"},
                              {"Valid From", "2026-01-15T08:00:00Z"},
                              {"Valid Until", formatCertificateDate(now + 24h)},
                              {"SHA-256", "aa11"},
                              {"Public Key", "RSA (2048 bit)"},
                              {"Key Usage", "Digital Signature, Non Repudiation"},
                          }));
}

TEST(DashboardPresentationTest, SignResultRowsAndTraceLines) {
  SignResult result;
  result.dtbsHashHex = "ab12";
  // 344 is the Base64 length of a 256-byte RSA-2048 signature: 86 groups of up to three bytes,
  // four characters each. The rows show this length, not the signature.
  result.signatureBase64 = std::string(344, 'A');
  result.executionTimeMs = 87;
  result.pkcs11Traces = {{"C_OpenSession", 0}, {"C_Login", 0xA0}, {"C_Sign", 0x150}};
  EXPECT_EQ(signResultRows(result), (std::vector<std::pair<std::string, std::string>>{
                                        {"DTBS Hash", "ab12"},
                                        {"Signature Base64 Length", "344"},
                                        {"Signature Algorithm", "SHA256withRSA"},
                                        {"Duration", "87 ms"},
                                    }));
  // Return codes are printed as eight uppercase hexadecimal digits with leading zeros, so 0xA0
  // becomes 0x000000A0, and the calls keep their recorded order.
  EXPECT_EQ(signTraceLines(result),
            (std::vector<std::string>{"C_OpenSession: 0x00000000", "C_Login: 0x000000A0",
                                      "C_Sign: 0x00000150"}));
  result.pkcs11Traces.clear();
  // Without traces there are no lines at all, not a placeholder line.
  EXPECT_TRUE(signTraceLines(result).empty());
}

TEST(DashboardPresentationTest, LogLevelSymbolsAndColours) {
  EXPECT_EQ(LogLevelAppearance::from(AgentLogLevel::info),
            (LogLevelAppearance{"info.circle", Style::neutral}));
  EXPECT_EQ(LogLevelAppearance::from(AgentLogLevel::success),
            (LogLevelAppearance{"checkmark.circle", Style::success}));
  EXPECT_EQ(LogLevelAppearance::from(AgentLogLevel::warning),
            (LogLevelAppearance{"exclamationmark.triangle", Style::warning}));
  EXPECT_EQ(LogLevelAppearance::from(AgentLogLevel::error),
            (LogLevelAppearance{"xmark.octagon", Style::error}));
}

TEST(DashboardPresentationTest, NotificationSwitchesHangOnTheMasterSwitch) {
  using Field = NotificationSwitchRow::Field;
  const std::vector<std::pair<Field, std::string>> order = {
      {Field::enabled, "Enable notifications"},
      {Field::serverEvents, "Notify on server events"},
      {Field::tokenEvents, "Notify on token events"},
      {Field::signingEvents, "Notify on signing events"},
      {Field::errorsOnly, "Notify on errors only"},
  };
  for (bool master : {true, false}) {
    SCOPED_TRACE(master);
    const auto rows = NotificationSwitchRow::rows(master);
    // The sizes must match before the loop, because order is indexed with the positions of rows.
    ASSERT_EQ(rows.size(), order.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
      EXPECT_EQ(rows[index].field, order[index].first);
      EXPECT_EQ(rows[index].label, order[index].second);
      // The first row is the master switch itself and stays enabled even when it is off; otherwise
      // it could not be turned on again. The other four follow it.
      EXPECT_EQ(rows[index].enabled, index == 0 || master);
    }
  }
  EXPECT_NE(std::string(notificationsUnavailableText).find("Olaylar Event Log'a yazılır."),
            std::string::npos);
  EXPECT_TRUE(std::string(notificationsUnavailableText).ends_with("Olaylar Event Log'a yazılır."));
}

// Tests on this fixture read their texts from a live model, which must have finished its bootstrap
// before the server state, token and TLS identity mean anything.
class DashboardModelPresentationTest : public test::AppModelHarness {};

TEST_F(DashboardModelPresentationTest, SPKIAndRootCAFollowTheTLSIdentity) {
  // Before the bootstrap has made a TLS identity, both rows show the placeholder.
  auto model = makeModel();
  EXPECT_EQ(spkiText(*model), "\u2014");
  EXPECT_EQ(rootCAPathText(), "\u2014");
  ASSERT_TRUE(bootstrapped(*model));
  // The store is an optional that is dereferenced just below, so the test has to stop here if it
  // is empty.
  ASSERT_TRUE(model->certificateStore().has_value());
  EXPECT_EQ(spkiText(*model), model->certificateStore()->spkiSHA256Hex);
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(spkiText(*model).size(), 64u);
  EXPECT_EQ(rootCAPathText(), (tlsDirectory() / "root-ca.crt.pem").string());
  // The tray's copy takes what the row shows.
  EXPECT_EQ(model->copyableText(AgentAppModel::CopyableValue::spkiPin), spkiText(*model));
}

TEST_F(DashboardModelPresentationTest, TokenButtonsAndHeaderFollowTheModel) {
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  TokenViewModel& token = model->viewModel();
  ASSERT_TRUE(token.status().tokenPresent);
  EXPECT_EQ(AgentDashboardHeaderStatus::from(*model),
            (StatusBadgeContent{"Running \u00B7 Token Present", Style::success}));

  struct Case {
    const char* what;
    State state;
    TokenActionEnabling expected;
  };
  // The first flag belongs to "Refresh Token", the second to "Reload Certificates". Only the
  // transitions block them; a stopped or failed server does not. The state is passed in by hand,
  // so the model's own server keeps running throughout.
  const std::vector<Case> cases = {
      {"running", State::running(), {true, true}},
      {"stopped", State::stopped(), {true, true}},
      {"error", State::error("x"), {true, true}},
      {"starting", State::starting(), {false, false}},
      {"stopping", State::stopping(), {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TokenActionEnabling::from(token, c.state), c.expected);
  }

  // While a listing runs only "Reload Certificates" waits; while the module loads only "Refresh
  // Token" does.
  std::vector<TokenActionEnabling> seen;
  // The in-between states exist only while an operation runs and are gone once finish returns, so
  // the enabling is sampled at each change signal.
  QObject::connect(&token, &TokenViewModel::changed,
                   [&] { seen.push_back(TokenActionEnabling::from(token, State::running())); });
  ASSERT_TRUE(test::finish(token.loadCertificatesWithoutPIN()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), TokenActionEnabling{true, false}), seen.end());
  // Samples from the listing are dropped so that the next search can only be satisfied by the
  // initialization.
  seen.clear();
  ASSERT_TRUE(test::finish(token.initialize()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), TokenActionEnabling{false, true}), seen.end());
  EXPECT_EQ(TokenActionEnabling::from(token, State::running()), (TokenActionEnabling{true, true}));

  // Without the token the running header warns.
  mock_.setSlots({{1, false}});
  // Changing the mock's slots does not reach the model by itself; the token status has to be read
  // again first.
  ASSERT_TRUE(test::finish(token.refreshStatus()));
  EXPECT_EQ(AgentDashboardHeaderStatus::from(*model),
            (StatusBadgeContent{"Running \u00B7 No Token", Style::warning}));
  ASSERT_TRUE(test::finish(model->stopServer()));
  EXPECT_EQ(AgentDashboardHeaderStatus::from(*model),
            (StatusBadgeContent{"Stopped", Style::neutral}));
}

TEST_F(DashboardModelPresentationTest, TheTicketBlockStartsFromTheDefaultsAndRefreshes) {
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  TicketSecurityService& service = model->ticketSecurity();
  // The block reads from the model's own service, so the model must outlive it.
  DashboardTicketStatus block(service);

  // With no keys fetched yet the state is expired, not error, and there is no last error to show.
  EXPECT_EQ(block.status().state, JWKSClient::Status::State::expired);
  EXPECT_TRUE(block.status().activeKids.empty());
  EXPECT_FALSE(block.status().lastRefreshAt.has_value());
  EXPECT_FALSE(block.status().cacheExpiresAt.has_value());
  EXPECT_FALSE(block.status().lastError.has_value());
  EXPECT_EQ(block.status().backendURL, "https://api.velkor.example");
  EXPECT_EQ(block.status().jwksURL, Configuration::ticketJWKSURL("https://api.velkor.example"));
  EXPECT_EQ(block.consumedCount(), 0u);
  EXPECT_EQ(block.lastVerification(), "\u2014");
  EXPECT_FALSE(block.isRunning());

  QSignalSpy changed(&block, &DashboardTicketStatus::changed);
  block.start();
  EXPECT_TRUE(block.isRunning());
  // A second start while running is harmless and is not counted: the single stop at the end is
  // enough to end it.
  block.start();
  // Nothing verified yet: the line stays as it was across refreshes.
  ASSERT_TRUE(test::finish(block.refresh()));
  EXPECT_EQ(block.status(), service.status());
  EXPECT_EQ(block.lastVerification(), "\u2014");
  EXPECT_EQ(block.consumedCount(), 0u);

  // A request without a ticket is refused before anything is fetched.
  const auto outcome = service.verifyProtectedRequest(std::nullopt, "https://shop.example", "sign");
  ASSERT_FALSE(outcome.isVerified());
  // Signals from the start and the first refresh are discarded, so the count below covers only
  // what the rejection causes.
  changed.clear();
  ASSERT_TRUE(test::finish(block.refresh()));
  // The rejection happened in the service; the block takes it over with the refresh.
  EXPECT_EQ(block.lastVerification(),
            "Rejected (" + std::to_string(TicketSecurityError::agentTicketMissing().code()) + ")");
  // One refresh sends a single signal, however many of the block's values it changed.
  EXPECT_EQ(changed.count(), 1);
  // The same reading again changes nothing and tells nobody.
  ASSERT_TRUE(test::finish(block.refresh()));
  EXPECT_EQ(changed.count(), 1);
  block.stop();
  EXPECT_FALSE(block.isRunning());
}

}  // namespace
}  // namespace velkor
