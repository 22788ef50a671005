#include "core/token/CertificateSelection.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/model/AgentError.h"
#include "core/token/CertificateParser.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor::CertificateSelection {

namespace {

// A UTF-8 character-type locale independent of the process's own (which is "C" unless the
// application sets it), so that non-ASCII letters fold too.
locale_t foldingLocale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made;
  }();
  return locale;
}

// Decodes one UTF-8 sequence; an invalid byte becomes a value above the Unicode range so that it
// still orders deterministically.
char32_t nextScalar(std::string_view text, std::size_t& index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  auto invalid = [&] {
    ++index;
    return static_cast<char32_t>(0x110000 + lead);
  };
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (length == 0 || index + length > text.size()) return invalid();
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[index + i]);
    if ((next & 0xC0) != 0x80) return invalid();
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return invalid();
  }
  index += static_cast<std::size_t>(length);
  return value;
}

char32_t folded(char32_t scalar) {
  if (scalar > 0x10FFFF) return scalar;
  if (scalar < 0x80) {
    return (scalar >= 'A' && scalar <= 'Z') ? scalar + ('a' - 'A') : scalar;
  }
  if (locale_t locale = foldingLocale()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(scalar), locale));
  }
  return scalar;
}

}  // namespace

std::optional<TokenCertificateRecord> signingRecord(std::uint64_t handle, const std::string& label,
                                                    std::span<const std::uint8_t> der,
                                                    std::span<const std::uint8_t> tokenID,
                                                    TimePoint now) {
  const auto parsed = openssl::parseCertificateDER(der);
  if (!parsed) throw AgentError::certificateReadFailed("Invalid certificate DER encoding");
  TokenCertificate certificate = CertificateParser::parse(*parsed, der, label);
  if (!CertificateParser::isValidForSigning(*parsed, now)) return std::nullopt;
  return TokenCertificateRecord{std::move(certificate), handle,
                                std::vector<std::uint8_t>(tokenID.begin(), tokenID.end())};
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

std::weak_ordering compareSubjects(std::string_view left, std::string_view right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const char32_t a = folded(nextScalar(left, i));
    const char32_t b = folded(nextScalar(right, j));
    if (a != b) return a < b ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (i < left.size()) return std::weak_ordering::greater;
  if (j < right.size()) return std::weak_ordering::less;
  return std::weak_ordering::equivalent;
}

void sortBySubject(std::vector<TokenCertificateRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const auto& left, const auto& right) {
    return compareSubjects(left.certificate.subject, right.certificate.subject) < 0;
  });
}

}  // namespace velkor::CertificateSelection
