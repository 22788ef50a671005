#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/model/TokenRecords.h"

// Turns a token's DER certificate into the display record and decides whether it may sign.
namespace velkor::CertificateParser {

// Every field of the record from the certificate's DER bytes; `label` is taken as given.
// Throws AgentError::certificateReadFailed("Invalid certificate DER encoding") when the bytes are
// not exactly one DER certificate.
TokenCertificate parse(std::span<const std::uint8_t> der, const std::string& label);

// True when the certificate is inside its validity period at `now` (both ends inclusive) and its
// key usage allows signing (no KeyUsage extension, or digitalSignature or nonRepudiation set).
// Never throws: bytes that are not a certificate give false.
bool isValidForSigning(std::span<const std::uint8_t> der, TimePoint now);
bool isValidForSigning(std::span<const std::uint8_t> der);  // at the system clock's now

// The same for a certificate already parsed from `der` (parsing a certificate is the costly part
// with OpenSSL 3, which decodes the public key eagerly; callers that need several answers parse
// once).
TokenCertificate parse(const X509& certificate, std::span<const std::uint8_t> der,
                       const std::string& label);
bool isValidForSigning(const X509& certificate, TimePoint now);

// Size in bits of the certificate's public key (the modulus length for RSA); nullopt when the key
// cannot be read or gives no positive size. The one place the agent reads a key's size: for the
// record's description and for the signature buffer.
std::optional<int> publicKeyBits(const X509& certificate);

}  // namespace velkor::CertificateParser
