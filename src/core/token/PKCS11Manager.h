#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AgentError.h"
#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/token/CertificateManager.h"
#include "core/token/PKCS11ModuleLoading.h"
#include "core/token/PKCS11Provider.h"
#include "core/token/PKCS11Signer.h"
#include "core/util/Clock.h"

namespace velkor {

// What the module says about itself, for the diagnostics view: every slot, the slots holding a
// token, and the mechanisms of the slot the agent signs with (the first with a token).
struct PKCS11ModuleReport {
  std::string libraryPath;
  std::vector<std::uint64_t> slotIDs;
  std::vector<std::uint64_t> tokenSlots;
  // Mechanism names ("CKM_RSA_PKCS", or hexadecimal when unnamed); empty without a token.
  std::vector<std::string> tokenMechanisms;

  bool operator==(const PKCS11ModuleReport&) const = default;
};

// The one owner of the token: the provider's PKCS#11 module (loaded and initialised on first
// use, finalised and unloaded at shutdown or destruction), the signing flag, and the lock that
// makes each PKCS#11 conversation run alone. Every token operation picks the first slot with a
// token and opens its own session, closed on every path; a login is always followed by a logout.
//
// Its operations are synchronous and safe to call from any thread; they run one at a time
// (modules initialised without locking arguments, SoftHSM among them, do no locking of their
// own), so a caller blocks until the operation before it has finished. Only a signing does not
// wait behind another signing: while one is queued or running, a second fails at once with
// signingInProgress. Every operation throws AgentError on failure.
class PKCS11Manager {
 public:
  // The built-in provider with the environment's overrides (PKCS11Provider::fromEnvironment).
  PKCS11Manager();
  explicit PKCS11Manager(PKCS11Provider provider, const Clock& clock = SystemClock::shared());
  // Shuts down (finalize, unload) when still loaded, so that the process (or a later owner of
  // the same module) can initialise it again; a failure there is ignored.
  ~PKCS11Manager();
  PKCS11Manager(const PKCS11Manager&) = delete;
  PKCS11Manager& operator=(const PKCS11Manager&) = delete;

  // Loads and initialises the module if not done yet, then refreshTokenStatus.
  TokenStatus loadLibrary();
  // Coarse status; no token is a status (tokenPresent false), load failures are thrown.
  TokenStatus refreshTokenStatus();
  // Certificates fit for signing, read without login; certificateReadFailed("No signing
  // certificates found without PIN") when there are none.
  std::vector<TokenCertificate> listCertificatesWithoutPIN();
  // The PIN test: certificates fit for signing read after a login with this PIN (an empty list
  // is a result).
  std::vector<TokenCertificate> readCertificates(const std::string& pin);
  SignResult sign(const SignRequest& request);
  // Detailed token state; no token is the absent snapshot, load failures are thrown. While a
  // signing holds the token, the state last read is the answer at once (a card can take
  // seconds to sign, and the token is there: it is signing).
  TokenSnapshot tokenSnapshot();
  // Loads the module when needed, then lists its slots and the token slot's mechanisms.
  PKCS11ModuleReport moduleReport();
  // The name of the provider in use (it changes with switchModule; any thread may ask).
  std::string providerNameValue() const;
  // The module in use (or being loaded).
  PKCS11Provider provider() const;
  // Whether a signing is queued or running (any thread, without waiting).
  bool isSigning() const;
  // Whether the module is loaded now; waits its turn like an operation.
  bool isLibraryLoaded();
  // Waits its turn (a signing in progress finishes first), leaves the current module (finalised,
  // or only unloaded when finalising fails) and loads `next`'s (bounded, see setLoadBound), then
  // refreshTokenStatus. A failing load is thrown and leaves no module loaded; the next operation
  // tries `next` again.
  TokenStatus switchModule(PKCS11Provider next);
  // Finalises and unloads the module; a later operation loads it afresh. Nothing to do before
  // the first load. A finalize failure is passed on and leaves the module loaded and usable.
  void shutdown();
  // How long a load and C_Initialize may take (kPKCS11ModuleLoadBound unless set).
  void setLoadBound(std::chrono::milliseconds bound);

 private:
  // Everything below runs during the caller's turn (conversation_ held).

  // Loads and initialises the module unless that is done, waiting at most the load bound. A
  // failure stores nothing, so the next call starts again from the file, except a module that
  // did not answer in time: that failure is repeated until switchModule, so that no second
  // thread is lost to it.
  PKCS11Library& ensureLibraryLoaded();
  // The first slot of the module's list of slots with a token; noToken when there is none.
  CK_SLOT_ID primaryTokenSlot();
  TokenStatus refreshTokenStatusInTurn();
  TokenSnapshot readTokenSnapshot();
  void shutdownInTurn();
  // Drops the module objects without calling the module.
  void forgetModule();

  // Check and set of the signing flag; signingInProgress when a signing is already marked.
  void claimSigning();
  void releaseSigning() noexcept;

  const Clock* clock_;
  std::mutex conversation_;  // held for a whole PKCS#11 conversation

  // Read by any thread without waiting for a turn; written with stateLock_ held (provider_ also
  // only in a turn, so a turn reads it without stateLock_).
  mutable std::mutex stateLock_;
  PKCS11Provider provider_;
  bool isSigning_ = false;
  std::optional<TokenSnapshot> lastSnapshot_;

  // Guarded by conversation_.
  std::chrono::milliseconds loadBound_ = kPKCS11ModuleLoadBound;
  std::optional<AgentError> unanswered_;
  std::shared_ptr<PKCS11Library> library_;
  std::optional<CertificateManager> certificateManager_;
  std::optional<PKCS11Signer> signer_;
};

}  // namespace velkor
