#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/token/CertificateManager.h"
#include "core/token/PKCS11ModuleLoading.h"
#include "core/token/PKCS11Provider.h"
#include "core/token/PKCS11Signer.h"
#include "core/util/Clock.h"

namespace velkor {

// Owns the provider's PKCS#11 module: loads and initialises it on first use, picks the first
// slot with a token, runs each token operation with its own session (closed on every path; a
// login always followed by a logout), and finalises and unloads the module at shutdown.
//
// Not safe for concurrent use except reserveSigning: PKCS11Manager runs one operation at a
// time. The signing flag has its own lock so that a second signing is refused without waiting
// for the one in progress.
class SigningService {
 public:
  // Marks a signing as in progress for its lifetime (move-only).
  class SigningReservation {
   public:
    SigningReservation(SigningReservation&& other) noexcept
        : service_(std::exchange(other.service_, nullptr)) {}
    SigningReservation(const SigningReservation&) = delete;
    SigningReservation& operator=(const SigningReservation&) = delete;
    SigningReservation& operator=(SigningReservation&&) = delete;
    ~SigningReservation();

   private:
    friend class SigningService;
    explicit SigningReservation(SigningService* service) : service_(service) {}
    SigningService* service_;
  };

  // The built-in provider with the environment's overrides (PKCS11Provider::fromEnvironment).
  SigningService();
  explicit SigningService(PKCS11Provider provider, const Clock& clock = SystemClock::shared());
  // Shuts down (finalize, unload) when still loaded; a failure there is ignored.
  ~SigningService();
  SigningService(const SigningService&) = delete;
  SigningService& operator=(const SigningService&) = delete;

  const PKCS11Provider& provider() const { return provider_; }
  const std::string& providerName() const { return provider_.name; }
  bool isSigning() const;
  // Read by the thread that runs the operations (the manager's turn), like everything below.
  bool isLibraryLoaded() const { return library_ != nullptr; }

  // Loads and initialises the module unless that is done, waiting at most the load bound. A
  // failure stores nothing, so the next call starts again from the file, except a module that
  // did not answer in time: that failure is repeated until replaceModule, so that no second
  // thread is lost to it.
  PKCS11Library& ensureLibraryLoaded();
  // The first slot of the module's list of slots with a token; noToken when there is none.
  CK_SLOT_ID primaryTokenSlot();

  // Certificates fit for signing, read without login; certificateReadFailed("No signing
  // certificates found without PIN") when there are none.
  std::vector<TokenCertificate> listCertificatesWithoutPIN();
  // Certificates fit for signing, read after a login with the PIN (an empty list is a result).
  std::vector<TokenCertificate> listCertificates(const std::string& pin);
  TokenSnapshot tokenSnapshot();

  // Check and set of the signing flag; signingInProgress when a signing is already marked.
  SigningReservation reserveSigning();
  // One signing under a reservation made by the caller (who may wait for its turn in between).
  SignResult sign(const SignRequest& request, const SigningReservation& reservation);
  // reserveSigning, then the signing.
  SignResult sign(const SignRequest& request);

  // C_Finalize, then unload. Nothing to do before the first load. A finalize failure is passed
  // on and leaves the module loaded and usable.
  void shutdown();
  // Leaves the current module (finalised, or only unloaded when finalising fails) and takes
  // `provider`'s, which the next operation loads.
  void replaceModule(PKCS11Provider provider);
  // How long a load and C_Initialize may take (kPKCS11ModuleLoadBound unless set).
  void setLoadBound(std::chrono::milliseconds bound) { loadBound_ = bound; }

 private:
  void endSigning() noexcept;

  PKCS11Provider provider_;
  const Clock* clock_;
  mutable std::mutex lock_;  // guards isSigning_ only
  bool isSigning_ = false;
  std::chrono::milliseconds loadBound_ = kPKCS11ModuleLoadBound;
  std::optional<AgentError> unanswered_;
  std::shared_ptr<PKCS11Library> library_;
  std::optional<CertificateManager> certificateManager_;
  std::optional<PKCS11Signer> signer_;
};

}  // namespace velkor
