#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "app/AgentNotificationEvent.h"

namespace velkor {

class AgentEventLog;
class NotificationSettingsStore;

// Writes every notable event to the event log and, where the user's switches allow, shows it as
// a desktop notification through org.freedesktop.Notifications on the session bus. Without such a
// service (or without a session bus) events reach only the log. Main thread only; D-Bus calls are
// asynchronous, so a slow or missing notification daemon never holds up the caller.
class NotificationService : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* title = "Velkor Agent";

  NotificationService(AgentEventLog& log, NotificationSettingsStore& settings,
                      QDBusConnection bus = QDBusConnection::sessionBus(),
                      QObject* parent = nullptr);
  ~NotificationService() override;

  // Once per process: reaches out to the notification service so that a daemon started on demand
  // is up before the first event. The answer is not examined.
  void prepareOnLaunch();
  // Logs the event, then delivers it if the settings allow. Returns at once.
  void post(const AgentNotificationEvent& event);

  // Whether `event` would be shown under the current settings (master switch, errors-only,
  // category switches).
  bool shouldDeliverNotification(const AgentNotificationEvent& event) const;

  // Set by the application model so that agentStarted is posted once per process.
  bool didNotifyAgentStarted() const { return didNotifyAgentStarted_; }
  void setDidNotifyAgentStarted(bool value);

  bool didRequestAuthorization() const { return didRequestAuthorization_; }

  // Whether a desktop notification can reach the user at all in this session: a session bus on
  // which org.freedesktop.Notifications is owned or can be started. Asks the bus each time (a
  // daemon may come or go). Without it, events reach only the event log.
  bool canReachNotificationService() const;

 signals:
  // Emitted when the notification service has answered a delivery (or failed to); `identifier` is
  // "velkor.agent." and an upper-case UUID. For observers and tests; failures stay silent
  // otherwise.
  void deliveryFinished(const QString& identifier, bool delivered);

 private:
  AgentEventLog& log_;
  NotificationSettingsStore& settings_;
  QDBusConnection bus_;
  bool didRequestAuthorization_ = false;
  bool didNotifyAgentStarted_ = false;
};

}  // namespace velkor
