#include "core/pkcs11/PKCS11CallRules.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/pkcs11/PKCS11ErrorMapper.h"

namespace velkor {

namespace {

using enum PKCS11Function;

// ---- missing functions

// "<call> unavailable" as the detail of the given case.
template <AgentError (*Case)(std::string)>
AgentError unavailableNamed(const std::string& call) {
  return Case(call + " unavailable");
}

// Signing without its function, no diagnostics.
AgentError unavailableSigning(const std::string& call) {
  return AgentError::signingFailed(call + " unavailable");
}

// The call's name as the code, "Function unavailable" as the detail.
AgentError unavailableCode(const std::string& call) {
  return AgentError::pkcs11Error(call, "Function unavailable");
}

// A search needs all three of its functions; one text covers them.
AgentError unavailableSearch(const std::string&) {
  return AgentError::certificateReadFailed("Find object functions unavailable");
}

AgentError unavailableMechanism(const std::string&) {
  return AgentError::unsupportedMechanism();
}

AgentError failedCoded(CK_RV returnValue, const std::string& call);

// Reported as though the module had answered CKR_FUNCTION_FAILED.
AgentError unavailableAsFunctionFailed(const std::string& call) {
  return failedCoded(CKR_FUNCTION_FAILED, call);
}

// ---- failing return values

// The API meaning of the value (wrongPIN, tokenLocked, noToken, ...).
AgentError failedMapped(CK_RV returnValue, const std::string&) {
  return PKCS11ErrorMapper::map(returnValue);
}

// The given case with the value's short description as its detail.
template <AgentError (*Case)(std::string)>
AgentError failedDescribed(CK_RV returnValue, const std::string&) {
  return Case(PKCS11ErrorMapper::description(returnValue));
}

// pkcs11Error with the value as the code and "<call> failed: <description>" as the detail.
AgentError failedCoded(CK_RV returnValue, const std::string& call) {
  return AgentError::pkcs11Error(formatReturnCode(static_cast<std::int64_t>(returnValue)),
                                 call + " failed: " + PKCS11ErrorMapper::description(returnValue));
}

// A card pulled out while it signs is the absent token the user can act on, not a module fault;
// other values as failedCoded.
AgentError failedCodedUnlessAbsent(CK_RV returnValue, const std::string& call) {
  if (returnValue == CKR_TOKEN_NOT_PRESENT || returnValue == CKR_DEVICE_REMOVED) {
    return AgentError::noToken();
  }
  return failedCoded(returnValue, call);
}

// The return value is only reported to the caller.
constexpr AgentError (*onlyReported)(CK_RV, const std::string&) = nullptr;

// One row per function, in the order of PKCS11Function.
constexpr PKCS11CallRule kRules[] = {
    // function, name, when the module lacks it, when it returns something other than CKR_OK
    {C_Initialize, "C_Initialize", unavailableNamed<AgentError::initializationFailed>,
     failedDescribed<AgentError::initializationFailed>},
    {C_Finalize, "C_Finalize", unavailableNamed<AgentError::finalizationFailed>,
     failedDescribed<AgentError::finalizationFailed>},
    {C_GetSlotList, "C_GetSlotList", unavailableCode, failedMapped},
    {C_GetTokenInfo, "C_GetTokenInfo", unavailableCode, failedMapped},
    {C_GetMechanismList, "C_GetMechanismList", unavailableMechanism, failedMapped},
    // Some modules answer the information query badly although they sign fine.
    {C_GetMechanismInfo, "C_GetMechanismInfo", unavailableMechanism, onlyReported},
    {C_OpenSession, "C_OpenSession", unavailableNamed<AgentError::sessionOpenFailed>,
     failedDescribed<AgentError::sessionOpenFailed>},
    {C_CloseSession, "C_CloseSession", unavailableNamed<AgentError::sessionCloseFailed>,
     failedDescribed<AgentError::sessionCloseFailed>},
    {C_Login, "C_Login", unavailableNamed<AgentError::loginFailed>, failedMapped},
    {C_Logout, "C_Logout", unavailableNamed<AgentError::logoutFailed>,
     failedDescribed<AgentError::logoutFailed>},
    {C_CreateObject, "C_CreateObject", unavailableCode, failedMapped},
    {C_GetAttributeValue, "C_GetAttributeValue",
     unavailableNamed<AgentError::certificateReadFailed>,
     failedDescribed<AgentError::certificateReadFailed>},
    {C_FindObjectsInit, "C_FindObjectsInit", unavailableSearch,
     failedDescribed<AgentError::certificateReadFailed>},
    {C_FindObjects, "C_FindObjects", unavailableSearch,
     failedDescribed<AgentError::certificateReadFailed>},
    // Ending a search cannot undo what it found.
    {C_FindObjectsFinal, "C_FindObjectsFinal", unavailableSearch, onlyReported},
    {C_SignInit, "C_SignInit", unavailableAsFunctionFailed, failedCodedUnlessAbsent},
    {C_Sign, "C_Sign", unavailableSigning, failedCodedUnlessAbsent},
};

constexpr bool rowsFollowTheEnum() {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (static_cast<std::size_t>(kRules[i].function) != i) return false;
  }
  return std::size(kRules) == static_cast<std::size_t>(C_Sign) + 1;
}
static_assert(rowsFollowTheEnum(), "one rule per PKCS11Function, in its order");

}  // namespace

namespace PKCS11CallRules {

const PKCS11CallRule& of(PKCS11Function function) {
  return kRules[static_cast<std::size_t>(function)];
}

const char* name(PKCS11Function function) {
  return of(function).name;
}

AgentError unavailable(PKCS11Function function, const std::string& call) {
  return of(function).unavailable(call);
}

AgentError unavailable(PKCS11Function function) {
  return unavailable(function, name(function));
}

bool fails(PKCS11Function function, CK_RV returnValue) {
  return returnValue != CKR_OK && of(function).failed != nullptr;
}

AgentError failure(PKCS11Function function, CK_RV returnValue, const std::string& call) {
  const auto& rule = of(function);
  // A value the rule only reports has no error of its own; asked anyway, it gets its API meaning.
  return rule.failed != nullptr ? rule.failed(returnValue, call)
                                : PKCS11ErrorMapper::map(returnValue);
}

AgentError failure(PKCS11Function function, CK_RV returnValue) {
  return failure(function, returnValue, name(function));
}

}  // namespace PKCS11CallRules

}  // namespace velkor
