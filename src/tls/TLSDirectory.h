#pragma once

#include <filesystem>

namespace velkor {

// "VelkorAgent/tls" in the user's data directory, created private (0700) with any missing
// parents each time.
std::filesystem::path tlsDirectory();

}  // namespace velkor
