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

// Case-insensitive comparison of two subjects (Unicode simple case folding, then code point
// order); texts that differ only in case compare equal.
std::weak_ordering compareSubjects(std::string_view left, std::string_view right);

// Stable sort by certificate.subject with compareSubjects; equal subjects keep the token's order.
void sortBySubject(std::vector<TokenCertificateRecord>& records);

}  // namespace velkor::CertificateSelection
