#pragma once

#include <QColor>
#include <QPointer>
#include <functional>
#include <string>

#include "app/AgentServerLifecycleState.h"

class QMenu;
class QObject;

namespace velkor {

class AgentAppModel;

// What the tray menu shows, read from the model each time the menu is built.
struct TrayMenuState {
  AgentServerLifecycleState serverState = AgentServerLifecycleState::starting();
  std::string serverBaseURL;

  static TrayMenuState of(const AgentAppModel& model);
  bool operator==(const TrayMenuState&) const = default;
};

// The menu's one line that is not a command: where the server listens, why it failed, or that
// it is not running (also while it starts or stops).
struct TrayStatusLine {
  enum class Tone { secondary, error };

  std::string text;
  Tone tone = Tone::secondary;

  static TrayStatusLine from(const TrayMenuState& state);
  QColor color() const;
  bool operator==(const TrayStatusLine&) const = default;
};

// What the menu's commands do; each is called on the main thread when its item is chosen.
struct TrayCommands {
  std::function<void()> openDashboard;
  std::function<void()> startServer;
  std::function<void()> stopServer;
  std::function<void()> restartServer;
  std::function<void()> refreshToken;
  std::function<void()> copyAgentURL;
  std::function<void()> copySPKIPin;
  std::function<void()> quit;
};

// Fills a QMenu from the state, replacing what it held. The items of an earlier filling are
// deleted only once control is back in the event loop, so a command may change the state (and
// so refill the menu) from within its own item's signal.
class TrayMenu {
 public:
  explicit TrayMenu(QMenu& menu) : menu_(menu) {}
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void fill(const TrayMenuState& state, const TrayCommands& commands);

  // The status line's text in small caption type, coloured by its tone.
  static constexpr const char* statusLineObjectName = "velkorMenuStatusLine";

 private:
  QMenu& menu_;
  QPointer<QObject> items_;  // parent of the current filling's actions
};

}  // namespace velkor
