#include "core/token/SigningService.h"

#include "core/model/AgentError.h"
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

SigningService::SigningReservation::~SigningReservation() {
  if (service_ != nullptr) service_->endSigning();
}

SigningService::SigningService() : SigningService(PKCS11Provider::fromEnvironment()) {}

SigningService::SigningService(PKCS11Provider provider, const Clock& clock)
    : provider_(std::move(provider)), clock_(&clock) {}

// An owner that never shut the service down still leaves the module finalised, so that the
// process (or a later service over the same module) can initialise it again.
SigningService::~SigningService() {
  try {
    shutdown();
  } catch (...) {
  }
}

bool SigningService::isSigning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return isSigning_;
}

PKCS11Library& SigningService::ensureLibraryLoaded() {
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

CK_SLOT_ID SigningService::primaryTokenSlot() {
  PKCS11Library& library = ensureLibraryLoaded();
  PKCS11Trace ignored;
  const auto slots = library.getSlotList(true, ignored);
  if (slots.empty()) throw AgentError::noToken();
  return slots.front();
}

std::vector<TokenCertificate> SigningService::listCertificatesWithoutPIN() {
  PKCS11Library& library = ensureLibraryLoaded();
  const CK_SLOT_ID slot = primaryTokenSlot();
  PKCS11Trace ignored;
  SessionGuard session(library, slot, ignored);
  auto records = certificateManager_->listCertificates(session.handle(), ignored);
  if (records.empty()) throw AgentError::certificateReadFailed(kNoCertificatesWithoutPIN);
  return certificatesOf(std::move(records));
}

std::vector<TokenCertificate> SigningService::listCertificates(const std::string& pin) {
  PKCS11Library& library = ensureLibraryLoaded();
  const CK_SLOT_ID slot = primaryTokenSlot();
  PKCS11Trace ignored;
  SessionGuard session(library, slot, ignored);
  LoginGuard login(library, session.handle(), pin, ignored);
  return certificatesOf(certificateManager_->listCertificates(session.handle(), ignored));
}

TokenSnapshot SigningService::tokenSnapshot() {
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

SigningService::SigningReservation SigningService::reserveSigning() {
  std::lock_guard<std::mutex> guard(lock_);
  if (isSigning_) throw AgentError::signingInProgress();
  isSigning_ = true;
  return SigningReservation(this);
}

void SigningService::endSigning() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  isSigning_ = false;
}

SignResult SigningService::sign(const SignRequest& request, const SigningReservation&) {
  ensureLibraryLoaded();  // also builds the signer
  const CK_SLOT_ID slot = primaryTokenSlot();
  return signer_->sign(slot, request);
}

SignResult SigningService::sign(const SignRequest& request) {
  const SigningReservation reservation = reserveSigning();
  return sign(request, reservation);
}

void SigningService::shutdown() {
  if (!library_) return;
  PKCS11Trace ignored;
  library_->finalize(ignored);
  // Also clears the handle and function list for anyone still holding the library object.
  library_->unload();
  signer_.reset();
  certificateManager_.reset();
  library_.reset();
}

void SigningService::replaceModule(PKCS11Provider provider) {
  try {
    shutdown();
  } catch (const std::exception&) {
    // The old module refused C_Finalize; it is dropped all the same.
    if (library_) library_->unload();
    signer_.reset();
    certificateManager_.reset();
    library_.reset();
  }
  unanswered_.reset();
  provider_ = std::move(provider);
}

}  // namespace velkor
