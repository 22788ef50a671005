#include "core/token/CertificateParser.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "core/model/AgentError.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor::CertificateParser {

namespace {

using namespace openssl;

std::string asn1StringUTF8(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::string firstEntry(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return asn1StringUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// One-line RFC 2253 rendering, non-ASCII kept as UTF-8 rather than escaped.
std::string renderName(const X509_NAME* name) {
  if (name == nullptr || X509_NAME_entry_count(name) == 0) return {};
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string firstEmailAlternativeName(const X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  std::string email;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type == GEN_EMAIL) email = asn1StringUTF8(entry->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  return email;
}

// The common name when there is one (what users recognise their certificate by), else an e-mail
// address, else the whole subject rendered on one line.
std::string subjectSummary(const X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject != nullptr) {
    if (auto name = firstEntry(subject, NID_commonName); !name.empty()) return name;
    if (auto email = firstEntry(subject, NID_pkcs9_emailAddress); !email.empty()) return email;
  }
  if (auto email = firstEmailAlternativeName(certificate); !email.empty()) return email;
  if (auto rendered = renderName(subject); !rendered.empty()) return rendered;
  return "Unknown Subject";
}

std::string serialNumberText(const X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial == nullptr) return "Unknown";
  // Re-encode the INTEGER and drop its tag and length: the content bytes as they appear in the
  // certificate, including a leading 00 that keeps a high first bit positive.
  unsigned char* encoded = nullptr;
  int length = i2d_ASN1_INTEGER(serial, &encoded);
  if (length <= 0) return "Unknown";
  const unsigned char* cursor = encoded;
  long contentLength = 0;
  int tag = 0;
  int objectClass = 0;
  int flags = ASN1_get_object(&cursor, &contentLength, &tag, &objectClass, length);
  std::string out;
  if ((flags & 0x80) == 0 && tag == V_ASN1_INTEGER && contentLength > 0) {
    for (long i = 0; i < contentLength; ++i) {
      if (!out.empty()) out.push_back(':');
      out += hexUpper(ByteView(cursor + i, 1));
    }
  }
  OPENSSL_free(encoded);
  return out.empty() ? "Unknown" : out;
}

std::optional<CertificateTime> certificateTime(const ASN1_TIME* time) {
  using namespace std::chrono;
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  const year_month_day date{year(parts.tm_year + 1900), month(parts.tm_mon + 1),
                            day(parts.tm_mday)};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(parts.tm_hour) + minutes(parts.tm_min) + seconds(parts.tm_sec);
}

// The ends of what X.509 can write, for a time that does not read.
CertificateTime validFrom(const X509* certificate) {
  using namespace std::chrono;
  return certificateTime(X509_get0_notBefore(certificate))
      .value_or(sys_days(year(1) / January / 1));
}

CertificateTime validUntil(const X509* certificate) {
  using namespace std::chrono;
  return certificateTime(X509_get0_notAfter(certificate))
      .value_or(sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59));
}

std::string signatureAlgorithmName(const X509* certificate) {
  int nid = X509_get_signature_nid(certificate);
  const char* name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
  return name != nullptr ? name : "Unknown";
}

std::string publicKeyAlgorithmText(const X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) {
    ERR_clear_error();
    return "Unknown";
  }
  const std::optional<int> bits = publicKeyBits(*certificate);
  auto sized = [bits](const std::string& name) {
    return bits ? name + " (" + std::to_string(*bits) + " bit)" : name;
  };
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return sized("RSA");
    case EVP_PKEY_EC:
      return sized("EC");
    default:
      break;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr && *name != '\0' ? name : "Unknown";
}

// The KeyUsage bits, or nullopt when the certificate has no KeyUsage extension. A KeyUsage
// extension that cannot be decoded counts as present with no bit set.
std::optional<std::uint32_t> keyUsageBits(const X509* certificate) {
  int critical = -1;
  ASN1BitStringPtr bits(static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(certificate, NID_key_usage, &critical, nullptr)));
  if (!bits) {
    ERR_clear_error();
    if (critical == -1) return std::nullopt;
    return 0u;
  }
  std::uint32_t out = 0;
  for (int bit = 0; bit < 9; ++bit) {
    if (ASN1_BIT_STRING_get_bit(bits.get(), bit)) out |= (1u << bit);
  }
  return out;
}

constexpr std::uint32_t digitalSignatureBit = 1u << 0;
constexpr std::uint32_t nonRepudiationBit = 1u << 1;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string keyUsageText(const X509* certificate) {
  if (auto bits = keyUsageBits(certificate)) {
    static const std::pair<std::uint32_t, const char*> names[] = {
        {1u << 0, "Digital Signature"},
        {1u << 1, "Non Repudiation"},
        {1u << 2, "Key Encipherment"},
        {1u << 3, "Data Encipherment"},
    };
    std::vector<std::string> set;
    for (const auto& [bit, name] : names) {
      if (*bits & bit) set.emplace_back(name);
    }
    return set.empty() ? "Not specified" : joined(set);
  }
  int critical = -1;
  ExtendedKeyUsagePtr purposes(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
  if (!purposes) {
    ERR_clear_error();
    return "Not specified";
  }
  std::vector<std::string> names;
  for (int i = 0; i < sk_ASN1_OBJECT_num(purposes.get()); ++i) {
    const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(purposes.get(), i);
    int nid = OBJ_obj2nid(purpose);
    if (nid != NID_undef && OBJ_nid2ln(nid) != nullptr) {
      names.emplace_back(OBJ_nid2ln(nid));
    } else {
      char dotted[128];
      int length = OBJ_obj2txt(dotted, sizeof dotted, purpose, 1);
      if (length > 0) names.emplace_back(dotted, std::min<std::size_t>(length, sizeof dotted - 1));
    }
  }
  return names.empty() ? "Not specified" : joined(names);
}

bool hasSigningUsage(const X509* certificate) {
  auto bits = keyUsageBits(certificate);
  if (!bits) return true;
  return (*bits & (digitalSignatureBit | nonRepudiationBit)) != 0;
}

}  // namespace

TokenCertificate parse(std::span<const std::uint8_t> der, const std::string& label) {
  X509Ptr certificate = parseCertificateDER(der);
  if (!certificate) throw AgentError::certificateReadFailed("Invalid certificate DER encoding");
  return parse(*certificate, der, label);
}

TokenCertificate parse(const X509& certificate, std::span<const std::uint8_t> der,
                       const std::string& label) {
  const X509* x509 = &certificate;
  const X509_NAME* issuerName = X509_get_issuer_name(x509);
  std::string issuer = renderName(issuerName);
  auto sha1Digest = sha1(der);
  auto sha256Digest = sha256(der);
  return TokenCertificate(
      subjectSummary(x509), issuer.empty() ? "Unknown Issuer" : issuer, serialNumberText(x509),
      validFrom(x509), validUntil(x509), hexLower(sha1Digest), hexLower(sha256Digest),
      signatureAlgorithmName(x509), publicKeyAlgorithmText(x509), keyUsageText(x509), label);
}

bool isValidForSigning(std::span<const std::uint8_t> der, TimePoint now) {
  X509Ptr certificate = parseCertificateDER(der);
  if (!certificate) return false;
  return isValidForSigning(*certificate, now);
}

bool isValidForSigning(const X509& certificate, TimePoint now) {
  if (isBefore(now, validFrom(&certificate)) || isAfter(now, validUntil(&certificate))) {
    return false;
  }
  return hasSigningUsage(&certificate);
}

std::optional<int> publicKeyBits(const X509& certificate) {
  EVP_PKEY* key = X509_get0_pubkey(&certificate);
  if (key == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? std::optional<int>(bits) : std::nullopt;
}

bool isValidForSigning(std::span<const std::uint8_t> der) {
  return isValidForSigning(der, std::chrono::system_clock::now());
}

}  // namespace velkor::CertificateParser
