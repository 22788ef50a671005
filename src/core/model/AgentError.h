#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/model/SignModels.h"

namespace velkor {

// The one failure type of the core: every failing token operation throws one of these cases.
class AgentError : public std::exception {
 public:
  enum class Case {
    libraryNotFound,
    libraryLoadFailed,
    initializationFailed,
    finalizationFailed,
    sessionOpenFailed,
    sessionCloseFailed,
    loginFailed,
    logoutFailed,
    certificateReadFailed,
    digestError,
    validationFailed,
    certificateNotFound,
    signingFailed,
    pkcs11Error,
    providerNotAvailable,
    noReader,
    noToken,
    noSlot,
    wrongPIN,
    tokenLocked,
    signingInProgress,
    unsupportedMechanism,
    unsupportedKey,
  };

  static AgentError libraryNotFound(std::string path);
  static AgentError libraryLoadFailed(std::string path, std::string detail);
  static AgentError initializationFailed(std::string detail);
  static AgentError finalizationFailed(std::string detail);
  static AgentError sessionOpenFailed(std::string detail);
  static AgentError sessionCloseFailed(std::string detail);
  static AgentError loginFailed(std::string detail);
  static AgentError logoutFailed(std::string detail);
  static AgentError certificateReadFailed(std::string detail);
  static AgentError digestError(std::string detail);
  static AgentError validationFailed(std::string detail);
  static AgentError certificateNotFound(std::string thumbprint);
  static AgentError signingFailed(
      std::string detail, std::optional<PrivateKeyMatchDiagnostics> diagnostics = std::nullopt);
  static AgentError pkcs11Error(std::string code, std::string detail);
  static AgentError providerNotAvailable(std::string name);
  static AgentError noReader();
  static AgentError noToken();
  static AgentError noSlot();
  static AgentError wrongPIN();
  static AgentError tokenLocked();
  static AgentError signingInProgress();
  static AgentError unsupportedMechanism();
  static AgentError unsupportedKey();

  Case kind() const { return kind_; }

  // Field accessors; each returns the empty text for a case without that field.
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  const std::string& thumbprint() const { return thumbprint_; }
  const std::string& code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::optional<PrivateKeyMatchDiagnostics>& privateKeyDiagnostics() const {
    return diagnostics_;
  }

  // The human-readable description users and logs see.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const AgentError& other) const;

 private:
  explicit AgentError(Case kind) : kind_(kind) {}
  AgentError& describe();

  Case kind_;
  std::string path_;
  std::string detail_;
  std::string thumbprint_;
  std::string code_;
  std::string name_;
  std::optional<PrivateKeyMatchDiagnostics> diagnostics_;
  std::string description_;
};

}  // namespace velkor
