#pragma once

#include <exception>
#include <string>

namespace velkor {

// The failure type of the local TLS identity (root CA and server certificate) for everything that
// is not a file-system failure. CertificateStore exposes it as
// CertificateStore::CertificateStoreError.
class CertificateStoreError : public std::exception {
 public:
  enum class Case { generationFailed };

  static CertificateStoreError generationFailed(std::string message) {
    return CertificateStoreError(Case::generationFailed, std::move(message));
  }

  Case kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const CertificateStoreError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  CertificateStoreError(Case kind, std::string message)
      : kind_(kind),
        message_(std::move(message)),
        description_("TLS certificate generation failed: " + message_) {}

  Case kind_;
  std::string message_;
  std::string description_;
};

}  // namespace velkor
