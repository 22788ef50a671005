/*
 * Turns a snapshot of the server's state into the tray menu's items. A filling takes the old
 * actions out, creates a fresh owner object and adds the commands, separators and one status line
 * beneath it, so that deleting this single object releases the whole filling. The lifecycle state
 * decides which server commands can be chosen, and the same snapshot gives the status line its
 * text and colour.
 */
#include "ui/TrayMenu.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QWidgetAction>
#include <algorithm>

#include "app/AgentAppModel.h"
#include "ui/DashboardComponents.h"
#include "ui/TrayStatusIcon.h"

namespace velkor {

TrayMenuState TrayMenuState::of(const AgentAppModel& model) {
  return TrayMenuState{model.serverLifecycleState(), model.serverBaseURL()};
}

TrayStatusLine TrayStatusLine::from(const TrayMenuState& state) {
  switch (state.serverState.kind()) {
    case AgentServerLifecycleState::Case::error:
      return {state.serverState.message(), Tone::error};
    case AgentServerLifecycleState::Case::running:
      return {state.serverBaseURL, Tone::secondary};
    case AgentServerLifecycleState::Case::stopped:
    case AgentServerLifecycleState::Case::starting:
    case AgentServerLifecycleState::Case::stopping:
      break;
  }
  return {"Server stopped", Tone::secondary};
}

QColor TrayStatusLine::color() const {
  return tone == Tone::error ? StatusColors::red() : StatusColors::secondary();
}

// Deletes at once instead of through the event loop. If the menu went first, it took its child
// along and the QPointer is null, which makes this a no-op.
TrayMenu::~TrayMenu() {
  delete items_.data();
}

namespace {

QAction* addCommand(QMenu& menu, QObject* owner, const char* label, bool enabled,
                    const std::function<void()>& command) {
  auto* action = new QAction(QString::fromUtf8(label), owner);
  action->setEnabled(enabled);
  // An empty command is left unconnected, so its item does nothing when chosen; calling an empty
  // std::function would throw.
  if (command) QObject::connect(action, &QAction::triggered, owner, [command] { command(); });
  menu.addAction(action);
  return action;
}

void addSeparator(QMenu& menu, QObject* owner) {
  auto* separator = new QAction(owner);
  separator->setSeparator(true);
  menu.addAction(separator);
}

void addStatusLine(QMenu& menu, QObject* owner, const TrayStatusLine& line) {
  const QString text = QString::fromStdString(line.text);
  auto* action = new QWidgetAction(owner);
  // Menus drawn by the desktop (exported over D-Bus) show only the text.
  action->setText(text);
  action->setEnabled(false);
  auto* label = plainTextLabel(text);
  label->setObjectName(QString::fromUtf8(TrayMenu::statusLineObjectName));
  QFont caption = label->font();
  // pointSizeF is -1 for a font sized in pixels. Such a font shrinks in whole pixels, 15 becoming
  // 15 * 85 / 100 = 12, and stays at 1 or more because setPixelSize needs a positive value.
  if (caption.pointSizeF() > 0) {
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
  } else {
    caption.setPixelSize(std::max(1, caption.pixelSize() * 85 / 100));
  }
  label->setFont(caption);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, line.color());
  label->setPalette(palette);
  label->setContentsMargins(12, 4, 12, 4);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  action->setDefaultWidget(label);
  menu.addAction(action);
}

}  // namespace

void TrayMenu::fill(const TrayMenuState& state, const TrayCommands& commands) {
  // clear deletes just the actions the menu owns. These belong to items_, so they are merely taken
  // out here and stay alive until the deferred deletion, even when one of them is emitting its
  // signal.
  menu_.clear();
  if (items_) items_->deleteLater();
  items_ = new QObject(&menu_);
  QObject* owner = items_.data();

  using Case = AgentServerLifecycleState::Case;
  const Case kind = state.serverState.kind();
  addCommand(menu_, owner, "Open Dashboard", true, commands.openDashboard);
  addSeparator(menu_, owner);
  // Start is offered after an error as well, which makes it the way to retry. While the server
  // starts or stops, Start, Stop and Restart are all disabled.
  addCommand(menu_, owner, "Start Server", kind == Case::stopped || kind == Case::error,
             commands.startServer);
  addCommand(menu_, owner, "Stop Server", kind == Case::running, commands.stopServer);
  addCommand(menu_, owner, "Restart Server", kind != Case::starting && kind != Case::stopping,
             commands.restartServer);
  addCommand(menu_, owner, "Refresh Token", true, commands.refreshToken);
  addSeparator(menu_, owner);
  addCommand(menu_, owner, "Copy Agent URL", true, commands.copyAgentURL);
  addCommand(menu_, owner, "Copy SPKI Pin", true, commands.copySPKIPin);
  addSeparator(menu_, owner);
  addStatusLine(menu_, owner, TrayStatusLine::from(state));
  addSeparator(menu_, owner);
  addCommand(menu_, owner, "Quit Velkor Agent", true, commands.quit);
}

}  // namespace velkor
