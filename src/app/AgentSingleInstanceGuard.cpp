#include "app/AgentSingleInstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/log/AgentEventLog.h"
#include "core/util/AgentPaths.h"

namespace velkor {

namespace {

// What a second launch sends; anything else on the socket is ignored.
constexpr char activationMessage[] = "activate\n";
constexpr qsizetype activationMessageLength = sizeof(activationMessage) - 1;
constexpr int notifyWaitMs = 2000;

std::string errnoText(int error) {
  return std::strerror(error);
}

}  // namespace

AgentSingleInstanceGuard::AgentSingleInstanceGuard(AgentEventLog& log, QObject* parent)
    : QObject(parent), log_(log) {}

AgentSingleInstanceGuard::AgentSingleInstanceGuard(AgentEventLog& log,
                                                   std::filesystem::path dataDirectory,
                                                   QObject* parent)
    : QObject(parent), log_(log), dataDirectory_(std::move(dataDirectory)) {}

AgentSingleInstanceGuard::~AgentSingleInstanceGuard() {
  release();
}

std::filesystem::path AgentSingleInstanceGuard::resolveDataDirectory() {
  if (dataDirectory_.empty()) return agentDataDirectory();
  ensurePrivateDirectory(dataDirectory_);
  return dataDirectory_;
}

bool AgentSingleInstanceGuard::acquireOrNotifyExistingInstance() {
  if (lockFileDescriptor_ >= 0) return true;
  // Every failure below leaves the agent running without a guard: a second copy then fails to
  // bind the port instead of being turned away, which is better than not starting at all.
  const auto unguarded = [this](const std::string& reason) {
    log_.log(AgentLogLevel::warning, "Single-instance guard not active: " + reason);
    return true;
  };

  std::filesystem::path directory;
  try {
    directory = resolveDataDirectory();
  } catch (const std::filesystem::filesystem_error& error) {
    return unguarded(error.what());
  }
  const auto lockPath = directory / lockFileName;
  const auto socketPath = directory / activationSocketName;

  // O_NOFOLLOW: a link planted in place of the lock file is refused, not followed. O_NONBLOCK:
  // a FIFO there must not hang the start. O_CLOEXEC: helpers the agent runs must not inherit the
  // lock and keep it alive after the agent has gone.
  const int fd =
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return unguarded("lock file " + lockPath.string() + " is a symbolic link");
    if (error == EISDIR) {
      return unguarded("lock file " + lockPath.string() + " is not a regular file");
    }
    return unguarded("cannot open lock file " + lockPath.string() + ": " + errnoText(error));
  }
  // The guard owns the descriptor from here; release() closes it on every way out.
  lockFileDescriptor_ = fd;

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    release();
    return unguarded("cannot inspect lock file " + lockPath.string() + ": " + errnoText(error));
  }
  if (!S_ISREG(info.st_mode)) {
    release();
    return unguarded("lock file " + lockPath.string() + " is not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    release();
    return unguarded("lock file " + lockPath.string() + " belongs to another user");
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int error = errno;
    release();
    return unguarded("cannot make lock file " + lockPath.string() + " private: " +
                     errnoText(error));
  }

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    release();
    if (error == EWOULDBLOCK) {
      notifyExistingInstance(socketPath);
      return false;
    }
    return unguarded("cannot lock " + lockPath.string() + ": " + errnoText(error));
  }
  listenForActivation(socketPath);
  return true;
}

void AgentSingleInstanceGuard::listenForActivation(const std::filesystem::path& socketPath) {
  // Whoever holds the lock owns the socket, so a socket file found now was left by an instance
  // that died; it is removed. Anything else under that name is left alone.
  struct stat existing {};
  if (::lstat(socketPath.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      log_.log(AgentLogLevel::warning, "Second launches cannot reach this instance: " +
                                           socketPath.string() + " is not a socket");
      return;
    }
    ::unlink(socketPath.c_str());
  }
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_.get(), &QLocalServer::newConnection, this,
          &AgentSingleInstanceGuard::acceptActivation);
  if (!server_->listen(QString::fromStdString(socketPath.string()))) {
    log_.log(AgentLogLevel::warning,
             "Second launches cannot reach this instance: " + server_->errorString().toStdString());
    server_.reset();
  }
}

void AgentSingleInstanceGuard::acceptActivation() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() < activationMessageLength) return;
      const QByteArray received = socket->read(activationMessageLength);
      socket->disconnectFromServer();
      if (received == QByteArray(activationMessage, activationMessageLength)) {
        emit activationRequested();
      }
    });
  }
}

void AgentSingleInstanceGuard::notifyExistingInstance(const std::filesystem::path& socketPath) {
  // The second launch exits right after this, so waiting here holds up nothing else.
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath.string()));
  if (!socket.waitForConnected(notifyWaitMs)) {
    log_.log(AgentLogLevel::warning,
             "Velkor Agent is already running but could not be asked to "
             "come forward: " +
                 socket.errorString().toStdString());
    return;
  }
  socket.write(activationMessage, activationMessageLength);
  socket.waitForBytesWritten(notifyWaitMs);
  socket.disconnectFromServer();
  log_.log(AgentLogLevel::info, "Velkor Agent is already running; asked it to come forward");
}

void AgentSingleInstanceGuard::release() {
  // The socket goes first, so that an instance taking over never has its new socket removed.
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (lockFileDescriptor_ < 0) return;
  ::flock(lockFileDescriptor_, LOCK_UN);
  ::close(lockFileDescriptor_);
  lockFileDescriptor_ = -1;
}

}  // namespace velkor
