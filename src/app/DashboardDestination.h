#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// The dashboard's places, in sidebar-definition order. The first eight and `diagnostics` have a
// section on the page; the other three are shown in the sidebar as not yet available.
enum class DashboardDestination {
  overview,
  server,
  token,
  certificates,
  pinTest,
  signingTest,
  logs,
  notificationSettings,
  pdfSigning,
  xmlSigning,
  settings,
  diagnostics,
};

namespace DashboardDestinations {

// All twelve, in the order above.
const std::array<DashboardDestination, 12>& all();
// The sections as they stand on the page, top to bottom (notifications before the event log,
// diagnostics last).
const std::array<DashboardDestination, 9>& pageOrder();

// The text value, also the remembered value in the settings ("pinTest").
std::string_view identifier(DashboardDestination destination);
// The sidebar text ("PIN Test").
std::string_view title(DashboardDestination destination);
// The symbol's name in the platform-neutral naming the icon layer maps ("lock.rotation").
std::string_view symbol(DashboardDestination destination);
// Whether the page has a section for it.
bool isAvailable(DashboardDestination destination);
// Exact, case-sensitive match of an identifier; nothing for any other text.
std::optional<DashboardDestination> fromIdentifier(std::string_view identifier);

}  // namespace DashboardDestinations

// One titled group of sidebar rows.
struct DashboardSidebarGroup {
  std::string id;
  std::string title;
  std::vector<DashboardDestination> destinations;

  bool operator==(const DashboardSidebarGroup&) const = default;
};

// The sidebar's groups in display order. `settings` is in none of them and never shown.
struct DashboardSidebarCatalog {
  static const std::vector<DashboardSidebarGroup>& groups();
};

}  // namespace velkor
