#pragma once

#include <sys/types.h>

#include <QImage>
#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

// A process the desktop tests start and end themselves (the X server, the tray host).
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  // Starts `argv` with `extraEnvironment` added to this process's; standard output and error
  // go to `logFile`. `keepFd` stays open in the child under the same number.
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnvironment, const std::string& logFile,
                    int keepFd = -1);
  ~BackgroundProcess();
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;

  bool running();
  // SIGTERM, then SIGKILL after a short wait.
  void stop();

 private:
  pid_t pid_ = -1;
};

// One window of the X window tree.
struct XWindow {
  std::string id;
  std::string name;
  QRect geometry;  // absolute position on the screen
  int depth = 0;   // nesting below the root
};

// A private X server (Xvfb, on a display number it picks itself) with, on request, a tray host
// (trayer) docked at the screen's top right. Everything it starts ends with it.
class XDesktop {
 public:
  static constexpr QSize screenSize{1600, 1000};

  // Why the desktop cannot be had at all (no Xvfb on this machine), else nothing.
  static std::optional<std::string> unavailable();

  explicit XDesktop(const std::string& workFolder);
  ~XDesktop();

  const std::string& display() const { return display_; }
  // Starts trayer and waits until its panel is on screen; false when it never appears.
  bool startTrayHost();
  const std::optional<XWindow>& trayPanel() const { return trayPanel_; }

  // Runs a command with DISPLAY set to this desktop; returns its output, nothing on failure.
  std::optional<std::string> run(const std::string& command) const;
  std::vector<XWindow> windowTree() const;
  // The windows below `parent` in the tree.
  std::vector<XWindow> descendantsOf(const XWindow& parent) const;
  // Visible windows whose name matches `namePattern` (an xdotool regular expression).
  std::vector<std::string> visibleWindowsNamed(const std::string& namePattern) const;
  // Visible windows whose WM_CLASS matches `classPattern`.
  std::vector<std::string> visibleWindowsOfClass(const std::string& classPattern) const;
  std::optional<QRect> geometryOf(const std::string& windowId) const;

  // Grabs `area` of the screen (the whole screen when empty) into `pngFile` and loads it.
  QImage snapshot(const std::string& pngFile, const QRect& area = QRect()) const;

  // Polls `done` until it holds or `timeout` passes.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  std::vector<std::string> search(const std::string& criteria) const;

  std::string workFolder_;
  std::string display_;
  BackgroundProcess server_;
  BackgroundProcess trayHost_;
  std::optional<XWindow> trayPanel_;
};

// Pixels of `image` within `tolerance` of `color` in each channel.
int pixelsNear(const QImage& image, const QColor& color, int tolerance = 24);
// How many different colours `image` holds (counting stops at `limit`).
int distinctColors(const QImage& image, int limit = 1000);

}  // namespace velkor::test
