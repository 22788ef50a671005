#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/TokenRecords.h"

// Makes keys and X.509 certificates for tokens the agent creates itself (the demo token) and for
// tokens built in tests.
namespace velkor::CertificateMinting {

using Bytes = std::vector<std::uint8_t>;

// A fresh RSA private key as PKCS#8 DER. Throws std::runtime_error when OpenSSL fails.
Bytes generateRSAPrivateKey(int bits);
// A fresh P-256 private key as PKCS#8 DER.
Bytes generateECPrivateKey();

struct CertificateProfile {
  // Subject attributes in order, e.g. {{"CN", "Alice"}, {"O", "Velkor"}}; may be empty.
  std::vector<std::pair<std::string, std::string>> subject;
  // Issuer attributes; empty means self-issued (issuer = subject, signed by the subject key).
  std::vector<std::pair<std::string, std::string>> issuer;
  // Serial number content bytes, as they should be encoded (a leading 00 keeps it positive).
  Bytes serial = {0x01};
  TimePoint notBefore;
  TimePoint notAfter;
  // KeyUsage in OpenSSL configuration syntax ("critical,digitalSignature,nonRepudiation");
  // nullopt leaves the extension out.
  std::optional<std::string> keyUsage;
  // ExtendedKeyUsage likewise ("clientAuth,emailProtection"); nullopt leaves it out.
  std::optional<std::string> extendedKeyUsage;
  // Other extensions, each {name, value} in OpenSSL configuration syntax.
  std::vector<std::pair<std::string, std::string>> extraExtensions;
};

// A certificate for the public half of `subjectKeyDER`, signed with SHA-256 by `issuerKeyDER`
// (the subject key itself when empty). Returns the certificate's DER. Throws std::runtime_error.
Bytes mintCertificate(const CertificateProfile& profile, const Bytes& subjectKeyDER,
                      const Bytes& issuerKeyDER = {});

}  // namespace velkor::CertificateMinting
