#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <memory>
#include <vector>

#include "fixtures/TempDir.h"

namespace velkor::test {

// A dbus-daemon of the test's own, stopped with the fixture; the only services it can start are
// those named in `activatableNames` (each with a command that fails). connect() opens a further
// connection to it under a fresh name.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const QStringList& activatableNames = {});
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const QString& address() const { return address_; }
  QDBusConnection connect();

 private:
  TempDir folder_;
  QProcess daemon_;
  QString address_;
  QStringList connectionNames_;
};

// What a notification daemon received through Notify.
struct ReceivedNotification {
  QString appName;
  uint replacesId = 0;
  QString summary;
  QString body;
  QVariantMap hints;
  int expireTimeout = 0;
};

// A stand-in notification daemon: owns org.freedesktop.Notifications on a bus and records every
// call.
class RecordingNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Registers on `connection`; the fixture fails the test when the name cannot be taken.
  explicit RecordingNotificationServer(QDBusConnection connection);
  ~RecordingNotificationServer() override;

  const std::vector<ReceivedNotification>& received() const { return received_; }
  int serverInformationRequests() const { return serverInformationRequests_; }

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

 private:
  QDBusConnection connection_;
  std::vector<ReceivedNotification> received_;
  int serverInformationRequests_ = 0;
  uint nextId_ = 1;
};

}  // namespace velkor::test
