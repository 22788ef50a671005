#include "tls/LocalRootCATrust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <array>

#include "BuildConfig.h"
#include "core/util/FileIO.h"
#include "tls/TLSDirectory.h"
#include "tls/TLSFiles.h"
#include "tls/X509Support.h"

namespace velkor::LocalRootCATrust {

namespace {

constexpr int rootValidityDays = 3650;

// The full root profile, self-signed with `key`. `subject` keeps the name of a root being
// reissued; without one the standard subject is used.
openssl::X509Ptr buildRootCertificate(EVP_PKEY* key, const X509_NAME* subject,
                                      Clock::TimePoint notBefore, Clock::TimePoint notAfter) {
  using tlsdetail::GeneralName;
  openssl::X509Ptr certificate = tlsdetail::newCertificate(
      key, {{"CN", std::string(rootCommonName)}, {"O", std::string(organizationName)}}, notBefore,
      notAfter);
  X509* x = certificate.get();
  if ((subject && X509_set_subject_name(x, subject) != 1) ||
      X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    throw CertificateStoreError::generationFailed("Could not set the root CA issuer");
  }
  tlsdetail::addBasicConstraints(x, /*critical=*/true, /*isCA=*/true, /*pathLength=*/0);
  tlsdetail::addKeyUsage(x, /*critical=*/false, {tlsdetail::keyCertSign, tlsdetail::cRLSign});
  // The root key lives on disk; the constraint keeps it from vouching for any other site.
  const std::string loopbackWithMask{'\x7f', '\x00', '\x00', '\x01',
                                     '\xff', '\xff', '\xff', '\xff'};
  tlsdetail::addPermittedSubtrees(x, /*critical=*/true,
                                  {{GeneralName::Kind::dnsName, build::agentHostName},
                                   {GeneralName::Kind::dnsName, "localhost"},
                                   {GeneralName::Kind::ipAddress, loopbackWithMask}});
  // Strict verifiers (OpenSSL's x509_strict, Python's default context) require it on a CA.
  tlsdetail::addSubjectKeyIdentifier(x);
  tlsdetail::signCertificate(x, key);
  return certificate;
}

// Whether a stored root has what strict verifiers and the name constraint need; roots made by
// earlier versions lack some of it.
bool hasCurrentProfile(X509* root) {
  const ASN1_OCTET_STRING* identifier = X509_get0_subject_key_id(root);
  const auto expected = tlsdetail::keyIdentifier(root);
  const bool current = identifier != nullptr &&
                       std::vector<std::uint8_t>(ASN1_STRING_get0_data(identifier),
                                                 ASN1_STRING_get0_data(identifier) +
                                                     ASN1_STRING_length(identifier)) == expected &&
                       tlsdetail::serialNumberOctets(root) <= 20 &&
                       X509_get_ext_by_NID(root, NID_name_constraints, -1) >= 0;
  ERR_clear_error();
  return current;
}

}  // namespace

std::filesystem::path tlsDirectory() {
  return velkor::tlsDirectory();
}

std::optional<std::filesystem::path> rootCertificateURL() {
  auto path = tlsDirectory() / rootCertificateFileName;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> rootCertificatePEM() {
  auto path = rootCertificateURL();
  if (!path) return std::nullopt;
  return readUTF8File(*path);
}

SigningMaterial loadSigningMaterial(const Clock& clock,
                                    const RootCertificateInstaller& installRoot) {
  const auto directory = tlsDirectory();
  const auto certificateURL = directory / rootCertificateFileName;
  const auto privateKeyURL = directory / rootPrivateKeyFileName;

  // Only a missing certificate file creates a root; a present certificate with a missing or broken
  // key is an error, so that a root already trusted elsewhere is never silently replaced.
  if (!std::filesystem::exists(certificateURL)) {
    generateRootCA(certificateURL, privateKeyURL, clock);
    auto der = pemDecode("CERTIFICATE", readUTF8File(certificateURL));
    if (installRoot) installRoot(der);
  }

  const std::string certificatePEM = readUTF8File(certificateURL);
  const std::string privateKeyPEM = readUTF8File(privateKeyURL);
  auto certificateDER = pemDecode("CERTIFICATE", certificatePEM);
  auto privateKeyDER = pemDecode("PRIVATE KEY", privateKeyPEM);
  SigningMaterial material;
  material.privateKey = tlsdetail::p256KeyFromPKCS8DER(privateKeyDER);
  material.certificate = openssl::parseCertificateDER(certificateDER);
  if (!material.certificate) {
    throw CertificateStoreError::generationFailed("Could not parse the certificate");
  }

  // Every server certificate signed with a foreign key would fail in every browser.
  if (X509_check_private_key(material.certificate.get(), material.privateKey.get()) != 1) {
    ERR_clear_error();
    throw CertificateStoreError::generationFailed("The root CA key " + privateKeyURL.string() +
                                                  " does not belong to the root CA certificate " +
                                                  certificateURL.string() +
                                                  "; remove both files to create a new root CA");
  }

  if (!hasCurrentProfile(material.certificate.get())) {
    // Same key, same subject and validity: trust already placed in the key still holds.
    material.certificate = buildRootCertificate(material.privateKey.get(),
                                                X509_get_subject_name(material.certificate.get()),
                                                tlsdetail::notBefore(material.certificate.get()),
                                                tlsdetail::notAfter(material.certificate.get()));
    auto der = openssl::certificateToDER(*material.certificate);
    writeFileAtomically(certificateURL, pemEncode("CERTIFICATE", der), FileAccess::publicReadable);
    if (installRoot) installRoot(der);
  }
  return material;
}

void generateRootCA(const std::filesystem::path& certificateURL,
                    const std::filesystem::path& privateKeyURL, const Clock& clock) {
  openssl::EVPPKeyPtr key = tlsdetail::generateP256Key();
  const auto now = clock.now();
  const auto notAfter = tlsdetail::addCalendarDays(now, rootValidityDays);
  if (!notAfter) throw CertificateStoreError::generationFailed("Could not compute root CA expiry");
  openssl::X509Ptr certificate = buildRootCertificate(key.get(), nullptr, now, *notAfter);

  // The key goes first: an interrupted creation then leaves no certificate, and the next start
  // creates a new pair, instead of a certificate whose key is gone or from another run.
  writeFileAtomically(privateKeyURL, pemEncode("PRIVATE KEY", openssl::privateKeyToPKCS8DER(*key)),
                      FileAccess::ownerOnly);
  writeFileAtomically(certificateURL,
                      pemEncode("CERTIFICATE", openssl::certificateToDER(*certificate)),
                      FileAccess::publicReadable);
}

std::vector<std::uint8_t> pemDecode(std::string_view label, std::string_view pem) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto beginAt = pem.find(begin);
  const auto endAt = pem.find(end);
  if (beginAt == std::string_view::npos || endAt == std::string_view::npos ||
      endAt < beginAt + begin.size()) {
    throw CertificateStoreError::generationFailed("Invalid PEM for " + std::string(label));
  }
  std::string body;
  for (char c : pem.substr(beginAt + begin.size(), endAt - beginAt - begin.size())) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  auto bytes = openssl::base64Decode(body);
  if (!bytes) {
    throw CertificateStoreError::generationFailed("Invalid PEM base64 for " + std::string(label));
  }
  return *bytes;
}

std::string pemEncode(std::string_view label, const std::vector<std::uint8_t>& der) {
  const std::string base64 = openssl::base64(der);
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t offset = 0; offset < base64.size(); offset += 64) {
    text += base64.substr(offset, 64);
    text += '\n';
  }
  if (base64.empty()) text += '\n';
  text += "-----END " + std::string(label) + "-----\n";
  return text;
}

}  // namespace velkor::LocalRootCATrust
