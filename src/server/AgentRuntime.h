#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/log/AgentEventLogBridge.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/token/PKCS11Manager.h"
#include "core/util/Clock.h"
#include "server/AgentServerConfiguration.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// The one shared object through which request handling reaches the token and the ticket
// machinery. It borrows both from their owner (the application, or a test), which keeps them alive
// for the runtime's lifetime; every field but the readiness flag is fixed after construction, and
// the token module changes only through the token owner's switchModule. Token and ticket
// operations run on the calling thread: the route worker that took the request (the server's one
// hand-off, see Router's DeferredRoute) does the whole of it.
class AgentRuntime final : public APIRuntime {
 public:
  // `eventLog`: lines are dropped when absent.
  AgentRuntime(AgentServerConfiguration configuration, PKCS11Manager& token,
               TicketSecurityService& ticketSecurity,
               std::optional<AgentEventLogBridge> eventLog = std::nullopt,
               const Clock& clock = SystemClock::shared());
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  const AgentServerConfiguration& configuration() const { return configuration_; }

  // Set once the bootstrap has finished, and again after a token module switch.
  void markReady();
  // While the token module is being switched: token requests get "Agent is initializing".
  void markInitializing();

  const std::string& agentVersion() const override { return configuration_.agentVersion; }
  std::string providerName() const override { return token_.providerNameValue(); }
  Clock::TimePoint startedAt() const override { return startedAt_; }
  Clock::TimePoint now() const override { return clock_->now(); }
  bool isReady() const override;

  TokenSnapshot tokenSnapshot() override;
  std::vector<TokenCertificate> listCertificatesWithoutPIN() override;
  SignResult sign(const SignRequest& request) override;

  VerificationOutcome verifyProtectedRequest(std::optional<std::string_view> authorizationHeader,
                                             std::optional<std::string_view> originHeader,
                                             std::string_view requiredAction,
                                             Clock::TimePoint now) override;
  void ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt,
                         Clock::TimePoint now) override;
  void consumeSign(const std::string& jti, Clock::TimePoint expiresAt,
                   Clock::TimePoint now) override;
  void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt,
                         Clock::TimePoint now) override;

  void log(AgentLogLevel level, std::string message) override;

 private:
  const Clock* clock_;
  const Clock::TimePoint startedAt_;
  mutable std::mutex readinessLock_;
  bool isReady_ = false;
  const AgentServerConfiguration configuration_;
  PKCS11Manager& token_;
  TicketSecurityService& ticketSecurity_;
  std::optional<AgentEventLogBridge> eventLog_;
};

}  // namespace velkor
