#include "core/ticket/TicketSecurityService.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/ticket/Base64URL.h"
#include "core/ticket/JWKSDiskCacheStore.h"
#include "core/ticket/OriginCanonicalizer.h"
#include "core/ticket/TicketTime.h"
#include "core/util/ASCIIText.h"
#include "core/util/TextTrim.h"

namespace velkor {

namespace {

TicketSecurityError kidRequired() {
  return TicketSecurityError::agentTicketInvalid("kid header is required");
}

template <class Part>
std::unique_ptr<Part> required(std::unique_ptr<Part> part, const char* name) {
  if (!part) throw std::invalid_argument(std::string("TicketSecurityService needs a ") + name);
  return part;
}

}  // namespace

TicketSecurityService::TicketSecurityService(TicketSecurityConfig config, const Clock& clock)
    : TicketSecurityService(config, std::make_unique<JWKSClient>(config, JWKSDiskCacheStore()),
                            AgentTicketVerifier(config, clock),
                            std::make_unique<TicketJTIReplayStore>(config.signAttemptLimit, clock),
                            clock) {}

TicketSecurityService::TicketSecurityService(TicketSecurityConfig config,
                                             std::unique_ptr<JWKSClient> jwksClient,
                                             AgentTicketVerifier verifier,
                                             std::unique_ptr<TicketJTIReplayStore> replayStore,
                                             const Clock& clock)
    : config_(std::move(config)),
      clock_(&clock),
      jwksClient_(required(std::move(jwksClient), "JWKS client")),
      verifier_(std::move(verifier)),
      replayStore_(required(std::move(replayStore), "replay store")) {}

void TicketSecurityService::setEventHandler(JWKSClient::EventHandler handler) {
  jwksClient_->setEventHandler(std::move(handler));
}

JWKSClient::Status TicketSecurityService::status(Clock::TimePoint now) {
  return jwksClient_->status(now);
}

JWKSClient::Status TicketSecurityService::status() {
  return status(clock_->now());
}

std::size_t TicketSecurityService::consumedTicketCount() const {
  return replayStore_->consumedCount();
}

std::string_view TicketSecurityService::parseBearer(
    std::optional<std::string_view> authorizationHeader) {
  const std::string_view trimmed = trimWhitespaceAndNewlines(authorizationHeader.value_or(""));
  if (trimmed.empty()) throw TicketSecurityError::agentTicketMissing();
  // Only U+0020 separates scheme and token: a tab-separated header has no token. The trimmed text
  // neither starts nor ends with a space, so both pieces are non-empty when the space exists.
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) throw TicketSecurityError::agentTicketMissing();
  if (!equalsIgnoringASCIICase(trimmed.substr(0, space), "bearer")) {
    throw TicketSecurityError::agentTicketMissing();
  }
  return trimmed.substr(space + 1);
}

std::string TicketSecurityService::peekKID(std::string_view token) {
  const std::string_view headerPiece = token.substr(0, token.find('.'));
  const auto headerBytes = Base64URL::decode(headerPiece);
  if (!headerBytes) throw kidRequired();
  const auto header = nlohmann::json::parse(headerBytes->begin(), headerBytes->end(), nullptr,
                                            /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) throw kidRequired();
  const auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) throw kidRequired();
  const auto& text = kid->get_ref<const std::string&>();
  if (text.empty()) throw kidRequired();
  return text;
}

std::vector<std::uint8_t> TicketSecurityService::resolvePublicKey(const std::string& kid,
                                                                  Clock::TimePoint now) {
  try {
    return jwksClient_->publicKey(kid, now, /*forceRefresh=*/false);
  } catch (const TicketSecurityError& error) {
    if (error.kind() != TicketSecurityError::Case::unknownKeyID) throw;
  }
  // The backend may have rotated its keys since the last fetch; the forced answer stands.
  return jwksClient_->publicKey(kid, now, /*forceRefresh=*/true);
}

VerifiedAgentTicketContext TicketSecurityService::verifyOrThrow(
    std::optional<std::string_view> authorizationHeader,
    std::optional<std::string_view> originHeader, std::string_view requiredAction,
    Clock::TimePoint now) {
  const std::string_view token = parseBearer(authorizationHeader);
  if (!originHeader || trimWhitespaceAndNewlines(*originHeader).empty()) {
    throw TicketSecurityError::originMissing();
  }
  std::string requestOrigin = OriginCanonicalizer::canonicalize(*originHeader);
  const std::string kid = peekKID(token);
  const std::vector<std::uint8_t> publicKey = resolvePublicKey(kid, now);
  AgentTicketClaims claims = verifier_.verify(token, publicKey, kid, now);
  if (!claims.hasAction(requiredAction)) {
    throw TicketSecurityError::agentTicketActionDenied("action not allowed");
  }
  // Both sides are canonical already; equal texts match without parsing them again.
  if (requestOrigin != claims.origin &&
      !OriginCanonicalizer::originsMatch(requestOrigin, claims.origin)) {
    throw TicketSecurityError::originMismatch();
  }
  replayStore_->ensureNotConsumed(claims.jti, now);
  return VerifiedAgentTicketContext{std::move(claims), std::move(requestOrigin)};
}

TicketSecurityService::VerificationOutcome TicketSecurityService::verifyProtectedRequest(
    std::optional<std::string_view> authorizationHeader,
    std::optional<std::string_view> originHeader, std::string_view requiredAction,
    Clock::TimePoint now) noexcept {
  std::shared_ptr<const VerificationOutcome> outcome;
  try {
    try {
      outcome = std::make_shared<const VerificationOutcome>(VerificationOutcome::verified(
          verifyOrThrow(authorizationHeader, originHeader, requiredAction, now)));
    } catch (const TicketSecurityError& error) {
      outcome = std::make_shared<const VerificationOutcome>(VerificationOutcome::rejected(error));
    } catch (const std::exception& error) {
      outcome = std::make_shared<const VerificationOutcome>(
          VerificationOutcome::rejected(TicketSecurityError::agentTicketInvalid(error.what())));
    } catch (...) {
      outcome = std::make_shared<const VerificationOutcome>(VerificationOutcome::rejected(
          TicketSecurityError::agentTicketInvalid("agent_ticket verification failed")));
    }
    {
      std::lock_guard lock(mutex_);
      lastOutcome_ = outcome;
    }
    return *outcome;
  } catch (...) {
    // Only memory exhaustion gets here (building or copying the outcome). The request is refused
    // all the same; the last outcome is left as it was.
  }
  try {
    return VerificationOutcome::rejected(
        TicketSecurityError::agentTicketInvalid("agent_ticket verification failed"));
  } catch (...) {
    std::terminate();
  }
}

TicketSecurityService::VerificationOutcome TicketSecurityService::verifyProtectedRequest(
    std::optional<std::string_view> authorizationHeader,
    std::optional<std::string_view> originHeader, std::string_view requiredAction) noexcept {
  return verifyProtectedRequest(authorizationHeader, originHeader, requiredAction, clock_->now());
}

std::optional<TicketSecurityService::VerificationOutcome> TicketSecurityService::lastOutcome()
    const {
  std::shared_ptr<const VerificationOutcome> outcome;
  {
    std::lock_guard lock(mutex_);
    outcome = lastOutcome_;
  }
  if (!outcome) return std::nullopt;
  return *outcome;
}

void TicketSecurityService::validateSignBindings(const VerifiedAgentTicketContext& context,
                                                 std::string_view challengeID,
                                                 std::string_view purpose) {
  if (context.claims.challengeID != challengeID) {
    throw TicketSecurityError::agentTicketBindingMismatch(
        "challenge_id does not match agent_ticket");
  }
  if (context.claims.purpose != purpose) {
    throw TicketSecurityError::agentTicketBindingMismatch("purpose does not match agent_ticket");
  }
  if (!context.claims.hasAction(AgentTicketAction::sign)) {
    throw TicketSecurityError::agentTicketActionDenied("sign action not allowed");
  }
}

Clock::TimePoint TicketSecurityService::replayExpiry(Clock::TimePoint expiresAt) const {
  // The verifier accepts up to and including exp + skew, while the store forgets an entry once
  // its expiry is at or before now. One tick more keeps the entry through that last instant.
  const Clock::TimePoint lastAccepted = TicketTime::addSeconds(expiresAt, config_.clockSkewSeconds);
  if (lastAccepted == Clock::TimePoint::max()) return lastAccepted;
  return lastAccepted + Clock::TimePoint::duration(1);
}

void TicketSecurityService::ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt,
                                              Clock::TimePoint now) {
  replayStore_->reserveSignAttempt(jti, replayExpiry(expiresAt), now);
}

void TicketSecurityService::ensureSignAllowed(const std::string& jti, Clock::TimePoint expiresAt) {
  ensureSignAllowed(jti, expiresAt, clock_->now());
}

void TicketSecurityService::recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt,
                                              Clock::TimePoint now) {
  replayStore_->recordSignFailure(jti, replayExpiry(expiresAt), now);
}

void TicketSecurityService::recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt) {
  recordSignFailure(jti, expiresAt, clock_->now());
}

void TicketSecurityService::consumeSign(const std::string& jti, Clock::TimePoint expiresAt,
                                        Clock::TimePoint now) {
  replayStore_->consumeSign(jti, replayExpiry(expiresAt), now);
}

void TicketSecurityService::consumeSign(const std::string& jti, Clock::TimePoint expiresAt) {
  consumeSign(jti, expiresAt, clock_->now());
}

}  // namespace velkor
