// The dashboard's destinations, sidebar groups, remembered section and scroll tracking, without any
// widget: the navigation state over a settings file of the test's own and the scroll coordinator
// fed with section positions as the page would feed it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AgentSettings.h"
#include "app/DashboardDestination.h"
#include "app/DashboardNavigationState.h"
#include "app/DashboardScrollCoordinator.h"
#include "fixtures/TempDir.h"

namespace velkor {

void PrintTo(DashboardDestination destination, std::ostream* out) {
  *out << DashboardDestinations::identifier(destination);
}

namespace {

using D = DashboardDestination;

TEST(DashboardDestinationTest, TwelveDestinationsWithTheirTextsInOrder) {
  struct Row {
    D destination;
    const char* identifier;
    const char* title;
    const char* symbol;
    bool available;
  };
  const std::vector<Row> rows = {
      {D::overview, "overview", "Overview", "gauge", true},
      {D::server, "server", "HTTPS Server", "lock.shield", true},
      {D::token, "token", "Token", "key.horizontal", true},
      {D::certificates, "certificates", "Certificates", "checkmark.seal", true},
      {D::pinTest, "pinTest", "PIN Test", "lock.rotation", true},
      {D::signingTest, "signingTest", "Signing Test", "pencil.and.scribble", true},
      {D::logs, "logs", "Event Log", "list.bullet.rectangle", true},
      {D::notificationSettings, "notificationSettings", "Notifications", "bell.badge", true},
      {D::pdfSigning, "pdfSigning", "PDF Signing", "doc.richtext", false},
      {D::xmlSigning, "xmlSigning", "XML Signing", "chevron.left.forwardslash.chevron.right",
       false},
      {D::settings, "settings", "Settings", "gearshape", false},
      {D::diagnostics, "diagnostics", "Diagnostics", "stethoscope", true},
  };
  const auto& all = DashboardDestinations::all();
  ASSERT_EQ(all.size(), rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.identifier);
    EXPECT_EQ(all[index], row.destination);
    EXPECT_EQ(DashboardDestinations::identifier(row.destination), row.identifier);
    EXPECT_EQ(DashboardDestinations::title(row.destination), row.title);
    EXPECT_EQ(DashboardDestinations::symbol(row.destination), row.symbol);
    EXPECT_EQ(DashboardDestinations::isAvailable(row.destination), row.available);
    EXPECT_EQ(DashboardDestinations::fromIdentifier(row.identifier),
              std::optional<D>(row.destination));
  }
}

TEST(DashboardDestinationTest, OnlyAnExactIdentifierNamesADestination) {
  for (const char* text : {"", "Overview", "OVERVIEW", " overview", "overview ", "pintest",
                           "PIN Test", "Event Log", "log", "logs\n", "gauge", "unknown"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DashboardDestinations::fromIdentifier(text), std::nullopt);
  }
}

TEST(DashboardDestinationTest, ThePageOrderPutsNotificationsBeforeTheLogAndDiagnosticsLast) {
  const auto& order = DashboardDestinations::pageOrder();
  EXPECT_EQ(std::vector<D>(order.begin(), order.end()),
            (std::vector<D>{D::overview, D::server, D::token, D::certificates, D::pinTest,
                            D::signingTest, D::notificationSettings, D::logs, D::diagnostics}));
  for (D destination : order) EXPECT_TRUE(DashboardDestinations::isAvailable(destination));
}

TEST(DashboardSidebarCatalogTest, FourGroupsAndNoSettings) {
  const std::vector<DashboardSidebarGroup> expected = {
      {"service", "Service", {D::overview, D::server, D::token}},
      {"operations",
       "Operations",
       {D::certificates, D::pinTest, D::signingTest, D::pdfSigning, D::xmlSigning}},
      {"diagnostics", "Diagnostics", {D::logs, D::diagnostics}},
      {"settings", "Application", {D::notificationSettings}},
  };
  EXPECT_EQ(DashboardSidebarCatalog::groups(), expected);
  std::multiset<D> shown;
  for (const auto& group : DashboardSidebarCatalog::groups()) {
    shown.insert(group.destinations.begin(), group.destinations.end());
  }
  EXPECT_EQ(shown.count(D::settings), 0u);
  // Every other destination appears exactly once.
  for (D destination : DashboardDestinations::all()) {
    if (destination != D::settings) {
      EXPECT_EQ(shown.count(destination), 1u);
    }
  }
}

// A settings file of the test's own.
class NavigationSettings {
 public:
  std::unique_ptr<QSettings> open() const {
    return std::make_unique<QSettings>(QString::fromStdString((folder_ / "agent.conf").string()),
                                       QSettings::IniFormat);
  }
  QVariant stored() const { return open()->value(DashboardNavigationState::lastSectionKey); }
  void store(const QVariant& value) const {
    auto settings = open();
    settings->setValue(DashboardNavigationState::lastSectionKey, value);
    settings->sync();
  }
  std::unique_ptr<DashboardNavigationState> state() const {
    return std::make_unique<DashboardNavigationState>(open());
  }

 private:
  test::TempDir folder_;
};

TEST(DashboardNavigationStateTest, TheRememberedSectionIsRestoredOnlyWhenItHasASection) {
  struct Case {
    const char* what;
    std::optional<QVariant> stored;
    D expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, D::overview},
      {"overview", QVariant(QStringLiteral("overview")), D::overview},
      {"server", QVariant(QStringLiteral("server")), D::server},
      {"token", QVariant(QStringLiteral("token")), D::token},
      {"certificates", QVariant(QStringLiteral("certificates")), D::certificates},
      {"pinTest", QVariant(QStringLiteral("pinTest")), D::pinTest},
      {"signingTest", QVariant(QStringLiteral("signingTest")), D::signingTest},
      {"logs", QVariant(QStringLiteral("logs")), D::logs},
      {"notificationSettings", QVariant(QStringLiteral("notificationSettings")),
       D::notificationSettings},
      {"not yet available: pdfSigning", QVariant(QStringLiteral("pdfSigning")), D::overview},
      {"not yet available: xmlSigning", QVariant(QStringLiteral("xmlSigning")), D::overview},
      {"not yet available: settings", QVariant(QStringLiteral("settings")), D::overview},
      {"diagnostics", QVariant(QStringLiteral("diagnostics")), D::diagnostics},
      {"unknown text", QVariant(QStringLiteral("dashboard")), D::overview},
      {"a title instead of an identifier", QVariant(QStringLiteral("Event Log")), D::overview},
      {"wrong case", QVariant(QStringLiteral("Logs")), D::overview},
      {"empty text", QVariant(QString()), D::overview},
      {"a list", QVariant(QStringList{QStringLiteral("logs"), QStringLiteral("token")}),
       D::overview},
      {"a one-element list", QVariant(QStringList{QStringLiteral("logs")}), D::overview},
      {"a number", QVariant(4), D::overview},
      {"a boolean", QVariant(true), D::overview},
      {"bytes", QVariant(QByteArray("logs")), D::overview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NavigationSettings file;
    if (c.stored) file.store(*c.stored);
    auto state = file.state();
    EXPECT_EQ(state->selectedSection(), c.expected);
    EXPECT_EQ(state->scrollRequest(), std::nullopt);
    EXPECT_FALSE(state->isScrollingFromSidebar());
  }
}

TEST(DashboardNavigationStateTest, ASidebarClickSelectsRemembersAndAsksForAScroll) {
  NavigationSettings file;
  auto state = file.state();
  QSignalSpy selected(state.get(), &DashboardNavigationState::selectedSectionChanged);
  QSignalSpy requested(state.get(), &DashboardNavigationState::scrollRequestChanged);

  state->requestNavigation(D::logs);
  EXPECT_EQ(state->selectedSection(), D::logs);
  EXPECT_EQ(state->scrollRequest(), std::optional<D>(D::logs));
  EXPECT_EQ(file.stored(), QVariant(QStringLiteral("logs")));
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(requested.count(), 1);

  // The page scrolled and cleared the request; a second click on the same row asks again.
  state->clearScrollRequest();
  file.store(QVariant(QStringLiteral("token")));
  state->requestNavigation(D::logs);
  EXPECT_EQ(selected.count(), 1) << "unchanged selection is not news";
  EXPECT_EQ(state->scrollRequest(), std::optional<D>(D::logs));
  EXPECT_EQ(file.stored(), QVariant(QStringLiteral("logs"))) << "stored even when unchanged";

  // A later opening starts where the user left.
  EXPECT_EQ(file.state()->selectedSection(), D::logs);
}

TEST(DashboardNavigationStateTest, SoonRowsCannotBeSelected) {
  for (D destination : {D::pdfSigning, D::xmlSigning, D::settings}) {
    SCOPED_TRACE(DashboardDestinations::identifier(destination));
    NavigationSettings file;
    file.store(QVariant(QStringLiteral("certificates")));
    auto state = file.state();
    QSignalSpy selected(state.get(), &DashboardNavigationState::selectedSectionChanged);
    QSignalSpy requested(state.get(), &DashboardNavigationState::scrollRequestChanged);
    state->requestNavigation(destination);
    state->updateFromScroll(destination);
    EXPECT_EQ(state->selectedSection(), D::certificates);
    EXPECT_EQ(state->scrollRequest(), std::nullopt);
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(requested.count(), 0);
    EXPECT_EQ(file.stored(), QVariant(QStringLiteral("certificates")));
  }
}

TEST(DashboardNavigationStateTest, ScrollingByHandMovesTheSelectionUnlessASidebarScrollRuns) {
  struct Case {
    const char* what;
    bool sidebarScrolling;
    D scrolledTo;
    D selectedAfter;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"to another section", false, D::pinTest, D::pinTest, true},
      {"to the selected section", false, D::token, D::token, false},
      {"during a sidebar scroll", true, D::pinTest, D::token, false},
      {"to a section that is not on the page", false, D::pdfSigning, D::token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NavigationSettings file;
    file.store(QVariant(QStringLiteral("token")));
    auto state = file.state();
    // Marks the file so that a write shows even when it writes "token" again.
    file.store(QVariant(QStringLiteral("marker")));
    state->setIsScrollingFromSidebar(c.sidebarScrolling);
    QSignalSpy selected(state.get(), &DashboardNavigationState::selectedSectionChanged);
    state->updateFromScroll(c.scrolledTo);
    EXPECT_EQ(state->selectedSection(), c.selectedAfter);
    EXPECT_EQ(selected.count(), c.selectedAfter != D::token ? 1 : 0);
    EXPECT_EQ(file.stored(),
              c.stored
                  ? QVariant(QString::fromUtf8(DashboardDestinations::identifier(c.scrolledTo)))
                  : QVariant(QStringLiteral("marker")));
    EXPECT_EQ(state->scrollRequest(), std::nullopt) << "a hand scroll asks for no scroll";
  }
}

TEST(DashboardNavigationStateTest, TheDefaultStateUsesTheAgentsSettingsFile) {
  // The test run points XDG_CONFIG_HOME into a folder of its own.
  agentSettings()->remove(DashboardNavigationState::lastSectionKey);
  {
    DashboardNavigationState state;
    EXPECT_EQ(state.selectedSection(), D::overview);
    state.requestNavigation(D::signingTest);
  }
  EXPECT_EQ(agentSettings()->value(DashboardNavigationState::lastSectionKey),
            QVariant(QStringLiteral("signingTest")));
  EXPECT_EQ(DashboardNavigationState().selectedSection(), D::signingTest);
  agentSettings()->remove(DashboardNavigationState::lastSectionKey);
}

TEST(DashboardScrollCoordinatorTest, TheActiveSectionIsTheLowestVisibleOrTheNearest) {
  struct Case {
    const char* what;
    std::map<D, double> offsets;
    std::optional<D> expected;
  };
  const std::vector<Case> cases = {
      {"no offsets", {}, std::nullopt},
      {"only sections that are not on the page",
       {{D::settings, 0}, {D::pdfSigning, 10}},
       std::nullopt},
      {"PIN Test 100 below the top, Certificates 250 above it",
       {{D::certificates, -250}, {D::pinTest, 100}, {D::signingTest, 400}},
       D::pinTest},
      {"the lowest visible wins over one nearer the top",
       {{D::overview, -10}, {D::server, 219}},
       D::server},
      {"219.9 is inside, 220 is not",
       {{D::server, 10}, {D::token, 219.9}, {D::certificates, 220}},
       D::token},
      {"-319.9 is inside, -320 is not", {{D::overview, -320}, {D::server, -319.9}}, D::server},
      {"nothing visible: nearest to 0 below", {{D::overview, -900}, {D::server, 220}}, D::server},
      {"nothing visible: nearest to 0 above", {{D::overview, -320}, {D::server, 500}}, D::overview},
      {"nothing visible, a tie: earlier on the page",
       {{D::logs, 300}, {D::notificationSettings, -300.0 - 20}, {D::signingTest, 320}},
       D::logs},
      {"equal visible offsets: earlier on the page",
       {{D::logs, 50}, {D::notificationSettings, 50}},
       D::notificationSettings},
      {"equal offsets outside the band: earlier on the page",
       {{D::logs, 700}, {D::certificates, 700}},
       D::certificates},
      {"a single section far away", {{D::logs, 5000}}, D::logs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DashboardScrollCoordinator::activeSection(c.offsets), c.expected);
  }
}

// The page as the coordinator sees it: its sections 600 points apart.
std::map<D, double> pageTops() {
  std::map<D, double> tops;
  double top = 0;
  for (D destination : DashboardDestinations::pageOrder()) {
    tops[destination] = top;
    top += 600;
  }
  return tops;
}

class ScrollCoordinatorTest : public ::testing::Test {
 protected:
  ScrollCoordinatorTest() {
    QObject::connect(
        &coordinator, &DashboardScrollCoordinator::scrollRequested,
        [this](D destination, bool animated) { scrolls.emplace_back(destination, animated); });
  }

  // The page is shown and laid out; returns once the jump to the remembered section has settled.
  void showPage() {
    coordinator.pageShown();
    coordinator.setSectionTops(pageTops());
    QSignalSpy settled(state.get(), &DashboardNavigationState::isScrollingFromSidebarChanged);
    ASSERT_TRUE(settled.wait(5000));
    ASSERT_FALSE(state->isScrollingFromSidebar());
    scrolls.clear();
  }

  NavigationSettings file;
  std::unique_ptr<DashboardNavigationState> state = file.state();
  DashboardScrollCoordinator coordinator{*state};
  std::vector<std::pair<D, bool>> scrolls;
};

TEST_F(ScrollCoordinatorTest, ScrollingByHandFollowsTheSectionAtTheTop) {
  showPage();
  EXPECT_EQ(state->selectedSection(), D::overview);
  EXPECT_EQ(coordinator.sectionOffsets().at(D::server), 600);

  struct Step {
    double scrollValue;
    D selected;
  };
  // Sections are 600 apart. A section is the lowest visible one once its top has passed the
  // 220 line; between 320 and 380 no top is inside the band and the nearest to 0 counts.
  const std::vector<Step> steps = {
      {100, D::overview}, {319, D::overview},     {350, D::server},
      {381, D::server},   {1000, D::token},       {1900, D::certificates},
      {2300, D::pinTest}, {3100, D::signingTest}, {3700, D::notificationSettings},
      {4200, D::logs},    {0, D::overview},
  };
  // Only a change of the selection is written.
  QVariant remembered;
  D previous = D::overview;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.scrollValue);
    coordinator.setScrollValue(step.scrollValue);
    EXPECT_EQ(state->selectedSection(), step.selected);
    if (step.selected != previous) {
      remembered = QVariant(QString::fromUtf8(DashboardDestinations::identifier(step.selected)));
    }
    previous = step.selected;
    EXPECT_EQ(file.stored(), remembered);
  }
  EXPECT_EQ(remembered, QVariant(QStringLiteral("overview")));
  EXPECT_TRUE(scrolls.empty()) << "a hand scroll is not answered with a scroll";
}

TEST_F(ScrollCoordinatorTest, ASidebarJumpDoesNotFlickerThroughThePassedSections) {
  showPage();
  std::vector<D> selections;
  QObject::connect(state.get(), &DashboardNavigationState::selectedSectionChanged,
                   [&](D destination) { selections.push_back(destination); });

  state->requestNavigation(D::logs);
  EXPECT_EQ(scrolls, (std::vector<std::pair<D, bool>>{{D::logs, true}}));
  EXPECT_EQ(state->scrollRequest(), std::nullopt) << "the request was taken";
  EXPECT_TRUE(state->isScrollingFromSidebar());
  EXPECT_EQ(coordinator.scrollTarget(D::logs), std::optional<double>(4200));

  // The animation passes every section on its way down.
  for (double value = 0; value <= 4200; value += 150) coordinator.setScrollValue(value);
  EXPECT_EQ(selections, std::vector<D>{D::logs});
  EXPECT_EQ(state->selectedSection(), D::logs);

  QSignalSpy settled(state.get(), &DashboardNavigationState::isScrollingFromSidebarChanged);
  ASSERT_TRUE(settled.wait(5000));
  EXPECT_FALSE(state->isScrollingFromSidebar());
  // From now on the hand scroll counts again.
  coordinator.setScrollValue(1000);
  EXPECT_EQ(state->selectedSection(), D::token);
  EXPECT_EQ(selections, (std::vector<D>{D::logs, D::token}));
}

TEST_F(ScrollCoordinatorTest, ShowingThePageJumpsToTheRememberedSectionWithoutAnimation) {
  file.store(QVariant(QStringLiteral("signingTest")));
  auto restored = file.state();
  DashboardScrollCoordinator restoring(*restored);
  std::vector<std::pair<D, bool>> jumps;
  QObject::connect(
      &restoring, &DashboardScrollCoordinator::scrollRequested,
      [&](D destination, bool animated) { jumps.emplace_back(destination, animated); });
  // The first layout puts the page at its top, with the overview there; that is not the user's
  // doing and must not replace the remembered section.
  restoring.setSectionTops(pageTops());
  restoring.setScrollValue(0);
  EXPECT_EQ(restored->selectedSection(), D::signingTest);
  restoring.pageShown();
  restoring.setScrollValue(10);
  EXPECT_EQ(restored->selectedSection(), D::signingTest);
  EXPECT_TRUE(jumps.empty()) << "the jump waits for the page to settle";

  QSignalSpy requested(&restoring, &DashboardScrollCoordinator::scrollRequested);
  ASSERT_TRUE(requested.wait(5000));
  EXPECT_EQ(jumps, (std::vector<std::pair<D, bool>>{{D::signingTest, false}}));
  EXPECT_EQ(restoring.scrollTarget(D::signingTest), std::optional<double>(3000));
  EXPECT_TRUE(restored->isScrollingFromSidebar());
  restoring.setScrollValue(3000);
  QSignalSpy settled(restored.get(), &DashboardNavigationState::isScrollingFromSidebarChanged);
  ASSERT_TRUE(settled.wait(5000));
  EXPECT_FALSE(restored->isScrollingFromSidebar());
  EXPECT_EQ(restored->selectedSection(), D::signingTest);
  EXPECT_EQ(file.stored(), QVariant(QStringLiteral("signingTest")));
  // Now the user's scrolling counts.
  restoring.setScrollValue(2300);
  EXPECT_EQ(restored->selectedSection(), D::pinTest);
}

TEST_F(ScrollCoordinatorTest, OnlyAChangeOfTheOffsetsIsPassedOn) {
  showPage();
  coordinator.setScrollValue(1000);
  ASSERT_EQ(state->selectedSection(), D::token);
  // The user picks a row; once that scroll has settled, the same offsets arriving again (a
  // relayout that moved nothing) must not take the selection back.
  state->requestNavigation(D::overview);
  QSignalSpy settled(state.get(), &DashboardNavigationState::isScrollingFromSidebarChanged);
  ASSERT_TRUE(settled.wait(5000));
  coordinator.setSectionTops(pageTops());
  coordinator.setScrollValue(1000);
  EXPECT_EQ(state->selectedSection(), D::overview);
  // A real move does.
  coordinator.setScrollValue(1001);
  EXPECT_EQ(state->selectedSection(), D::token);
}

TEST_F(ScrollCoordinatorTest, AScrollTargetIsKnownOnlyForLaidOutSections) {
  EXPECT_EQ(coordinator.scrollTarget(D::pinTest), std::nullopt);
  coordinator.setSectionTops({{D::overview, 0}, {D::pinTest, 1234.5}});
  EXPECT_EQ(coordinator.scrollTarget(D::pinTest), std::optional<double>(1234.5));
  EXPECT_EQ(coordinator.scrollTarget(D::logs), std::nullopt);
}

}  // namespace
}  // namespace velkor
