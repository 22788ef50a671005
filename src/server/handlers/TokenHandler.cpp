#include "server/handlers/TokenHandler.h"

#include "server/AgentAPIError.h"

namespace velkor {

nlohmann::json TokenHandler::statusData(const TokenSnapshot& snapshot) {
  nlohmann::json data = {{"status", TokenSnapshot::rawValue(snapshot.status)}};
  if (snapshot.status == TokenSnapshot::Status::absent) return data;
  if (snapshot.slotID) data["slot_id"] = *snapshot.slotID;
  data["label"] = snapshot.label;
  data["manufacturer"] = snapshot.manufacturer;
  data["model"] = snapshot.model;
  data["serial"] = snapshot.serial;
  data["login_required"] = snapshot.loginRequired;
  data["pin_locked"] = snapshot.pinLocked;
  return data;
}

APIResponse TokenHandler::handle() const {
  if (!runtime.isReady()) throw AgentAPIError::of(AgentAPIError::Case::agentInitializing);
  return APIResponse::ok("token status retrieved", statusData(runtime.tokenSnapshot()));
}

}  // namespace velkor
