#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>

namespace velkor {

class AgentAppModel;
class DashboardNavigationState;
class DashboardViewModel;
class NotificationService;
class NotificationSettingsStore;

// The one dashboard window: made at the first open and kept for the life of the process. Closing
// it only hides it, so the next open shows the same window again; every open puts a freshly built
// dashboard into it and brings it to the front. The dashboard's view model is made at the first
// open and kept, so what the user typed or last saw survives a close; each built dashboard gets a
// navigation state of its own, which restores the last selected section. Main thread only.
class DashboardWindowController : public QObject {
  Q_OBJECT

 public:
  // Builds the window's content from the kept view model and the page's own navigation state;
  // the window takes ownership of what it returns, and the navigation state lives as long.
  using ContentFactory = std::function<QWidget*(QWidget* parent, DashboardViewModel& viewModel,
                                                DashboardNavigationState& navigation)>;

  static constexpr QSize contentSize{980, 820};
  static constexpr const char* windowTitle = "Velkor Agent";

  // The view model posts through `notifications` and keeps its settings in
  // `notificationSettings`; both must outlive this controller.
  DashboardWindowController(ContentFactory factory, NotificationSettingsStore& notificationSettings,
                            NotificationService& notifications, QObject* parent = nullptr);
  ~DashboardWindowController() override;

  // Without a model (none set yet, or already gone) an open does nothing.
  void setAppModel(AgentAppModel* model);

  // Shows the dashboard window, creating it when needed, and brings it to the front.
  void openDashboard();

  // The window, once the dashboard has been opened; otherwise null.
  QWidget* window() const;
  // What the window currently shows; null before the first open.
  QWidget* content() const { return content_; }
  // The dashboard's view model, once the dashboard has been opened; otherwise null.
  DashboardViewModel* viewModel() const { return viewModel_.get(); }

 signals:
  void dashboardOpened();

 private:
  class Window;

  ContentFactory factory_;
  NotificationSettingsStore& notificationSettings_;
  NotificationService& notifications_;
  QPointer<AgentAppModel> model_;
  std::unique_ptr<DashboardViewModel> viewModel_;
  std::unique_ptr<Window> window_;
  QPointer<QWidget> content_;
};

}  // namespace velkor
