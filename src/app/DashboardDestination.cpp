/*
 * Holds the fixed facts about each dashboard destination and the orders they appear in: by
 * enumeration value, down the page, and grouped in the sidebar. The single-value lookups go
 * through one table indexed by the enumeration's value, so a new destination needs a row at the
 * matching position. The lists are static and handed out by reference, so callers share them and
 * must not expect a copy.
 */
#include "app/DashboardDestination.h"

#include <cstddef>

namespace velkor {

namespace {

struct DestinationTraits {
  std::string_view identifier;
  std::string_view title;
  std::string_view symbol;
  // Has to agree with pageOrder(): the nine rows marked true are the nine sections listed there.
  bool available;
};

// Indexed by the enumeration's value.
constexpr std::array<DestinationTraits, 12> traits{{
    {"overview", "Overview", "gauge", true},
    {"server", "HTTPS Server", "lock.shield", true},
    {"token", "Token", "key.horizontal", true},
    {"certificates", "Certificates", "checkmark.seal", true},
    {"pinTest", "PIN Test", "lock.rotation", true},
    {"signingTest", "Signing Test", "pencil.and.scribble", true},
    {"logs", "Event Log", "list.bullet.rectangle", true},
    {"notificationSettings", "Notifications", "bell.badge", true},
    {"pdfSigning", "PDF Signing", "doc.richtext", false},
    {"xmlSigning", "XML Signing", "chevron.left.forwardslash.chevron.right", false},
    {"settings", "Settings", "gearshape", false},
    {"diagnostics", "Diagnostics", "stethoscope", true},
}};

const DestinationTraits& traitsOf(DashboardDestination destination) {
  // at() throws std::out_of_range for a value beyond the table instead of reading past it. For
  // example, pinTest has the value 4 and gets the fifth row, "PIN Test".
  return traits.at(static_cast<std::size_t>(destination));
}

}  // namespace

namespace DashboardDestinations {

const std::array<DashboardDestination, 12>& all() {
  using D = DashboardDestination;
  static constexpr std::array<D, 12> destinations{
      D::overview,   D::server,      D::token,    D::certificates,
      D::pinTest,    D::signingTest, D::logs,     D::notificationSettings,
      D::pdfSigning, D::xmlSigning,  D::settings, D::diagnostics,
  };
  return destinations;
}

const std::array<DashboardDestination, 9>& pageOrder() {
  using D = DashboardDestination;
  static constexpr std::array<D, 9> order{
      D::overview,
      D::server,
      D::token,
      D::certificates,
      D::pinTest,
      D::signingTest,
      D::notificationSettings,
      D::logs,
      D::diagnostics,
  };
  return order;
}

std::string_view identifier(DashboardDestination destination) {
  return traitsOf(destination).identifier;
}

std::string_view title(DashboardDestination destination) {
  return traitsOf(destination).title;
}

std::string_view symbol(DashboardDestination destination) {
  return traitsOf(destination).symbol;
}

bool isAvailable(DashboardDestination destination) {
  return traitsOf(destination).available;
}

std::optional<DashboardDestination> fromIdentifier(std::string_view text) {
  // The first match wins, so identifiers must stay distinct, or the later destination could never
  // be found from its text.
  for (DashboardDestination destination : all()) {
    if (identifier(destination) == text) return destination;
  }
  return std::nullopt;
}

}  // namespace DashboardDestinations

const std::vector<DashboardSidebarGroup>& DashboardSidebarCatalog::groups() {
  using D = DashboardDestination;
  // Built on the first call and shared afterwards. pdfSigning and xmlSigning are listed although
  // they are not available, so a row here does not mean that the page has a section for it.
  static const std::vector<DashboardSidebarGroup> groups{
      {"service", "Service", {D::overview, D::server, D::token}},
      {"operations",
       "Operations",
       {D::certificates, D::pinTest, D::signingTest, D::pdfSigning, D::xmlSigning}},
      {"diagnostics", "Diagnostics", {D::logs, D::diagnostics}},
      {"settings", "Application", {D::notificationSettings}},
  };
  return groups;
}

}  // namespace velkor
