#include "core/token/PKCS11Manager.h"

#include "core/model/AgentError.h"

namespace velkor {

PKCS11Manager::PKCS11Manager(std::shared_ptr<SigningService> signingService)
    : signingService_(signingService ? std::move(signingService)
                                     : std::make_shared<SigningService>()),
      provider_(signingService_->provider()) {}

std::string PKCS11Manager::providerNameValue() const {
  std::lock_guard<std::mutex> guard(providerLock_);
  return provider_.name;
}

PKCS11Provider PKCS11Manager::provider() const {
  std::lock_guard<std::mutex> guard(providerLock_);
  return provider_;
}

TokenStatus PKCS11Manager::switchModule(PKCS11Provider next) {
  std::lock_guard<std::mutex> turn(conversation_);
  {
    std::lock_guard<std::mutex> guard(providerLock_);
    provider_ = next;
  }
  signingService_->replaceModule(std::move(next));
  return refreshTokenStatusLocked();
}

TokenStatus PKCS11Manager::loadLibrary() {
  std::lock_guard<std::mutex> turn(conversation_);
  signingService_->ensureLibraryLoaded();
  return refreshTokenStatusLocked();
}

TokenStatus PKCS11Manager::refreshTokenStatus() {
  std::lock_guard<std::mutex> turn(conversation_);
  return refreshTokenStatusLocked();
}

TokenStatus PKCS11Manager::refreshTokenStatusLocked() {
  signingService_->ensureLibraryLoaded();
  TokenStatus status;
  status.libraryLoaded = true;
  status.readerConnected = true;
  status.tokenLabel = providerNameValue();
  status.isLoggedIn = false;
  try {
    const CK_SLOT_ID slot = signingService_->primaryTokenSlot();
    status.tokenPresent = true;
    status.slotDescription = "Slot " + std::to_string(slot);
  } catch (const AgentError& error) {
    if (error.kind() != AgentError::Case::noToken) throw;
  }
  return status;
}

std::vector<TokenCertificate> PKCS11Manager::listCertificatesWithoutPIN() {
  std::lock_guard<std::mutex> turn(conversation_);
  return signingService_->listCertificatesWithoutPIN();
}

std::vector<TokenCertificate> PKCS11Manager::readCertificates(const std::string& pin) {
  std::lock_guard<std::mutex> turn(conversation_);
  return signingService_->listCertificates(pin);
}

SignResult PKCS11Manager::sign(const SignRequest& request) {
  // Claimed before waiting for the turn: a second signing is refused, not queued.
  const auto reservation = signingService_->reserveSigning();
  std::lock_guard<std::mutex> turn(conversation_);
  return signingService_->sign(request, reservation);
}

TokenSnapshot PKCS11Manager::tokenSnapshot() {
  std::unique_lock<std::mutex> turn(conversation_, std::try_to_lock);
  if (!turn.owns_lock()) {
    if (signingService_->isSigning()) {
      std::lock_guard<std::mutex> guard(lastSnapshotMutex_);
      if (lastSnapshot_) return *lastSnapshot_;
    }
    turn.lock();
  }
  TokenSnapshot snapshot = signingService_->tokenSnapshot();
  std::lock_guard<std::mutex> guard(lastSnapshotMutex_);
  lastSnapshot_ = snapshot;
  return snapshot;
}

PKCS11ModuleReport PKCS11Manager::moduleReport() {
  std::lock_guard<std::mutex> turn(conversation_);
  PKCS11ModuleReport report;
  report.libraryPath = signingService_->provider().libraryPath;
  PKCS11Library& library = signingService_->ensureLibraryLoaded();
  PKCS11Trace ignored;
  for (const CK_SLOT_ID slot : library.getSlotList(false, ignored)) report.slotIDs.push_back(slot);
  for (const CK_SLOT_ID slot : library.getSlotList(true, ignored))
    report.tokenSlots.push_back(slot);
  if (!report.tokenSlots.empty()) {
    for (const CK_MECHANISM_TYPE mechanism :
         library.getMechanismList(report.tokenSlots.front(), ignored)) {
      report.tokenMechanisms.push_back(pkcs11MechanismName(mechanism));
    }
  }
  return report;
}

void PKCS11Manager::shutdown() {
  std::lock_guard<std::mutex> turn(conversation_);
  signingService_->shutdown();
}

}  // namespace velkor
