#include "core/pkcs11/PKCS11ErrorMapper.h"

namespace velkor::PKCS11ErrorMapper {

std::string description(CK_RV returnValue) {
  switch (returnValue) {
    case CKR_OK:
      return "OK";
    case CKR_FUNCTION_FAILED:
      return "Function failed";
    case CKR_ARGUMENTS_BAD:
      return "Arguments bad";
    case CKR_DATA_INVALID:
      return "Data invalid";
    case CKR_FUNCTION_NOT_SUPPORTED:
      return "Function not supported";
    case CKR_KEY_NEEDED:
      return "Key needed (secondary authentication required)";
    case CKR_KEY_TYPE_INCONSISTENT:
      return "Key type inconsistent";
    case CKR_MECHANISM_INVALID:
      return "Mechanism invalid";
    case CKR_PIN_INCORRECT:
      return "PIN incorrect";
    case CKR_PIN_LOCKED:
      return "PIN locked";
    case CKR_SIGNATURE_INVALID:
      return "Signature invalid";
    case CKR_TOKEN_NOT_PRESENT:
      return "Token not present";
    case CKR_USER_NOT_LOGGED_IN:
      return "User not logged in";
    default:
      return "PKCS#11 operation failed";
  }
}

AgentError map(CK_RV returnValue) {
  switch (returnValue) {
    case CKR_FUNCTION_NOT_SUPPORTED:
    case CKR_MECHANISM_INVALID:
      return AgentError::unsupportedMechanism();
    case CKR_KEY_NEEDED:
      return AgentError::signingFailed("Key needed (secondary authentication required)");
    case CKR_KEY_TYPE_INCONSISTENT:
      return AgentError::unsupportedKey();
    case CKR_PIN_LOCKED:
      return AgentError::tokenLocked();
    case CKR_PIN_INCORRECT:
      return AgentError::wrongPIN();
    case CKR_FUNCTION_FAILED:
      return AgentError::signingFailed("Function failed");
    case CKR_DATA_INVALID:
      return AgentError::signingFailed("Data invalid: Data invalid");
    case CKR_SIGNATURE_INVALID:
      return AgentError::signingFailed("Signature invalid: Signature invalid");
    case CKR_TOKEN_NOT_PRESENT:
      return AgentError::noToken();
    default:
      return AgentError::pkcs11Error(formatReturnCode(static_cast<std::int64_t>(returnValue)),
                                     description(returnValue));
  }
}

}  // namespace velkor::PKCS11ErrorMapper
