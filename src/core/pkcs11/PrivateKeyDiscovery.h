#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/model/SignModels.h"
#include "core/pkcs11/PKCS11Library.h"

namespace velkor {

struct PrivateKeyMatchResult {
  CK_OBJECT_HANDLE handle = 0;
  PrivateKeyMatchDiagnostics diagnostics;
  bool signInitAlreadyCalled = false;
  std::int64_t signInitReturnCode = 0;
};

// Finds the private key that belongs to a certificate. Tokens disagree on how keys and
// certificates are tied together (same CKA_ID, same label, only the modulus, or nothing
// readable), so a fixed sequence of strategies is tried and every candidate is confirmed by
// starting a CKM_RSA_PKCS signature on it. The accepted start is left in the session, so the
// caller goes straight to C_Sign.
class PrivateKeyDiscovery {
 public:
  explicit PrivateKeyDiscovery(std::shared_ptr<PKCS11Library> library)
      : library_(std::move(library)) {}

  // The session must be open and logged in, with no search and no signature in progress.
  // Fails with signingFailed (with diagnostics) when no key is found or none is accepted; the
  // key searches may fail with their own errors.
  PrivateKeyMatchResult matchPrivateKey(CK_SESSION_HANDLE session,
                                        std::span<const std::uint8_t> certificateTokenID,
                                        const std::string& certificateLabel,
                                        std::span<const std::uint8_t> certificateDER,
                                        PKCS11Trace& trace) const;

  // The diagnostic rendering of one attribute's bytes (absent or empty: "<empty>").
  static std::string displayValue(CK_ATTRIBUTE_TYPE type, const std::optional<Bytes>& bytes);

 private:
  std::shared_ptr<PKCS11Library> library_;
};

}  // namespace velkor
