#pragma once

#include <cstdint>
#include <vector>

#include "core/ticket/JWKSDocument.h"

namespace velkor {

// The rules a published key must follow before the agent trusts it. Every failure is a
// TicketSecurityError::jwksCacheInvalid carrying the rule's message.
namespace JWKSKeyValidator {

// kty "OKP", crv "Ed25519", alg "EdDSA", use absent or "sig", kid non-empty, x base64url.
void validate(const JWK& key);

// A non-empty key list whose keys all pass; the first failing key rejects the document.
void validate(const JWKSDocument& document);

// The key rules, then x decoded to exactly 32 bytes (the raw Ed25519 public key).
std::vector<std::uint8_t> keyData(const JWK& key);

}  // namespace JWKSKeyValidator

}  // namespace velkor
