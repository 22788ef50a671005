#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

using TimePoint = std::chrono::system_clock::time_point;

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
                   TimePoint validFrom, TimePoint validUntil, std::string sha1Thumbprint,
                   std::string sha256Thumbprint, std::string signatureAlgorithm,
                   std::string publicKeyAlgorithm, std::string keyUsage, std::string label);

  std::string id;
  std::string subject;
  std::string issuer;
  std::string serialNumber;
  TimePoint validFrom;
  TimePoint validUntil;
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

  bool operator==(const TokenCertificateRecord&) const = default;
};

}  // namespace velkor
