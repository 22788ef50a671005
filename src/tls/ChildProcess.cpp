#include "tls/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velkor {

namespace {

// Both ends of a pipe, closed on every path.
class Pipe {
 public:
  Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return ends_[0] >= 0; }
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

 private:
  void closeEnd(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2];
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the child stopped reading; its exit status tells the rest
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The agent's environment with `overrides` replacing (or adding) their variables.
std::vector<std::string> childEnvironment(const std::vector<EnvironmentOverride>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
      return variable.size() > o.name.size() && variable.substr(0, o.name.size()) == o.name &&
             variable[o.name.size()] == '=';
    });
    if (!replaced) environment.emplace_back(variable);
  }
  for (const auto& o : overrides) environment.push_back(o.name + "=" + o.value);
  return environment;
}

}  // namespace

ChildProcessResult runChildProcess(const std::vector<std::string>& arguments,
                                   std::string_view input,
                                   const std::vector<EnvironmentOverride>& environment) {
  ChildProcessResult result;
  if (arguments.empty()) {
    result.output = "no program given";
    return result;
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = childEnvironment(environment);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  Pipe toChild;
  Pipe fromChild;
  if (!toChild.valid() || !fromChild.valid()) {
    result.output = std::string("pipe failed: ") + std::strerror(errno);
    return result;
  }
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), toChild.readEnd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), fromChild.writeEnd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), fromChild.writeEnd(), STDERR_FILENO);
  pid_t child = -1;
  const int spawnError =
      posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), envp.data());
  toChild.closeRead();
  fromChild.closeWrite();
  if (spawnError != 0) {
    result.output = arguments.front() + ": " + std::strerror(spawnError);
    result.startError = spawnError;
    return result;
  }
  result.started = true;

  // A child that exits without reading must not kill the agent with SIGPIPE.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  writeAll(toChild.writeEnd(), input);
  toChild.closeWrite();
  timespec noWait{};
  while (sigtimedwait(&pipeSignal, nullptr, &noWait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fromChild.readEnd(), buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velkor
