#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>

#include "app/DashboardDestination.h"

class QLabel;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velkor {
class DashboardNavigationState;
class DashboardScrollCoordinator;
class DashboardViewModel;
class EventLogModel;
}  // namespace velkor

namespace velkor {

class CertificatesSection;
class DiagnosticsSection;
class EventLogSection;
class NotificationSettingsSection;
class OperationMessageBanner;
class PINTestSection;
class ServerStatusSection;
class ServiceControlSection;
class SigningTestSection;
class StatusBadge;
class TokenStatusSection;

// The dashboard window's content: a sidebar of destinations beside one scrolling page that holds
// the header, the operation banner and every section, with a toolbar above the page. Choosing a
// destination scrolls the page to its section; scrolling by hand moves the sidebar's selection.
// Every value shown follows the models' signals; every action starts on the main thread and
// returns at once.
//
// Object names: "sidebar", "sidebar.group.<id>", "sidebar.<identifier>" (a button for available
// destinations, a disabled row with ".soon" for the others), "page", "header", "header.badge",
// "banner", "toolbar.progress", "toolbar.refreshAll", "section.<identifier>" for each section.
class DashboardView : public QWidget {
  Q_OBJECT

 public:
  DashboardView(DashboardViewModel& viewModel, DashboardNavigationState& navigation,
                QWidget* parent = nullptr);
  ~DashboardView() override;

  QScrollArea* page() const { return page_; }
  DashboardScrollCoordinator& scrollCoordinator() const { return *coordinator_; }
  // The widget a destination scrolls to; null for destinations without a section.
  QWidget* sectionWidget(DashboardDestination destination) const;
  DiagnosticsSection* diagnostics() const { return diagnostics_; }

  // Re-reads every model into the widgets (also run on each model signal).
  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildSidebar();
  QWidget* buildHeader();
  void updateSidebarSelection();
  void scheduleSectionTops();
  void reportSectionTops();
  void scrollTo(DashboardDestination destination, bool animated);

  DashboardViewModel& viewModel_;
  DashboardNavigationState& navigation_;
  std::unique_ptr<EventLogModel> eventLog_;
  std::unique_ptr<DashboardScrollCoordinator> coordinator_;

  std::map<DashboardDestination, QPushButton*> sidebarButtons_;
  std::map<DashboardDestination, QWidget*> sections_;
  QScrollArea* page_ = nullptr;
  QWidget* content_ = nullptr;
  StatusBadge* headerBadge_ = nullptr;
  OperationMessageBanner* banner_ = nullptr;
  QProgressBar* progress_ = nullptr;
  ServerStatusSection* serverStatus_ = nullptr;
  ServiceControlSection* serviceControl_ = nullptr;
  TokenStatusSection* tokenStatus_ = nullptr;
  CertificatesSection* certificates_ = nullptr;
  PINTestSection* pinTest_ = nullptr;
  SigningTestSection* signingTest_ = nullptr;
  NotificationSettingsSection* notifications_ = nullptr;
  EventLogSection* logs_ = nullptr;
  DiagnosticsSection* diagnostics_ = nullptr;
  QPointer<QPropertyAnimation> animation_;
  bool topsScheduled_ = false;
};

}  // namespace velkor
