#include "ui/FileManager.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace velkor {

FileManager::FileManager(QDBusConnection bus) : bus_(std::move(bus)) {}

void FileManager::showFile(const std::filesystem::path& path) {
  const QString file = QString::fromStdString(path.string());
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(path.parent_path().string()));
  if (!bus_.isConnected()) {
    QDesktopServices::openUrl(folder);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromUtf8(service), QString::fromUtf8(objectPath),
                                     QString::fromUtf8(service), QStringLiteral("ShowItems"));
  // URIs as the interface defines them: percent-encoded (a space is %20).
  call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
  // A file manager the bus has to start first may take a while; the main loop goes on meanwhile.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder](QDBusPendingCallWatcher* finished) {
                     if (QDBusPendingReply<> reply = *finished; reply.isError()) {
                       QDesktopServices::openUrl(folder);
                     }
                     finished->deleteLater();
                   });
}

}  // namespace velkor
