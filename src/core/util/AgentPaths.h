#pragma once

#include <filesystem>

namespace velkor {

// The agent's folder in the user's data directory: $XDG_DATA_HOME/VelkorAgent
// ($HOME/.local/share/VelkorAgent when XDG_DATA_HOME is unset), created when missing.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path agentDataDirectory();

}  // namespace velkor
