#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/AgentProcessHost.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

using test::ScopedEnv;

TEST(AgentProcessHostTest, TheDisplayCheckNamesQtsPlatformLineOrTheMissingVariables) {
  ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(AgentProcessHost::displayUnavailable([] {}),
              std::optional<std::string>("neither DISPLAY nor WAYLAND_DISPLAY is set"));
  }
  ScopedEnv display("DISPLAY", ":4093");
  EXPECT_EQ(AgentProcessHost::displayUnavailable([] {}), std::nullopt);
  // Qt's own failure: some warnings, its platform line, then it ends the process.
  EXPECT_EQ(AgentProcessHost::displayUnavailable([] {
              std::fputs(
                  "QStandardPaths: runtime folder missing\n\nqt.qpa.xcb: could not connect "
                  "to display :4093\nAvailable platform plugins are: xcb.\n",
                  stderr);
              _exit(134);
            }),
            std::optional<std::string>(
                "the display :4093 could not be opened (qt.qpa.xcb: could not connect to display "
                ":4093)"));
  EXPECT_EQ(AgentProcessHost::displayUnavailable([] { _exit(1); }),
            std::optional<std::string>("the display :4093 could not be opened"));
  // Qt's abort in the probe leaves no core dump or crash report behind.
  EXPECT_EQ(AgentProcessHost::displayUnavailable([] {
              std::fprintf(stderr, "dumpable %d\n", prctl(PR_GET_DUMPABLE));
              std::abort();
            }),
            std::optional<std::string>("the display :4093 could not be opened (dumpable 0)"));
}

TEST(AgentProcessHostTest, AStopSignalArrivesOnTheMainLoopByName) {
  ASSERT_TRUE(AgentProcessHost::installStopSignalHandlers());
  // A signal before the host exists waits in the pipe.
  ASSERT_EQ(raise(SIGHUP), 0);
  AgentProcessHost host;
  QSignalSpy stops(&host, &AgentProcessHost::stopRequested);
  ASSERT_TRUE(stops.wait(5000));
  ASSERT_EQ(raise(SIGQUIT), 0);
  ASSERT_TRUE(stops.size() == 2 || stops.wait(5000));
  EXPECT_EQ(stops.at(0).at(0).toString(), QStringLiteral("SIGHUP"));
  EXPECT_EQ(stops.at(1).at(0).toString(), QStringLiteral("SIGQUIT"));
  for (int stopSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(stopSignal, SIG_DFL);
}

}  // namespace
}  // namespace velkor
