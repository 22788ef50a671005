#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one home for OpenSSL plumbing shared by core and tls: owners for OpenSSL objects, the
// error-queue text helpers, hashing and hexadecimal/Base64 rendering.
namespace velkor::openssl {

template <auto FreeFunction>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* object) const {
    FreeFunction(object);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using EVPPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using EVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX_free>>;
using BIGNUMPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BN_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION_free>>;
using ASN1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSSLDeleter<ASN1_INTEGER_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using PKCS8PrivateKeyInfoPtr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using ASN1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSSLDeleter<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpenSSLDeleter<BASIC_CONSTRAINTS_free>>;
using ExtendedKeyUsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, OpenSSLDeleter<EXTENDED_KEY_USAGE_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSSLDeleter<GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;
using GeneralSubtreePtr = std::unique_ptr<GENERAL_SUBTREE, OpenSSLDeleter<GENERAL_SUBTREE_free>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, OpenSSLDeleter<NAME_CONSTRAINTS_free>>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The text of a failed OpenSSL step: `what`, then ": " and the texts of every queued OpenSSL
// error, oldest first, joined by "; " (just `what` when none is queued). Clears the thread's error
// queue. Each layer throws its own error type with this text.
std::string failureText(std::string_view what);

// `count` bytes from OpenSSL's secure random generator. Throws std::runtime_error when it fails.
Bytes randomBytes(std::size_t count);

// SHA-1 / SHA-256 of the bytes. Throws std::runtime_error when OpenSSL fails.
std::array<std::uint8_t, 20> sha1(ByteView bytes);
std::array<std::uint8_t, 32> sha256(ByteView bytes);

std::string hexLower(ByteView bytes);
std::string hexUpper(ByteView bytes);

// Standard Base64 with padding and no line breaks.
std::string base64(ByteView bytes);
// Strict standard Base64: the alphabet only, padded to a multiple of four with at most two "=";
// white space, line breaks and anything else give nothing.
std::optional<Bytes> base64Decode(std::string_view text);

// Parses exactly one DER certificate spanning all the bytes; null when the bytes are anything else.
X509Ptr parseCertificateDER(ByteView der);

// The DER encoding of a certificate or private key object (PKCS#8 for keys).
Bytes certificateToDER(const X509& certificate);
Bytes privateKeyToPKCS8DER(const EVP_PKEY& key);
EVPPKeyPtr privateKeyFromPKCS8DER(ByteView der);

// True when `signature` is a PKCS#1 v1.5 RSA signature of exactly `digestInfo` (the DigestInfo
// a raw CKM_RSA_PKCS signing was given) under the certificate's public key. False for anything
// else, including a certificate that does not parse or holds no RSA key.
bool verifyRSAPKCS1DigestInfo(ByteView certificateDER, ByteView digestInfo, ByteView signature);

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velkor::openssl
