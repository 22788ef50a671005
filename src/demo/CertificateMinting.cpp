#include "demo/CertificateMinting.h"

#include <stdexcept>

#include "core/util/OpenSSLSupport.h"
#include "tls/CertificateStoreError.h"
#include "tls/X509Support.h"

namespace velkor::CertificateMinting {

Bytes generateRSAPrivateKey(int bits) {
  openssl::EVPPKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) throw std::runtime_error(openssl::failureText("Key generation failed"));
  return openssl::privateKeyToPKCS8DER(*key);
}

Bytes generateECPrivateKey() try {
  return openssl::privateKeyToPKCS8DER(*tlsdetail::generateP256Key());
} catch (const CertificateStoreError& error) {
  throw std::runtime_error(error.message());
}

// The certificate is assembled by the same building blocks as the agent's TLS certificates; their
// failures, which speak of TLS certificates, become plain runtime errors here.
Bytes mintCertificate(const CertificateProfile& profile, const Bytes& subjectKeyDER,
                      const Bytes& issuerKeyDER) try {
  const openssl::EVPPKeyPtr subjectKey = openssl::privateKeyFromPKCS8DER(subjectKeyDER);
  const openssl::EVPPKeyPtr issuerKey =
      issuerKeyDER.empty() ? nullptr : openssl::privateKeyFromPKCS8DER(issuerKeyDER);
  const openssl::X509Ptr certificate = tlsdetail::newCertificate(
      subjectKey.get(), profile.subject, profile.notBefore, profile.notAfter);
  X509* x = certificate.get();
  tlsdetail::setSerialNumberOctets(x, profile.serial);
  tlsdetail::setIssuerName(x, profile.issuer.empty() ? profile.subject : profile.issuer);
  if (profile.keyUsage) tlsdetail::addConfiguredExtension(x, "keyUsage", *profile.keyUsage);
  if (profile.extendedKeyUsage) {
    tlsdetail::addConfiguredExtension(x, "extendedKeyUsage", *profile.extendedKeyUsage);
  }
  for (const auto& [name, value] : profile.extraExtensions) {
    tlsdetail::addConfiguredExtension(x, name, value);
  }
  tlsdetail::signCertificate(x, issuerKey ? issuerKey.get() : subjectKey.get());
  return openssl::certificateToDER(*certificate);
} catch (const CertificateStoreError& error) {
  throw std::runtime_error(error.message());
}

}  // namespace velkor::CertificateMinting
