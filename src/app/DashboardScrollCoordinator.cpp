#include "app/DashboardScrollCoordinator.h"

#include <cmath>

#include "app/DashboardNavigationState.h"

namespace velkor {

std::optional<DashboardDestination> DashboardScrollCoordinator::activeSection(
    const DashboardSectionPositions& offsets) {
  std::optional<DashboardDestination> lowestVisible;
  double lowestVisibleOffset = 0;
  std::optional<DashboardDestination> nearest;
  double nearestDistance = 0;
  for (DashboardDestination destination : DashboardDestinations::pageOrder()) {
    const auto found = offsets.find(destination);
    if (found == offsets.end()) continue;
    const double offset = found->second;
    // Strict comparisons keep the earlier section on equal values.
    if (offset > visibleBandTop && offset < visibleBandBottom &&
        (!lowestVisible || offset > lowestVisibleOffset)) {
      lowestVisible = destination;
      lowestVisibleOffset = offset;
    }
    if (!nearest || std::abs(offset) < nearestDistance) {
      nearest = destination;
      nearestDistance = std::abs(offset);
    }
  }
  return lowestVisible ? lowestVisible : nearest;
}

DashboardScrollCoordinator::DashboardScrollCoordinator(DashboardNavigationState& state,
                                                       QObject* parent)
    : QObject(parent), state_(state) {
  settleTimer_.setSingleShot(true);
  restoreTimer_.setSingleShot(true);
  connect(&settleTimer_, &QTimer::timeout, this,
          [this] { state_.setIsScrollingFromSidebar(false); });
  connect(&restoreTimer_, &QTimer::timeout, this,
          [this] { scrollToSection(state_.selectedSection(), false); });
  connect(&state_, &DashboardNavigationState::scrollRequestChanged, this,
          &DashboardScrollCoordinator::followScrollRequest);
  // Until the page has jumped to the remembered section, its offsets come from laying it out at
  // the top, not from the user: letting them through would replace the remembered section with
  // the overview before it could be restored.
  state_.setIsScrollingFromSidebar(true);
  followScrollRequest();
}

DashboardScrollCoordinator::~DashboardScrollCoordinator() = default;

void DashboardScrollCoordinator::setSectionTops(DashboardSectionPositions tops) {
  tops_ = std::move(tops);
  recompute();
}

void DashboardScrollCoordinator::setScrollValue(double value) {
  scrollValue_ = value;
  recompute();
}

std::optional<double> DashboardScrollCoordinator::scrollTarget(
    DashboardDestination destination) const {
  const auto found = tops_.find(destination);
  if (found == tops_.end()) return std::nullopt;
  return found->second;
}

void DashboardScrollCoordinator::scrollToSection(DashboardDestination destination, bool animated) {
  state_.setIsScrollingFromSidebar(true);
  // A scroll that starts while another settles extends the quiet time from its own start.
  settleTimer_.start(animated ? animatedSettleDelay : instantSettleDelay);
  emit scrollRequested(destination, animated);
}

void DashboardScrollCoordinator::pageShown() {
  state_.setIsScrollingFromSidebar(true);
  settleTimer_.stop();
  restoreTimer_.start(restoreDelay);
}

void DashboardScrollCoordinator::recompute() {
  DashboardSectionPositions offsets;
  for (const auto& [destination, top] : tops_) offsets.emplace(destination, top - scrollValue_);
  if (offsets == offsets_) return;
  offsets_ = std::move(offsets);
  if (const auto active = activeSection(offsets_)) state_.updateFromScroll(*active);
}

void DashboardScrollCoordinator::followScrollRequest() {
  const auto request = state_.scrollRequest();
  if (!request) return;
  scrollToSection(*request, true);
  state_.clearScrollRequest();
}

}  // namespace velkor
