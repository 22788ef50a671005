#include "core/model/TokenRecords.h"

#include <utility>

namespace velkor {

bool isBefore(TimePoint now, CertificateTime time) {
  return std::chrono::floor<std::chrono::seconds>(now) < time;
}

bool isAfter(TimePoint now, CertificateTime time) {
  return std::chrono::ceil<std::chrono::seconds>(now) > time;
}

std::string TokenSnapshot::rawValue(Status status) {
  switch (status) {
    case Status::absent:
      return "absent";
    case Status::present:
      return "present";
    case Status::locked:
      return "locked";
  }
  return "absent";
}

std::optional<TokenSnapshot::Status> TokenSnapshot::statusFromRawValue(const std::string& raw) {
  if (raw == "absent") return Status::absent;
  if (raw == "present") return Status::present;
  if (raw == "locked") return Status::locked;
  return std::nullopt;
}

TokenCertificate::TokenCertificate(std::string subject, std::string issuer,
                                   std::string serialNumber, CertificateTime validFrom,
                                   CertificateTime validUntil, std::string sha1Thumbprint,
                                   std::string sha256Thumbprint, std::string signatureAlgorithm,
                                   std::string publicKeyAlgorithm, std::string keyUsage,
                                   std::string label)
    : id(sha256Thumbprint),
      subject(std::move(subject)),
      issuer(std::move(issuer)),
      serialNumber(std::move(serialNumber)),
      validFrom(validFrom),
      validUntil(validUntil),
      sha1Thumbprint(std::move(sha1Thumbprint)),
      sha256Thumbprint(std::move(sha256Thumbprint)),
      signatureAlgorithm(std::move(signatureAlgorithm)),
      publicKeyAlgorithm(std::move(publicKeyAlgorithm)),
      keyUsage(std::move(keyUsage)),
      label(std::move(label)) {}

}  // namespace velkor
