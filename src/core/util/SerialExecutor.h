#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velkor {

// One thread that runs posted tasks one at a time, in the order they were posted. post() only
// queues the task and never waits for one to run. The destructor runs what is still queued, then
// joins the thread. An exception escaping a task is dropped so later tasks still run.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> task);

  // A callable that posts here (the shape AgentEventLogBridge takes); valid while this lives.
  std::function<void(std::function<void()>)> executor();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace velkor
