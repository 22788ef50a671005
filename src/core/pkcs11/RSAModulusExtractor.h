#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/pkcs11/PKCS11Types.h"

namespace velkor {

namespace RSAModulusExtractor {

// The modulus of the certificate's RSA public key as unsigned big-endian bytes without leading
// zeros (the form tokens report as CKA_MODULUS); absent when the bytes are not a certificate or
// its key is not RSA.
std::optional<Bytes> modulus(std::span<const std::uint8_t> certificateDER);

}  // namespace RSAModulusExtractor

}  // namespace velkor
