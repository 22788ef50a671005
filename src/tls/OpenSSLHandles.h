#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace velkor {

// Owners for the OpenSSL objects the TLS identity hands out.
struct EVPKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

}  // namespace velkor
