#pragma once

#include <filesystem>

namespace velkor {

// $HOME when it is an absolute path, else the passwd entry's folder. Throws
// std::filesystem::filesystem_error when there is neither.
std::filesystem::path homeDirectory();

// The agent's folder in the user's data directory: $XDG_DATA_HOME/VelkorAgent
// ($HOME/.local/share/VelkorAgent when XDG_DATA_HOME is unset), made private as
// ensurePrivateDirectory describes. Without XDG_DATA_HOME, HOME or a passwd entry there is no
// place of the user's own to keep a root key in, so this throws rather than fall back to a shared
// temporary folder. Throws std::filesystem::filesystem_error.
std::filesystem::path agentDataDirectory();

// Creates `directory` and any missing parents with mode 0700 whatever the umask. An existing
// `directory` must be a folder (a symbolic link to one is followed) owned by this user, and any
// other mode is set back to 0700: another user who could write it could plant a root CA or a
// JWKS cache there. Throws std::filesystem::filesystem_error naming the folder and the problem.
void ensurePrivateDirectory(const std::filesystem::path& directory);

}  // namespace velkor
