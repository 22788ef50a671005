#include "core/token/RSASignatureBuffer.h"

#include <openssl/err.h>

#include "core/util/OpenSSLSupport.h"

namespace velkor::RSASignatureBuffer {

int keySizeBits(std::span<const std::uint8_t> certificateDER) {
  constexpr int fallback = 2048;
  auto certificate = openssl::parseCertificateDER(certificateDER);
  if (!certificate) return fallback;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  if (key == nullptr) {
    ERR_clear_error();
    return fallback;
  }
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? bits : fallback;
}

}  // namespace velkor::RSASignatureBuffer
