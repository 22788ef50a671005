#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velkor {

// The failure type of ticket security: verifier, JWKS client, replay store and service.
class TicketSecurityError : public std::exception {
 public:
  enum class Case {
    agentTicketInvalid,
    agentTicketActionDenied,
    agentTicketBindingMismatch,
    jwksUnavailable,
    jwksCacheInvalid,
    agentTicketMissing,
    agentTicketExpired,
    agentTicketReplayed,
    agentTicketAttemptLimit,
    originMissing,
    originMismatch,
    unknownKeyID,
  };

  static TicketSecurityError agentTicketInvalid(std::string text);
  static TicketSecurityError agentTicketActionDenied(std::string text);
  static TicketSecurityError agentTicketBindingMismatch(std::string text);
  static TicketSecurityError jwksUnavailable(std::string text);
  static TicketSecurityError jwksCacheInvalid(std::string text);
  static TicketSecurityError agentTicketMissing();
  static TicketSecurityError agentTicketExpired();
  static TicketSecurityError agentTicketReplayed();
  static TicketSecurityError agentTicketAttemptLimit();
  static TicketSecurityError originMissing();
  static TicketSecurityError originMismatch();
  static TicketSecurityError unknownKeyID();

  Case kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::int64_t code() const;
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const TicketSecurityError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  TicketSecurityError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Case kind_;
  std::string message_;
};

}  // namespace velkor
