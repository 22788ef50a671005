#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <memory>

namespace velkor {

// The user's five notification switches, kept in the agent's settings under fixed keys. A missing
// key or a value that is not a boolean reads as the default; every assignment is written at once
// (also when unchanged), and the change signals fire only on real changes.
class NotificationSettingsStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(bool serverEvents READ serverEvents WRITE setServerEvents NOTIFY serverEventsChanged)
  Q_PROPERTY(bool tokenEvents READ tokenEvents WRITE setTokenEvents NOTIFY tokenEventsChanged)
  Q_PROPERTY(
      bool signingEvents READ signingEvents WRITE setSigningEvents NOTIFY signingEventsChanged)
  Q_PROPERTY(bool errorsOnly READ errorsOnly WRITE setErrorsOnly NOTIFY errorsOnlyChanged)

 public:
  static constexpr const char* enabledKey = "velkor.notifications.enabled";
  static constexpr const char* serverEventsKey = "velkor.notifications.serverEvents";
  static constexpr const char* tokenEventsKey = "velkor.notifications.tokenEvents";
  static constexpr const char* signingEventsKey = "velkor.notifications.signingEvents";
  static constexpr const char* errorsOnlyKey = "velkor.notifications.errorsOnly";

  // Reads the agent's own settings (agentSettings()).
  explicit NotificationSettingsStore(QObject* parent = nullptr);
  // Reads and writes `settings` (tests pass a settings file of their own).
  explicit NotificationSettingsStore(std::unique_ptr<QSettings> settings,
                                     QObject* parent = nullptr);
  ~NotificationSettingsStore() override;

  bool enabled() const { return enabled_; }
  bool serverEvents() const { return serverEvents_; }
  bool tokenEvents() const { return tokenEvents_; }
  bool signingEvents() const { return signingEvents_; }
  bool errorsOnly() const { return errorsOnly_; }

  void setEnabled(bool value);
  void setServerEvents(bool value);
  void setTokenEvents(bool value);
  void setSigningEvents(bool value);
  void setErrorsOnly(bool value);

 signals:
  void enabledChanged(bool value);
  void serverEventsChanged(bool value);
  void tokenEventsChanged(bool value);
  void signingEventsChanged(bool value);
  void errorsOnlyChanged(bool value);
  // After any one of the above.
  void settingsChanged();

 private:
  void store(const char* key, bool& field, bool value,
             void (NotificationSettingsStore::*changed)(bool));

  std::unique_ptr<QSettings> settings_;
  bool enabled_ = true;
  bool serverEvents_ = true;
  bool tokenEvents_ = true;
  bool signingEvents_ = true;
  bool errorsOnly_ = false;
};

}  // namespace velkor
