#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "server/AgentAPIError.h"

namespace velkor {

// The one hand-off of a request's token or ticket work: the work goes to an executor's thread
// once, runs there from start to end, and its outcome is handed on from that thread. Nobody
// waits for it: the token manager and the ticket service bound their own work.
class AgentAsyncBridge {
 public:
  // Takes a task and runs it later on some other thread; it may also drop it unrun.
  using Executor = std::function<void(std::function<void()>)>;

  // What an operation came to: its value (std::monostate for an operation without one) or its
  // failure, exactly as it was thrown.
  template <class T>
  class Outcome {
   public:
    static Outcome of(T value) { return Outcome(std::move(value)); }
    static Outcome failed(std::exception_ptr failure) { return Outcome(std::move(failure)); }

    bool hasValue() const { return std::holds_alternative<T>(value_); }
    // Null when there is a value.
    std::exception_ptr failure() const {
      const auto* failure = std::get_if<std::exception_ptr>(&value_);
      return failure ? *failure : nullptr;
    }
    // The value, or the failure rethrown unchanged.
    T take() && {
      if (auto* failure = std::get_if<std::exception_ptr>(&value_))
        std::rethrow_exception(*failure);
      return std::get<T>(std::move(value_));
    }

   private:
    explicit Outcome(T value) : value_(std::move(value)) {}
    explicit Outcome(std::exception_ptr failure) : value_(std::move(failure)) {}

    std::variant<T, std::exception_ptr> value_;
  };

  template <class Operation>
  using ValueOf = std::conditional_t<std::is_void_v<std::invoke_result_t<Operation&>>,
                                     std::monostate, std::invoke_result_t<Operation&>>;

  // Hands `operation` to `executor` and calls `deliver` exactly once with its Outcome, on the
  // thread that ran it. The operation's failure is delivered unchanged; a task the executor
  // refuses (throws) or drops unrun delivers agentInitializing, on the thread that let it go.
  // `deliver` must not throw.
  template <class Operation, class Deliver>
  static void handOff(const Executor& executor, Operation operation, Deliver deliver) {
    auto task =
        std::make_shared<Task<Operation, Deliver>>(std::move(operation), std::move(deliver));
    try {
      executor([task] { task->run(); });
    } catch (...) {
      // Refused: the copy given to the executor is gone, so dropping ours below delivers.
    }
  }

 private:
  template <class Operation, class Deliver>
  class Task {
   public:
    using T = ValueOf<Operation>;

    Task(Operation operation, Deliver deliver)
        : operation_(std::move(operation)), deliver_(std::move(deliver)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    ~Task() {
      if (ran_) return;
      try {
        deliver_(Outcome<T>::failed(
            std::make_exception_ptr(AgentAPIError::of(AgentAPIError::Case::agentInitializing))));
      } catch (...) {
        // Nothing left to tell.
      }
    }

    void run() {
      ran_ = true;
      deliver_(outcome());
    }

   private:
    Outcome<T> outcome() {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Operation&>>) {
          operation_();
          return Outcome<T>::of(std::monostate{});
        } else {
          return Outcome<T>::of(operation_());
        }
      } catch (...) {
        return Outcome<T>::failed(std::current_exception());
      }
    }

    Operation operation_;
    Deliver deliver_;
    bool ran_ = false;  // read in the destructor, after the last owner let go
  };
};

}  // namespace velkor
