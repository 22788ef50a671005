#include <gmock/gmock.h>

#include <QCoreApplication>

// The application layer needs a Qt event loop (signals across objects, D-Bus replies, local
// sockets); tests spin it through QSignalSpy::wait or QCoreApplication::processEvents.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
