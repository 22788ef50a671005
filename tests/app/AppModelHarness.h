#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QSettings>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AgentAppModel.h"
#include "app/AgentNotificationEvent.h"
#include "app/NotificationService.h"
#include "app/NotificationSettingsStore.h"
#include "core/log/AgentEventLog.h"
#include "core/token/PKCS11Provider.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/TempDir.h"

namespace velkor::test {

// Spins the main loop until `done` holds; a generous limit only keeps a broken operation from
// hanging the run.
inline ::testing::AssertionResult spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer limit(60000);
  while (!done() && !limit.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  if (done()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the operation never finished";
}

inline ::testing::AssertionResult finish(const AsyncTask& task) {
  return spinUntil([&] { return task.isFinished(); });
}

// A sandboxed home for one model: its own data, settings and hosts file, no administrator
// prompts, the mock PKCS#11 module (one slot with a token), notifications without a session bus
// (they reach the event log only), and a loopback port that was free a moment ago.
class AppModelHarness : public ::testing::Test {
 protected:
  AppModelHarness()
      : home_("HOME", (sandbox_ / "home").c_str()),
        data_("XDG_DATA_HOME", (sandbox_ / "data").c_str()),
        config_("XDG_CONFIG_HOME", (sandbox_ / "config").c_str()),
        hosts_("VELKOR_HOSTS_FILE", (sandbox_ / "hosts").c_str()),
        noAdmin_("VELKOR_NO_ADMIN", "1"),
        settings_(std::make_unique<QSettings>(
            QString::fromStdString((sandbox_ / "notifications.conf").string()),
            QSettings::IniFormat)),
        notifications_(log_, settings_, QDBusConnection(QStringLiteral("velkor-test-no-bus"))) {
    std::filesystem::create_directories(sandbox_ / "home");
    mock_.setTokenInfo(test::MockPKCS11::makeTokenInfo(
        "Card A", "Maker", "Model", "0001",
        CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED));
  }

  std::filesystem::path tlsDirectory() const { return sandbox_ / "data" / "VelkorAgent" / "tls"; }

  // Every dependency real but the machine's start-up steps; `modulePath` names the token module.
  AgentAppModel::Dependencies dependencies(const std::string& modulePath) {
    AgentAppModel::Dependencies result{log_, notifications_};
    result.configuration.port = port_;
    result.tokenProvider = PKCS11Provider{"Mock", modulePath};
    result.clock = &clock_;
    result.startupSteps = AgentAppModel::StartupSteps{
        [this](const TrustEventLog& report) {
          steps_.push_back("hosts");
          report(AgentLogLevel::info, "hosts checked");
        },
        [this](const TrustEventLog& report) {
          steps_.push_back(std::filesystem::exists(tlsDirectory() / "agent.crt.pem")
                               ? "trust after the server certificate"
                               : "trust");
          report(AgentLogLevel::info, "trust checked");
          return std::vector<TrustStoreResult>{{"Test store", sandbox_ / "nssdb", true, ""}};
        },
    };
    return result;
  }

  std::unique_ptr<AgentAppModel> makeModel() { return makeModel(dependencies(mock_.path())); }
  std::unique_ptr<AgentAppModel> makeModel(AgentAppModel::Dependencies dependencies) {
    auto model = std::make_unique<AgentAppModel>(std::move(dependencies));
    AgentAppModel* raw = model.get();
    QObject::connect(raw, &AgentAppModel::serverLifecycleStateChanged,
                     [this, raw] { states_.push_back(raw->serverLifecycleState()); });
    QObject::connect(raw, &AgentAppModel::dashboardRequested, [this] { ++dashboardRequests_; });
    return model;
  }

  ::testing::AssertionResult bootstrapped(const AgentAppModel& model) {
    return spinUntil([&] { return model.bootstrapOutcome().has_value(); });
  }

  // How often `event` was posted (every posted event is logged).
  int posted(const AgentNotificationEvent& event) const { return logged(event.logMessage()); }
  int logged(const std::string& message) const {
    int count = 0;
    for (const auto& entry : log_.entries()) count += entry.message == message ? 1 : 0;
    return count;
  }
  // The log's messages, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (auto it = log_.entries().rbegin(); it != log_.entries().rend(); ++it) {
      result.push_back(it->message);
    }
    return result;
  }
  // The level of the newest entry with `message`.
  std::optional<AgentLogLevel> levelOf(const std::string& message) const {
    for (const auto& entry : log_.entries()) {
      if (entry.message == message) return entry.level;
    }
    return std::nullopt;
  }

  TempDir sandbox_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv config_;
  ScopedEnv hosts_;
  ScopedEnv noAdmin_;
  MockPKCS11 mock_;
  ManualClock clock_;
  AgentEventLog log_{clock_};
  NotificationSettingsStore settings_;
  NotificationService notifications_;
  // How often a model asked for the dashboard.
  int dashboardRequests_ = 0;
  std::uint16_t port_ = freeLoopbackPort();
  std::vector<std::string> steps_;
  std::vector<AgentServerLifecycleState> states_;
};

}  // namespace velkor::test
