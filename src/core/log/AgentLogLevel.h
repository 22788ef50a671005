#pragma once

#include <optional>
#include <string_view>

namespace velkor {

enum class AgentLogLevel { info, success, warning, error };

// "info", "success", "warning", "error".
std::string_view rawValue(AgentLogLevel level);

// The level whose text value is `text` exactly; any other text gives none.
std::optional<AgentLogLevel> agentLogLevelFromRawValue(std::string_view text);

}  // namespace velkor
