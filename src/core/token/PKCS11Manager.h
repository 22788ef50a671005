#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"
#include "core/token/SigningService.h"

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

// The one object the agent holds for everything that touches the token. Its operations are
// synchronous and safe to call from any thread; they run one at a time (modules initialised
// without locking arguments, SoftHSM among them, do no locking of their own), so a caller
// blocks until the operation before it has finished. Only a signing does not wait behind
// another signing: while one is queued or running, a second fails at once with
// signingInProgress. Every operation throws AgentError on failure.
class PKCS11Manager {
 public:
  // A default SigningService (built-in provider with the environment's overrides) when none is
  // given.
  explicit PKCS11Manager(std::shared_ptr<SigningService> signingService = nullptr);
  PKCS11Manager(const PKCS11Manager&) = delete;
  PKCS11Manager& operator=(const PKCS11Manager&) = delete;

  // Loads and initialises the module if not done yet, then refreshTokenStatus.
  TokenStatus loadLibrary();
  // Coarse status; no token is a status (tokenPresent false), load failures are thrown.
  TokenStatus refreshTokenStatus();
  std::vector<TokenCertificate> listCertificatesWithoutPIN();
  // The PIN test: certificates read after a login with this PIN.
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
  // Waits its turn (a signing in progress finishes first), finalises the current module and
  // loads `next`'s (bounded: see SigningService::ensureLibraryLoaded), then refreshTokenStatus.
  // A failing load is thrown and leaves no module loaded; the next operation tries `next`
  // again.
  TokenStatus switchModule(PKCS11Provider next);
  // Finalises and unloads the module; a later operation loads it afresh.
  void shutdown();

  const std::shared_ptr<SigningService>& signingService() const { return signingService_; }

 private:
  TokenStatus refreshTokenStatusLocked();

  std::shared_ptr<SigningService> signingService_;
  mutable std::mutex providerLock_;  // guards provider_ only
  PKCS11Provider provider_;
  std::mutex conversation_;  // held for a whole PKCS#11 conversation
  std::mutex lastSnapshotMutex_;
  std::optional<TokenSnapshot> lastSnapshot_;
};

}  // namespace velkor
