#include "app/AsyncTask.h"

#include <QFutureWatcher>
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
  // A watcher per waiter: a future keeps one continuation only (a second replaces the first),
  // and several operations may wait for the same task.
  auto* watcher = new QFutureWatcher<void>(&owner_.context_);
  QObject::connect(watcher, &QFutureWatcherBase::finished, &owner_.context_,
                   [owner, handle, watcher] {
                     watcher->deleteLater();
                     owner->suspended_.erase(handle);
                     handle.resume();
                   });
  watcher->setFuture(future_);
}

}  // namespace velkor
