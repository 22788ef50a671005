#include <gmock/gmock.h>

#include <QApplication>
#include <cstdlib>

#include "fixtures/TempDir.h"

// The dashboard's widgets need a QApplication; they are built on the offscreen platform, so the
// tests run without a display (and in parallel with each other).
int main(int argc, char** argv) {
  // Nothing a test does may reach the user's own settings, data or desktop (see the application
  // layer's test main).
  const velkor::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS",
         (std::string("unix:path=") + (home / "no-bus").string()).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  QApplication application(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
