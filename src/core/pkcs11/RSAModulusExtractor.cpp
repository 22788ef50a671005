#include "core/pkcs11/RSAModulusExtractor.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/util/OpenSSLSupport.h"

namespace velkor::RSAModulusExtractor {

std::optional<Bytes> modulus(std::span<const std::uint8_t> certificateDER) {
  openssl::X509Ptr certificate = openssl::parseCertificateDER(certificateDER);
  if (!certificate) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());  // owned by the certificate
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;

  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return std::nullopt;
  openssl::BIGNUMPtr n(raw);
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n.get())), 0);
  if (BN_bn2bin(n.get(), bytes.data()) != static_cast<int>(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace velkor::RSAModulusExtractor
