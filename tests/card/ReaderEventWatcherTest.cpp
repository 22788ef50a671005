// The PC/SC reader watcher against the virtual reader, in process. libpcsclite reads
// PCSCLITE_CSOCK_NAME once per process; ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/token/ReaderEventWatcher.h"
#include "fixtures/TempDir.h"
#include "fixtures/VirtualCardReader.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::VirtualCardReader;

// Counts the watcher's calls and lets a test wait for the next one.
class EventCounter {
 public:
  void operator()() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class ReaderEventWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = VirtualCardReader::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    reader = std::make_unique<VirtualCardReader>();
    socket.emplace("PCSCLITE_CSOCK_NAME", reader->environment().at("PCSCLITE_CSOCK_NAME").c_str());
  }

  std::unique_ptr<VirtualCardReader> reader;
  std::optional<test::ScopedEnv> socket;
  EventCounter events;
};

TEST_F(ReaderEventWatcherTest, ReportsRemovalAndInsertionButNotTheCardsUse) {
  ReaderEventWatcher watcher([this] { events(); });
  ASSERT_TRUE(watcher.start()) << watcher.unavailableReason();
  std::this_thread::sleep_for(500ms);
  const int atStart = events.count();

  EXPECT_TRUE(watcher.cardPresent());

  reader->remove();
  ASSERT_TRUE(events.waitFor(atStart + 1, 5s));
  EXPECT_FALSE(watcher.cardPresent());
  const int removed = events.count();
  reader->insert();
  ASSERT_TRUE(events.waitFor(removed + 1, 5s));
  EXPECT_TRUE(watcher.cardPresent());
  std::this_thread::sleep_for(500ms);
  const int inserted = events.count();
  // A program using the card changes its in-use state only: no event.
  reader->runClient("opensc-tool --atr > /dev/null 2>&1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.count(), inserted);
  EXPECT_EQ(watcher.eventCount(), static_cast<std::uint64_t>(inserted));
}

TEST_F(ReaderEventWatcherTest, CardInTheSecondReaderIsAnEvent) {
  ReaderEventWatcher watcher([this] { events(); });
  ASSERT_TRUE(watcher.start()) << watcher.unavailableReason();
  reader->moveToSecondReader();
  // Out of the first reader, into the second: one or two wake-ups, each an event.
  ASSERT_TRUE(events.waitFor(1, 5s));
}

TEST_F(ReaderEventWatcherTest, StopInterruptsTheWait) {
  ReaderEventWatcher watcher([this] { events(); });
  ASSERT_TRUE(watcher.start());
  std::this_thread::sleep_for(200ms);  // well inside SCardGetStatusChange by now
  const auto start = std::chrono::steady_clock::now();
  watcher.stop();
  EXPECT_FALSE(watcher.isRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A second stop, and the destructor's, do nothing.
  watcher.stop();
}

TEST(ReaderEventWatcherWithoutServiceTest, StartReportsThatThereIsNothingToWatch) {
  const test::TempDir empty;
  const test::ScopedEnv socket("PCSCLITE_CSOCK_NAME", (empty / "pcscd.comm").c_str());
  int calls = 0;
  ReaderEventWatcher watcher([&] { ++calls; });
  EXPECT_FALSE(watcher.start());
  EXPECT_FALSE(watcher.unavailableReason().empty());
  EXPECT_FALSE(watcher.isRunning());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velkor
