#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "desktop/XDesktop.h"
#include "fixtures/AgentProcess.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::XDesktop;

// The colours the tray icon is drawn in: green with a token, yellow without.
const QColor green(0x34, 0xC7, 0x59);
const QColor yellow(0xFF, 0xCC, 0x00);

// Where pictures of the desktop go for people to look at: the build folder.
std::string picturePath(const std::string& name) {
  const std::filesystem::path folder = VELKOR_DESKTOP_PICTURES_DIR;
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

// The real agent on a private X server: its tray icon in a real tray host (trayer), its menu and
// its dashboard window, driven with synthetic input (xdotool) and checked on screen.
class TrayDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = XDesktop::unavailable()) GTEST_SKIP() << *why;
    desktop_ = std::make_unique<XDesktop>(work_.path().string());
  }

  // The agent's environment on this desktop: X11 only, and no session bus, so that the icon goes
  // to the X tray and not to a desktop's D-Bus tray.
  std::map<std::string, std::string> environment(
      std::map<std::string, std::string> extra = {}) const {
    extra["DISPLAY"] = desktop_->display();
    extra["QT_QPA_PLATFORM"] = "xcb";
    extra["WAYLAND_DISPLAY"] = "";
    extra["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (work_ / "no-bus").string();
    return extra;
  }

  std::map<std::string, std::string> withToken(
      std::map<std::string, std::string> extra = {}) const {
    extra["VELKOR_PKCS11_MODULE"] = test::SoftHSMToken::modulePath();
    extra["SOFTHSM2_CONF"] = token_->configurationPath().string();
    return environment(std::move(extra));
  }

  // The icon's window inside the tray's panel, once it is there.
  std::optional<test::XWindow> trayIconWindow() const {
    std::optional<test::XWindow> icon;
    for (const test::XWindow& window : desktop_->descendantsOf(*desktop_->trayPanel())) {
      if (window.geometry.width() >= 12 && window.geometry.height() >= 12 &&
          (!icon || window.depth > icon->depth)) {
        icon = window;
      }
    }
    return icon;
  }

  std::optional<QRect> visibleWindow(const std::string& name) const {
    auto ids = desktop_->visibleWindowsNamed(name);
    if (ids.empty()) return std::nullopt;
    return desktop_->geometryOf(ids.front());
  }

  test::TempDir work_;
  std::unique_ptr<XDesktop> desktop_;
  std::unique_ptr<test::SoftHSMToken> token_ = test::SoftHSMToken::withSigningCertificate();
};

TEST_F(TrayDesktopTest, TheIconShowsInTheTrayAndItsMenuOpensAndQuits) {
  ASSERT_TRUE(desktop_->startTrayHost()) << "trayer's panel never appeared";
  test::AgentProcess agent(std::vector<std::string>{}, withToken());
  ASSERT_TRUE(agent.waitForOutput("Token:", 60s)) << agent.output() << agent.errors();

  std::optional<test::XWindow> icon;
  ASSERT_TRUE(XDesktop::waitFor([&] { return (icon = trayIconWindow()).has_value(); }, 20s))
      << "no icon was embedded in the tray\n"
      << agent.errors();
  // Tray hosts name the icon by the application's display name, not its binary's.
  EXPECT_EQ(icon->name, "Velkor Agent");
  // The green seal (token present, server running) is on screen inside the panel.
  QImage panel;
  ASSERT_TRUE(XDesktop::waitFor(
      [&] {
        panel = desktop_->snapshot(picturePath("tray-panel.png"), desktop_->trayPanel()->geometry);
        return test::pixelsNear(panel, green) >= 20;
      },
      20s))
      << "green pixels in the panel: " << test::pixelsNear(panel, green);
  EXPECT_EQ(test::pixelsNear(panel, yellow), 0);

  // A click on the icon opens the menu.
  const QPoint centre = icon->geometry.center();
  ASSERT_TRUE(desktop_->run("xdotool mousemove " + std::to_string(centre.x()) + " " +
                            std::to_string(centre.y()) + " click 1"));
  std::optional<QRect> menu;
  ASSERT_TRUE(XDesktop::waitFor(
      [&] {
        for (const std::string& id : desktop_->visibleWindowsOfClass("velkor-agent")) {
          auto geometry = desktop_->geometryOf(id);
          if (geometry && geometry->height() >= 150 && geometry->width() >= 100 &&
              geometry->width() < 600) {
            menu = geometry;
            return true;
          }
        }
        return false;
      },
      20s))
      << "the menu did not open";
  // The menu fits on screen and is drawn: text on a plain background gives many shades.
  EXPECT_GE(menu->top(), 0);
  EXPECT_LE(menu->bottom(), XDesktop::screenSize.height());
  QImage shot;
  ASSERT_TRUE(XDesktop::waitFor(
      [&] {
        shot = desktop_->snapshot(picturePath("tray-menu.png"), *menu);
        return !shot.isNull() && test::distinctColors(shot) >= 8;
      },
      10s))
      << "the menu's picture is blank: " << test::distinctColors(shot) << " colours";
  desktop_->snapshot(picturePath("tray-menu-screen.png"));

  // The last item, "Quit Velkor Agent", from the keyboard: the agent stops in order.
  ASSERT_TRUE(desktop_->run("xdotool key Up key Return"));
  EXPECT_EQ(agent.waitForExit(30s), 0) << agent.output() << agent.errors();
  EXPECT_NE(agent.output().find("Stopping (Quit Velkor Agent)\nStopped\n"), std::string::npos)
      << agent.output();
}

TEST_F(TrayDesktopTest, ASecondLaunchBringsTheFirstOnesDashboardForwardAndExits) {
  ASSERT_TRUE(desktop_->startTrayHost());
  // Its log lines on standard error, where the test reads them.
  test::AgentProcess first(std::vector<std::string>{}, withToken({{"VELKOR_LOG_STDERR", "1"}}));
  ASSERT_TRUE(first.waitForOutput("Token:", 60s)) << first.output() << first.errors();
  EXPECT_FALSE(visibleWindow("^Velkor Agent$").has_value());

  auto environment = withToken();
  environment["VELKOR_PORT"] = std::to_string(first.port());
  test::AgentProcess second(std::vector<std::string>{}, environment, first.sandbox());
  EXPECT_EQ(second.waitForExit(30s), 0) << second.output() << second.errors();

  ASSERT_TRUE(first.waitForErrors("Existing Agent instance activated from second launch", 20s))
      << first.errors();
  std::optional<QRect> window;
  ASSERT_TRUE(XDesktop::waitFor(
      [&] { return (window = visibleWindow("^Velkor Agent$")).has_value(); }, 20s));
  // The dashboard's size, centred on the screen.
  EXPECT_EQ(window->size(), QSize(980, 820));
  EXPECT_LE((window->center() -
             QPoint(XDesktop::screenSize.width() / 2, XDesktop::screenSize.height() / 2))
                .manhattanLength(),
            2);
  desktop_->snapshot(picturePath("dashboard-after-second-launch.png"));
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.output() << first.errors();
}

TEST_F(TrayDesktopTest, WithoutATrayTheDashboardOpensTheLogSaysWhyAndALaterTrayGetsTheIcon) {
  test::AgentProcess agent(std::vector<std::string>{}, withToken({{"VELKOR_LOG_STDERR", "1"}}));
  ASSERT_TRUE(
      agent.waitForErrors("No system tray on this desktop; opening the dashboard instead", 60s))
      << agent.output() << agent.errors();
  ASSERT_TRUE(XDesktop::waitFor([&] { return visibleWindow("^Velkor Agent$").has_value(); }, 20s));

  // A tray that starts later gets the icon.
  ASSERT_TRUE(desktop_->startTrayHost());
  EXPECT_TRUE(XDesktop::waitFor([&] { return trayIconWindow().has_value(); }, 20s))
      << "no icon was embedded in the tray that started later";
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output() << agent.errors();
}

// A desktop agent's standard error is the session's journal: no web page may add lines there.
TEST_F(TrayDesktopTest, TheEventLogReachesStandardErrorOnlyHeadlessOrWhenAskedFor) {
  ASSERT_TRUE(desktop_->startTrayHost());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> extra;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"desktop", {}, {}, false},
      {"desktop with VELKOR_LOG_STDERR=1", {}, {{"VELKOR_LOG_STDERR", "1"}}, true},
      {"desktop with VELKOR_LOG_STDERR=0", {}, {{"VELKOR_LOG_STDERR", "0"}}, false},
      {"headless", {"--headless"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AgentProcess agent(c.arguments, withToken(c.extra));
    ASSERT_TRUE(agent.waitForOutput("Token:", 60s)) << agent.output() << agent.errors();
    // A page's request without a ticket: the agent logs its refusal.
    const test::HTTPSClient client(agent.dataDirectory() / "tls" / "root-ca.crt.pem");
    const test::HTTPSReply reply = client.get(agent.baseURL() + "/api/v1/certificates",
                                              {{"Origin", "https://app.velkor.example"}});
    EXPECT_GE(reply.status, 400);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output() << agent.errors();
    EXPECT_EQ(agent.errors().find("warning: Ticket rejected") != std::string::npos, c.logged)
        << agent.errors();
    EXPECT_EQ(agent.errors().find("info: ") != std::string::npos, c.logged) << agent.errors();
  }
}

TEST_F(TrayDesktopTest, OpenDashboardAtLaunchOpensItOnceTheAgentHasStarted) {
  ASSERT_TRUE(desktop_->startTrayHost());
  test::AgentProcess agent({"--open-dashboard"}, withToken());
  ASSERT_TRUE(agent.waitForOutput("Agent ready", 60s)) << agent.output() << agent.errors();
  ASSERT_TRUE(XDesktop::waitFor([&] { return visibleWindow("^Velkor Agent$").has_value(); }, 20s))
      << agent.errors();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output() << agent.errors();
}

}  // namespace
}  // namespace velkor
