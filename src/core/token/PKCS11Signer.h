#pragma once

#include <memory>

#include "core/model/SignModels.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/pkcs11/PrivateKeyDiscovery.h"
#include "core/token/CertificateManager.h"

namespace velkor {

// One complete signing on the token: DTBS and DigestInfo, session and login, the requested
// certificate, its private key, and a single raw CKM_RSA_PKCS C_Sign. Keeps no state between
// calls and takes no lock: PKCS11Manager, the token's owner, runs one signing at a time.
class PKCS11Signer {
 public:
  PKCS11Signer(std::shared_ptr<PKCS11Library> library, CertificateManager certificateManager,
               PrivateKeyDiscovery privateKeyDiscovery)
      : library_(std::move(library)),
        certificateManager_(std::move(certificateManager)),
        privateKeyDiscovery_(std::move(privateKeyDiscovery)) {}

  // Everything over one library, with its own certificate manager and key discovery.
  explicit PKCS11Signer(std::shared_ptr<PKCS11Library> library,
                        const Clock& clock = SystemClock::shared())
      : PKCS11Signer(library, CertificateManager(library, clock), PrivateKeyDiscovery(library)) {}

  // The signingFailed detail of a signature that the certificate's public key does not verify.
  static const char* const kSignatureMismatch;

  // Signs on `slot`. The result's pkcs11Traces hold every PKCS#11 call up to and including
  // C_Sign; the closing C_Logout and C_CloseSession are made (on every path once the session is
  // open) but not reported. Fails with the AgentError of the first failing step; a signature that
  // does not verify with the certificate's public key fails with signingFailed carrying the
  // key-match diagnostics.
  SignResult sign(CK_SLOT_ID slot, const SignRequest& request) const;

 private:
  std::shared_ptr<PKCS11Library> library_;
  CertificateManager certificateManager_;
  PrivateKeyDiscovery privateKeyDiscovery_;
};

}  // namespace velkor
