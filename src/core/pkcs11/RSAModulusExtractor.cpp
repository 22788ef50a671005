#include "core/pkcs11/RSAModulusExtractor.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace velkor::RSAModulusExtractor {

namespace {
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
}  // namespace

std::optional<Bytes> modulus(std::span<const std::uint8_t> certificateDER) {
  if (certificateDER.empty()) return std::nullopt;
  const unsigned char* cursor = certificateDER.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDER.size())),
                      &X509_free);
  if (!certificate) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());  // owned by the certificate
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;

  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return std::nullopt;
  BignumPtr n(raw, &BN_free);
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n.get())), 0);
  if (BN_bn2bin(n.get(), bytes.data()) != static_cast<int>(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace velkor::RSAModulusExtractor
