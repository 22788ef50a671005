#include "server/AgentRuntime.h"

#include <utility>

namespace velkor {

AgentRuntime::AgentRuntime(AgentServerConfiguration configuration, PKCS11Manager& token,
                           TicketSecurityService& ticketSecurity,
                           std::optional<AgentEventLogBridge> eventLog, const Clock& clock)
    : clock_(&clock),
      startedAt_(clock_->now()),
      configuration_(std::move(configuration)),
      token_(token),
      ticketSecurity_(ticketSecurity),
      eventLog_(std::move(eventLog)) {}

void AgentRuntime::markReady() {
  std::lock_guard lock(readinessLock_);
  isReady_ = true;
}

void AgentRuntime::markInitializing() {
  std::lock_guard lock(readinessLock_);
  isReady_ = false;
}

bool AgentRuntime::isReady() const {
  std::lock_guard lock(readinessLock_);
  return isReady_;
}

TokenSnapshot AgentRuntime::tokenSnapshot() {
  return token_.tokenSnapshot();
}

std::vector<TokenCertificate> AgentRuntime::listCertificatesWithoutPIN() {
  return token_.listCertificatesWithoutPIN();
}

SignResult AgentRuntime::sign(const SignRequest& request) {
  return token_.sign(request);
}

VerificationOutcome AgentRuntime::verifyProtectedRequest(
    std::optional<std::string_view> authorizationHeader,
    std::optional<std::string_view> originHeader, std::string_view requiredAction,
    Clock::TimePoint now) {
  return ticketSecurity_.verifyProtectedRequest(authorizationHeader, originHeader, requiredAction,
                                                now);
}

void AgentRuntime::ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt,
                                     Clock::TimePoint now) {
  ticketSecurity_.ensureSignAllowed(jti, expiresAt, now);
}

void AgentRuntime::consumeSign(const std::string& jti, Clock::TimePoint expiresAt,
                               Clock::TimePoint now) {
  ticketSecurity_.consumeSign(jti, expiresAt, now);
}

void AgentRuntime::recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt,
                                     Clock::TimePoint now) {
  ticketSecurity_.recordSignFailure(jti, expiresAt, now);
}

void AgentRuntime::log(AgentLogLevel level, std::string message) {
  if (eventLog_) eventLog_->log(level, std::move(message));
}

}  // namespace velkor
