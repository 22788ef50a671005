#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

using TimePoint = std::chrono::system_clock::time_point;

// Certificate validity in whole seconds: X.509 dates run from year 0001 to 9999, far beyond the
// clock's nanosecond time points (1677 to 2262).
using CertificateTime = std::chrono::sys_seconds;

// `now` against a certificate time, compared without converting that time to the clock's unit.
bool isBefore(TimePoint now, CertificateTime time);
bool isAfter(TimePoint now, CertificateTime time);

// Coarse status for the dashboard's token view.
struct TokenStatus {
  bool libraryLoaded = false;
  bool readerConnected = false;
  bool tokenPresent = false;
  std::string slotDescription;
  std::string tokenLabel;
  bool isLoggedIn = false;

  static TokenStatus empty() { return {}; }

  bool operator==(const TokenStatus&) const = default;
};

// Detailed token state served by the token-status endpoint.
struct TokenSnapshot {
  enum class Status { absent, present, locked };

  Status status = Status::absent;
  std::optional<std::uint64_t> slotID;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  bool loginRequired = false;
  bool pinLocked = false;

  static std::string rawValue(Status status);
  static std::optional<Status> statusFromRawValue(const std::string& raw);

  bool operator==(const TokenSnapshot&) const = default;
};

// One signing certificate found on the token; `id` always equals `sha256Thumbprint`.
struct TokenCertificate {
  TokenCertificate() = default;
  TokenCertificate(std::string subject, std::string issuer, std::string serialNumber,
                   CertificateTime validFrom, CertificateTime validUntil,
                   std::string sha1Thumbprint, std::string sha256Thumbprint,
                   std::string signatureAlgorithm, std::string publicKeyAlgorithm,
                   std::string keyUsage, std::string label);

  std::string id;
  std::string subject;
  std::string issuer;
  std::string serialNumber;
  CertificateTime validFrom;
  CertificateTime validUntil;
  std::string sha1Thumbprint;
  std::string sha256Thumbprint;
  std::string signatureAlgorithm;
  std::string publicKeyAlgorithm;
  std::string keyUsage;
  std::string label;

  bool operator==(const TokenCertificate&) const = default;
};

// A certificate together with where it lives on the token (core only).
struct TokenCertificateRecord {
  TokenCertificate certificate;
  std::uint64_t objectHandle = 0;
  std::vector<std::uint8_t> tokenID;
  // The certificate's key size (CertificateParser::publicKeyBits), read with the record.
  std::optional<int> publicKeyBits;

  bool operator==(const TokenCertificateRecord&) const = default;
};

}  // namespace velkor
