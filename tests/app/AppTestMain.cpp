#include <gmock/gmock.h>

#include <QCoreApplication>
#include <cstdlib>

#include "fixtures/TempDir.h"

// The application layer needs a Qt event loop (signals across objects, D-Bus replies, local
// sockets); tests spin it through QSignalSpy::wait or QCoreApplication::processEvents.
int main(int argc, char** argv) {
  // Nothing a test does may reach the user's own settings, data or desktop: the XDG folders point
  // into a folder of this run (before Qt first reads them), and the session bus is one that does
  // not exist, so notifications go only where a test sends them.
  const velkor::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS",
         (std::string("unix:path=") + (home / "no-bus").string()).c_str(), 1);

  QCoreApplication application(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
