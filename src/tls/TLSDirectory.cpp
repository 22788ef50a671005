#include "tls/TLSDirectory.h"

#include "core/util/AgentPaths.h"

namespace velkor {

std::filesystem::path tlsDirectory() {
  auto directory = agentDataDirectory() / "tls";
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace velkor
