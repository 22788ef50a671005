#pragma once

#include <chrono>
#include <string>

#include "core/log/AgentLogLevel.h"

namespace velkor {

// One stored line of the event log; identified by `id`.
struct AgentLogEntry {
  std::string id;  // random UUID, lower-case text
  std::chrono::system_clock::time_point timestamp;
  AgentLogLevel level = AgentLogLevel::info;
  std::string message;  // already sanitised

  bool operator==(const AgentLogEntry&) const = default;
};

}  // namespace velkor
