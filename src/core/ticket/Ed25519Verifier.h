#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Ed25519 signature verification (pure EdDSA, no pre-hash) with a raw 32-byte public key.
namespace velkor::Ed25519Verifier {

inline constexpr std::size_t publicKeyLength = 32;
inline constexpr std::size_t signatureLength = 64;

// True when `signature` is a valid Ed25519 signature of `message` under `publicKey`. A signature of
// the wrong length is simply invalid. A public key OpenSSL refuses to load (any length but 32)
// throws TicketSecurityError::agentTicketInvalid("invalid ed25519 public key").
bool verify(std::span<const std::uint8_t> publicKey, std::string_view message,
            std::span<const std::uint8_t> signature);

}  // namespace velkor::Ed25519Verifier
