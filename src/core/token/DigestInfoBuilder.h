#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Wraps a SHA-256 digest in the PKCS #1 v1.5 DigestInfo that the token signs with raw
// CKM_RSA_PKCS (the agent hashes; the token only pads and signs).
namespace velkor::DigestInfoBuilder {

// DER prefix of DigestInfo { AlgorithmIdentifier { id-sha256, NULL }, OCTET STRING (32) }.
inline constexpr std::array<std::uint8_t, 19> sha256Prefix = {
    0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
inline constexpr std::size_t digestLength = 32;
inline constexpr std::size_t digestInfoLength = sha256Prefix.size() + digestLength;  // 51

// Prefix followed by the digest. Throws AgentError::digestError("SHA-256 digest must be exactly
// 32 bytes") for any other digest length.
std::vector<std::uint8_t> build(std::span<const std::uint8_t> digest);

// Checks a DigestInfo against the digest it must carry; throws AgentError::digestError with the
// first failing check's text.
void validate(std::span<const std::uint8_t> digestInfo,
              std::span<const std::uint8_t> expectedDigest);

}  // namespace velkor::DigestInfoBuilder
