#include "core/log/AgentLogLevel.h"

#include <array>
#include <utility>

namespace velkor {

namespace {

constexpr std::array<std::pair<AgentLogLevel, std::string_view>, 4> kLevels{{
    {AgentLogLevel::info, "info"},
    {AgentLogLevel::success, "success"},
    {AgentLogLevel::warning, "warning"},
    {AgentLogLevel::error, "error"},
}};

}  // namespace

std::string_view rawValue(AgentLogLevel level) {
  for (const auto& [candidate, text] : kLevels) {
    if (candidate == level) return text;
  }
  return "info";
}

std::optional<AgentLogLevel> agentLogLevelFromRawValue(std::string_view text) {
  for (const auto& [level, candidate] : kLevels) {
    if (candidate == text) return level;
  }
  return std::nullopt;
}

}  // namespace velkor
