/*
 * Keeps the highlighted section, the pending scroll target and the stored section in step. A
 * sidebar click enters through requestNavigation and can leave a scroll request; scrolling by hand
 * enters through updateFromScroll and never makes one. Both store the destination's identifier,
 * the same text that is turned back into a destination at construction. Fields change before their
 * signal is emitted, so a slot that reads them back sees the new value.
 */
#include "app/DashboardNavigationState.h"

#include <QVariant>

#include "app/AgentSettings.h"

namespace velkor {

namespace {

// The remembered section, if it is a text naming a section the page has. Anything else (missing,
// a list, a number written by another version, a section not yet available) gives nothing.
std::optional<DashboardDestination> rememberedSection(const QSettings& settings) {
  const QVariant value = settings.value(QLatin1String(DashboardNavigationState::lastSectionKey));
  // toString() would also convert a number to text, so the type is tested first.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const auto destination = DashboardDestinations::fromIdentifier(value.toString().toStdString());
  if (!destination || !DashboardDestinations::isAvailable(*destination)) return std::nullopt;
  return destination;
}

}  // namespace

DashboardNavigationState::DashboardNavigationState(QObject* parent)
    : DashboardNavigationState(agentSettings(), parent) {}

DashboardNavigationState::DashboardNavigationState(std::unique_ptr<QSettings> settings,
                                                   QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  // Assigned without a signal, because nothing can be connected to this object while it is being
  // constructed.
  selectedSection_ = rememberedSection(*settings_).value_or(DashboardDestination::overview);
}

DashboardNavigationState::~DashboardNavigationState() = default;

void DashboardNavigationState::requestNavigation(DashboardDestination destination) {
  if (!DashboardDestinations::isAvailable(destination)) return;
  if (destination != selectedSection_) {
    selectedSection_ = destination;
    emit selectedSectionChanged(destination);
  }
  remember(destination);
  // A second click while the same request is pending signals nothing. Once clearScrollRequest()
  // has run, the empty request differs from every destination, so the same section can be asked
  // for again.
  if (scrollRequest_ != destination) {
    scrollRequest_ = destination;
    emit scrollRequestChanged();
  }
}

void DashboardNavigationState::updateFromScroll(DashboardDestination destination) {
  if (isScrollingFromSidebar_ || !DashboardDestinations::isAvailable(destination) ||
      destination == selectedSection_) {
    return;
  }
  selectedSection_ = destination;
  emit selectedSectionChanged(destination);
  remember(destination);
}

void DashboardNavigationState::clearScrollRequest() {
  if (!scrollRequest_) return;
  scrollRequest_.reset();
  emit scrollRequestChanged();
}

void DashboardNavigationState::setIsScrollingFromSidebar(bool value) {
  if (isScrollingFromSidebar_ == value) return;
  isScrollingFromSidebar_ = value;
  emit isScrollingFromSidebarChanged(value);
}

void DashboardNavigationState::remember(DashboardDestination destination) {
  settings_->setValue(
      QLatin1String(lastSectionKey),
      QString::fromUtf8(
          DashboardDestinations::identifier(destination).data(),
          static_cast<qsizetype>(DashboardDestinations::identifier(destination).size())));
  // Writes the change out now instead of waiting for QSettings to do so later, so the choice
  // survives a process that ends abruptly.
  settings_->sync();
}

}  // namespace velkor
