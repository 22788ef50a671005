#pragma once

#include <functional>
#include <string>

#include "core/log/AgentEventLog.h"
#include "core/log/AgentLogLevel.h"

namespace velkor {

// How code on any other thread writes to the log: each line becomes a task posted to the log's
// thread, so the caller never waits. Lines appear in the order that thread runs the tasks.
// The log must outlive every task posted for it (the shared log lives as long as the process).
class AgentEventLogBridge {
 public:
  // Posts a task to the log's thread and returns without running it.
  using Executor = std::function<void(std::function<void()>)>;

  AgentEventLogBridge(AgentEventLog& log, Executor executor);

  // Never throws: a line that cannot be posted is dropped rather than failing the caller.
  void log(AgentLogLevel level, std::string message) const noexcept;

 private:
  AgentEventLog& log_;
  Executor executor_;
};

}  // namespace velkor
