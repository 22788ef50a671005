#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Sizing of the one preallocated signature buffer handed to C_Sign (no length query first).
namespace velkor::RSASignatureBuffer {

// Key size in bits of the certificate's public key (the modulus length for RSA); 2048 when the
// bytes are not a certificate, the key cannot be read, or its size is not positive.
int keySizeBits(std::span<const std::uint8_t> certificateDER);

// Bytes to offer for a signature by a key of that size: 256 up to 2048 bits, 384 up to 3072,
// 512 above.
std::size_t bufferLength(int keySizeBits);

}  // namespace velkor::RSASignatureBuffer
