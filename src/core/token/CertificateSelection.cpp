#include "core/token/CertificateSelection.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/model/AgentError.h"
#include "core/token/CertificateParser.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor::CertificateSelection {

namespace {

struct CollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// The user's collation at secondary strength: letters and accents count, letter case does not.
// The root collation stands in when ICU has nothing for the locale.
CollatorPtr openCollator(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr collator(ucol_open(locale.c_str(), &status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator.reset(ucol_open("", &status));
    if (U_FAILURE(status)) collator.reset();
  }
  if (collator) ucol_setStrength(collator.get(), UCOL_SECONDARY);
  return collator;
}

std::weak_ordering compareWith(const UCollator* collator, std::string_view left,
                               std::string_view right) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      collator == nullptr
          ? UCOL_EQUAL
          : ucol_strcollUTF8(collator, left.data(), static_cast<std::int32_t>(left.size()),
                             right.data(), static_cast<std::int32_t>(right.size()), &status);
  if (collator == nullptr || U_FAILURE(status)) {
    // Without ICU's data, byte order still gives every user the same stable listing.
    const int bytes = left.compare(right);
    return bytes < 0   ? std::weak_ordering::less
           : bytes > 0 ? std::weak_ordering::greater
                       : std::weak_ordering::equivalent;
  }
  return result == UCOL_LESS      ? std::weak_ordering::less
         : result == UCOL_GREATER ? std::weak_ordering::greater
                                  : std::weak_ordering::equivalent;
}

}  // namespace

std::string collationLocale() {
  // The same precedence as setlocale(LC_COLLATE, ""), read from the environment so that the
  // answer does not depend on whether the process has called setlocale.
  std::string name;
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  // "tr_TR.UTF-8@modifier" -> "tr_TR"; "C" and "POSIX" have no language: the root collation.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") name.clear();
  return name;
}

std::optional<TokenCertificateRecord> signingRecord(std::uint64_t handle, const std::string& label,
                                                    std::span<const std::uint8_t> der,
                                                    std::span<const std::uint8_t> tokenID,
                                                    TimePoint now) {
  const auto parsed = openssl::parseCertificateDER(der);
  if (!parsed) throw AgentError::certificateReadFailed("Invalid certificate DER encoding");
  TokenCertificate certificate = CertificateParser::parse(*parsed, der, label);
  if (!CertificateParser::isValidForSigning(*parsed, now)) return std::nullopt;
  return TokenCertificateRecord{std::move(certificate), handle,
                                std::vector<std::uint8_t>(tokenID.begin(), tokenID.end()),
                                CertificateParser::publicKeyBits(*parsed)};
}

std::vector<TokenCertificateRecord> signingRecords(const std::vector<CertificateObject>& objects,
                                                   TimePoint now) {
  std::vector<TokenCertificateRecord> records;
  for (const auto& object : objects) {
    if (auto record = signingRecord(object.handle, object.label, object.der, object.tokenID, now)) {
      records.push_back(std::move(*record));
    }
  }
  sortBySubject(records);
  return records;
}

std::weak_ordering compareSubjects(std::string_view left, std::string_view right,
                                   const std::string& locale) {
  const CollatorPtr collator = openCollator(locale);
  return compareWith(collator.get(), left, right);
}

std::weak_ordering compareSubjects(std::string_view left, std::string_view right) {
  return compareSubjects(left, right, collationLocale());
}

void sortBySubject(std::vector<TokenCertificateRecord>& records, const std::string& locale) {
  // A collator is not safe to share between threads; each sort opens its own.
  const CollatorPtr collator = openCollator(locale);
  std::stable_sort(records.begin(), records.end(), [&](const auto& left, const auto& right) {
    return compareWith(collator.get(), left.certificate.subject, right.certificate.subject) < 0;
  });
}

void sortBySubject(std::vector<TokenCertificateRecord>& records) {
  sortBySubject(records, collationLocale());
}

}  // namespace velkor::CertificateSelection
