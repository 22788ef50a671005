#pragma once

#include <QObject>
#include <QSettings>
#include <memory>
#include <optional>

#include "app/DashboardDestination.h"

namespace velkor {

// Which section the dashboard's sidebar highlights and where the page was asked to scroll. One per
// built dashboard page: it restores the last selected section from the agent's settings when made,
// and remembers every selection there.
//
// A remembered value that is missing, not a text, not a known identifier, or one of the sections
// not yet available selects the overview.
class DashboardNavigationState : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* lastSectionKey = "velkor.agent.dashboard.lastSection";

  // Reads and writes the agent's own settings (agentSettings()).
  explicit DashboardNavigationState(QObject* parent = nullptr);
  // Reads and writes `settings` (tests pass a settings file of their own).
  explicit DashboardNavigationState(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);
  ~DashboardNavigationState() override;

  DashboardDestination selectedSection() const { return selectedSection_; }
  // A section the page should scroll to; cleared by whoever performs the scroll.
  std::optional<DashboardDestination> scrollRequest() const { return scrollRequest_; }
  // True while a scroll started from the sidebar runs, so its own offsets cannot move the
  // selection.
  bool isScrollingFromSidebar() const { return isScrollingFromSidebar_; }

  // A sidebar click: ignored for an unavailable destination; otherwise selects it, remembers it
  // (also when already selected) and asks the page to scroll there.
  void requestNavigation(DashboardDestination destination);
  // The page scrolled by hand to `destination`: selects and remembers it unless a sidebar scroll
  // runs, it is unavailable, or it is already selected.
  void updateFromScroll(DashboardDestination destination);

  void clearScrollRequest();
  void setIsScrollingFromSidebar(bool value);

 signals:
  void selectedSectionChanged(velkor::DashboardDestination destination);
  void scrollRequestChanged();
  void isScrollingFromSidebarChanged(bool value);

 private:
  void remember(DashboardDestination destination);

  std::unique_ptr<QSettings> settings_;
  DashboardDestination selectedSection_ = DashboardDestination::overview;
  std::optional<DashboardDestination> scrollRequest_;
  bool isScrollingFromSidebar_ = false;
};

}  // namespace velkor
