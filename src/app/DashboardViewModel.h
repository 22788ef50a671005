#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "app/AgentServerLifecycleState.h"
#include "app/AsyncTask.h"
#include "core/model/TokenRecords.h"
#include "core/token/PKCS11ModuleChoice.h"
#include "core/util/SecretText.h"

namespace velkor {

class AgentAppModel;
class AgentEventLog;
class NotificationService;
class NotificationSettingsStore;
class PKCS11Manager;
class TokenViewModel;

enum class OperationMessageStyle { success, failure, info };

// The one-line banner the dashboard shows after an action.
struct OperationMessage {
  std::string text;
  OperationMessageStyle style = OperationMessageStyle::info;

  bool operator==(const OperationMessage&) const = default;
};

// What the last PIN test found: nothing yet (or one is running), success or failure with a text.
class PINTestOutcome {
 public:
  enum class Case { success, failure, idle };

  static PINTestOutcome success(std::string text) {
    return PINTestOutcome(Case::success, std::move(text));
  }
  static PINTestOutcome failure(std::string text) {
    return PINTestOutcome(Case::failure, std::move(text));
  }
  static PINTestOutcome idle() { return PINTestOutcome(Case::idle, {}); }

  Case kind() const { return kind_; }
  // Empty for `idle`.
  const std::string& text() const { return text_; }

  bool operator==(const PINTestOutcome&) const = default;

 private:
  PINTestOutcome(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Case kind_;
  std::string text_;
};

// The dashboard's actions and the state they leave behind for the views: token refresh,
// certificate reload, server start/stop/restart, PIN test and demo signing, each ending in a
// one-line operation message. Works beside the application model's TokenViewModel, which holds
// the token's status, certificates, the selected certificate and the last signing result.
//
// Main thread only. Token-manager calls run on this object's own background threads and resume on
// the main thread, so the user interface never waits on the token. No operation fails to its
// caller: every failure ends in a field, a message, a log line or a notification. Each field
// signals only when it takes a different value; `changed` follows every such signal.
//
// PINs: the two PIN fields are emptied the moment an operation takes them; the taken copy is
// wiped after its one use and never logged.
class DashboardViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(
      QString pinTestInput READ pinTestInput WRITE setPinTestInput NOTIFY pinTestInputChanged)
  Q_PROPERTY(
      QString signPINInput READ signPINInput WRITE setSignPINInput NOTIFY signPINInputChanged)
  Q_PROPERTY(bool isTestingPIN READ isTestingPIN NOTIFY isTestingPINChanged)

 public:
  // The fixed challenge the Signing Test section shows and signDemoChallenge() signs (with
  // TokenViewModel::demoPayloadHash()).
  static constexpr const char* demoChallengeID = "12345678-1234-1234-1234-123456789012";
  static constexpr const char* demoNonce = "0123456789abcdef";
  static constexpr const char* demoPurpose = "login";

  // `notifications` is the process's notification service (the one the application model posts
  // through). All four must outlive this object.
  DashboardViewModel(AgentAppModel& appModel, AgentEventLog& eventLog,
                     NotificationSettingsStore& notificationSettings,
                     NotificationService& notifications, QObject* parent = nullptr);
  ~DashboardViewModel() override;

  AgentAppModel& appModel() const { return appModel_; }
  // The application model's token view model.
  TokenViewModel& tokenViewModel() const;
  AgentEventLog& eventLog() const { return eventLog_; }
  NotificationSettingsStore& notificationSettings() const { return notificationSettings_; }
  NotificationService& notifications() const { return notifications_; }

  const QString& pinTestInput() const { return pinTestInput_; }
  void setPinTestInput(const QString& value);
  const QString& signPINInput() const { return signPINInput_; }
  void setSignPINInput(const QString& value);

  const PINTestOutcome& pinTestOutcome() const { return pinTestOutcome_; }
  bool isTestingPIN() const { return isTestingPIN_; }
  // Status absent, no slot, empty texts, both flags false until the first reading.
  const TokenSnapshot& tokenSnapshot() const { return tokenSnapshot_; }
  const std::optional<OperationMessage>& operationMessage() const { return operationMessage_; }

  // What the PIN Test and Signing Test buttons allow right now (Return in the PIN Test field runs
  // testPIN() regardless). Re-read them on `changed` and on the token view model's `changed`.
  bool canTestPIN() const;
  bool canSignDemoChallenge() const;

  // The actions. Each starts at once on the main thread and returns while it waits.
  AsyncTask refreshTokenSnapshot();
  AsyncTask refreshToken();
  AsyncTask reloadCertificates();
  AsyncTask startServer();
  AsyncTask stopServer();
  AsyncTask restartServer();
  AsyncTask testPIN();
  AsyncTask signDemoChallenge();
  // The toolbar's "Refresh All": token refresh, certificate reload, then its own message.
  AsyncTask refreshAll();
  // What the dashboard does each time it is shown: logs the opening, loads the token module if it
  // is not loaded yet, reads the token snapshot and the modules on offer.
  AsyncTask dashboardShown();

  // The modules "Change…" offers (p11-kit's registered ones, the vendor's when installed); empty
  // until loadModuleOptions has run.
  const std::vector<PKCS11ModuleOption>& moduleOptions() const { return moduleOptions_; }
  AsyncTask loadModuleOptions();
  // Switches the agent to this module (AgentAppModel::switchTokenModule), then reads the token
  // snapshot; the message says how it went.
  AsyncTask chooseModule(PKCS11ModuleOption option);
  // The same for a file the user picked: named as p11-kit names it, else by its file name.
  AsyncTask chooseModuleFile(std::string path);

 signals:
  void pinTestInputChanged();
  void signPINInputChanged();
  void pinTestOutcomeChanged();
  void isTestingPINChanged();
  void tokenSnapshotChanged();
  void operationMessageChanged();
  void moduleOptionsChanged();
  // After any of the above.
  void changed();

 private:
  template <class T>
  void assign(T& field, T value, void (DashboardViewModel::*signal)());
  void setMessage(std::string text, OperationMessageStyle style);
  void reportServerAction(AgentServerLifecycleState::Case reached, std::string reachedText,
                          OperationMessageStyle reachedStyle, const std::string& failurePrefix);
  // Empties a PIN field (wiped) and returns what it held.
  SecretText takePIN(QString& field, void (DashboardViewModel::*signal)());

  AgentAppModel& appModel_;
  // The model's token, lent for the view model's lifetime.
  PKCS11Manager& token_;
  AgentEventLog& eventLog_;
  NotificationSettingsStore& notificationSettings_;
  NotificationService& notifications_;

  QString pinTestInput_;
  QString signPINInput_;
  PINTestOutcome pinTestOutcome_ = PINTestOutcome::idle();
  bool isTestingPIN_ = false;
  TokenSnapshot tokenSnapshot_;
  std::optional<OperationMessage> operationMessage_;
  std::vector<PKCS11ModuleOption> moduleOptions_;

  // Last: destroyed first, so no token call resumes into a destroyed view model.
  BackgroundWork work_{2};
};

}  // namespace velkor
