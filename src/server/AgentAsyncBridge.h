#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "server/AgentAPIError.h"

namespace velkor {

// Lets a synchronous request path wait for token or ticket work. The work runs on the bridge's
// own task threads, never on the waiting thread, and the wait has no time limit: the token
// manager and the ticket service bound their own work.
class AgentAsyncBridge {
 public:
  // Takes a task and runs it later on some other thread; it may also drop it unrun.
  using Executor = std::function<void(std::function<void()>)>;

  // The process's task threads, started on first use and never stopped (a request still waiting
  // at exit must not hold the process).
  static const Executor& sharedExecutor();

  // Runs `operation` on `executor` and returns its value, or throws its failure unchanged. A task
  // that never ran (dropped by the executor) is agentInitializing.
  template <class Operation>
  static std::invoke_result_t<Operation&> run(Operation operation,
                                              const Executor& executor = sharedExecutor()) {
    using T = std::invoke_result_t<Operation&>;
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    try {
      executor([promise, operation = std::move(operation)]() mutable {
        try {
          if constexpr (std::is_void_v<T>) {
            operation();
            promise->set_value();
          } else {
            promise->set_value(operation());
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    } catch (...) {
      // Not accepted: the task and its promise are gone, so the wait below finds nothing.
    }
    promise.reset();  // only the task may keep the promise alive now
    try {
      future.wait();
    } catch (...) {
    }
    return takeResult(future);
  }

 private:
  template <class T>
  static T takeResult(std::future<T>& future) {
    // A broken promise is the only way the future can hold no outcome of the operation's own:
    // the operation's failures were stored as exceptions by the task itself.
    try {
      return future.get();
    } catch (const std::future_error& error) {
      if (error.code() == std::future_errc::broken_promise) {
        throw AgentAPIError::of(AgentAPIError::Case::agentInitializing);
      }
      throw;
    }
  }
};

}  // namespace velkor
