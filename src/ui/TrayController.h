#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

#include "app/AgentServerLifecycleState.h"
#include "ui/TrayMenu.h"

namespace velkor {

class AgentAppModel;
class DashboardWindowController;

// The agent's permanent presence on the desktop: a tray icon whose symbol follows the server and
// token state, and its menu of commands, both rebuilt from the model whenever it changes and
// again just before the menu shows. Every command goes to the model or the dashboard window.
// Main thread only.
class TrayController : public QObject {
  Q_OBJECT

 public:
  // `quit` ends the application once asked to from the menu (after willQuit); the model's
  // shutdown followed by leaving the event loop when empty.
  TrayController(AgentAppModel& model, DashboardWindowController& dashboard,
                 std::function<void()> quit = nullptr, QObject* parent = nullptr);
  ~TrayController() override;

  // Puts the icon into the tray (it appears once a tray exists, should none be there yet).
  void show();

  QSystemTrayIcon& trayIcon() { return trayIcon_; }
  QMenu& menu() { return menu_; }
  // The status the icon shows now.
  const AgentTrayStatus& shownStatus() const { return shownStatus_; }

  // Reads the model again: the icon, and the menu when what it shows has changed.
  void refresh();

 signals:
  // "Quit Velkor Agent" was chosen; emitted before the application is asked to end.
  void willQuit();

 private:
  void onActivated(QSystemTrayIcon::ActivationReason reason);
  // Refills the menu even when the state it shows is unchanged.
  void rebuildMenu();
  TrayCommands commands();

  QPointer<AgentAppModel> model_;
  DashboardWindowController& dashboard_;
  std::function<void()> quit_;
  QMenu menu_;
  TrayMenu filler_{menu_};
  QSystemTrayIcon trayIcon_;
  AgentTrayStatus shownStatus_;
  std::optional<TrayMenuState> filledState_;
  bool iconSet_ = false;
  bool quitting_ = false;
};

}  // namespace velkor
