/*
 * Drives the tray through its own menu actions and compares what the menu and icon show with the
 * state of a real application model. Tests make the model first, then the dashboard controller,
 * then the tray, which takes references to both, so destruction runs in the safe reverse order.
 * Changes in the server and token arrive through the event loop, so a test triggers an action,
 * spins until the model reports the result and only then reads the tray.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "app/AppModelHarness.h"
#include "fixtures/PortHolder.h"
#include "ui/DashboardWindowController.h"
#include "ui/MenuReadBack.h"
#include "ui/TrayController.h"
#include "ui/TrayStatusIcon.h"

namespace velkor {
namespace {

using State = AgentServerLifecycleState;

// The tray on a real application model (real server on loopback, mock token module): what the
// menu and icon show follows the model, and the menu's items drive it.
class TrayControllerTest : public test::AppModelHarness {
 protected:
  // The full text matters twice: as the status line shown, and as part of the error state that the
  // wait compares against.
  std::string portInUseText() const {
    return "Port " + std::to_string(port_) +
           " is already in use. Velkor Agent may already be running on this computer.";
  }

  // Tests fill this by position, and the first three values are all bool: start, stop, restart. A
  // swapped pair would still compile.
  struct Shown {
    bool startEnabled;
    bool stopEnabled;
    bool restartEnabled;
    std::string statusText;
    QColor statusColor;
    AgentTrayStatus icon;
  };

  // An ASSERT in here leaves only this helper; the calling test goes on with its next step.
  void expectShown(TrayController& tray, const Shown& expected) {
    QMenu& menu = tray.menu();
    // Eight commands, four separators and the status line make 13 actions.
    ASSERT_EQ(menu.actions().size(), 13);
    EXPECT_EQ(test::actionLabelled(menu, "Start Server")->isEnabled(), expected.startEnabled);
    EXPECT_EQ(test::actionLabelled(menu, "Stop Server")->isEnabled(), expected.stopEnabled);
    EXPECT_EQ(test::actionLabelled(menu, "Restart Server")->isEnabled(), expected.restartEnabled);
    const auto line = test::statusLineOf(menu);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text, expected.statusText);
    EXPECT_EQ(line->color, expected.statusColor);
    EXPECT_EQ(tray.shownStatus(), expected.icon);
    // The icon handed to the tray is the one drawn for that status.
    const QImage shown = tray.trayIcon().icon().pixmap(32, 32).toImage();
    // A 32 by 32 icon has 1024 pixels. At least 60 must be close to the status colour, which
    // leaves room for soft edges and the second colour.
    EXPECT_GE(test::opaquePixelsNear(shown, TrayStatusIcon::primaryColor(expected.icon)), 60);
  }

  // Made after the model in each test, so that it (and the view model it makes) goes first.
  std::unique_ptr<DashboardWindowController> makeDashboard() {
    // A bare QWidget takes the place of the dashboard's content. The view model and navigation
    // state passed to the factory are not used.
    return std::make_unique<DashboardWindowController>(
        [](QWidget* parent, DashboardViewModel&, DashboardNavigationState&) {
          return new QWidget(parent);
        },
        settings_, notifications_);
  }
};

// Walks one server through starting, running, stopped, a failed start and recovery, and checks the
// whole menu and icon at each resting point.
TEST_F(TrayControllerTest, MenuAndIconFollowTheServerThroughStopStartAndAFailedStart) {
  auto model = makeModel();
  auto dashboard = makeDashboard();
  dashboard->setAppModel(model.get());
  TrayController tray(*model, *dashboard);
  // Before the bootstrap has run: starting.
  expectShown(tray, {false, false, false, "Server stopped", StatusColors::secondary(),
                     AgentTrayStatus::transitioning()});

  ASSERT_TRUE(bootstrapped(*model));
  ASSERT_EQ(model->serverLifecycleState(), State::running());
  expectShown(tray, {false, true, true, model->serverBaseURL(), StatusColors::secondary(),
                     AgentTrayStatus::running(true)});

  // Stop Server from the menu: the menu shows the change while it happens and after.
  std::vector<std::pair<State, bool>> seen;
  // Notes for each change the new state and whether Restart was enabled at that moment. The tray
  // was built before this connection, and Qt runs directly connected slots in the order they were
  // connected.
  QObject::connect(model.get(), &AgentAppModel::serverLifecycleStateChanged, [&] {
    seen.emplace_back(model->serverLifecycleState(),
                      test::actionLabelled(tray.menu(), "Restart Server")->isEnabled());
  });
  test::actionLabelled(tray.menu(), "Stop Server")->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return model->serverLifecycleState() == State::stopped(); }));
  EXPECT_FALSE(model->isServerRunning());
  expectShown(tray, {true, false, true, "Server stopped", StatusColors::secondary(),
                     AgentTrayStatus::stopped()});
  // Guards front(), which is undefined on an empty vector.
  ASSERT_FALSE(seen.empty());
  // Restart was enabled while the server ran, so false here proves the menu had already been
  // refilled when the first change, to stopping, was announced.
  EXPECT_EQ(seen.front(), std::make_pair(State::stopping(), false));

  // Start Server while another program holds the port: the error, in red.
  {
    // Keeps the port taken until the end of this block. The restart after it relies on the
    // holder's destructor having let the port go.
    test::PortHolder holder(port_);
    ASSERT_TRUE(holder.bound());
    test::actionLabelled(tray.menu(), "Start Server")->trigger();
    // The error state is compared together with its text, so a start that failed for another
    // reason does not end this wait.
    ASSERT_TRUE(test::spinUntil(
        [&] { return model->serverLifecycleState() == State::error(portInUseText()); }));
    expectShown(
        tray, {true, false, true, portInUseText(), StatusColors::red(), AgentTrayStatus::error()});
  }

  // Restart Server recovers once the port is free.
  test::actionLabelled(tray.menu(), "Restart Server")->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return model->serverLifecycleState() == State::running(); }));
  expectShown(tray, {false, true, true, model->serverBaseURL(), StatusColors::secondary(),
                     AgentTrayStatus::running(true)});
}

// Takes the token out of the mock's slot and puts it back, with a refresh from the menu each time.
// The server keeps running, so only the icon may change.
TEST_F(TrayControllerTest, TheIconTurnsYellowWhenTheTokenIsRemovedAndGreenWhenItIsBack) {
  auto model = makeModel();
  auto dashboard = makeDashboard();
  TrayController tray(*model, *dashboard);
  ASSERT_TRUE(bootstrapped(*model));
  EXPECT_EQ(tray.shownStatus(), AgentTrayStatus::running(true));

  // The menu shows nothing of the token, so an open menu keeps its items meanwhile.
  const QList<QAction*> items = tray.menu().actions();
  // Slot 1 stays but holds no token, so the reader is still there and only the card is gone.
  mock_.setSlots({{1, false}});
  test::actionLabelled(tray.menu(), "Refresh Token")->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return !model->viewModel().status().tokenPresent; }));
  EXPECT_EQ(tray.shownStatus(), AgentTrayStatus::running(false));
  EXPECT_EQ(tray.menu().actions(), items);
  EXPECT_GE(test::opaquePixelsNear(tray.trayIcon().icon().pixmap(32, 32).toImage(),
                                   StatusColors::yellow()),
            60);

  mock_.setSlots({{1, true}});
  test::actionLabelled(tray.menu(), "Refresh Token")->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return model->viewModel().status().tokenPresent; }));
  EXPECT_EQ(tray.shownStatus(), AgentTrayStatus::running(true));
}

// Triggers the copy items and compares the clipboard with the model's own values, then opens the
// window.
TEST_F(TrayControllerTest, CopyItemsAndOpenDashboardGoToTheModelAndTheWindow) {
  auto model = makeModel();
  auto dashboard = makeDashboard();
  dashboard->setAppModel(model.get());
  TrayController tray(*model, *dashboard);
  ASSERT_TRUE(bootstrapped(*model));
  // The pin is read through this optional below, so the test stops here if there is no certificate
  // store.
  ASSERT_TRUE(model->certificateStore().has_value());

  test::actionLabelled(tray.menu(), "Copy Agent URL")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), model->serverBaseURL());
  // Exactly one log line is expected: a second one would mean the command ran twice for one click.
  EXPECT_EQ(logged("Agent URL copied to clipboard"), 1);
  test::actionLabelled(tray.menu(), "Copy SPKI Pin")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            model->certificateStore()->spkiSHA256Hex);
  EXPECT_EQ(logged("TLS SPKI hash copied to clipboard"), 1);

  // The window is made only when first asked for, so it must still be null before the item is
  // triggered.
  EXPECT_EQ(dashboard->window(), nullptr);
  test::actionLabelled(tray.menu(), "Open Dashboard")->trigger();
  ASSERT_NE(dashboard->window(), nullptr);
  EXPECT_TRUE(dashboard->window()->isVisible());
}

TEST_F(TrayControllerTest, QuitAnnouncesItselfThenQuitsOnce) {
  auto model = makeModel();
  std::vector<std::string> order;
  auto dashboard = makeDashboard();
  // The third argument replaces the real quit, so the test program goes on running and can look at
  // the order afterwards.
  TrayController tray(*model, *dashboard, [&order] { order.push_back("quit"); });
  QObject::connect(&tray, &TrayController::willQuit, [&order] { order.push_back("willQuit"); });
  ASSERT_TRUE(bootstrapped(*model));
  test::actionLabelled(tray.menu(), "Quit Velkor Agent")->trigger();
  test::actionLabelled(tray.menu(), "Quit Velkor Agent")->trigger();
  // The item was triggered twice, yet each step appears once, and the announcement comes before
  // the quit so that listeners can still act.
  EXPECT_EQ(order, (std::vector<std::string>{"willQuit", "quit"}));
}

TEST_F(TrayControllerTest, TheMenuIsRebuiltFromTheModelJustBeforeItShows) {
  auto model = makeModel();
  auto dashboard = makeDashboard();
  TrayController tray(*model, *dashboard);
  ASSERT_TRUE(bootstrapped(*model));
  // Items a stale filling would keep are replaced when the menu is about to show.
  tray.menu().clear();
  tray.menu().addAction(QStringLiteral("stale"));
  emit tray.menu().aboutToShow();
  EXPECT_EQ(tray.menu().actions().size(), 13);
  EXPECT_EQ(test::actionLabelled(tray.menu(), "stale"), nullptr);
  // The status line's action carries the same text as its label, so the server's address can be
  // found like any other item.
  EXPECT_NE(test::actionLabelled(tray.menu(), model->serverBaseURL()), nullptr);
}

}  // namespace
}  // namespace velkor
