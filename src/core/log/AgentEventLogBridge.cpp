#include "core/log/AgentEventLogBridge.h"

#include <utility>

namespace velkor {

AgentEventLogBridge::AgentEventLogBridge(AgentEventLog& log, Executor executor)
    : log_(log), executor_(std::move(executor)) {}

void AgentEventLogBridge::log(AgentLogLevel level, std::string message) const noexcept {
  try {
    executor_([target = &log_, level, text = std::move(message)] {
      try {
        target->log(level, text);
      } catch (...) {
        // Nothing on the log's thread should end because one line could not be stored.
      }
    });
  } catch (...) {
    // No executor, or it refused the task: the line is lost, the caller carries on.
  }
}

}  // namespace velkor
