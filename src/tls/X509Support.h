#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/OpenSSLSupport.h"

// Building blocks of every X.509 certificate the agent makes: the root CA, the server
// certificate, and the demo token's signing certificate. Every OpenSSL failure is turned into
// CertificateStoreError::generationFailed here, with OpenSSL's own reason appended.
namespace velkor::tlsdetail {

using Bytes = std::vector<std::uint8_t>;

// Name attributes in order, by OpenSSL short name: {{"CN", "Alice"}, {"O", "Velkor"}}.
using NameAttributes = std::vector<std::pair<std::string, std::string>>;

// `start` plus `days` calendar days (UTC has no daylight-saving shifts, so a day is 86400 s);
// nothing when the result is beyond what the clock can represent.
std::optional<Clock::TimePoint> addCalendarDays(Clock::TimePoint start, int days);

openssl::EVPPKeyPtr generateP256Key();

// A version 3 certificate carrying `subjectKey`, the subject name, a fresh random serial of at
// most 20 octets and the validity period in whole seconds. The issuer is left to the caller.
openssl::X509Ptr newCertificate(EVP_PKEY* subjectKey, const NameAttributes& subject,
                                Clock::TimePoint notBefore, Clock::TimePoint notAfter);

void setIssuerName(X509* certificate, const NameAttributes& issuer);
// Replaces the serial with an INTEGER of exactly these content octets, as given (a leading 00
// keeps it positive), so tokens made for tests can choose leading zeros and signs.
void setSerialNumberOctets(X509* certificate, std::span<const std::uint8_t> octets);

// One GeneralName: a host name, or raw IPv4 address bytes (address and mask in a name constraint).
struct GeneralName {
  enum class Kind { dnsName, ipAddress };
  Kind kind;
  std::string value;
};

// keyUsage bit positions (RFC 5280, 4.2.1.3).
enum KeyUsageBit : int {
  digitalSignature = 0,
  keyEncipherment = 2,
  keyCertSign = 5,
  cRLSign = 6,
};

// Extensions are appended in call order.
void addBasicConstraints(X509* certificate, bool critical, bool isCA,
                         std::optional<long> pathLength);
void addKeyUsage(X509* certificate, bool critical, std::initializer_list<KeyUsageBit> bits);
void addServerAuthExtendedKeyUsage(X509* certificate, bool critical);
void addSubjectAltName(X509* certificate, bool critical, const std::vector<GeneralName>& names);
void addPermittedSubtrees(X509* certificate, bool critical, const std::vector<GeneralName>& names);
// subjectKeyIdentifier (not critical) of the certificate's own key.
void addSubjectKeyIdentifier(X509* certificate);
// authorityKeyIdentifier (not critical) naming the issuer's subjectKeyIdentifier.
void addAuthorityKeyIdentifier(X509* certificate, X509* issuer);
// An extension in OpenSSL configuration syntax, e.g. ("keyUsage", "critical,digitalSignature");
// "hash" identifiers refer to the certificate's own key.
void addConfiguredExtension(X509* certificate, const std::string& name, const std::string& value);

// SHA-1 of the subjectPublicKey BIT STRING (RFC 5280, 4.2.1.2, method 1).
Bytes keyIdentifier(X509* certificate);
// Content octets of the serial number's DER INTEGER; RFC 5280 allows at most 20.
std::size_t serialNumberOctets(const X509* certificate);
Clock::TimePoint notBefore(const X509* certificate);
Clock::TimePoint notAfter(const X509* certificate);

// ecdsa-with-SHA256 over the to-be-signed certificate.
void signCertificate(X509* certificate, EVP_PKEY* issuerKey);

// Accepts only an unencrypted PKCS#8 PrivateKeyInfo holding a P-256 key.
openssl::EVPPKeyPtr p256KeyFromPKCS8DER(std::span<const std::uint8_t> der);

// SHA-256 of the certificate's DER SubjectPublicKeyInfo, as 64 lower-case hexadecimal digits.
std::string spkiSHA256Hex(X509* certificate);

}  // namespace velkor::tlsdetail
