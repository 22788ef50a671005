#pragma once

#include <string>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Types.h"

namespace velkor {

// Turns a module's CK_RV into the short text and the AgentError case the rest of the agent uses.
namespace PKCS11ErrorMapper {

std::string description(CK_RV returnValue);

// Never called with CKR_OK: only failures keep a meaning for the API.
AgentError map(CK_RV returnValue);

}  // namespace PKCS11ErrorMapper

}  // namespace velkor
