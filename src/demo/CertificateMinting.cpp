#include "demo/CertificateMinting.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>

#include "core/util/OpenSSLSupport.h"

namespace velkor::CertificateMinting {

namespace {

using namespace openssl;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + takeErrorText());
}

Bytes generate(EVPPKeyPtr key) {
  if (!key) fail("Key generation failed");
  return privateKeyToPKCS8DER(*key);
}

X509NamePtr makeName(const std::vector<std::pair<std::string, std::string>>& attributes) {
  X509NamePtr name(X509_NAME_new());
  if (!name) fail("Name allocation failed");
  for (const auto& [field, value] : attributes) {
    if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      fail("Invalid name attribute " + field);
    }
  }
  return name;
}

void setTime(ASN1_TIME* target, TimePoint when) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (ASN1_TIME_set(target, static_cast<time_t>(seconds)) == nullptr) fail("Invalid time");
}

void addExtension(X509* certificate, X509V3_CTX* context, const std::string& name,
                  const std::string& value) {
  X509ExtensionPtr extension(X509V3_EXT_conf(nullptr, context, name.c_str(), value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    fail("Invalid extension " + name + "=" + value);
  }
}

}  // namespace

Bytes generateRSAPrivateKey(int bits) {
  return generate(EVPPKeyPtr(EVP_RSA_gen(static_cast<unsigned int>(bits))));
}

Bytes generateECPrivateKey() {
  return generate(EVPPKeyPtr(EVP_EC_gen("P-256")));
}

Bytes mintCertificate(const CertificateProfile& profile, const Bytes& subjectKeyDER,
                      const Bytes& issuerKeyDER) {
  EVPPKeyPtr subjectKey = privateKeyFromPKCS8DER(subjectKeyDER);
  EVPPKeyPtr issuerKey = issuerKeyDER.empty() ? nullptr : privateKeyFromPKCS8DER(issuerKeyDER);
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    fail("Certificate allocation failed");
  }

  // The serial's content bytes as given, so tests can choose leading zeros and signs.
  Bytes encodedSerial = {0x02, static_cast<std::uint8_t>(profile.serial.size())};
  encodedSerial.insert(encodedSerial.end(), profile.serial.begin(), profile.serial.end());
  const unsigned char* cursor = encodedSerial.data();
  ASN1IntegerPtr serial(
      d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(encodedSerial.size())));
  if (!serial || X509_set_serialNumber(certificate.get(), serial.get()) != 1) {
    fail("Invalid serial number");
  }

  X509NamePtr subject = makeName(profile.subject);
  X509NamePtr issuer =
      profile.issuer.empty() ? makeName(profile.subject) : makeName(profile.issuer);
  if (X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer.get()) != 1 ||
      X509_set_pubkey(certificate.get(), subjectKey.get()) != 1) {
    fail("Certificate assembly failed");
  }
  setTime(X509_getm_notBefore(certificate.get()), profile.notBefore);
  setTime(X509_getm_notAfter(certificate.get()), profile.notAfter);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  if (profile.keyUsage) addExtension(certificate.get(), &context, "keyUsage", *profile.keyUsage);
  if (profile.extendedKeyUsage) {
    addExtension(certificate.get(), &context, "extendedKeyUsage", *profile.extendedKeyUsage);
  }
  for (const auto& [name, value] : profile.extraExtensions) {
    addExtension(certificate.get(), &context, name, value);
  }

  EVP_PKEY* signingKey = issuerKey ? issuerKey.get() : subjectKey.get();
  if (X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0)
    fail("Certificate signing failed");
  return certificateToDER(*certificate);
}

}  // namespace velkor::CertificateMinting
