#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The key size that sizes the one preallocated signature buffer handed to C_Sign (no length
// query first; see PKCS11Library::signatureBufferLength).
namespace velkor::RSASignatureBuffer {

// Key size in bits of the certificate's public key (the modulus length for RSA); 2048 when the
// bytes are not a certificate, the key cannot be read, or its size is not positive.
int keySizeBits(std::span<const std::uint8_t> certificateDER);

}  // namespace velkor::RSASignatureBuffer
