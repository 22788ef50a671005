/*
 * Exercises the single-instance guard and the parsing of launch options. The guard tests point
 * several guards at one data folder, so that the first takes the lock file there and later ones
 * are refused and ask it, through a socket file beside the lock, to come forward. A forked child
 * takes the place of the holder where the lock must belong to another process. Outcomes are read
 * from the return value, the lock descriptor, the event log and a Qt signal, which needs the event
 * loop that QSignalSpy::wait() runs. The option tests are tables of arguments and variables,
 * passed in through a lookup function so that the real environment is read only by the last test.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/AgentLaunchOptions.h"
#include "app/AgentSingleInstanceGuard.h"
#include "core/log/AgentEventLog.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// lstat reports a symbolic link as itself, not as its target. The result carries the file type as
// well as the permission bits, so callers mask it for permissions or pass it to S_ISREG and
// S_ISSOCK for the type.
mode_t fileMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Level and text must match in the same entry; a warning with other words next to an info entry
// with the right ones does not count.
bool logContains(const AgentEventLog& log, AgentLogLevel level, const std::string& part) {
  for (const auto& entry : log.entries()) {
    if (entry.level == level && entry.message.find(part) != std::string::npos) return true;
  }
  return false;
}

// Both guards live in one process, so this passes only with a lock tied to the open file. A
// per-process record lock would let the second guard take it as well.
TEST(AgentSingleInstanceGuardTest, SecondGuardIsTurnedAwayAndTheFirstIsAskedToComeForward) {
  TempDir folder;
  // The test does not create this folder, so the first acquire has to make it before it can lock
  // anything inside.
  const auto data = folder / "VelkorAgent";
  AgentEventLog firstLog;
  AgentEventLog secondLog;
  AgentSingleInstanceGuard first(firstLog, data);
  AgentSingleInstanceGuard second(secondLog, data);
  // A spy records only what is emitted after it is attached, so both are in place before the first
  // acquire.
  QSignalSpy activations(&first, &AgentSingleInstanceGuard::activationRequested);
  QSignalSpy secondActivations(&second, &AgentSingleInstanceGuard::activationRequested);

  ASSERT_TRUE(first.acquireOrNotifyExistingInstance());
  EXPECT_GE(first.lockFileDescriptor(), 0);
  EXPECT_TRUE(firstLog.entries().empty());

  EXPECT_FALSE(second.acquireOrNotifyExistingInstance());
  EXPECT_EQ(second.lockFileDescriptor(), -1);
  // wait() succeeds only for a signal that arrives while it is running. The first guard must
  // therefore handle the request from the event loop, not inside the second guard's call.
  ASSERT_TRUE(activations.wait());
  EXPECT_EQ(activations.count(), 1);
  EXPECT_EQ(secondActivations.count(), 0);
  EXPECT_TRUE(logContains(secondLog, AgentLogLevel::info, "already running"));

  // Each further launch asks again.
  AgentEventLog thirdLog;
  AgentSingleInstanceGuard third(thirdLog, data);
  EXPECT_FALSE(third.acquireOrNotifyExistingInstance());
  ASSERT_TRUE(activations.wait());
  // The spy's count adds up over the test: one request from the second guard and one from the
  // third make 2.
  EXPECT_EQ(activations.count(), 2);
}

TEST(AgentSingleInstanceGuardTest, ReleasedLockPassesToTheNextLaunchAndReleaseIsIdempotent) {
  TempDir folder;
  AgentEventLog log;
  AgentSingleInstanceGuard first(log, folder.path());
  ASSERT_TRUE(first.acquireOrNotifyExistingInstance());
  EXPECT_TRUE(fs::exists(folder / "VelkorAgent.activate"));
  first.release();
  EXPECT_EQ(first.lockFileDescriptor(), -1);
  // A second release finds nothing left to give up and must leave the files as the first one left
  // them.
  first.release();
  // The lock file stays; the socket goes with the instance.
  EXPECT_TRUE(fs::exists(folder / "VelkorAgent.instance.lock"));
  EXPECT_FALSE(fs::exists(folder / "VelkorAgent.activate"));

  // The first guard still exists here, so it is release() that frees the lock and not the
  // destructor.
  AgentSingleInstanceGuard next(log, folder.path());
  EXPECT_TRUE(next.acquireOrNotifyExistingInstance());
  EXPECT_GE(next.lockFileDescriptor(), 0);
  // Acquiring again in the running instance changes nothing.
  const int descriptor = next.lockFileDescriptor();
  EXPECT_TRUE(next.acquireOrNotifyExistingInstance());
  // The same descriptor number shows that the second acquire kept the lock it had and did not open
  // the file again.
  EXPECT_EQ(next.lockFileDescriptor(), descriptor);
  EXPECT_TRUE(log.entries().empty());
}

TEST(AgentSingleInstanceGuardTest, LockFileIsPrivateAndNotInheritedByChildren) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases{
      {"created", [](const fs::path&) {}},
      {"existing with a loose mode",
       [](const fs::path& lock) {
         // The temporary stream closes the file at the end of the statement. The mode is set
         // afterwards with chmod because the mode of a newly created file is cut down by the
         // umask.
         std::ofstream(lock) << "left over";
         ::chmod(lock.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const auto data = folder / "VelkorAgent";
    fs::create_directories(data);
    const auto lock = data / "VelkorAgent.instance.lock";
    c.prepare(lock);
    // With the umask cleared, nothing but the guard's own choice of modes can produce the 0600 and
    // 0700 expected below. For the file left with 0666, the guard has to tighten a mode that
    // already exists.
    const mode_t previousMask = ::umask(0);
    AgentEventLog log;
    AgentSingleInstanceGuard guard(log, data);
    // The result is kept and asserted only after the umask is restored. A failing ASSERT returns
    // at once and would leave the whole test process with a umask of 0.
    const bool acquired = guard.acquireOrNotifyExistingInstance();
    ::umask(previousMask);
    ASSERT_TRUE(acquired);
    EXPECT_EQ(fileMode(lock) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(fileMode(lock)));
    EXPECT_EQ(fileMode(data) & 07777, 0700u);
    // Only the bits for group and others are checked for the socket, so the owner's bits may be
    // anything.
    EXPECT_EQ(fileMode(data / "VelkorAgent.activate") & 077, 0u);
    EXPECT_NE(::fcntl(guard.lockFileDescriptor(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

// A process of its own holding the lock, as a running agent would.
class LockHolder {
 public:
  // Returns only once the child has reported on the lock, because the read from the pipe blocks
  // until then. The parent closes its own write end first, so if the child dies or the fork fails
  // the read meets end of file, the status stays 'n' and locked() is false.
  explicit LockHolder(const fs::path& lock) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      // flock without LOCK_NB waits for a lock held elsewhere, and the parent would wait with it.
      // A holder must therefore be created before a guard takes the same lock.
      const char status = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      // The child must not return from the constructor, or it would go on to run the tests a
      // second time. The loop is there because pause() returns after a handled signal.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char status = 'n';
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    locked_ = status == 'y';
  }
  // Without this the child would sleep on, still holding the lock, after a test that ends early.
  ~LockHolder() { crash(); }
  bool locked() const { return locked_; }
  // Ends the holder without any clean-up of its own, as a crash would.
  void crash() {
    // kill() with -1 signals every process the user may signal, so the reset value must not get
    // that far. The check also makes a second call harmless, such as the destructor's after an
    // explicit crash().
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // Stays false unless the child reported 'y'.
  bool locked_ = false;
};

// A socket file with nobody listening, as a killed instance leaves it.
void leaveStaleSocket(const fs::path& path) {
  // bind() creates the file and close() does not remove it, which is what leaves a socket that
  // refuses connections.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated
  // even if it fills the array.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(S_ISSOCK(fileMode(path)));
}

TEST(AgentSingleInstanceGuardTest, LockOfAnotherProcessTurnsAwayUntilThatProcessDies) {
  TempDir folder;
  const auto lock = folder / "VelkorAgent.instance.lock";
  // The stale socket is in place before any guard runs, so the blocked launch finds something to
  // connect to that does not answer.
  leaveStaleSocket(folder / "VelkorAgent.activate");
  LockHolder holder(lock);
  ASSERT_TRUE(holder.locked());

  AgentEventLog log;
  AgentSingleInstanceGuard blocked(log, folder.path());
  // The holder listens on nothing: the second launch still stops, and says why no dashboard
  // came forward.
  EXPECT_FALSE(blocked.acquireOrNotifyExistingInstance());
  EXPECT_TRUE(logContains(log, AgentLogLevel::warning, "could not be asked to come forward"));

  // The kernel drops a flock lock when the last descriptor on the open file is closed, and crash()
  // waits for the child to end, so the lock is free when the next guard tries it.
  holder.crash();
  AgentEventLog nextLog;
  AgentSingleInstanceGuard next(nextLog, folder.path());
  QSignalSpy activations(&next, &AgentSingleInstanceGuard::activationRequested);
  ASSERT_TRUE(next.acquireOrNotifyExistingInstance());
  // Taking over a dead instance's socket is ordinary work and leaves no log entry.
  EXPECT_TRUE(nextLog.entries().empty());
  // The dead instance's socket was replaced, so later launches reach this one.
  AgentSingleInstanceGuard later(log, folder.path());
  EXPECT_FALSE(later.acquireOrNotifyExistingInstance());
  ASSERT_TRUE(activations.wait());
}

TEST(AgentSingleInstanceGuardTest, UnusableLockRunsUnguardedWithAClearMessage) {
  struct Case {
    const char* name;
    // Builds the obstacle inside the case's temporary folder and returns the data folder to hand
    // to the guard, which need not exist.
    std::function<fs::path(const TempDir&)> dataFolder;
    std::string message;
  };
  const std::vector<Case> cases{
      {"lock file is a symbolic link",
       [](const TempDir& t) {
         fs::create_directories(t / "data");
         // The link's target does not exist, so the link itself must be noticed; following it
         // would create a file elsewhere.
         fs::create_symlink(t / "elsewhere", t / "data" / "VelkorAgent.instance.lock");
         return t / "data";
       },
       "is a symbolic link"},
      {"lock file is a folder",
       [](const TempDir& t) {
         fs::create_directories(t / "data" / "VelkorAgent.instance.lock");
         return t / "data";
       },
       "is not a regular file"},
      {"lock file is a FIFO",
       [](const TempDir& t) {
         // Opening a FIFO for reading alone can block until a writer appears, so this case also
         // shows that the guard returns at all.
         fs::create_directories(t / "data");
         ::mkfifo((t / "data" / "VelkorAgent.instance.lock").c_str(), 0600);
         return t / "data";
       },
       "is not a regular file"},
      {"data folder is a file",
       [](const TempDir& t) {
         std::ofstream(t / "data") << "not a folder";
         return t / "data";
       },
       "Not a folder"},
      {"data folder under a file",
       [](const TempDir& t) {
         std::ofstream(t / "file") << "not a folder";
         return t / "file" / "VelkorAgent";
       },
       "Could not create folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const auto data = c.dataFolder(folder);
    AgentEventLog log;
    AgentSingleInstanceGuard guard(log, data);
    // True means that the agent may run, not that it holds the lock. The descriptor of -1 is what
    // tells an unguarded run from a guarded one.
    EXPECT_TRUE(guard.acquireOrNotifyExistingInstance());
    EXPECT_EQ(guard.lockFileDescriptor(), -1);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries().front().level, AgentLogLevel::warning);
    const auto& message = log.entries().front().message;
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(message.rfind("Single-instance guard not active: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Nothing was put in place of what was found.
    EXPECT_FALSE(fs::exists(data / "VelkorAgent.activate"));
  }
}

TEST(AgentSingleInstanceGuardTest, LockFileOfAnotherUserIsNotUsed) {
  TempDir folder;
  const auto lock = folder / "VelkorAgent.instance.lock";
  std::ofstream(lock) << "";
  // Only root can hand a file to another user; as anyone else the case cannot be set up.
  if (::chown(lock.c_str(), ::geteuid() + 4242, ::getegid() + 4242) != 0) {
    GTEST_SKIP() << "cannot give a file to another user: " << std::strerror(errno);
  }
  AgentEventLog log;
  AgentSingleInstanceGuard guard(log, folder.path());
  EXPECT_TRUE(guard.acquireOrNotifyExistingInstance());
  EXPECT_EQ(guard.lockFileDescriptor(), -1);
  EXPECT_TRUE(logContains(log, AgentLogLevel::warning, "belongs to another user"));
}

// The lock and the socket are judged separately: the lock is held, as its descriptor shows, while
// the way to be called forward is missing and reported.
TEST(AgentSingleInstanceGuardTest, SomethingElseInPlaceOfTheSocketIsKeptAndReported) {
  TempDir folder;
  std::ofstream(folder / "VelkorAgent.activate") << "user file";
  AgentEventLog log;
  AgentSingleInstanceGuard guard(log, folder.path());
  EXPECT_TRUE(guard.acquireOrNotifyExistingInstance());
  EXPECT_GE(guard.lockFileDescriptor(), 0);
  EXPECT_TRUE(logContains(log, AgentLogLevel::warning, "is not a socket"));
  // Released before the file is read, so that the clean-up is also shown to leave the foreign file
  // alone.
  guard.release();
  std::ifstream kept(folder / "VelkorAgent.activate");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "user file");
}

TEST(AgentSingleInstanceGuardTest, DefaultFolderIsTheAgentDataFolder) {
  TempDir folder;
  ScopedEnv dataHome("XDG_DATA_HOME", (folder / "share").c_str());
  AgentEventLog log;
  AgentSingleInstanceGuard guard(log);
  ASSERT_TRUE(guard.acquireOrNotifyExistingInstance());
  EXPECT_TRUE(fs::is_regular_file(folder / "share" / "VelkorAgent" / "VelkorAgent.instance.lock"));
  // The folder is spelled out for the second guard. Its refusal shows that the first guard's
  // default led to the same lock.
  AgentSingleInstanceGuard second(log, folder / "share" / "VelkorAgent");
  EXPECT_FALSE(second.acquireOrNotifyExistingInstance());
}

// Reads the environment from a table; a missing name is unset.
AgentLaunchOptions::Environment environmentOf(std::map<std::string, const char*> variables) {
  // A name stored with a null value also reads as unset, which lets the tables below write "unset"
  // as nullptr. The map is moved into the function, so the result does not depend on the caller's
  // copy.
  return [variables = std::move(variables)](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second;
  };
}

TEST(AgentLaunchOptionsTest, DashboardOpensOnTheExactArgumentOrTheExactValueOne) {
  struct Case {
    std::vector<std::string> arguments;
    const char* variable;
    bool expected;
  };
  // The variable counts only as exactly "1", with no trimming and no other spelling of true. The
  // argument is enough alone, so "--open-dashboard" with the variable at "0" still gives true.
  const std::vector<Case> cases{
      {{}, nullptr, false},
      {{"--open-dashboard"}, nullptr, true},
      {{"--headless", "--open-dashboard"}, nullptr, true},
      {{}, "1", true},
      {{}, "true", false},
      {{}, "yes", false},
      {{}, "TRUE", false},
      {{}, "0", false},
      {{}, "", false},
      {{}, " 1", false},
      {{}, "1 ", false},
      {{}, "01", false},
      {{"--headless"}, "1", true},
      {{"--open-dashboard"}, "0", true},
      // A module path that reads like the option is the module's path.
      {{"--module", "--open-dashboard"}, nullptr, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE(shown + " VELKOR_OPEN_DASHBOARD=" + (c.variable ? c.variable : "(unset)"));
    const auto options = AgentLaunchOptions::parse(
        c.arguments, environmentOf({{"VELKOR_OPEN_DASHBOARD", c.variable}}));
    EXPECT_EQ(options.action, AgentLaunchOptions::Action::run);
    EXPECT_EQ(options.openDashboard, c.expected);
  }
}

TEST(AgentLaunchOptionsTest, ArgumentsAreReadInOrderAndTheFirstWrongOneIsTheProblem) {
  using Action = AgentLaunchOptions::Action;
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string problem;
  };
  // Version and usage requests end the reading: "--version" before "--bogus" prints the version,
  // while the reverse order is a usage error. "--list-modules" does not end it, so a wrong
  // argument after it still turns the action into a usage error.
  const std::vector<Case> cases{
      {{"--version", "--bogus"}, Action::printVersion, ""},
      {{"--bogus", "--version"}, Action::usageError, "unknown argument '--bogus'"},
      {{"--headless", "-h"}, Action::printUsage, ""},
      {{"--help"}, Action::printUsage, ""},
      {{"--list-modules"}, Action::listModules, ""},
      {{"--list-modules", "--bogus"}, Action::usageError, "unknown argument '--bogus'"},
      {{"--open-dashboard=1"}, Action::usageError, "unknown argument '--open-dashboard=1'"},
      {{"--Open-Dashboard"}, Action::usageError, "unknown argument '--Open-Dashboard'"},
      {{"open-dashboard"}, Action::usageError, "unknown argument 'open-dashboard'"},
      {{" --open-dashboard"}, Action::usageError, "unknown argument ' --open-dashboard'"},
      {{"--module"}, Action::usageError, "--module needs the path of a PKCS#11 module"},
      {{"--module", ""}, Action::usageError, "--module needs the path of a PKCS#11 module"},
      {{"--module", "/opt/m.so", "--version"}, Action::printVersion, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    const auto options = AgentLaunchOptions::parse(c.arguments, environmentOf({}));
    EXPECT_EQ(options.action, c.action);
    EXPECT_EQ(options.usageProblem, c.problem);
  }

  // Reading goes on past "--list-modules", and a repeated "--module" replaces the earlier path, so
  // "/opt/n.so" is what remains.
  const auto options = AgentLaunchOptions::parse(
      {"--module", "/opt/m.so", "--headless", "--list-modules", "--module", "/opt/n.so"},
      environmentOf({}));
  EXPECT_EQ(options.action, Action::listModules);
  EXPECT_EQ(options.modulePath, std::optional<std::string>("/opt/n.so"));
  EXPECT_TRUE(options.headless);
  EXPECT_FALSE(options.demoToken);
}

TEST(AgentLaunchOptionsTest, TheDemoTokenIsAskedForByTheArgumentOrTheExactValueOne) {
  struct Case {
    std::vector<std::string> arguments;
    const char* variable;
    bool expected;
  };
  // As with the dashboard, the argument wins over a variable of "0".
  const std::vector<Case> cases{
      {{}, nullptr, false}, {{"--demo-token"}, nullptr, true}, {{}, "1", true}, {{}, "yes", false},
      {{}, "", false},      {{"--demo-token"}, "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arguments.empty() ? "" : "--demo-token") +
                 " VELKOR_DEMO_TOKEN=" + (c.variable ? c.variable : "(unset)"));
    EXPECT_EQ(
        AgentLaunchOptions::parse(c.arguments, environmentOf({{"VELKOR_DEMO_TOKEN", c.variable}}))
            .demoToken,
        c.expected);
  }
}

TEST(AgentLaunchOptionsTest, EventLogGoesToStandardErrorHeadlessOrWhenAskedFor) {
  struct Case {
    bool headless;
    const char* variable;
    bool expected;
  };
  // Headless logs to standard error whatever the variable says, even "0"; on the desktop only the
  // exact "1" turns it on.
  const std::vector<Case> cases = {
      {true, nullptr, true}, {true, "0", true},  {false, nullptr, false}, {false, "1", true},
      {false, "0", false},   {false, "", false}, {false, "yes", false},   {false, "1 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.headless ? "headless" : "desktop") +
                 " VELKOR_LOG_STDERR=" + (c.variable ? c.variable : "(unset)"));
    const auto options =
        AgentLaunchOptions::parse({}, environmentOf({{"VELKOR_LOG_STDERR", c.variable}}));
    // The caller passes in whether the run is headless; the options were parsed here without a
    // "--headless" argument.
    EXPECT_EQ(options.logsToStandardError(c.headless), c.expected);
  }
}

TEST(AgentLaunchOptionsTest, ProcessFormReadsTheCommandLineAndTheEnvironment) {
  char program[] = "velkor-agent";
  char headless[] = "--headless";
  // Laid out as main() receives it: two entries and a closing null that the count of 2 leaves out.
  char* argv[] = {program, headless, nullptr};
  {
    ScopedEnv variable("VELKOR_OPEN_DASHBOARD", nullptr);
    const auto options = AgentLaunchOptions::parse(2, argv);
    EXPECT_TRUE(options.headless);
    EXPECT_FALSE(options.openDashboard);
  }
  {
    ScopedEnv variable("VELKOR_OPEN_DASHBOARD", "1");
    EXPECT_TRUE(AgentLaunchOptions::parse(2, argv).openDashboard);
  }
  {
    ScopedEnv variable("VELKOR_OPEN_DASHBOARD", "true");
    // A count of 1 covers the program name alone, so "--headless" is out of reach although it is
    // still in the array.
    EXPECT_FALSE(AgentLaunchOptions::parse(1, argv).openDashboard);
  }
}

}  // namespace
}  // namespace velkor
