#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/model/AgentError.h"
#include "fixtures/SerialExecutor.h"
#include "server/AgentAsyncBridge.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Bridge = AgentAsyncBridge;

// What one hand-off delivered, and on which thread. Declared before the executor, which is
// joined first.
template <class T>
struct Delivery {
  std::promise<std::pair<Bridge::Outcome<T>, std::thread::id>> promise;
  std::future<std::pair<Bridge::Outcome<T>, std::thread::id>> future = promise.get_future();
  auto deliver() {
    return [this](Bridge::Outcome<T> outcome) {
      promise.set_value({std::move(outcome), std::this_thread::get_id()});
    };
  }
};

TEST(AgentAsyncBridgeTest, DeliversTheValueFromTheThreadThatRanIt) {
  Delivery<int> value;
  Delivery<std::monostate> nothing;
  test::SerialExecutor worker;
  std::thread::id ranOn;
  Bridge::handOff(
      worker.executor(),
      [&] {
        ranOn = std::this_thread::get_id();
        return 42;
      },
      value.deliver());
  auto [outcome, deliveredOn] = value.future.get();
  EXPECT_EQ(std::move(outcome).take(), 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(deliveredOn, ranOn) << "the outcome went through another thread";

  bool ran = false;
  Bridge::handOff(
      worker.executor(), [&] { ran = true; }, nothing.deliver());
  EXPECT_TRUE(nothing.future.get().first.hasValue());
  EXPECT_TRUE(ran);
}

TEST(AgentAsyncBridgeTest, NobodyWaitsForTheOperation) {
  Delivery<int> value;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  test::SerialExecutor worker;
  // The worker is stuck until the hand-off has returned: a hand-off that waited for its operation
  // would never return.
  auto handingOff = std::async(std::launch::async, [&] {
    Bridge::handOff(
        worker.executor(),
        [opened] {
          opened.wait();
          return 7;
        },
        value.deliver());
  });
  const bool returned = handingOff.wait_for(60s) == std::future_status::ready;
  gate.set_value();
  ASSERT_TRUE(returned) << "handOff waited for its operation";
  EXPECT_EQ(std::move(value.future.get().first).take(), 7);
}

TEST(AgentAsyncBridgeTest, DeliversTheOperationsOwnErrorUnwrapped) {
  const Bridge::Executor inPlace = [](std::function<void()> task) { task(); };
  std::optional<Bridge::Outcome<int>> token;
  Bridge::handOff(
      inPlace, []() -> int { throw AgentError::wrongPIN(); },
      [&](Bridge::Outcome<int> outcome) { token = std::move(outcome); });
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->hasValue());
  try {
    std::move(*token).take();
    FAIL() << "no error";
  } catch (const AgentError& error) {
    EXPECT_EQ(error, AgentError::wrongPIN());
  }
  // The very object the operation threw, not a copy made along the way.
  static const std::runtime_error* thrown = nullptr;
  std::optional<Bridge::Outcome<std::monostate>> disk;
  Bridge::handOff(
      inPlace,
      [] {
        try {
          throw std::runtime_error("disk");
        } catch (const std::runtime_error& error) {
          thrown = &error;
          throw;
        }
      },
      [&](Bridge::Outcome<std::monostate> outcome) { disk = std::move(outcome); });
  ASSERT_TRUE(disk);
  try {
    std::rethrow_exception(disk->failure());
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(&error, thrown);
  }
}

TEST(AgentAsyncBridgeTest, AnOperationThatNeverRunsIsAgentInitializing) {
  const Bridge::Executor dropping = [](std::function<void()>) {};
  const Bridge::Executor refusing = [](std::function<void()>) {
    throw std::runtime_error("pool stopped");
  };
  std::vector<std::function<void()>> kept;
  const Bridge::Executor droppingLater = [&kept](std::function<void()> task) {
    kept.push_back(std::move(task));
  };
  for (const auto* executor : {&dropping, &refusing, &droppingLater}) {
    bool ran = false;
    int deliveries = 0;
    std::optional<Bridge::Outcome<int>> delivered;
    Bridge::handOff(
        *executor,
        [&] {
          ran = true;
          return 1;
        },
        [&](Bridge::Outcome<int> outcome) {
          ++deliveries;
          delivered = std::move(outcome);
        });
    kept.clear();  // a queue that goes away with the task still in it
    ASSERT_TRUE(delivered);
    EXPECT_EQ(deliveries, 1);
    EXPECT_FALSE(ran);
    try {
      std::move(*delivered).take();
      FAIL() << "no error";
    } catch (const AgentAPIError& error) {
      EXPECT_EQ(error, AgentAPIError::of(AgentAPIError::Case::agentInitializing));
    }
  }
}

TEST(AgentAsyncBridgeTest, ManyHandOffsEachDeliverTheirOwnResult) {
  constexpr int kOperations = 32;
  asio::thread_pool pool(4);
  const Bridge::Executor workers = [&pool](std::function<void()> task) {
    asio::post(pool, std::move(task));
  };
  std::mutex mutex;
  std::vector<std::optional<int>> results(kOperations);
  std::vector<int> deliveries(kOperations, 0);
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  for (int i = 0; i < kOperations; ++i) {
    Bridge::handOff(
        workers,
        [&, i] {
          const int now = ++running;
          int seen = mostAtOnce.load();
          while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(2ms);
          --running;
          return i * i;
        },
        [&, i](Bridge::Outcome<int> outcome) {
          std::lock_guard lock(mutex);
          ++deliveries[i];
          results[i] = std::move(outcome).take();
        });
  }
  pool.join();
  for (int i = 0; i < kOperations; ++i) {
    EXPECT_EQ(results[i], i * i);
    EXPECT_EQ(deliveries[i], 1);
  }
  EXPECT_GT(mostAtOnce.load(), 1) << "operations were serialised by the bridge itself";
}

}  // namespace
}  // namespace velkor
