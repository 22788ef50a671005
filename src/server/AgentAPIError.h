#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/model/AgentError.h"

namespace velkor {

// The API error catalogue: each case carries its API code, HTTP status and message.
class AgentAPIError : public std::exception {
 public:
  enum class Case {
    invalidRequest,
    validationFailed,
    wrongPIN,
    pkcs11Error,
    signingFailed,
    digestError,
    libraryNotFound,
    agentTicketInvalid,
    agentTicketActionDenied,
    agentTicketBindingMismatch,
    jwksUnavailable,
    jwksCacheInvalid,
    certificateNotFound,
    signingInProgress,
    pinRequired,
    pinLocked,
    noToken,
    tokenLocked,
    unsupportedMechanism,
    unsupportedKey,
    agentInitializing,
    agentTicketMissing,
    agentTicketExpired,
    agentTicketReplayed,
    agentTicketAttemptLimit,
    originMismatch,
    unknownKeyID,
  };

  // Cases that carry a text.
  static AgentAPIError withText(Case kind, std::string text);
  // Cases that carry nothing (and wrongPIN without a count).
  static AgentAPIError of(Case kind);
  static AgentAPIError wrongPIN(std::optional<std::int64_t> retriesRemaining);

  // The catalogue entry for a token-layer failure.
  static AgentAPIError from(const AgentError& error);
  // The catalogue entry for a failure of any kind: API errors as they are, ticket and token errors
  // by their tables, anything else signingFailed with its own description.
  static AgentAPIError from(const std::exception_ptr& failure);

  Case kind() const { return kind_; }
  std::int64_t code() const;
  int httpStatus() const;
  const std::string& message() const { return message_; }
  const std::optional<std::int64_t>& retriesRemaining() const { return retriesRemaining_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const AgentAPIError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ &&
           retriesRemaining_ == other.retriesRemaining_;
  }

 private:
  AgentAPIError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Case kind_;
  std::string message_;
  std::optional<std::int64_t> retriesRemaining_;
};

}  // namespace velkor
