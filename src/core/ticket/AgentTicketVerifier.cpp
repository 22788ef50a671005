#include "core/ticket/AgentTicketVerifier.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/ticket/Base64URL.h"
#include "core/ticket/Ed25519Verifier.h"
#include "core/ticket/OriginCanonicalizer.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketTime.h"
#include "core/util/ASCIIText.h"
#include "core/util/AgentAPIValidation.h"
#include "core/util/TextTrim.h"

namespace velkor {

namespace {

using nlohmann::json;

// An iat may lie this far (beyond the skew) in the future before it is refused.
constexpr double maximumIssuedAtLeadSeconds = 300;

TicketSecurityError invalid(std::string message) {
  return TicketSecurityError::agentTicketInvalid(std::move(message));
}

// Parses without exceptions; nlohmann refuses ill-formed UTF-8, so every string kept is valid
// UTF-8 and can later be written into a JSON reply.
std::optional<json> parseObject(std::span<const std::uint8_t> bytes) {
  json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A member that is absent or JSON null is nullptr; the caller checks the type of the rest.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optionalString(const json& object, const char* name,
                                          const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw invalid(where + " " + name + " must be a string");
  return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* name,
                                            const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  throw invalid(where + " " + name + " must be an integer");
}

std::optional<std::vector<std::string>> optionalStringArray(const json& object, const char* name,
                                                            const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  TicketSecurityError wrongType = invalid(where + " " + name + " must be an array of strings");
  if (!value->is_array()) throw wrongType;
  std::vector<std::string> result;
  result.reserve(value->size());
  for (const json& element : *value) {
    if (!element.is_string()) throw wrongType;
    result.push_back(element.get<std::string>());
  }
  return result;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

JWTHeader JWTHeader::decode(std::span<const std::uint8_t> bytes) {
  static const std::string where = "agent_ticket header";
  auto object = parseObject(bytes);
  if (!object) throw invalid(where + " is not a JSON object");
  auto alg = optionalString(*object, "alg", where);
  if (!alg) throw invalid(where + " alg must be a string");
  return JWTHeader{std::move(*alg), optionalString(*object, "typ", where),
                   optionalString(*object, "kid", where)};
}

JWTPayload JWTPayload::decode(std::span<const std::uint8_t> bytes) {
  static const std::string where = "agent_ticket claim";
  auto object = parseObject(bytes);
  if (!object) throw invalid("agent_ticket payload is not a JSON object");
  JWTPayload payload;
  payload.iss = optionalString(*object, "iss", where);
  payload.aud = optionalString(*object, "aud", where);
  payload.typ = optionalString(*object, "typ", where);
  payload.jti = optionalString(*object, "jti", where);
  payload.challengeID = optionalString(*object, "challenge_id", where);
  payload.customerUUID = optionalString(*object, "customer_uuid", where);
  payload.origin = optionalString(*object, "origin", where);
  payload.purpose = optionalString(*object, "purpose", where);
  payload.actions = optionalStringArray(*object, "actions", where);
  payload.iat = optionalInteger(*object, "iat", where);
  payload.nbf = optionalInteger(*object, "nbf", where);
  payload.exp = optionalInteger(*object, "exp", where);
  return payload;
}

AgentTicketVerifier::AgentTicketVerifier(TicketSecurityConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(&clock) {}

AgentTicketClaims AgentTicketVerifier::verify(std::string_view token,
                                              std::span<const std::uint8_t> publicKey,
                                              std::string_view kid) const {
  return verify(token, publicKey, kid, clock_->now());
}

AgentTicketClaims AgentTicketVerifier::verify(std::string_view token,
                                              std::span<const std::uint8_t> publicKey,
                                              std::string_view kid, Clock::TimePoint now) const {
  std::string_view trimmed = trimWhitespaceAndNewlines(token);
  if (trimmed.empty()) throw TicketSecurityError::agentTicketMissing();

  auto pieces = splitKeepingEmpty(trimmed, '.');
  if (pieces.size() != 3) throw invalid("malformed agent_ticket");

  auto headerBytes = Base64URL::decode(pieces[0]);
  if (!headerBytes) throw invalid("invalid header encoding");
  auto payloadBytes = Base64URL::decode(pieces[1]);
  if (!payloadBytes) throw invalid("invalid payload encoding");
  auto signature = Base64URL::decode(pieces[2]);
  if (!signature) throw invalid("invalid signature encoding");

  JWTHeader header = JWTHeader::decode(*headerBytes);
  if (header.alg != "EdDSA") {
    if (asciiLowercase(header.alg) == "none") throw invalid("alg none is not allowed");
    throw invalid("unexpected signing algorithm");
  }
  if (header.typ != "JWT") throw invalid("invalid jwt typ header");
  if (!header.kid || header.kid->empty()) throw invalid("kid header is required");
  if (*header.kid != kid) throw invalid("kid header mismatch");

  // The signature covers the text as received, not a re-encoding of the decoded bytes.
  std::string_view signingInput = trimmed.substr(0, pieces[0].size() + 1 + pieces[1].size());
  if (!Ed25519Verifier::verify(publicKey, signingInput, *signature)) {
    throw invalid("invalid agent_ticket signature");
  }

  // Only signed bytes reach the claim decoder.
  return mapClaims(JWTPayload::decode(*payloadBytes), kid, now);
}

AgentTicketClaims AgentTicketVerifier::mapClaims(const JWTPayload& payload, std::string_view kid,
                                                 Clock::TimePoint now) const {
  if (payload.iss != config_.issuer) throw invalid("invalid issuer");
  if (payload.aud != config_.audience) throw invalid("invalid audience");
  if (payload.typ != AgentTicketType::agentTicket) throw invalid("invalid agent_ticket type");
  if (!payload.jti || payload.jti->empty()) throw invalid("jti is required");
  if (!payload.challengeID || !AgentAPIValidation::validateChallengeID(*payload.challengeID)) {
    throw invalid("invalid challenge_id");
  }
  if (!payload.customerUUID || !AgentAPIValidation::validateChallengeID(*payload.customerUUID)) {
    throw invalid("invalid customer_uuid");
  }
  if (!payload.origin || payload.origin->empty()) throw invalid("origin is required");
  std::string origin = OriginCanonicalizer::canonicalize(*payload.origin);
  if (!payload.purpose || !AgentAPIValidation::validatePurpose(*payload.purpose)) {
    throw invalid("invalid purpose");
  }
  if (!payload.actions || payload.actions->empty()) throw invalid("actions are required");
  if (!payload.iat || !payload.nbf || !payload.exp) {
    throw invalid("iat, nbf and exp are required");
  }

  const double skew = config_.clockSkewSeconds;
  Clock::TimePoint issuedAt = TicketTime::fromUnixSeconds(*payload.iat);
  Clock::TimePoint notBefore = TicketTime::fromUnixSeconds(*payload.nbf);
  Clock::TimePoint expiresAt = TicketTime::fromUnixSeconds(*payload.exp);
  // All three comparisons are strict: a time exactly at its bound passes.
  if (TicketTime::addSeconds(now, skew) < notBefore) throw invalid("agent_ticket not yet valid");
  if (now > TicketTime::addSeconds(expiresAt, skew))
    throw TicketSecurityError::agentTicketExpired();
  if (issuedAt > TicketTime::addSeconds(now, skew + maximumIssuedAtLeadSeconds)) {
    throw invalid("agent_ticket issued too far in the future");
  }

  return AgentTicketClaims{
      .typ = *payload.typ,
      .jti = *payload.jti,
      .challengeID = *payload.challengeID,
      .customerUUID = *payload.customerUUID,
      .origin = std::move(origin),
      .purpose = *payload.purpose,
      .actions = *payload.actions,
      .issuer = *payload.iss,
      .audience = *payload.aud,
      .issuedAt = issuedAt,
      .notBefore = notBefore,
      .expiresAt = expiresAt,
      .kid = std::string(kid),
  };
}

}  // namespace velkor
