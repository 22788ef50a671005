#include "core/ticket/JWKSKeyValidator.h"

#include "core/ticket/Base64URL.h"
#include "core/ticket/TicketSecurityError.h"

namespace velkor::JWKSKeyValidator {

namespace {
constexpr std::size_t kEd25519PublicKeyLength = 32;
}

void validate(const JWK& key) {
  if (key.kty != "OKP") throw TicketSecurityError::jwksCacheInvalid("unsupported jwk kty");
  if (key.crv != "Ed25519") throw TicketSecurityError::jwksCacheInvalid("unsupported jwk crv");
  if (key.alg != "EdDSA") throw TicketSecurityError::jwksCacheInvalid("unsupported jwk alg");
  if (key.use && *key.use != "sig") {
    throw TicketSecurityError::jwksCacheInvalid("unsupported jwk use");
  }
  if (key.kid.empty()) throw TicketSecurityError::jwksCacheInvalid("missing jwk kid");
  if (!Base64URL::decode(key.x)) {
    throw TicketSecurityError::jwksCacheInvalid("invalid jwk x encoding");
  }
}

void validate(const JWKSDocument& document) {
  if (document.keys.empty()) throw TicketSecurityError::jwksCacheInvalid("jwks document is empty");
  for (const JWK& key : document.keys) validate(key);
}

std::vector<std::uint8_t> keyData(const JWK& key) {
  validate(key);
  auto bytes = Base64URL::decode(key.x);
  if (!bytes || bytes->size() != kEd25519PublicKeyLength) {
    throw TicketSecurityError::jwksCacheInvalid("invalid ed25519 public key length");
  }
  return *bytes;
}

}  // namespace velkor::JWKSKeyValidator
