#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace velkor {

// The process around the application: the stop signals arrive as stopRequested on the main loop,
// and whether a display can be opened is found out before Qt is asked to open one.
class AgentProcessHost : public QObject {
  Q_OBJECT

 public:
  // Makes SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGQUIT (Ctrl-\) stop the agent in
  // order: their handler only writes the signal's number to a pipe that a host reads. Signals
  // that come before a host exists wait in the pipe. Child processes start with the default
  // actions again. False, with errno set, when the pipe or a handler cannot be set up.
  static bool installStopSignalHandlers();

  // Reads the stop signals on the main loop; needs the application object and the handlers.
  explicit AgentProcessHost(QObject* parent = nullptr);
  ~AgentProcessHost() override;

  // Why no window can be shown here, or nothing when a display opens. Qt ends a process whose
  // display cannot be opened, so `openDisplay` runs in a child process first, its messages read
  // back for the reason.
  static std::optional<std::string> displayUnavailable(const std::function<void()>& openDisplay);

 signals:
  // A stop signal arrived; `name` is its name ("SIGTERM").
  void stopRequested(const QString& name);

 private:
  void readStopSignals();

  QSocketNotifier notifier_;
};

}  // namespace velkor
