#pragma once

#include <memory>
#include <vector>

#include "core/model/TokenRecords.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/util/Clock.h"

namespace velkor {

// Lists the token's signing certificates in an open session: every certificate object (at most
// the first 64 the module returns), read, parsed and kept when it is currently fit for signing,
// then sorted by subject.
class CertificateManager {
 public:
  explicit CertificateManager(std::shared_ptr<PKCS11Library> library,
                              const Clock& clock = SystemClock::shared())
      : library_(std::move(library)), clock_(&clock) {}

  // Reads CKA_LABEL, CKA_VALUE and CKA_ID of each object in the module's order. Any failed read
  // or a value that is not a certificate fails the whole listing (certificateReadFailed); an
  // empty result is not an error here.
  std::vector<TokenCertificateRecord> listCertificates(CK_SESSION_HANDLE session,
                                                       PKCS11Trace& trace) const;

  const std::shared_ptr<PKCS11Library>& library() const { return library_; }

 private:
  std::shared_ptr<PKCS11Library> library_;
  const Clock* clock_;
};

}  // namespace velkor
