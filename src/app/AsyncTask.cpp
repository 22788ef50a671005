#include "app/AsyncTask.h"

#include <QMetaObject>

namespace velkor {

BackgroundWork::BackgroundWork(int maxThreads) {
  pool_.setMaxThreadCount(maxThreads);
}

BackgroundWork::~BackgroundWork() {
  pool_.waitForDone();
  // Every operation still suspended waits for a resumption that can no longer come.
  auto suspended = std::move(suspended_);
  suspended_.clear();
  for (auto handle : suspended) handle.destroy();
}

void BackgroundWork::resumeOnMainThread(std::coroutine_handle<> handle) {
  QMetaObject::invokeMethod(
      &context_,
      [this, handle] {
        suspended_.erase(handle);
        handle.resume();
      },
      Qt::QueuedConnection);
}

BackgroundWork::TaskAwaiter BackgroundWork::wait(const AsyncTask& task) {
  return TaskAwaiter(*this, task.future());
}

void BackgroundWork::TaskAwaiter::await_suspend(std::coroutine_handle<> handle) {
  owner_.suspend(handle);
  BackgroundWork* owner = &owner_;
  future_.then(&owner_.context_, [owner, handle] {
    owner->suspended_.erase(handle);
    handle.resume();
  });
}

}  // namespace velkor
