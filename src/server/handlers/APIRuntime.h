#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/AgentLogLevel.h"
#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/util/Clock.h"

namespace velkor {

// What the API handlers and the route execution need from the agent: readiness, the token
// manager's operations, the ticket service's checks and bookkeeping, the clock and the event log.
// AgentRuntime is the product's implementation; tests drive the handlers with fakes. Token and
// ticket operations run on the calling thread (a route worker, never an event loop), may block
// for as long as the work takes and throw the layer's own errors.
class APIRuntime {
 public:
  virtual ~APIRuntime() = default;

  virtual const std::string& agentVersion() const = 0;
  virtual std::string providerName() const = 0;
  virtual Clock::TimePoint startedAt() const = 0;
  virtual Clock::TimePoint now() const = 0;
  virtual bool isReady() const = 0;

  virtual TokenSnapshot tokenSnapshot() = 0;
  virtual std::vector<TokenCertificate> listCertificatesWithoutPIN() = 0;
  virtual SignResult sign(const SignRequest& request) = 0;

  virtual VerificationOutcome verifyProtectedRequest(
      std::optional<std::string_view> authorizationHeader,
      std::optional<std::string_view> originHeader, std::string_view requiredAction,
      Clock::TimePoint now) = 0;
  virtual void ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt,
                                 Clock::TimePoint now) = 0;
  virtual void consumeSign(const std::string& jti, Clock::TimePoint expiresAt,
                           Clock::TimePoint now) = 0;
  virtual void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt,
                                 Clock::TimePoint now) = 0;

  // Hands a line to the event log without waiting for it to be written.
  virtual void log(AgentLogLevel level, std::string message) = 0;
};

}  // namespace velkor
