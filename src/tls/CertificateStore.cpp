#include "tls/CertificateStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "BuildConfig.h"
#include "core/util/FileIO.h"
#include "tls/TLSFiles.h"
#include "tls/X509Support.h"

namespace velkor {

namespace {

constexpr int leafValidityDays = 365;
constexpr double minimumRemainingSeconds = 2'592'000;  // 30 days
constexpr std::string_view localIssuerType = "local-ca";

// Dates in metadata.json count seconds from 2001-01-01T00:00:00Z.
constexpr std::chrono::sys_seconds referenceDate{std::chrono::seconds{978'307'200}};
// Keeps decoded dates well inside what the clock's nanosecond ticks can hold.
constexpr double largestMetadataSeconds = 8.0e9;

double secondsSinceReferenceDate(Clock::TimePoint time) {
  return std::chrono::duration<double>(time - referenceDate).count();
}

struct Metadata {
  std::string spkiSHA256Hex;
  double notAfter = 0;
  std::optional<std::string> issuerType;
};

// Nothing when the file is missing, unreadable or not the expected shape: the caller then issues a
// new certificate instead of failing.
std::optional<Metadata> readMetadata(const std::filesystem::path& path) {
  std::string text;
  try {
    text = readUTF8File(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto pin = json.find("spkiSHA256Hex");
  auto notAfter = json.find("notAfter");
  auto issuerType = json.find("issuerType");
  if (pin == json.end() || !pin->is_string()) return std::nullopt;
  if (notAfter == json.end() || !notAfter->is_number()) return std::nullopt;
  Metadata metadata;
  metadata.spkiSHA256Hex = pin->get<std::string>();
  metadata.notAfter = notAfter->get<double>();
  if (!std::isfinite(metadata.notAfter) || std::fabs(metadata.notAfter) > largestMetadataSeconds) {
    return std::nullopt;
  }
  if (issuerType != json.end() && !issuerType->is_null()) {
    if (!issuerType->is_string()) return std::nullopt;
    metadata.issuerType = issuerType->get<std::string>();
  }
  return metadata;
}

void writeMetadata(const std::filesystem::path& path, const CertificateStore& store) {
  nlohmann::ordered_json json;
  json["spkiSHA256Hex"] = store.spkiSHA256Hex;
  json["notAfter"] = secondsSinceReferenceDate(store.notAfter);
  json["issuerType"] = localIssuerType;
  writeFileAtomically(path, json.dump(), FileAccess::publicReadable);
}

// Parsed the way the TLS server will parse them; nullptr when OpenSSL refuses the text.
openssl::X509Ptr parseCertificatePEM(const std::string& pem) {
  openssl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  openssl::X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
  ERR_clear_error();
  return certificate;
}

openssl::EVPPKeyPtr parsePrivateKeyPEM(const std::string& pem) {
  // An encrypted key must fail here rather than prompt on the terminal for a passphrase.
  auto noPassphrase = [](char*, int, int, void*) -> int { return -1; };
  openssl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  openssl::EVPPKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                              : nullptr);
  ERR_clear_error();
  return key;
}

// Whether `certificate` was signed by the current root. A certificate from a replaced root would
// no longer chain to the root the server sends and browsers trust.
bool isIssuedBy(X509* certificate, X509* root) {
  bool issued = X509_check_issued(root, certificate) == X509_V_OK &&
                X509_verify(certificate, X509_get0_pubkey(root)) == 1;
  ERR_clear_error();
  return issued;
}

// Certificates of earlier versions lack what strict verifiers require (an authority key
// identifier naming the root, a serial of at most 20 octets) or assert keyEncipherment, which an
// EC key cannot do; they are replaced once.
bool hasCurrentProfile(X509* certificate, X509* root) {
  const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(certificate);
  const ASN1_OCTET_STRING* rootIdentifier = X509_get0_subject_key_id(root);
  bool current = authority != nullptr && rootIdentifier != nullptr &&
                 ASN1_OCTET_STRING_cmp(authority, rootIdentifier) == 0 &&
                 tlsdetail::serialNumberOctets(certificate) <= 20 &&
                 X509_get_key_usage(certificate) == KU_DIGITAL_SIGNATURE;
  ERR_clear_error();
  return current;
}

std::optional<CertificateStore> reuseStored(const std::filesystem::path& certificateURL,
                                            const std::filesystem::path& privateKeyURL,
                                            const std::filesystem::path& metadataURL, X509* root,
                                            const Clock& clock) {
  if (!std::filesystem::exists(certificateURL) || !std::filesystem::exists(privateKeyURL)) {
    return std::nullopt;
  }
  auto metadata = readMetadata(metadataURL);
  if (!metadata) return std::nullopt;
  const double now = secondsSinceReferenceDate(clock.now());
  if (!(metadata->notAfter - now > minimumRemainingSeconds)) return std::nullopt;
  if (metadata->issuerType != localIssuerType) return std::nullopt;

  // Unreadable files are a fault to report, not a reason to replace them.
  std::string certificatePEM = readUTF8File(certificateURL);
  std::string privateKeyPEM = readUTF8File(privateKeyURL);
  if (certificatePEM.empty() || privateKeyPEM.empty()) return std::nullopt;
  openssl::X509Ptr certificate = parseCertificatePEM(certificatePEM);
  openssl::EVPPKeyPtr key = parsePrivateKeyPEM(privateKeyPEM);
  if (!certificate || !key) return std::nullopt;

  // An issuance interrupted between the two PEM writes leaves a new certificate beside the old key
  // and the old metadata; reusing that pair would fail every server start.
  bool keyMatches = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  if (!keyMatches) return std::nullopt;
  if (!isIssuedBy(certificate.get(), root)) return std::nullopt;
  if (!hasCurrentProfile(certificate.get(), root)) return std::nullopt;

  // The pin and expiry shown to the user are those of the certificate served, whatever a stale or
  // edited metadata file says.
  CertificateStore store{certificateURL,
                         privateKeyURL,
                         std::move(certificatePEM),
                         std::move(privateKeyPEM),
                         tlsdetail::spkiSHA256Hex(certificate.get()),
                         tlsdetail::notAfter(certificate.get())};
  if (!(secondsSinceReferenceDate(store.notAfter) - now > minimumRemainingSeconds)) {
    return std::nullopt;
  }
  // The file keeps the fraction of a second the certificate drops.
  if (metadata->spkiSHA256Hex != store.spkiSHA256Hex ||
      std::fabs(metadata->notAfter - secondsSinceReferenceDate(store.notAfter)) >= 1) {
    writeMetadata(metadataURL, store);
  }
  return store;
}

// Issues a server certificate under `root` and writes both PEM files.
CertificateStore issue(const std::filesystem::path& certificateURL,
                       const std::filesystem::path& privateKeyURL,
                       const LocalRootCATrust::SigningMaterial& root, const Clock& clock) {
  using tlsdetail::GeneralName;
  openssl::EVPPKeyPtr key = tlsdetail::generateP256Key();
  const auto now = clock.now();
  const auto notAfter = tlsdetail::addCalendarDays(now, leafValidityDays);
  if (!notAfter)
    throw CertificateStoreError::generationFailed("Could not compute certificate expiry");

  openssl::X509Ptr certificate = tlsdetail::newCertificate(
      key.get(), {{"CN", "Velkor Agent"}, {"O", std::string(LocalRootCATrust::organizationName)}},
      now, *notAfter);
  X509* x = certificate.get();
  if (X509_set_issuer_name(x, X509_get_subject_name(root.certificate.get())) != 1) {
    throw CertificateStoreError::generationFailed("Could not set the certificate issuer");
  }
  tlsdetail::addBasicConstraints(x, /*critical=*/true, /*isCA=*/false, std::nullopt);
  tlsdetail::addSubjectAltName(
      x, /*critical=*/false,
      {{GeneralName::Kind::dnsName, build::agentHostName},
       {GeneralName::Kind::dnsName, "localhost"},
       {GeneralName::Kind::ipAddress, std::string{'\x7f', '\x00', '\x00', '\x01'}}});
  // An EC key signs (ECDHE); it cannot encipher a key, so keyEncipherment is not asserted.
  tlsdetail::addKeyUsage(x, /*critical=*/false, {tlsdetail::digitalSignature});
  tlsdetail::addServerAuthExtendedKeyUsage(x, /*critical=*/false);
  tlsdetail::addAuthorityKeyIdentifier(x, root.certificate.get());
  tlsdetail::signCertificate(x, root.privateKey.get());

  CertificateStore store;
  store.certificateURL = certificateURL;
  store.privateKeyURL = privateKeyURL;
  store.certificatePEM = LocalRootCATrust::pemEncode("CERTIFICATE", openssl::certificateToDER(*x));
  store.privateKeyPEM =
      LocalRootCATrust::pemEncode("PRIVATE KEY", openssl::privateKeyToPKCS8DER(*key));
  store.spkiSHA256Hex = tlsdetail::spkiSHA256Hex(x);
  store.notAfter = *notAfter;

  writeFileAtomically(certificateURL, store.certificatePEM, FileAccess::publicReadable);
  writeFileAtomically(privateKeyURL, store.privateKeyPEM, FileAccess::ownerOnly);
  return store;
}

}  // namespace

CertificateStore CertificateStore::loadOrCreate(
    const Clock& clock, const LocalRootCATrust::RootCertificateInstaller& installRoot) {
  const auto directory = tlsDirectory();
  const auto certificateURL = directory / certificateFileName;
  const auto privateKeyURL = directory / privateKeyFileName;
  const auto metadataURL = directory / metadataFileName;

  // The root is checked on every start, also when the server certificate is reused: a root whose
  // key and certificate do not match must stop the start rather than wait for the next issuance.
  auto root = LocalRootCATrust::loadSigningMaterial(clock, installRoot);
  if (auto stored =
          reuseStored(certificateURL, privateKeyURL, metadataURL, root.certificate.get(), clock)) {
    return *stored;
  }

  // PEM files written before a failed metadata write stay; the missing metadata makes the next
  // start issue again.
  CertificateStore store = issue(certificateURL, privateKeyURL, root, clock);
  writeMetadata(metadataURL, store);
  return store;
}

CertificateStore CertificateStore::generateCASignedLeafCertificate(
    const std::filesystem::path& certificateURL, const std::filesystem::path& privateKeyURL,
    const Clock& clock, const LocalRootCATrust::RootCertificateInstaller& installRoot) {
  return issue(certificateURL, privateKeyURL,
               LocalRootCATrust::loadSigningMaterial(clock, installRoot), clock);
}

}  // namespace velkor
