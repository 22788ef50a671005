#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;

namespace velkor {

class AgentEventLog;

// Keeps a second copy of the agent from running. The running instance holds an exclusive flock
// on "VelkorAgent.instance.lock" in the agent's data folder and listens on a user-only local
// socket beside it; a second launch finds the lock taken, asks the running instance over that
// socket to come forward, and is told to exit. The operating system drops the lock when a process
// dies, so a crashed instance never blocks the next launch. Main thread only.
class AgentSingleInstanceGuard : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* lockFileName = "VelkorAgent.instance.lock";
  static constexpr const char* activationSocketName = "VelkorAgent.activate";

  // The folder comes from agentDataDirectory() when first needed.
  explicit AgentSingleInstanceGuard(AgentEventLog& log, QObject* parent = nullptr);
  // Uses `dataDirectory` (made private if needed) instead.
  AgentSingleInstanceGuard(AgentEventLog& log, std::filesystem::path dataDirectory,
                           QObject* parent = nullptr);
  ~AgentSingleInstanceGuard() override;

  // True when this process may go on as the running instance: it now holds the lock, or the lock
  // could not be used at all (the reason is logged and the agent runs unguarded). False when
  // another instance holds it; that instance has then been asked to come forward.
  bool acquireOrNotifyExistingInstance();
  // Unlocks and closes the lock file and stops listening; a second call does nothing.
  void release();

  // The locked descriptor while this process is the running instance, otherwise -1.
  int lockFileDescriptor() const { return lockFileDescriptor_; }

 signals:
  // A second launch asked this instance to come forward.
  void activationRequested();

 private:
  std::filesystem::path resolveDataDirectory();
  void listenForActivation(const std::filesystem::path& socketPath);
  void notifyExistingInstance(const std::filesystem::path& socketPath);
  void acceptActivation();

  AgentEventLog& log_;
  std::filesystem::path dataDirectory_;
  int lockFileDescriptor_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace velkor
