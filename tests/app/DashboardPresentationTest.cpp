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

void PrintTo(const StatusBadgeContent& badge, std::ostream* out) {
  static const char* const styles[] = {"success", "warning", "error", "neutral"};
  *out << "{\"" << badge.text << "\", " << styles[static_cast<int>(badge.style)] << "}";
}

namespace {

using namespace std::chrono_literals;
using State = AgentServerLifecycleState;
using Style = StatusBadgeStyle;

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
    SCOPED_TRACE(c.expected.text + (c.token ? " with token" : " without token"));
    EXPECT_EQ(AgentDashboardHeaderStatus::from(c.state, c.token), c.expected);
  }
}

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
  EXPECT_EQ(agentVersionText(), "1.0.3 (4)");
  EXPECT_EQ(dashboardVersionLine(), "Version 1.0.3 (4)");
  EXPECT_EQ(noValueText, "\u2014");
  EXPECT_EQ(textOrNoValue(""), "\u2014");
  EXPECT_EQ(textOrNoValue("AKIS"), "AKIS");
  EXPECT_EQ(textOrNoValue(" "), " ") << "a blank is a value";
}

TEST(DashboardPresentationTest, CertificateDatesAreInternetDateTimesInUTC) {
  // 2026-01-15T08:00:00Z
  const Clock::TimePoint time{std::chrono::seconds(1768464000)};
  EXPECT_EQ(formatCertificateDate(time), "2026-01-15T08:00:00Z");
  EXPECT_EQ(formatCertificateDate(time + 999ms), "2026-01-15T08:00:00Z");
  EXPECT_EQ(formatCertificateDate(Clock::TimePoint{}), "1970-01-01T00:00:00Z");
}

TEST(DashboardPresentationTest, EventLogTimesAreHoursMinutesSecondsOfTheDay) {
  const Clock::TimePoint time{std::chrono::seconds(1768464000 + 3 * 3600 + 4 * 60 + 5)};
  const std::string text = formatEventLogTime(time + 700ms);
  ASSERT_TRUE(QRegularExpression(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"))
                  .match(QString::fromStdString(text))
                  .hasMatch())
      << text;
  // Every time zone's offset is a whole number of minutes: the seconds are those of UTC.
  EXPECT_EQ(text.substr(6), "05");
}

TEST(DashboardPresentationTest, ACertificateExpiresAfterItsLastValidInstant) {
  TokenCertificate certificate;
  const Clock::TimePoint until{std::chrono::seconds(1768464000)};
  certificate.validUntil = until;
  EXPECT_FALSE(isCertificateExpired(certificate, until - 1s));
  EXPECT_FALSE(isCertificateExpired(certificate, until));
  EXPECT_TRUE(isCertificateExpired(certificate, until + 1ms));
}

TEST(DashboardPresentationTest, LastVerificationText) {
  const auto rejected = VerificationOutcome::rejected(TicketSecurityError::agentTicketExpired());
  EXPECT_EQ(ticketVerificationText(std::nullopt, "\u2014"), "\u2014");
  EXPECT_EQ(ticketVerificationText(std::nullopt, "Verified"), "Verified");
  EXPECT_EQ(ticketVerificationText(rejected, "Verified"),
            "Rejected (" + std::to_string(TicketSecurityError::agentTicketExpired().code()) + ")");
  EXPECT_EQ(ticketVerificationText(VerificationOutcome::verified({}), "\u2014"), "Verified");
}

TEST(DashboardPresentationTest, ServiceControlButtonsByState) {
  struct Case {
    State state;
    ServiceControlEnabling expected;
  };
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

class DashboardModelPresentationTest : public test::AppModelHarness {};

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
  QObject::connect(&token, &TokenViewModel::changed,
                   [&] { seen.push_back(TokenActionEnabling::from(token, State::running())); });
  ASSERT_TRUE(test::finish(token.loadCertificatesWithoutPIN()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), TokenActionEnabling{true, false}), seen.end());
  seen.clear();
  ASSERT_TRUE(test::finish(token.initialize()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), TokenActionEnabling{false, true}), seen.end());
  EXPECT_EQ(TokenActionEnabling::from(token, State::running()), (TokenActionEnabling{true, true}));

  // Without the token the running header warns.
  mock_.setSlots({{1, false}});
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
  TicketSecurityService& service = model->runtime().ticketSecurity();
  DashboardTicketStatus block(service);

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
  block.start();
  // Nothing verified yet: the line stays as it was across refreshes.
  ASSERT_TRUE(test::finish(block.refresh()));
  EXPECT_EQ(block.status(), service.status());
  EXPECT_EQ(block.lastVerification(), "\u2014");
  EXPECT_EQ(block.consumedCount(), 0u);

  // A request without a ticket is refused before anything is fetched.
  const auto outcome = service.verifyProtectedRequest(std::nullopt, "https://shop.example", "sign");
  ASSERT_FALSE(outcome.isVerified());
  changed.clear();
  ASSERT_TRUE(test::finish(block.refresh()));
  EXPECT_EQ(block.lastVerification(),
            "Rejected (" + std::to_string(TicketSecurityError::agentTicketMissing().code()) + ")");
  EXPECT_EQ(changed.count(), 1);
  // The same reading again changes nothing and tells nobody.
  ASSERT_TRUE(test::finish(block.refresh()));
  EXPECT_EQ(changed.count(), 1);
  block.stop();
  EXPECT_FALSE(block.isRunning());
}

}  // namespace
}  // namespace velkor
