#pragma once

#include <string>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Types.h"

namespace velkor {

// The module functions the binding calls, in the order of the rule table.
enum class PKCS11Function {
  C_Initialize,
  C_Finalize,
  C_GetSlotList,
  C_GetTokenInfo,
  C_GetMechanismList,
  C_GetMechanismInfo,
  C_OpenSession,
  C_CloseSession,
  C_Login,
  C_Logout,
  C_CreateObject,
  C_GetAttributeValue,
  C_FindObjectsInit,
  C_FindObjects,
  C_FindObjectsFinal,
  C_SignInit,
  C_Sign,
};

// What one module function's outcome means to the agent. `call` names the call in the texts
// that quote it: the function's name, or a fuller form such as "C_SignInit(CKM_RSA_PKCS)".
struct PKCS11CallRule {
  PKCS11Function function;
  const char* name;
  // The error when the module offers no such function.
  AgentError (*unavailable)(const std::string& call);
  // The error for a return value other than CKR_OK; null when the value is only reported to
  // the caller and never fails the operation.
  AgentError (*failed)(CK_RV returnValue, const std::string& call);
};

namespace PKCS11CallRules {

const PKCS11CallRule& of(PKCS11Function function);
const char* name(PKCS11Function function);

// The rule's error for a missing function.
AgentError unavailable(PKCS11Function function, const std::string& call);
AgentError unavailable(PKCS11Function function);

// Whether the return value fails the call at all (CKR_OK never does).
bool fails(PKCS11Function function, CK_RV returnValue);
// The rule's error for a failing return value; only valid where fails() holds.
AgentError failure(PKCS11Function function, CK_RV returnValue, const std::string& call);
AgentError failure(PKCS11Function function, CK_RV returnValue);

}  // namespace PKCS11CallRules

}  // namespace velkor
