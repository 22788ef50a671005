#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/model/AgentError.h"
#include "server/AgentAsyncBridge.h"

namespace velkor {
namespace {

TEST(AgentAsyncBridgeTest, ReturnsTheValueComputedOnAnotherThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  const int value = AgentAsyncBridge::run([&] {
    ranOn = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ranOn, caller);

  bool ran = false;
  AgentAsyncBridge::run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(AgentAsyncBridgeTest, RethrowsTheOperationsOwnErrorUnwrapped) {
  try {
    AgentAsyncBridge::run([]() -> int { throw AgentError::wrongPIN(); });
    FAIL() << "no error";
  } catch (const AgentError& error) {
    EXPECT_EQ(error, AgentError::wrongPIN());
  }
  // The very object the operation threw, not a copy made along the way.
  static const std::runtime_error* thrown = nullptr;
  try {
    AgentAsyncBridge::run([] {
      try {
        throw std::runtime_error("disk");
      } catch (const std::runtime_error& error) {
        thrown = &error;
        throw;
      }
    });
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(&error, thrown);
  }
}

TEST(AgentAsyncBridgeTest, AnOperationThatNeverRunsIsAgentInitializing) {
  const AgentAsyncBridge::Executor dropping = [](std::function<void()>) {};
  const AgentAsyncBridge::Executor refusing = [](std::function<void()>) {
    throw std::runtime_error("pool stopped");
  };
  for (const auto* executor : {&dropping, &refusing}) {
    bool ran = false;
    try {
      AgentAsyncBridge::run(
          [&] {
            ran = true;
            return 1;
          },
          *executor);
      FAIL() << "no error";
    } catch (const AgentAPIError& error) {
      EXPECT_EQ(error, AgentAPIError::of(AgentAPIError::Case::agentInitializing));
    }
    EXPECT_FALSE(ran);
  }
}

TEST(AgentAsyncBridgeTest, ManyWaitersEachGetTheirOwnResult) {
  constexpr int kCallers = 32;
  std::vector<std::thread> callers;
  std::vector<int> results(kCallers, -1);
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      results[i] = AgentAsyncBridge::run([&, i] {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        return i * i;
      });
    });
  }
  for (auto& thread : callers) thread.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], i * i);
  EXPECT_GT(mostAtOnce.load(), 1) << "operations were serialised by the bridge itself";
}

}  // namespace
}  // namespace velkor
