#include "core/token/PKCS11Manager.h"

#include <utility>

#include "core/pkcs11/PKCS11Guards.h"

namespace velkor {

namespace {

const char* kNoCertificatesWithoutPIN = "No signing certificates found without PIN";

std::vector<TokenCertificate> certificatesOf(std::vector<TokenCertificateRecord>&& records) {
  std::vector<TokenCertificate> certificates;
  certificates.reserve(records.size());
  for (auto& record : records) certificates.push_back(std::move(record.certificate));
  return certificates;
}

TokenSnapshot snapshotFrom(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  TokenSnapshot snapshot;
  snapshot.slotID = slot;
  snapshot.label = pkcs11UTF8String(info.label);
  snapshot.manufacturer = pkcs11UTF8String(info.manufacturerID);
  snapshot.model = pkcs11UTF8String(info.model);
  snapshot.serial = pkcs11UTF8String(info.serialNumber);
  snapshot.loginRequired = (info.flags & CKF_LOGIN_REQUIRED) != 0;
  snapshot.pinLocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
  snapshot.status =
      snapshot.pinLocked ? TokenSnapshot::Status::locked : TokenSnapshot::Status::present;
  return snapshot;
}

}  // namespace

PKCS11Manager::PKCS11Manager() : PKCS11Manager(PKCS11Provider::fromEnvironment()) {}

PKCS11Manager::PKCS11Manager(PKCS11Provider provider, const Clock& clock)
    : clock_(&clock), provider_(std::move(provider)) {}

PKCS11Manager::~PKCS11Manager() {
  try {
    shutdownInTurn();
  } catch (...) {
  }
}

std::string PKCS11Manager::providerNameValue() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return provider_.name;
}

PKCS11Provider PKCS11Manager::provider() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return provider_;
}

bool PKCS11Manager::isSigning() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return isSigning_;
}

bool PKCS11Manager::isLibraryLoaded() {
  std::lock_guard<std::mutex> turn(conversation_);
  return library_ != nullptr;
}

void PKCS11Manager::setLoadBound(std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> turn(conversation_);
  loadBound_ = bound;
}

PKCS11Library& PKCS11Manager::ensureLibraryLoaded() {
  if (library_) return *library_;
  if (unanswered_) throw *unanswered_;
  std::shared_ptr<PKCS11Library> library;
  try {
    library = loadInitialisedPKCS11Module(provider_.libraryPath, loadBound_);
  } catch (const AgentError& error) {
    if (isUnansweredModule(error)) unanswered_ = error;
    throw;
  }

  library_ = library;
  certificateManager_.emplace(library, *clock_);
  signer_.emplace(library, CertificateManager(library, *clock_), PrivateKeyDiscovery(library));
  return *library_;
}

CK_SLOT_ID PKCS11Manager::primaryTokenSlot() {
  PKCS11Library& library = ensureLibraryLoaded();
  PKCS11Trace ignored;
  const auto slots = library.getSlotList(true, ignored);
  if (slots.empty()) throw AgentError::noToken();
  return slots.front();
}

TokenStatus PKCS11Manager::switchModule(PKCS11Provider next) {
  std::lock_guard<std::mutex> turn(conversation_);
  // Named at once: whoever asks meanwhile learns the module being loaded.
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    provider_ = std::move(next);
  }
  try {
    shutdownInTurn();
  } catch (const std::exception&) {
    // The old module refused C_Finalize; it is dropped all the same.
    if (library_) library_->unload();
    forgetModule();
  }
  unanswered_.reset();
  return refreshTokenStatusInTurn();
}

TokenStatus PKCS11Manager::loadLibrary() {
  std::lock_guard<std::mutex> turn(conversation_);
  ensureLibraryLoaded();
  return refreshTokenStatusInTurn();
}

TokenStatus PKCS11Manager::refreshTokenStatus() {
  std::lock_guard<std::mutex> turn(conversation_);
  return refreshTokenStatusInTurn();
}

TokenStatus PKCS11Manager::refreshTokenStatusInTurn() {
  ensureLibraryLoaded();
  TokenStatus status;
  status.libraryLoaded = true;
  status.readerConnected = true;
  status.tokenLabel = provider_.name;
  status.isLoggedIn = false;
  try {
    const CK_SLOT_ID slot = primaryTokenSlot();
    status.tokenPresent = true;
    status.slotDescription = "Slot " + std::to_string(slot);
  } catch (const AgentError& error) {
    if (error.kind() != AgentError::Case::noToken) throw;
  }
  return status;
}

std::vector<TokenCertificate> PKCS11Manager::listCertificatesWithoutPIN() {
  std::lock_guard<std::mutex> turn(conversation_);
  PKCS11Library& library = ensureLibraryLoaded();
  const CK_SLOT_ID slot = primaryTokenSlot();
  PKCS11Trace ignored;
  SessionGuard session(library, slot, ignored);
  auto records = certificateManager_->listCertificates(session.handle(), ignored);
  if (records.empty()) throw AgentError::certificateReadFailed(kNoCertificatesWithoutPIN);
  return certificatesOf(std::move(records));
}

std::vector<TokenCertificate> PKCS11Manager::readCertificates(const std::string& pin) {
  std::lock_guard<std::mutex> turn(conversation_);
  PKCS11Library& library = ensureLibraryLoaded();
  const CK_SLOT_ID slot = primaryTokenSlot();
  PKCS11Trace ignored;
  SessionGuard session(library, slot, ignored);
  LoginGuard login(library, session.handle(), pin, ignored);
  return certificatesOf(certificateManager_->listCertificates(session.handle(), ignored));
}

void PKCS11Manager::claimSigning() {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (isSigning_) throw AgentError::signingInProgress();
  isSigning_ = true;
}

void PKCS11Manager::releaseSigning() noexcept {
  std::lock_guard<std::mutex> guard(stateLock_);
  isSigning_ = false;
}

SignResult PKCS11Manager::sign(const SignRequest& request) {
  // Claimed before waiting for the turn: a second signing is refused, not queued.
  claimSigning();
  struct Release {
    PKCS11Manager& owner;
    ~Release() { owner.releaseSigning(); }
  } release{*this};
  std::lock_guard<std::mutex> turn(conversation_);
  ensureLibraryLoaded();  // also builds the signer
  const CK_SLOT_ID slot = primaryTokenSlot();
  return signer_->sign(slot, request);
}

TokenSnapshot PKCS11Manager::tokenSnapshot() {
  std::unique_lock<std::mutex> turn(conversation_, std::try_to_lock);
  if (!turn.owns_lock()) {
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      if (isSigning_ && lastSnapshot_) return *lastSnapshot_;
    }
    turn.lock();
  }
  TokenSnapshot snapshot = readTokenSnapshot();
  std::lock_guard<std::mutex> guard(stateLock_);
  lastSnapshot_ = snapshot;
  return snapshot;
}

TokenSnapshot PKCS11Manager::readTokenSnapshot() {
  PKCS11Library& library = ensureLibraryLoaded();
  try {
    const CK_SLOT_ID slot = primaryTokenSlot();
    PKCS11Trace ignored;
    return snapshotFrom(slot, library.getTokenInfo(slot, ignored));
  } catch (const AgentError& error) {
    if (error.kind() != AgentError::Case::noToken) throw;
    return TokenSnapshot{};
  }
}

PKCS11ModuleReport PKCS11Manager::moduleReport() {
  std::lock_guard<std::mutex> turn(conversation_);
  PKCS11ModuleReport report;
  report.libraryPath = provider_.libraryPath;
  PKCS11Library& library = ensureLibraryLoaded();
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
  shutdownInTurn();
}

void PKCS11Manager::shutdownInTurn() {
  if (!library_) return;
  PKCS11Trace ignored;
  library_->finalize(ignored);
  // Also clears the handle and function list for anyone still holding the library object.
  library_->unload();
  forgetModule();
}

void PKCS11Manager::forgetModule() {
  signer_.reset();
  certificateManager_.reset();
  library_.reset();
}

}  // namespace velkor
