// Coroutine operations that do their waiting on background threads and resume on the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <memory>
#include <stdexcept>
#include <string>

#include "AppModelHarness.h"
#include "app/AsyncTask.h"

namespace velkor {
namespace {

struct Observed {
  QThread* workThread = nullptr;
  QThread* resumeThread = nullptr;
  int value = 0;
  std::string error;
  bool resumed = false;
  bool frameDestroyed = false;
};

AsyncTask computeOnPool(BackgroundWork& work, Observed& observed) {
  observed.value = co_await work.run([&observed] {
    observed.workThread = QThread::currentThread();
    return 42;
  });
  observed.resumeThread = QThread::currentThread();
}

AsyncTask failOnPool(BackgroundWork& work, Observed& observed) {
  try {
    co_await work.run([]() -> int { throw std::runtime_error("token gone"); });
  } catch (const std::runtime_error& error) {
    observed.error = error.what();
  }
  observed.resumeThread = QThread::currentThread();
}

AsyncTask waitForOther(BackgroundWork& work, Observed& inner, Observed& outer) {
  co_await work.wait(computeOnPool(work, inner));
  outer.value = inner.value + 1;
}

// Sets a flag when the operation's frame goes, however it goes.
struct FrameWitness {
  bool& destroyed;
  ~FrameWitness() { destroyed = true; }
};

AsyncTask waitThenMark(BackgroundWork& work, Observed& observed) {
  FrameWitness witness{observed.frameDestroyed};
  co_await work.run([] {});
  observed.resumed = true;
}

TEST(AsyncTaskTest, WorkRunsOffTheMainThreadAndTheOperationResumesOnIt) {
  BackgroundWork work;
  Observed observed;
  AsyncTask task = computeOnPool(work, observed);
  EXPECT_FALSE(task.isFinished()) << "the operation waits for its work";
  ASSERT_TRUE(test::finish(task));
  EXPECT_EQ(observed.value, 42);
  EXPECT_NE(observed.workThread, QCoreApplication::instance()->thread());
  EXPECT_EQ(observed.resumeThread, QCoreApplication::instance()->thread());
}

TEST(AsyncTaskTest, AFailureOfTheWorkIsThrownAtTheWaitOnTheMainThread) {
  BackgroundWork work;
  Observed observed;
  ASSERT_TRUE(test::finish(failOnPool(work, observed)));
  EXPECT_EQ(observed.error, "token gone");
  EXPECT_EQ(observed.resumeThread, QCoreApplication::instance()->thread());
}

TEST(AsyncTaskTest, AnOperationCanWaitForAnother) {
  BackgroundWork work;
  Observed inner;
  Observed outer;
  ASSERT_TRUE(test::finish(waitForOther(work, inner, outer)));
  EXPECT_EQ(outer.value, 43);
}

TEST(AsyncTaskTest, SeveralOperationsCanWaitForTheSameOne) {
  BackgroundWork work;
  Observed inner;
  AsyncTask shared = computeOnPool(work, inner);
  auto waitForShared = [&work, &shared, &inner](Observed& outer) -> AsyncTask {
    co_await work.wait(shared);
    outer.value = inner.value + 1;
  };
  Observed first;
  Observed second;
  AsyncTask a = waitForShared(first);
  AsyncTask b = waitForShared(second);
  ASSERT_TRUE(test::finish(a));
  ASSERT_TRUE(test::finish(b));
  EXPECT_EQ(first.value, 43);
  EXPECT_EQ(second.value, 43);
}

TEST(AsyncTaskTest, OperationsStillWaitingWhenTheirWorkGoesAreDroppedWithoutResuming) {
  Observed observed;
  QFuture<void> future;
  {
    BackgroundWork work;
    future = waitThenMark(work, observed).future();
    // The work may finish, but its resumption is never run: the loop does not turn here.
  }
  EXPECT_FALSE(observed.resumed);
  EXPECT_TRUE(observed.frameDestroyed);
  EXPECT_TRUE(future.isFinished());
  EXPECT_TRUE(future.isCanceled());
  QCoreApplication::processEvents();
  EXPECT_FALSE(observed.resumed);
}

}  // namespace
}  // namespace velkor
