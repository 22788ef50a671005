#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/AgentTicketClaims.h"
#include "core/util/Clock.h"

namespace velkor {

// The decoded JOSE header of a ticket. Members other than these three are ignored.
struct JWTHeader {
  std::string alg;
  std::optional<std::string> typ;
  std::optional<std::string> kid;

  // Throws TicketSecurityError::agentTicketInvalid with a fixed description when the bytes are
  // not a JSON object, "alg" is missing or not a string, or "typ"/"kid" is present but not a
  // string (JSON null counts as absent).
  static JWTHeader decode(std::span<const std::uint8_t> bytes);
};

// The decoded ticket payload; every claim optional, JSON null counting as absent, unknown members
// ignored. Time claims must be JSON integers (no fraction, no exponent) within 64 bits.
struct JWTPayload {
  std::optional<std::string> iss;
  std::optional<std::string> aud;
  std::optional<std::string> typ;
  std::optional<std::string> jti;
  std::optional<std::string> challengeID;   // "challenge_id"
  std::optional<std::string> customerUUID;  // "customer_uuid"
  std::optional<std::string> origin;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> actions;
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> nbf;
  std::optional<std::int64_t> exp;

  // Throws TicketSecurityError::agentTicketInvalid with a fixed description naming the member
  // when the bytes are not a JSON object or a member has the wrong JSON type.
  static JWTPayload decode(std::span<const std::uint8_t> bytes);
};

// Turns a compact EdDSA ticket into trusted claims: structure, header, signature, then claims.
// Holds only its configuration (issuer, audience, clock skew) and the clock it reads when the
// caller gives no time; it never touches the network or the replay store, and is safe to share
// between threads.
class AgentTicketVerifier {
 public:
  explicit AgentTicketVerifier(TicketSecurityConfig config,
                               const Clock& clock = SystemClock::shared());

  // `publicKey` is the raw 32-byte Ed25519 key the caller resolved for `kid`. Every failure is
  // a TicketSecurityError: agentTicketMissing, agentTicketExpired, originMissing (blank origin
  // claim) or agentTicketInvalid with the check's message. Undecodable header or payload JSON
  // and a public key OpenSSL refuses are also reported as agentTicketInvalid (see JWTHeader,
  // JWTPayload, Ed25519Verifier) instead of escaping as another exception type.
  AgentTicketClaims verify(std::string_view token, std::span<const std::uint8_t> publicKey,
                           std::string_view kid, Clock::TimePoint now) const;
  // The same, at the injected clock's current time.
  AgentTicketClaims verify(std::string_view token, std::span<const std::uint8_t> publicKey,
                           std::string_view kid) const;

  const TicketSecurityConfig& config() const { return config_; }

 private:
  AgentTicketClaims mapClaims(const JWTPayload& payload, std::string_view kid,
                              Clock::TimePoint now) const;

  TicketSecurityConfig config_;
  const Clock* clock_;
};

}  // namespace velkor
