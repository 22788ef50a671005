#include "ui/DashboardWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app/AgentAppModel.h"
#include "app/DashboardNavigationState.h"
#include "app/DashboardViewModel.h"

namespace velkor {

// The dashboard's top-level window; a close request hides it and is refused, so the window and
// what it shows survive until the next open.
class DashboardWindowController::Window final : public QWidget {
 public:
  Window() {
    setWindowTitle(QString::fromUtf8(DashboardWindowController::windowTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    hide();
    event->ignore();
  }
};

DashboardWindowController::DashboardWindowController(
    ContentFactory factory, NotificationSettingsStore& notificationSettings,
    NotificationService& notifications, QObject* parent)
    : QObject(parent),
      factory_(std::move(factory)),
      notificationSettings_(notificationSettings),
      notifications_(notifications) {}

// The window and its page go before the view model they show.
DashboardWindowController::~DashboardWindowController() {
  window_.reset();
}

QWidget* DashboardWindowController::window() const {
  return window_.get();
}

void DashboardWindowController::setAppModel(AgentAppModel* model) {
  model_ = model;
}

void DashboardWindowController::openDashboard() {
  if (!model_) return;
  if (!viewModel_) {
    viewModel_ = std::make_unique<DashboardViewModel>(*model_, model_->eventLog(),
                                                      notificationSettings_, notifications_);
  }
  const bool created = !window_;
  if (created) window_ = std::make_unique<Window>();

  // A fresh dashboard each time; the one shown before goes once control is back in the event
  // loop, since the open may come from one of its own buttons.
  if (content_) {
    window_->layout()->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  auto navigation = std::make_unique<DashboardNavigationState>();
  QWidget* fresh = factory_ ? factory_(window_.get(), *viewModel_, *navigation) : nullptr;
  if (fresh == nullptr) fresh = new QWidget(window_.get());
  navigation.release()->setParent(fresh);
  window_->layout()->addWidget(fresh);
  content_ = fresh;

  if (created) {
    window_->resize(contentSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      window_->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, contentSize,
                                               screen->availableGeometry()));
    }
  }
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
  emit dashboardOpened();
}

}  // namespace velkor
