#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

namespace velkor {

class BackgroundWork;

// An operation of the application layer written as a coroutine: it starts at once on the main
// thread and runs there between its waits. `future()` finishes when the operation has ended, or is
// cancelled when its BackgroundWork goes away first. Operations catch their own failures; one that
// escapes is a programming error and ends the process.
class AsyncTask {
 public:
  struct promise_type {
    QPromise<void> promise;

    promise_type() { promise.start(); }
    AsyncTask get_return_object() { return AsyncTask(promise.future()); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() { promise.finish(); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  QFuture<void> future() const { return future_; }
  bool isFinished() const { return future_.isFinished(); }

 private:
  explicit AsyncTask(QFuture<void> future) : future_(std::move(future)) {}

  QFuture<void> future_;
};

// Where the main thread's operations do what waits on the token, the disk or other processes: a
// small pool of threads, with each operation resumed on the thread that made this object (the
// main thread) once its work is done. The destructor waits for running work and then drops the
// operations still waiting for it, so nothing resumes into a destroyed owner.
class BackgroundWork {
 public:
  explicit BackgroundWork(int maxThreads = 4);
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  template <class Work>
  class Awaiter;

  // `co_await work.run(f)` runs f on a pool thread and gives its result (or rethrows its
  // exception) on the main thread.
  template <class Work>
  Awaiter<Work> run(Work work) {
    return Awaiter<Work>(*this, std::move(work));
  }

  // `co_await work.wait(task)` resumes on the main thread once `task` has ended.
  class TaskAwaiter;
  TaskAwaiter wait(const AsyncTask& task);

 private:
  void suspend(std::coroutine_handle<> handle) { suspended_.insert(handle); }
  // Posts the resumption of `handle` to the main thread; callable from any thread.
  void resumeOnMainThread(std::coroutine_handle<> handle);
  void start(std::function<void()> job) { pool_.start(std::move(job)); }

  QThreadPool pool_;
  QObject context_;  // lives on the main thread; resumptions are queued to it
  std::set<std::coroutine_handle<>> suspended_;
};

template <class Work>
class BackgroundWork::Awaiter {
  using Result = std::invoke_result_t<Work&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

 public:
  Awaiter(BackgroundWork& owner, Work work) : owner_(owner), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    owner_.suspend(handle);
    owner_.start([this, handle] {
      try {
        if constexpr (std::is_void_v<Result>) {
          work_();
          result_.emplace(true);
        } else {
          result_.emplace(work_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      owner_.resumeOnMainThread(handle);
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  BackgroundWork& owner_;
  Work work_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

class BackgroundWork::TaskAwaiter {
 public:
  TaskAwaiter(BackgroundWork& owner, QFuture<void> future)
      : owner_(owner), future_(std::move(future)) {}

  bool await_ready() const { return future_.isFinished(); }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}

 private:
  BackgroundWork& owner_;
  QFuture<void> future_;
};

}  // namespace velkor
