/*
 * Keeps a tray icon and its context menu in step with the agent's model and passes the menu's
 * commands on. Change signals from the model, the server's lifecycle and the token view model all
 * lead to one refresh, which compares what is shown with the model's present state and redraws
 * what differs. Opening the menu forgets the filled state first, so its items are built afresh.
 * The model is held weakly: once it is gone, refreshes and model commands do nothing.
 */
#include "ui/TrayController.h"

#include <QCoreApplication>
#include <QCursor>

#include "app/AgentAppModel.h"
#include "ui/AgentValueActions.h"
#include "ui/DashboardWindowController.h"
#include "ui/TrayStatusIcon.h"

namespace velkor {

TrayController::TrayController(AgentAppModel& model, DashboardWindowController& dashboard,
                               std::function<void()> quit, QObject* parent)
    : QObject(parent), model_(&model), dashboard_(dashboard), quit_(std::move(quit)) {
  if (!quit_) {
    quit_ = [this] {
      if (!model_) {
        QCoreApplication::quit();
        return;
      }
      // With `this` as context the continuation runs on the controller's thread and is dropped if
      // the controller goes first.
      model_->shutdown().future().then(this, [] { QCoreApplication::quit(); });
    };
  }
  trayIcon_.setToolTip(QStringLiteral("Velkor Agent"));
  trayIcon_.setContextMenu(&menu_);
  connect(&menu_, &QMenu::aboutToShow, this, &TrayController::rebuildMenu);
  connect(&trayIcon_, &QSystemTrayIcon::activated, this, &TrayController::onActivated);
  connect(&model, &AgentAppModel::serverLifecycleStateChanged, this, &TrayController::refresh);
  connect(&model, &AgentAppModel::changed, this, &TrayController::refresh);
  connect(&model.viewModel(), &TokenViewModel::changed, this, &TrayController::refresh);
  refresh();
}

TrayController::~TrayController() = default;

void TrayController::show() {
  trayIcon_.show();
}

void TrayController::refresh() {
  if (!model_) return;
  const AgentTrayStatus status = model_->trayStatus();
  // shownStatus_ starts with a default value that may equal the first real status, so iconSet_
  // forces the first icon.
  if (!iconSet_ || status != shownStatus_) {
    trayIcon_.setIcon(TrayStatusIcon::icon(status));
    shownStatus_ = status;
    iconSet_ = true;
  }
  // A menu left open keeps its items (and the one under the pointer) while nothing it shows
  // changes.
  TrayMenuState state = TrayMenuState::of(*model_);
  if (filledState_ == state) return;
  filler_.fill(state, commands());
  filledState_ = std::move(state);
}

void TrayController::rebuildMenu() {
  // An empty optional equals no state, so refresh cannot take its early return and fills the menu.
  filledState_.reset();
  refresh();
}

TrayCommands TrayController::commands() {
  // Captured by value in the commands, so an item chosen after the model's end finds null, not a
  // dangling pointer.
  QPointer<AgentAppModel> model = model_;
  // The model's operations report their own outcome (state, event log); the task is not awaited.
  auto run = [model](AsyncTask (AgentAppModel::*operation)()) {
    return [model, operation] {
      if (model) (model.data()->*operation)();
    };
  };
  auto copy = [model](AgentAppModel::CopyableValue value) {
    return [model, value] {
      if (model) copyToClipboard(*model, value);
    };
  };
  TrayCommands result;
  result.openDashboard = [this] { dashboard_.openDashboard(); };
  result.startServer = run(&AgentAppModel::startServer);
  result.stopServer = run(&AgentAppModel::stopServer);
  result.restartServer = run(&AgentAppModel::restartServer);
  result.refreshToken = run(&AgentAppModel::refreshTokenFromMenu);
  result.copyAgentURL = copy(AgentAppModel::CopyableValue::agentURL);
  result.copySPKIPin = copy(AgentAppModel::CopyableValue::spkiPin);
  result.quit = [this] {
    // Shutdown is asynchronous, so Quit can be chosen again meanwhile; without the flag willQuit
    // and quit_ would run twice.
    if (quitting_) return;
    quitting_ = true;
    emit willQuit();
    quit_();
  };
  return result;
}

void TrayController::onActivated(QSystemTrayIcon::ActivationReason reason) {
  // A plain click opens the same menu as the context click, so either click reaches the commands.
  if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
}

}  // namespace velkor
