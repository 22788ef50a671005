#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/AgentTicketClaims.h"
#include "core/ticket/AgentTicketVerifier.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/TicketJTIReplayStore.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/util/Clock.h"

namespace velkor {

// What a protected route learns from a ticket that passed every check.
struct VerifiedAgentTicketContext {
  AgentTicketClaims claims;
  std::string requestOrigin;  // the request's Origin header in canonical form

  bool operator==(const VerifiedAgentTicketContext&) const = default;
};

// The result of one request verification: the verified context or the refusal.
class VerificationOutcome {
 public:
  static VerificationOutcome verified(VerifiedAgentTicketContext context) {
    return VerificationOutcome(std::move(context));
  }
  static VerificationOutcome rejected(TicketSecurityError error) {
    return VerificationOutcome(std::move(error));
  }

  bool isVerified() const { return std::holds_alternative<VerifiedAgentTicketContext>(value_); }
  // nullptr unless the outcome is of that kind.
  const VerifiedAgentTicketContext* context() const {
    return std::get_if<VerifiedAgentTicketContext>(&value_);
  }
  const TicketSecurityError* error() const { return std::get_if<TicketSecurityError>(&value_); }

  bool operator==(const VerificationOutcome&) const = default;

 private:
  explicit VerificationOutcome(VerifiedAgentTicketContext context) : value_(std::move(context)) {}
  explicit VerificationOutcome(TicketSecurityError error) : value_(std::move(error)) {}

  std::variant<VerifiedAgentTicketContext, TicketSecurityError> value_;
};

// The one entry point of ticket security: verifies the Authorization and Origin headers of a
// protected request against a required action, checks a ticket's binding to a sign request and
// keeps the per-ticket signing bookkeeping.
//
// Thread safety: every operation may be called from any thread, and many verifications run at
// once. The parts guard their own state (the JWKS client fetches outside its lock); the service's
// own mutex covers only the last outcome and is never held while a part works. The replay checks
// and the consumption are separate steps: two requests with one ticket may both pass
// verification, and then consumeSign refuses the later one with agentTicketReplayed; the attempt
// check reserves its attempt atomically, so they never get more attempts than the limit.
class TicketSecurityService {
 public:
  using VerificationOutcome = velkor::VerificationOutcome;

  // Builds the parts from `config`: a JWKSDiskCacheStore at its default location, a JWKSClient
  // with its own HTTP session, an AgentTicketVerifier and a TicketJTIReplayStore limited to
  // config.signAttemptLimit attempts. `clock` is read by the overloads without `now`.
  explicit TicketSecurityService(TicketSecurityConfig config,
                                 const Clock& clock = SystemClock::shared());

  // Ready-made parts (none may be null).
  TicketSecurityService(TicketSecurityConfig config, std::unique_ptr<JWKSClient> jwksClient,
                        AgentTicketVerifier verifier,
                        std::unique_ptr<TicketJTIReplayStore> replayStore,
                        const Clock& clock = SystemClock::shared());

  TicketSecurityService(const TicketSecurityService&) = delete;
  TicketSecurityService& operator=(const TicketSecurityService&) = delete;

  const TicketSecurityConfig& config() const { return config_; }
  JWKSClient& jwksClient() { return *jwksClient_; }
  const AgentTicketVerifier& verifier() const { return verifier_; }
  TicketJTIReplayStore& replayStore() { return *replayStore_; }

  // Installs the handler on the JWKS client (an empty function removes it).
  void setEventHandler(JWKSClient::EventHandler handler);

  // The JWKS client's status at `now` (or at the clock's time).
  JWKSClient::Status status(Clock::TimePoint now);
  JWKSClient::Status status();

  // Tickets recorded as consumed by a successful signature.
  std::size_t consumedTicketCount() const;

  // The token of an "Authorization: Bearer <token>" header. Absent counts as empty; the text is
  // trimmed, split once at the first space (U+0020), the scheme matches "bearer" in any letter
  // case and the token is everything after that space. Anything else throws agentTicketMissing.
  // The result points into `authorizationHeader`.
  static std::string_view parseBearer(std::optional<std::string_view> authorizationHeader);

  // The "kid" of the token's header, read before the signature can be checked. Throws
  // agentTicketInvalid("kid header is required") when the header does not decode or has no kid.
  static std::string peekKID(std::string_view token);

  // The raw Ed25519 key for `kid` from the JWKS client; an unknownKeyID from the ordinary lookup
  // is retried once with a forced refresh, whose answer stands. Throws TicketSecurityError.
  std::vector<std::uint8_t> resolvePublicKey(const std::string& kid, Clock::TimePoint now);

  // Checks, in order: bearer token, Origin present and canonical, kid, public key, ticket
  // (structure, header, signature, claims), required action, origin match, replay state. Never
  // throws: every failure becomes a rejected outcome (a failure other than TicketSecurityError
  // becomes agentTicketInvalid with its description). The outcome is also kept as the last one.
  // Nothing is consumed here.
  VerificationOutcome verifyProtectedRequest(std::optional<std::string_view> authorizationHeader,
                                             std::optional<std::string_view> originHeader,
                                             std::string_view requiredAction,
                                             Clock::TimePoint now) noexcept;
  VerificationOutcome verifyProtectedRequest(std::optional<std::string_view> authorizationHeader,
                                             std::optional<std::string_view> originHeader,
                                             std::string_view requiredAction) noexcept;

  // The outcome of the verification that finished last; nullopt before the first one.
  std::optional<VerificationOutcome> lastOutcome() const;

  // The sign request's body against the verified ticket, in this order: challenge id, purpose
  // (agentTicketBindingMismatch), then the "sign" action (agentTicketActionDenied).
  static void validateSignBindings(const VerifiedAgentTicketContext& context,
                                   std::string_view challengeID, std::string_view purpose);

  // Signing bookkeeping, forwarded to the replay store. `expiresAt` is the ticket's exp; the store
  // remembers the ticket until just after exp + clock skew, the last instant the verifier still
  // accepts it, so a consumed ticket is refused for as long as it could verify. The replay store's
  // refusals (agentTicketReplayed, agentTicketAttemptLimit) are thrown unchanged.
  // ensureSignAllowed reserves one attempt (TicketJTIReplayStore::reserveSignAttempt), so that
  // concurrent signings with one ticket get no more PIN tries than signAttemptLimit; every
  // ensureSignAllowed that passes must be followed by consumeSign or recordSignFailure, which
  // settle the reservation.
  void ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  void ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt);
  void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt);
  void consumeSign(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  void consumeSign(const std::string& jti, Clock::TimePoint expiresAt);

  // The expiry handed to the replay store for a ticket whose exp is `expiresAt`.
  Clock::TimePoint replayExpiry(Clock::TimePoint expiresAt) const;

 private:
  VerifiedAgentTicketContext verifyOrThrow(std::optional<std::string_view> authorizationHeader,
                                           std::optional<std::string_view> originHeader,
                                           std::string_view requiredAction, Clock::TimePoint now);

  const TicketSecurityConfig config_;
  const Clock* clock_;
  const std::unique_ptr<JWKSClient> jwksClient_;
  const AgentTicketVerifier verifier_;
  const std::unique_ptr<TicketJTIReplayStore> replayStore_;

  mutable std::mutex mutex_;  // guards lastOutcome_ only
  std::shared_ptr<const VerificationOutcome> lastOutcome_;
};

}  // namespace velkor
