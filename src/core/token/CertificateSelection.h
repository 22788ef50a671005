#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/TokenRecords.h"

// The session-free half of the token's certificate listing: what to keep of each certificate
// object read from the token, and in which order to present the kept ones.
namespace velkor::CertificateSelection {

// One certificate object as read from the token: its handle, its label (already converted with
// the padded-text rule), its CKA_VALUE (DER) and its CKA_ID (may be empty).
struct CertificateObject {
  std::uint64_t handle = 0;
  std::string label;
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> tokenID;
};

// Parses the object's certificate and keeps it when it is fit for signing at `now`.
// Throws AgentError::certificateReadFailed("Invalid certificate DER encoding") when the value is
// not a certificate (the listing then fails as a whole); returns nullopt for a certificate that is
// expired, not yet valid or without a signing key usage.
std::optional<TokenCertificateRecord> signingRecord(std::uint64_t handle, const std::string& label,
                                                    std::span<const std::uint8_t> der,
                                                    std::span<const std::uint8_t> tokenID,
                                                    TimePoint now);

// signingRecord for each object in order, then sortBySubject. Stops at the first invalid one.
std::vector<TokenCertificateRecord> signingRecords(const std::vector<CertificateObject>& objects,
                                                   TimePoint now);

// The user's collation locale in ICU's form ("tr_TR"), from LC_ALL, LC_COLLATE or LANG in that
// order; empty (ICU's root collation) for "C", "POSIX" or when none is set.
std::string collationLocale();

// Case-insensitive, locale-aware comparison of two subjects: ICU's collator for `locale` at
// secondary strength (texts that differ only in letter case compare equal), or for the user's
// collationLocale() when none is given.
std::weak_ordering compareSubjects(std::string_view left, std::string_view right,
                                   const std::string& locale);
std::weak_ordering compareSubjects(std::string_view left, std::string_view right);

// Stable sort by certificate.subject with compareSubjects; equal subjects keep the token's order.
void sortBySubject(std::vector<TokenCertificateRecord>& records, const std::string& locale);
void sortBySubject(std::vector<TokenCertificateRecord>& records);

}  // namespace velkor::CertificateSelection
