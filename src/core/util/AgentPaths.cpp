#include "core/util/AgentPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velkor {

namespace {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return std::filesystem::temp_directory_path();
}

}  // namespace

std::filesystem::path agentDataDirectory() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    base = homeDirectory() / ".local" / "share";
  }
  auto directory = base / "VelkorAgent";
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace velkor
