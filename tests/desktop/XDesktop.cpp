/*
 * Starts an X server and a tray host as child processes, then drives and inspects the desktop
 * through command-line tools. The constructor has to learn the display number from Xvfb first,
 * because run() puts it into DISPLAY for each command, and the window queries and screenshots go
 * through run(). startTrayHost() searches the window tree for the panel and keeps what it finds,
 * which descendantsOf() can then take as a parent. Queries whose command fails give an empty
 * result instead of throwing, so callers can poll them with waitFor() until the screen is ready.
 */
#include "desktop/XDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fixtures/ShellCommand.h"

extern char** environ;

namespace velkor::test {

using namespace std::chrono_literals;

// `argv` must hold at least the program's name. A failed start throws, so an object built this way
// owns a child that has to be stopped and reaped.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extraEnvironment,
                                     const std::string& logFile, int keepFd) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  // Pointers are taken only once the string vector is complete: a later insertion could move the
  // strings and leave them dangling. The same order is kept for the arguments.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open above: standard error then shares the log's file description, and both
  // streams append to one file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // dup2 onto itself clears close-on-exec for the descriptor handed down.
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
  // The error comes back as the return value, not in errno, and the pid is unspecified after a
  // failure, hence the reset to -1 below.
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

BackgroundProcess::~BackgroundProcess() {
  stop();
}

// The source gives up the pid, so only one object ever signals and reaps the child.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its pid would leave it running with nobody
    // to reap it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// waitpid with WNOHANG gives 0 while the child lives and its pid once it has ended. That second
// case also reaps it, so the pid is dropped: the system may give the number to another process.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 50 polls of 100 ms give the child about 5 s to end by itself.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(pid_, SIGKILL);
  // Can block without a limit because SIGKILL cannot be caught or ignored; it also keeps the child
  // from staying a zombie.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

bool onPath(const char* program) {
  return runCommand(std::string("command -v ") + program + " >/dev/null 2>&1").exitStatus == 0;
}

}  // namespace

// Only a missing Xvfb is a reason to skip. If another tool is missing the constructor throws, so
// the test fails visibly.
std::optional<std::string> XDesktop::unavailable() {
  if (!onPath("Xvfb")) {
    return std::string("Xvfb is not installed (scripts/install-deps.sh installs it)");
  }
  return std::nullopt;
}

XDesktop::XDesktop(const std::string& workFolder) : workFolder_(workFolder) {
  for (const char* program : {"trayer", "xdotool", "xwininfo"}) {
    if (!onPath(program)) {
      throw std::runtime_error(std::string(program) +
                               " is missing; scripts/install-deps.sh installs it");
    }
  }
  // Xvfb picks a free display number and writes it to this pipe once it accepts clients.
  int numbers[2];
  // Close-on-exec keeps both ends out of child processes; the write end alone is handed down,
  // through `keepFd`, under the number named in -displayfd.
  if (pipe2(numbers, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  server_ = BackgroundProcess(
      {"Xvfb", "-displayfd", std::to_string(numbers[1]), "-screen", "0",
       std::to_string(screenSize.width()) + "x" + std::to_string(screenSize.height()) + "x24",
       "-nolisten", "tcp"},
      {}, workFolder_ + "/xvfb.log", numbers[1]);
  // Without this close the pipe would never report end of file if Xvfb died early, and the loop
  // below would sit out its timeout.
  close(numbers[1]);
  std::string number;
  pollfd wait{numbers[0], POLLIN, 0};
  // The 30 s limit applies to each byte. The bytes '9', '9', newline end the loop with "99", which
  // makes the display ":99".
  while (poll(&wait, 1, 30000) > 0) {
    char c;
    if (read(numbers[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(numbers[0]);
  if (number.empty())
    throw std::runtime_error("Xvfb did not start; see " + workFolder_ + "/xvfb.log");
  display_ = ":" + number;
}

XDesktop::~XDesktop() {
  trayHost_.stop();
  server_.stop();
}

// The panel is recognised by its name and by the width of 160 passed to trayer, so the two numbers
// must change together. A second call ends the earlier trayer through the move assignment.
bool XDesktop::startTrayHost() {
  trayHost_ = BackgroundProcess(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
       "--height", "40", "--SetDockType", "true", "--transparent", "false", "--tint", "0x202020"},
      {"DISPLAY=" + display_}, workFolder_ + "/trayer.log");
  return waitFor(
      [this] {
        for (const XWindow& window : windowTree()) {
          if (window.name == "panel" && window.geometry.width() == 160) {
            trayPanel_ = window;
            return true;
          }
        }
        return false;
      },
      20s);
}

// The DISPLAY prefix covers one simple command, not the later parts of a pipeline or list.
// Arguments with special characters must already be quoted.
std::optional<std::string> XDesktop::run(const std::string& command) const {
  CommandResult result = runCommand("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
  if (result.exitStatus != 0) return std::nullopt;
  return result.output;
}

std::vector<XWindow> XDesktop::windowTree() const {
  std::vector<XWindow> windows;
  auto tree = run("xwininfo -root -tree");
  if (!tree) return windows;
  // "     0x200003 "panel": ("panel" "trayer")  120x32+1160+0  +1160+0"
  static const std::regex line(
      R"re(^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$)re");
  std::istringstream lines(*tree);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    // The sample line gives depth 5, size 120x32 and position (1160, 0), from the last, absolute
    // offset pair. Depth counts leading spaces, not levels, so it is only good for comparing.
    windows.push_back(
        {match[2], match[3],
         QRect(std::stoi(match[6]), std::stoi(match[7]), std::stoi(match[4]), std::stoi(match[5])),
         static_cast<int>(match[1].length())});
  }
  return windows;
}

// Relies on xwininfo listing a window's descendants right after it, indented deeper. With the
// parent at depth 5 and then 8, 11, 8, 5, the first three are taken. A parent no longer in the
// tree gives an empty list.
std::vector<XWindow> XDesktop::descendantsOf(const XWindow& parent) const {
  std::vector<XWindow> result;
  const std::vector<XWindow> tree = windowTree();
  bool inside = false;
  for (const XWindow& window : tree) {
    if (inside) {
      if (window.depth <= parent.depth) break;
      result.push_back(window);
    } else if (window.id == parent.id) {
      inside = true;
    }
  }
  return result;
}

std::vector<std::string> XDesktop::visibleWindowsNamed(const std::string& namePattern) const {
  return search("--onlyvisible --name " + shellQuote(namePattern));
}

std::vector<std::string> XDesktop::visibleWindowsOfClass(const std::string& classPattern) const {
  return search("--onlyvisible --class " + shellQuote(classPattern));
}

std::vector<std::string> XDesktop::search(const std::string& criteria) const {
  std::vector<std::string> ids;
  auto found = run("xdotool search " + criteria);
  if (!found) return ids;
  std::istringstream lines(*found);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

std::optional<QRect> XDesktop::geometryOf(const std::string& windowId) const {
  auto shown = run("xdotool getwindowgeometry --shell " + windowId);
  if (!shown) return std::nullopt;
  std::map<std::string, int> values;
  std::istringstream lines(*shown);
  for (std::string text; std::getline(lines, text);) {
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      values[text.substr(0, equals)] = std::atoi(text.c_str() + equals + 1);
  }
  // A line such as "WIDTH=980" was stored as 980 under "WIDTH"; a key that was not printed reads
  // as 0.
  return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

QImage XDesktop::snapshot(const std::string& pngFile, const QRect& area) const {
  std::string command = std::string(VELKOR_X11_SNAPSHOT_PATH) + " " + shellQuote(pngFile);
  if (!area.isEmpty()) {
    command += " " + std::to_string(area.x()) + " " + std::to_string(area.y()) + " " +
               std::to_string(area.width()) + " " + std::to_string(area.height());
  }
  // A null image has no pixels, so both counting functions below return 0 for it and a polling
  // caller simply tries again.
  if (!run(command)) return QImage();
  return QImage(QString::fromStdString(pngFile));
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow `done` is not interrupted.
bool XDesktop::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto limit = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int pixelsNear(const QImage& image, const QColor& color, int tolerance) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  int count = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const QColor pixel = pixels.pixelColor(x, y);
      // With a tolerance of 24, a wanted red of 52 accepts 28 to 76; all three channels must fit.
      if (std::abs(pixel.red() - color.red()) <= tolerance &&
          std::abs(pixel.green() - color.green()) <= tolerance &&
          std::abs(pixel.blue() - color.blue()) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

int distinctColors(const QImage& image, int limit) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  std::set<QRgb> seen;
  // The limit is checked between rows, so the row that reaches it is still counted in full and the
  // result can exceed `limit`.
  for (int y = 0; y < pixels.height() && static_cast<int>(seen.size()) < limit; ++y) {
    for (int x = 0; x < pixels.width(); ++x) seen.insert(pixels.pixel(x, y));
  }
  return static_cast<int>(seen.size());
}

}  // namespace velkor::test
