#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>

#include "app/DashboardDestination.h"

namespace velkor {

class DashboardNavigationState;

// Section positions on the dashboard page, in points: for offsets, the top of each section
// relative to the top of the visible area (0 at the top, negative once scrolled past); for tops,
// relative to the top of the page's content.
using DashboardSectionPositions = std::map<DashboardDestination, double>;

// Keeps the sidebar and the scrolling page in step, without knowing any widget. The page feeds it
// the sections' tops and its scroll value; it moves the navigation state's selection to the
// section now at the top when the user scrolls, and when the sidebar (or the first showing) asks
// for a section it emits scrollRequested with the scroll value to go to. While such a scroll runs,
// the offsets it produces do not move the selection; nor do the offsets of the first layout,
// before pageShown() has jumped to the remembered section.
class DashboardScrollCoordinator : public QObject {
  Q_OBJECT

 public:
  // A section counts as visible while its offset lies strictly between these two lines.
  static constexpr double visibleBandTop = -320;
  static constexpr double visibleBandBottom = 220;
  // The animated scroll's duration, and how long after the start of a scroll its own offsets are
  // ignored (animated or not).
  static constexpr std::chrono::milliseconds animationDuration{280};
  static constexpr std::chrono::milliseconds animatedSettleDelay{350};
  static constexpr std::chrono::milliseconds instantSettleDelay{50};
  // How long after the page is first shown it jumps to the remembered section.
  static constexpr std::chrono::milliseconds restoreDelay{150};

  // The section at the top of the visible area: of the page's sections that have an offset, the
  // lowest one still visible; when none is visible, the one nearest the top; earlier on the page
  // on ties. Nothing when no section has an offset.
  static std::optional<DashboardDestination> activeSection(
      const DashboardSectionPositions& offsets);

  // Follows `state`'s scroll requests from now on; `state` must outlive this object. Hand
  // scrolling counts only after pageShown()'s jump has settled.
  explicit DashboardScrollCoordinator(DashboardNavigationState& state, QObject* parent = nullptr);
  ~DashboardScrollCoordinator() override;

  // The page's layout: each section's top in content coordinates (a later call replaces the whole
  // map), and the current scroll value. Either may be called on its own; when the resulting
  // offsets change, the active section is passed to the state's updateFromScroll.
  void setSectionTops(DashboardSectionPositions tops);
  void setScrollValue(double value);
  const DashboardSectionPositions& sectionOffsets() const { return offsets_; }

  // The scroll value that puts `destination`'s top at the top of the visible area; nothing before
  // its top is known.
  std::optional<double> scrollTarget(DashboardDestination destination) const;

  // Starts a scroll to `destination` (marks the state as scrolling from the sidebar until the
  // settle delay has passed, then emits scrollRequested).
  void scrollToSection(DashboardDestination destination, bool animated);
  // The page has been shown (call it on every showing, before or after the first layout): after
  // restoreDelay, jumps without animation to the selected section; offsets are ignored until then.
  void pageShown();

 signals:
  // The page should scroll to `destination` (target: scrollTarget(destination), when known),
  // animated over animationDuration or at once.
  void scrollRequested(velkor::DashboardDestination destination, bool animated);

 private:
  void recompute();
  void followScrollRequest();

  DashboardNavigationState& state_;
  DashboardSectionPositions tops_;
  double scrollValue_ = 0;
  DashboardSectionPositions offsets_;
  QTimer settleTimer_;
  QTimer restoreTimer_;
};

}  // namespace velkor
