#include "server/AgentServerStartupError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/util/ASCIIText.h"

namespace velkor {

AgentServerStartupError AgentServerStartupError::portInUse(std::string host, std::int64_t port) {
  AgentServerStartupError error(Case::portInUse, "Port " + std::to_string(port) +
                                                     " is already in use. Velkor Agent may "
                                                     "already be running on this computer.");
  error.host_ = std::move(host);
  error.port_ = port;
  return error;
}

AgentServerStartupError AgentServerStartupError::underlying(std::string description) {
  return AgentServerStartupError(Case::underlying, std::move(description));
}

bool AgentServerStartupError::isAddressInUse(const std::exception& error) {
  const std::string description = asciiLowercase(error.what());
  if (description.find("address already in use") != std::string::npos) return true;
  if (description.find("eaddrinuse") != std::string::npos) return true;
  if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
    const auto& category = systemError->code().category();
    return systemError->code().value() == EADDRINUSE &&
           (category == std::system_category() || category == std::generic_category());
  }
  return false;
}

AgentServerStartupError AgentServerStartupError::fromStartFailure(
    const std::exception& error, const AgentServerConfiguration& configuration) {
  if (isAddressInUse(error)) return portInUse(configuration.host, configuration.port);
  return underlying(error.what());
}

}  // namespace velkor
