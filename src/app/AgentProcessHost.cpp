#include "app/AgentProcessHost.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace velkor {

namespace {

// Written by the handler, read by the host.
int stopSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int received) {
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(received);
  [[maybe_unused]] ssize_t written = write(stopSignalPipe[1], &number, 1);
  errno = savedErrno;
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The line of Qt's messages that says why the display did not open: the platform plugin's,
// else the first (the rest list plugins or warn of other things, such as a missing runtime
// folder).
std::string displayFailureLine(const std::string& said) {
  std::string first;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (first.empty()) first = line;
    if (line.rfind("qt.qpa", 0) == 0) return line;
  }
  return first;
}

}  // namespace

bool AgentProcessHost::installStopSignalHandlers() {
  if (stopSignalPipe[0] < 0 && pipe2(stopSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int stopSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigaction(stopSignal, &action, nullptr) != 0) return false;
  }
  return true;
}

AgentProcessHost::AgentProcessHost(QObject* parent)
    : QObject(parent), notifier_(stopSignalPipe[0], QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, &AgentProcessHost::readStopSignals);
}

AgentProcessHost::~AgentProcessHost() = default;

void AgentProcessHost::readStopSignals() {
  unsigned char received = 0;
  while (read(stopSignalPipe[0], &received, 1) == 1) {
    emit stopRequested(QStringLiteral("SIG") + QString::fromUtf8(sigabbrev_np(received)));
  }
}

std::optional<std::string> AgentProcessHost::displayUnavailable(
    const std::function<void()>& openDisplay) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((platform == nullptr || *platform == '\0') && !isSet("DISPLAY") &&
      !isSet("WAYLAND_DISPLAY")) {
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  int messages[2];
  if (pipe2(messages, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(messages[0]);
    close(messages[1]);
    return std::string("no process for the display check: ") + std::strerror(errno);
  }
  if (child == 0) {
    // Qt aborts when the display cannot be opened: an expected end, not a crash to dump or report.
    prctl(PR_SET_DUMPABLE, 0);
    dup2(messages[1], STDERR_FILENO);
    openDisplay();
    _exit(0);
  }
  close(messages[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(messages[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(messages[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  std::string reason =
      std::string("the display ") + (display != nullptr ? display : "") + " could not be opened";
  if (const std::string line = displayFailureLine(said); !line.empty()) reason += " (" + line + ")";
  return reason;
}

}  // namespace velkor
