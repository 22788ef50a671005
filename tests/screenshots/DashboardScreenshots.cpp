// The dashboard in a real window on a real X server (run under Xvfb): one screenshot per state,
// written as PNG files for a person to look at, each checked to hold a drawn window rather than
// an empty frame.
#include <gmock/gmock.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fixtures/PortHolder.h"
#include "fixtures/TempDir.h"
#include "ui/DashboardHarness.h"

namespace {

std::filesystem::path outputFolder;

}  // namespace

namespace velkor {
namespace {

class DashboardScreenshotTest : public test::DashboardHarness {
 protected:
  // Grabs the window from the X server's frame buffer (what a person would see) and saves it.
  QImage capture(const std::string& name) {
    view_->setWindowTitle(QStringLiteral("Velkor Agent"));
    view_->resize(980, 820);
    view_->show();
    view_->raise();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    // Let the layout, the restored scroll position and the first readings land.
    EXPECT_TRUE(test::spinUntil([] { return true; }));
    QTest::qWait(400);
    QScreen* screen =
        view_->windowHandle() ? view_->windowHandle()->screen() : QGuiApplication::primaryScreen();
    const QImage image = screen->grabWindow(view_->winId()).toImage();
    std::filesystem::create_directories(outputFolder);
    const auto file = outputFolder / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    return image;
  }

  static ::testing::AssertionResult notBlank(const QImage& image) {
    if (image.isNull()) return ::testing::AssertionFailure() << "no image";
    if (image.width() < 900 || image.height() < 700) {
      return ::testing::AssertionFailure() << "image is " << image.width() << "x" << image.height();
    }
    // A drawn dashboard has text, badges and icons: many colours, and no colour covering nearly
    // everything as an empty or black frame would.
    QSet<QRgb> colours;
    QHash<QRgb, int> counts;
    const int step = 2;
    int samples = 0;
    for (int y = 0; y < image.height(); y += step) {
      for (int x = 0; x < image.width(); x += step) {
        const QRgb pixel = image.pixel(x, y);
        colours.insert(pixel);
        ++counts[pixel];
        ++samples;
      }
    }
    int largest = 0;
    for (const int count : counts) largest = std::max(largest, count);
    if (colours.size() < 32) {
      return ::testing::AssertionFailure() << "only " << colours.size() << " colours";
    }
    if (largest > samples * 95 / 100) {
      return ::testing::AssertionFailure()
             << "one colour covers " << (100 * largest / samples) << "% of the window";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DashboardScreenshotTest, ServerRunningWithToken) {
  addSigningCertificate("Alpha Signer", 0);
  build();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::finish(viewModel_->refreshToken()));
  EXPECT_EQ(badge("header.badge"), "Running \u00b7 Token Present|success");
  EXPECT_TRUE(notBlank(capture("dashboard-running-with-token")));
}

TEST_F(DashboardScreenshotTest, NoToken) {
  mock_.setSlots({{1, false}});
  build();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::finish(viewModel_->refreshToken()));
  EXPECT_EQ(badge("header.badge"), "Running \u00b7 No Token|warning");
  EXPECT_TRUE(notBlank(capture("dashboard-no-token")));
}

TEST_F(DashboardScreenshotTest, ServerError) {
  test::PortHolder holder(port_);
  ASSERT_TRUE(holder.bound());
  build();
  ASSERT_TRUE(settled());
  EXPECT_EQ(badge("header.badge"), "Error|error");
  EXPECT_TRUE(notBlank(capture("dashboard-server-error")));
}

}  // namespace
}  // namespace velkor

// Usage: velkor_ui_screenshots <output folder> [gtest options]; needs a display (DISPLAY), which
// the test run gives it through xvfb-run.
int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  outputFolder = argv[1];
  const velkor::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS",
         (std::string("unix:path=") + (home / "no-bus").string()).c_str(), 1);
  // A real window system, never the offscreen one.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
