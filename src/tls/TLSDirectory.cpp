/*
 * Resolves the TLS folder under the agent's data directory and ensures it before returning.
 */
#include "tls/TLSDirectory.h"

#include "core/util/AgentPaths.h"

namespace velkor {

std::filesystem::path tlsDirectory() {
  auto directory = agentDataDirectory() / "tls";
  ensurePrivateDirectory(directory);
  return directory;
}

}  // namespace velkor
