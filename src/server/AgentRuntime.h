#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log/AgentEventLogBridge.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/SigningService.h"
#include "core/util/Clock.h"
#include "server/AgentServerConfiguration.h"
#include "server/handlers/APIRuntime.h"

namespace velkor {

// The one shared object through which request handling reaches the token and the ticket
// machinery. Built once per process; every field but the readiness flag is fixed after
// construction, and the token module changes only through the manager's switchModule. Token and
// ticket operations run on the calling thread: the route worker that took the request (the
// server's one hand-off, see Router's DeferredRoute) does the whole of it.
class AgentRuntime final : public APIRuntime {
 public:
  struct Parts {
    // The token provider's signing service; the environment's provider when null.
    std::shared_ptr<SigningService> signingService;
    // Built from the configuration's ticket settings when null.
    std::unique_ptr<TicketSecurityService> ticketSecurity;
    // Lines are dropped when absent.
    std::optional<AgentEventLogBridge> eventLog;
    const Clock* clock = nullptr;  // the system clock when null
  };

  explicit AgentRuntime(AgentServerConfiguration configuration);
  AgentRuntime(AgentServerConfiguration configuration, Parts parts);
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  const AgentServerConfiguration& configuration() const { return configuration_; }
  PKCS11Manager& manager() { return *manager_; }
  TicketSecurityService& ticketSecurity() { return *ticketSecurity_; }

  // Set once the bootstrap has finished, and again after a token module switch.
  void markReady();
  // While the token module is being switched: token requests get "Agent is initializing".
  void markInitializing();

  const std::string& agentVersion() const override { return configuration_.agentVersion; }
  std::string providerName() const override { return manager_->providerNameValue(); }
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
  std::unique_ptr<PKCS11Manager> manager_;
  std::unique_ptr<TicketSecurityService> ticketSecurity_;
  std::optional<AgentEventLogBridge> eventLog_;
};

}  // namespace velkor
