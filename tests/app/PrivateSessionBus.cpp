/*
 * Runs a dbus-daemon of its own for a test and provides a notification daemon that records the
 * calls it gets. The bus writes its configuration and service files first, starts the process and
 * blocks until the address is printed, since connect() needs it. The recorder sits on one of these
 * connections, so it should be destroyed before the bus. Its slots are called through Qt's event
 * loop, so a test has to run the loop before it reads the records.
 */
#include "PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QFile>
#include <QUuid>
#include <fstream>
#include <stdexcept>

namespace velkor::test {

namespace {

// Only what a notification test needs: a socket in the fixture's folder, anyone may own or call
// anything, and the fixture's own service folder only, so nothing installed on the machine can be
// started.
std::string busConfiguration(const std::filesystem::path& socketFolder,
                             const std::filesystem::path& serviceFolder) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         socketFolder.string() +
         "</listen>\n"
         "  <servicedir>" +
         serviceFolder.string() +
         "</servicedir>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const QStringList& activatableNames) {
  const auto config = folder_ / "bus.conf";
  const auto services = folder_ / "services";
  // Created even when no names are given, because the configuration points to it.
  std::filesystem::create_directories(services);
  for (const QString& name : activatableNames) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon starts.
    std::ofstream(services / (name.toStdString() + ".service"))
        << "[D-BUS Service]\nName=" << name.toStdString() << "\nExec=/bin/false\n";
  }
  std::ofstream(config) << busConfiguration(folder_.path(), services);
  daemon_.setProgram(QStringLiteral("dbus-daemon"));
  // Without --nofork the daemon could detach, and terminate() would no longer reach it.
  daemon_.setArguments({QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                        QStringLiteral("--config-file=") + QString::fromStdString(config)});
  // Errors go to the test's own output, while standard output stays readable for the address.
  daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  daemon_.start();
  if (!daemon_.waitForStarted()) throw std::runtime_error("dbus-daemon did not start");
  // The daemon prints its address once it listens.
  while (!daemon_.canReadLine()) {
    // Waits without a time limit; it returns false when the process ends first, which becomes the
    // exception.
    if (!daemon_.waitForReadyRead(-1)) throw std::runtime_error("dbus-daemon printed no address");
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
  // Qt keeps a named connection open until it is closed by name, even when no copy is left.
  for (const QString& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
  daemon_.terminate();
  if (!daemon_.waitForFinished()) daemon_.kill();
}

QDBusConnection PrivateSessionBus::connect() {
  // connectToBus() returns the existing connection for a name already in use, so a fresh name is
  // what makes each caller a separate peer.
  const QString name = QStringLiteral("velkor-test-") + QUuid::createUuid().toString();
  connectionNames_.push_back(name);
  return QDBusConnection::connectToBus(address_, name);
}

RecordingNotificationServer::RecordingNotificationServer(QDBusConnection connection)
    : connection_(std::move(connection)) {
  EXPECT_TRUE(connection_.isConnected()) << connection_.lastError().message().toStdString();
  // The object is exported before the name is taken, so a caller that sees the name finds the
  // object behind it. The destructor undoes this in reverse.
  EXPECT_TRUE(connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                         QDBusConnection::ExportAllSlots));
  EXPECT_TRUE(connection_.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

RecordingNotificationServer::~RecordingNotificationServer() {
  connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

uint RecordingNotificationServer::Notify(const QString& appName, uint replacesId,
                                         const QString& /*appIcon*/, const QString& summary,
                                         const QString& body, const QStringList& /*actions*/,
                                         const QVariantMap& hints, int expireTimeout) {
  received_.push_back({appName, replacesId, summary, body, hints, expireTimeout});
  // Ids start at 1, as 0 is reserved in the protocol.
  return nextId_++;
}

// Qt sends the return value as the first output and the reference parameters after it, giving the
// four strings name, vendor, version and specification version.
QString RecordingNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                          QString& specVersion) {
  ++serverInformationRequests_;
  vendor = QStringLiteral("test");
  version = QStringLiteral("1");
  specVersion = QStringLiteral("1.2");
  return QStringLiteral("recorder");
}

}  // namespace velkor::test
