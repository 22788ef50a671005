/*
 * Checks how a server state becomes menu rows, a status line and an icon, without a model or a
 * server. A state goes into TrayMenu::fill and the resulting QMenu is read back, while the same
 * state together with token presence goes through AgentTrayStatus::from to a symbol and colours.
 * Further tests trigger the items to see which command runs, and refill the menu from inside one
 * of its own items. The filler works on a menu the test owns, so the menu is declared first and
 * outlives it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <string>
#include <vector>

#include "ui/MenuReadBack.h"
#include "ui/TrayMenu.h"
#include "ui/TrayStatusIcon.h"

namespace velkor {
namespace {

using State = AgentServerLifecycleState;
using test::MenuRow;
using Symbol = TrayStatusIcon::Symbol;

const std::string baseURL = "https://velkor-agent.local:57601/api/v1";
const std::string portInUse = "Port 57601 is already in use";

MenuRow command(const char* label, bool enabled) {
  // The order follows MenuRow: label, separator, enabled.
  return {label, false, enabled};
}
MenuRow separator() {
  return {"", true, false};
}

// The menu's rows for the enabled flags of Start, Stop and Restart and the status line's text.
std::vector<MenuRow> expectedRows(bool start, bool stop, bool restart, const std::string& status) {
  // Only Start, Stop and Restart vary with the state. The status line is a row that is always
  // disabled, and the other commands are always enabled.
  return {command("Open Dashboard", true),
          separator(),
          command("Start Server", start),
          command("Stop Server", stop),
          command("Restart Server", restart),
          command("Refresh Token", true),
          separator(),
          command("Copy Agent URL", true),
          command("Copy SPKI Pin", true),
          separator(),
          {status, false, false},
          separator(),
          command("Quit Velkor Agent", true)};
}

// One input, a server state with or without a token, and everything expected from it. Cases are
// filled by position, so the order of the three enabled flags must match the fields.
struct MenuCase {
  const char* name;
  State state;
  bool tokenPresent;
  // Expected:
  bool startEnabled;
  bool stopEnabled;
  bool restartEnabled;
  std::string statusText;
  QColor statusColor;
  AgentTrayStatus iconStatus;
  Symbol symbol;
  QColor iconColor;
};

// Five states, each with and without a token, give ten cases. The token makes a difference only
// while the server runs: a green seal with it, a yellow triangle without it.
std::vector<MenuCase> menuCases() {
  const QColor grey = StatusColors::secondary();
  const QColor red = StatusColors::red();
  std::vector<MenuCase> cases;
  for (bool token : {true, false}) {
    cases.push_back({"running", State::running(), token, false, true, true, baseURL, grey,
                     AgentTrayStatus::running(token),
                     token ? Symbol::checkmarkSeal : Symbol::exclamationTriangle,
                     token ? StatusColors::green() : StatusColors::yellow()});
    // From stopped, both Start and Restart are offered. The error state further down offers the
    // same two, so the user can try again from either.
    cases.push_back({"stopped", State::stopped(), token, true, false, true, "Server stopped", grey,
                     AgentTrayStatus::stopped(), Symbol::pauseCircle, grey});
    // While a change is under way none of the three server commands is enabled. The text is still
    // "Server stopped", since only running and error put something else there.
    cases.push_back({"starting", State::starting(), token, false, false, false, "Server stopped",
                     grey, AgentTrayStatus::transitioning(), Symbol::circlePath,
                     StatusColors::orange()});
    cases.push_back({"stopping", State::stopping(), token, false, false, false, "Server stopped",
                     grey, AgentTrayStatus::transitioning(), Symbol::circlePath,
                     StatusColors::orange()});
    // The message inside the error state is itself the status text, and red is used for both the
    // line and the icon.
    cases.push_back({"error", State::error(portInUse), token, true, false, true, portInUse, red,
                     AgentTrayStatus::error(), Symbol::xmarkSeal, red});
  }
  return cases;
}

// Fills a new menu for each case and checks the rows, the status line and the icon against the
// table.
TEST(TrayMenuTest, EachStateAndTokenPresenceGivesItsRowsStatusLineAndIcon) {
  const std::vector<QColor> primaries = {StatusColors::green(), StatusColors::yellow(),
                                         StatusColors::orange(), StatusColors::red(),
                                         StatusColors::secondary()};
  for (const MenuCase& c : menuCases()) {
    SCOPED_TRACE(std::string(c.name) + (c.tokenPresent ? ", token present" : ", no token"));
    QMenu menu;
    TrayMenu filler(menu);
    // The commands are left empty because nothing is triggered in this test.
    filler.fill(TrayMenuState{c.state, baseURL}, TrayCommands{});

    EXPECT_EQ(test::rowsOf(menu),
              expectedRows(c.startEnabled, c.stopEnabled, c.restartEnabled, c.statusText));
    // A shortcut set on any item would go unnoticed in the row comparison, so it is checked
    // separately.
    for (QAction* action : menu.actions()) EXPECT_TRUE(action->shortcut().isEmpty());

    const auto line = test::statusLineOf(menu);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text, c.statusText);
    EXPECT_EQ(line->color, c.statusColor);
    // The status line must be set smaller than the menu's own font, whatever size the platform
    // gives that.
    EXPECT_LT(line->pointSize, menu.font().pointSizeF());

    const AgentTrayStatus status = AgentTrayStatus::from(c.state, c.tokenPresent);
    EXPECT_EQ(status, c.iconStatus);
    EXPECT_EQ(TrayStatusIcon::symbol(status), c.symbol);
    EXPECT_EQ(TrayStatusIcon::primaryColor(status), c.iconColor);
    // The drawn icon is mostly its first colour and shows none of the other states' colours.
    const QImage drawn = TrayStatusIcon::pixmap(status, 32).toImage();
    // 60 of the 32 by 32 icon's 1024 pixels is the same lower bound the tray controller's test
    // uses.
    EXPECT_GE(test::opaquePixelsNear(drawn, c.iconColor), 60);
    for (const QColor& other : primaries) {
      // The icon's own colour is skipped. The translucent grey layer does not count as the
      // secondary grey, because its alpha of about 89 is under the helper's limit of 230.
      if (other == c.iconColor) continue;
      EXPECT_EQ(test::opaquePixelsNear(drawn, other), 0) << other.name().toStdString();
    }
  }
}

// Checks the second colour as a value, then as it ends up in a drawn icon.
TEST(TrayMenuTest, TheSecondColourIsTheSecondaryGreyAtAThirdOfItsStrength) {
  const QColor second = TrayStatusIcon::secondaryColor();
  // QColor::rgb() reports full opacity whatever the alpha is, so this compares the three colour
  // channels only; the strength is checked next.
  EXPECT_EQ(second.rgb(), StatusColors::secondary().rgb());
  EXPECT_NEAR(second.alphaF(), 0.35, 0.01);
  // Where the glyph lies the symbol shows the second colour, not the first.
  const QImage seal = TrayStatusIcon::pixmap(AgentTrayStatus::running(true), 64).toImage();
  // At size 64 this point lies on the check mark's stroke. A change to the glyph's shape or
  // position means choosing a new point.
  const QColor centreOfCheck = seal.pixelColor(28, 40);
  // 0.35 of 255 is about 89, so 77 to 101 passes. The opaque first colour would give 255 and fail.
  EXPECT_NEAR(centreOfCheck.alpha(), 89, 12);
}

// Gives every command a recorder with its own name, triggers each enabled item and expects exactly
// that one name.
TEST(TrayMenuTest, EachEnabledItemRunsItsOwnCommand) {
  std::vector<std::string> ran;
  // Makes one recorder per name. All of them append to the same vector by reference, and the names
  // are string literals, so the pointers stay valid.
  auto record = [&ran](const char* name) { return [&ran, name] { ran.push_back(name); }; };
  // Filled by position, in the order of the fields of TrayCommands. Two commands swapped here or
  // in the menu would show up as the wrong name.
  const TrayCommands commands{record("openDashboard"), record("startServer"),
                              record("stopServer"),    record("restartServer"),
                              record("refreshToken"),  record("copyAgentURL"),
                              record("copySPKIPin"),   record("quit")};
  const std::vector<std::pair<std::string, std::string>> items = {
      {"Open Dashboard", "openDashboard"}, {"Start Server", "startServer"},
      {"Stop Server", "stopServer"},       {"Restart Server", "restartServer"},
      {"Refresh Token", "refreshToken"},   {"Copy Agent URL", "copyAgentURL"},
      {"Copy SPKI Pin", "copySPKIPin"},    {"Quit Velkor Agent", "quit"}};
  // Stopped enables Start, running enables Stop: between them every command is reachable.
  for (const State& state : {State::stopped(), State::running()}) {
    QMenu menu;
    TrayMenu filler(menu);
    filler.fill(TrayMenuState{state, baseURL}, commands);
    for (const auto& [label, name] : items) {
      SCOPED_TRACE(label);
      QAction* action = test::actionLabelled(menu, label);
      ASSERT_NE(action, nullptr);
      // Start is disabled while running and Stop while stopped, so each is tested in the round
      // where it is available.
      if (!action->isEnabled()) continue;
      // Cleared before each trigger, so a command that ran for an earlier item cannot satisfy this
      // one.
      ran.clear();
      action->trigger();
      EXPECT_EQ(ran, std::vector<std::string>{name});
    }
  }
  // The status line is no command.
  QMenu menu;
  TrayMenu filler(menu);
  filler.fill(TrayMenuState{State::running(), baseURL}, commands);
  ran.clear();
  // The line is found by its text, which is the base URL while the server runs.
  test::actionLabelled(menu, baseURL)->trigger();
  EXPECT_TRUE(ran.empty());
}

// The handler replaces the menu's items while the clicked one is still emitting its signal, so
// that item must not be deleted on the spot.
TEST(TrayMenuTest, RefillingReplacesTheItemsEvenFromWithinAnItemsOwnSignal) {
  QMenu menu;
  TrayMenu filler(menu);
  TrayCommands commands;
  int stops = 0;
  // As the model does: the stop changes the state, and the change refills the menu at once.
  commands.stopServer = [&] {
    ++stops;
    // The same commands are passed again, so the new items work like the old ones. The lambda
    // refers to filler and commands, which both outlive it here.
    filler.fill(TrayMenuState{State::stopped(), baseURL}, commands);
  };
  filler.fill(TrayMenuState{State::running(), baseURL}, commands);
  // A QPointer becomes null when its object is destroyed, which lets the test see the deletion
  // without touching a dangling pointer.
  QPointer<QAction> stop = test::actionLabelled(menu, "Stop Server");
  ASSERT_TRUE(stop);
  stop->trigger();
  EXPECT_EQ(stops, 1);
  // The new rows must be in place as soon as trigger() returns, before any event has been
  // processed.
  EXPECT_EQ(test::rowsOf(menu), expectedRows(true, false, true, "Server stopped"));
  // The old items go once the event loop runs again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Null means the old item was really destroyed and not just taken out of the menu.
  EXPECT_TRUE(stop.isNull());
  EXPECT_EQ(menu.actions().size(), 13);
}

}  // namespace
}  // namespace velkor
