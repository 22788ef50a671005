#include "app/NotificationService.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "app/NotificationSettingsStore.h"
#include "core/log/AgentEventLog.h"
#include "core/util/RandomUUID.h"

namespace velkor {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage notificationsCall(const QString& method) {
  return QDBusMessage::createMethodCall(notificationsService, notificationsPath,
                                        notificationsInterface, method);
}

}  // namespace

NotificationService::NotificationService(AgentEventLog& log, NotificationSettingsStore& settings,
                                         QDBusConnection bus, QObject* parent)
    : QObject(parent), log_(log), settings_(settings), bus_(std::move(bus)) {}

NotificationService::~NotificationService() = default;

bool NotificationService::canReachNotificationService() const {
  // A bus alone says nothing: minimal window managers run one without a notification daemon.
  QDBusConnectionInterface* bus = bus_.isConnected() ? bus_.interface() : nullptr;
  if (bus == nullptr) return false;
  const QDBusReply<bool> owned = bus->isServiceRegistered(notificationsService);
  if (owned.isValid() && owned.value()) return true;
  const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(notificationsService);
}

// Delivery only needs a bus: a call without a daemon fails on its own and is dropped, so events
// cost no round trip to the bus beforehand.
void NotificationService::prepareOnLaunch() {
  if (!bus_.isConnected()) return;
  if (didRequestAuthorization_) return;
  didRequestAuthorization_ = true;
  // Desktop notification daemons need no permission; asking for the server's identity starts one
  // that the bus launches on demand, so the first real notification is not delayed.
  bus_.asyncCall(notificationsCall(QStringLiteral("GetServerInformation")));
}

void NotificationService::post(const AgentNotificationEvent& event) {
  log_.log(event.logLevel(), event.logMessage());
  if (!shouldDeliverNotification(event)) return;
  if (!bus_.isConnected()) return;

  const QString identifier =
      QStringLiteral("velkor.agent.") + QString::fromStdString(randomUUID()).toUpper();
  QVariantMap hints;
  // Lets the desktop tie the notification to the installed velkor-agent.desktop entry.
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velkor-agent"));
  hints.insert(QStringLiteral("x-velkor-identifier"), identifier);

  QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
  // app_name, replaces_id (0: always a new notification), app_icon, summary, body, actions,
  // hints, expire_timeout (-1: the daemon's default).
  call << QString::fromUtf8(title) << 0u << QString() << QString::fromUtf8(title)
       << QString::fromStdString(event.notificationBody()) << QStringList() << hints << -1;

  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            emit deliveryFinished(identifier, !finished->isError());
          });
}

bool NotificationService::shouldDeliverNotification(const AgentNotificationEvent& event) const {
  if (!settings_.enabled()) return false;
  if (settings_.errorsOnly()) return event.isFailure();
  switch (event.category()) {
    case NotificationCategory::always:
      return true;
    case NotificationCategory::serverEvents:
      return settings_.serverEvents();
    case NotificationCategory::tokenEvents:
      return settings_.tokenEvents();
    case NotificationCategory::signingEvents:
      return settings_.signingEvents();
  }
  return false;
}

void NotificationService::setDidNotifyAgentStarted(bool value) {
  // Only ever goes from false to true.
  didNotifyAgentStarted_ = didNotifyAgentStarted_ || value;
}

}  // namespace velkor
