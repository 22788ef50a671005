#include <gmock/gmock.h>

#include <QApplication>
#include <cstdlib>

#include "fixtures/TempDir.h"

// The tray and window tests run on Qt's offscreen platform: real widgets, menus and a clipboard,
// no display. Nothing may reach the user's own settings, data or session bus.
int main(int argc, char** argv) {
  const velkor::test::TempDir home;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS",
         (std::string("unix:path=") + (home / "no-bus").string()).c_str(), 1);

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
