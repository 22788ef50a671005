#include "core/model/AgentError.h"

#include <utility>

namespace velkor {

AgentError& AgentError::describe() {
  switch (kind_) {
    case Case::libraryNotFound:
      description_ = "PKCS#11 library not found at " + path_;
      break;
    case Case::libraryLoadFailed:
      description_ = "Failed to load PKCS#11 library at " + path_ + ": " + detail_;
      break;
    case Case::initializationFailed:
      description_ = "PKCS#11 initialization failed: " + detail_;
      break;
    case Case::finalizationFailed:
      description_ = "PKCS#11 finalization failed: " + detail_;
      break;
    case Case::sessionOpenFailed:
      description_ = "Failed to open PKCS#11 session: " + detail_;
      break;
    case Case::sessionCloseFailed:
      description_ = "Failed to close PKCS#11 session: " + detail_;
      break;
    case Case::loginFailed:
      description_ = "Token login failed: " + detail_;
      break;
    case Case::logoutFailed:
      description_ = "Token logout failed: " + detail_;
      break;
    case Case::certificateReadFailed:
      description_ = "Failed to read certificates: " + detail_;
      break;
    case Case::digestError:
      description_ = "Digest operation failed: " + detail_;
      break;
    case Case::validationFailed:
      description_ = "Validation failed: " + detail_;
      break;
    case Case::certificateNotFound:
      description_ = "Certificate not found for thumbprint " + thumbprint_;
      break;
    case Case::signingFailed:
      description_ = "Signing failed: " + detail_;
      if (diagnostics_) description_ += "\n\n" + diagnostics_->formattedReport();
      break;
    case Case::pkcs11Error:
      description_ = "PKCS#11 error " + code_ + ": " + detail_;
      break;
    case Case::providerNotAvailable:
      description_ = "PKCS#11 provider '" + name_ + "' is not available";
      break;
    case Case::noReader:
      description_ = "No smart card reader detected";
      break;
    case Case::noToken:
      description_ = "No token present in reader";
      break;
    case Case::noSlot:
      description_ = "No PKCS#11 slot available";
      break;
    case Case::wrongPIN:
      description_ = "Incorrect PIN";
      break;
    case Case::tokenLocked:
      description_ = "Token is locked due to too many incorrect PIN attempts";
      break;
    case Case::signingInProgress:
      description_ = "Another signing operation is already in progress";
      break;
    case Case::unsupportedMechanism:
      description_ = "Token does not support CKM_RSA_PKCS";
      break;
    case Case::unsupportedKey:
      description_ = "Unsupported signing key";
      break;
  }
  return *this;
}

AgentError AgentError::libraryNotFound(std::string path) {
  AgentError e(Case::libraryNotFound);
  e.path_ = std::move(path);
  return e.describe();
}
AgentError AgentError::libraryLoadFailed(std::string path, std::string detail) {
  AgentError e(Case::libraryLoadFailed);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e.describe();
}

#define VELKOR_DETAIL_CASE(name)                    \
  AgentError AgentError::name(std::string detail) { \
    AgentError e(Case::name);                       \
    e.detail_ = std::move(detail);                  \
    return e.describe();                            \
  }
VELKOR_DETAIL_CASE(initializationFailed)
VELKOR_DETAIL_CASE(finalizationFailed)
VELKOR_DETAIL_CASE(sessionOpenFailed)
VELKOR_DETAIL_CASE(sessionCloseFailed)
VELKOR_DETAIL_CASE(loginFailed)
VELKOR_DETAIL_CASE(logoutFailed)
VELKOR_DETAIL_CASE(certificateReadFailed)
VELKOR_DETAIL_CASE(digestError)
VELKOR_DETAIL_CASE(validationFailed)
#undef VELKOR_DETAIL_CASE

AgentError AgentError::certificateNotFound(std::string thumbprint) {
  AgentError e(Case::certificateNotFound);
  e.thumbprint_ = std::move(thumbprint);
  return e.describe();
}
AgentError AgentError::signingFailed(std::string detail,
                                     std::optional<PrivateKeyMatchDiagnostics> diagnostics) {
  AgentError e(Case::signingFailed);
  e.detail_ = std::move(detail);
  e.diagnostics_ = std::move(diagnostics);
  return e.describe();
}
AgentError AgentError::pkcs11Error(std::string code, std::string detail) {
  AgentError e(Case::pkcs11Error);
  e.code_ = std::move(code);
  e.detail_ = std::move(detail);
  return e.describe();
}
AgentError AgentError::providerNotAvailable(std::string name) {
  AgentError e(Case::providerNotAvailable);
  e.name_ = std::move(name);
  return e.describe();
}

#define VELKOR_PLAIN_CASE(name)               \
  AgentError AgentError::name() {             \
    return AgentError(Case::name).describe(); \
  }
VELKOR_PLAIN_CASE(noReader)
VELKOR_PLAIN_CASE(noToken)
VELKOR_PLAIN_CASE(noSlot)
VELKOR_PLAIN_CASE(wrongPIN)
VELKOR_PLAIN_CASE(tokenLocked)
VELKOR_PLAIN_CASE(signingInProgress)
VELKOR_PLAIN_CASE(unsupportedMechanism)
VELKOR_PLAIN_CASE(unsupportedKey)
#undef VELKOR_PLAIN_CASE

bool AgentError::operator==(const AgentError& other) const {
  return kind_ == other.kind_ && path_ == other.path_ && detail_ == other.detail_ &&
         thumbprint_ == other.thumbprint_ && code_ == other.code_ && name_ == other.name_ &&
         diagnostics_ == other.diagnostics_;
}

}  // namespace velkor
