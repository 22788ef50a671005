/*
 * Runs the dashboard's actions as coroutines and turns their results into fields, messages,
 * notifications and log lines. Direct token calls go to a background thread through work_.run,
 * while steps that are coroutines themselves are awaited one after another through work_.wait.
 * Most results are stored through assign(), which signals only real changes. A PIN leaves its
 * input field before the token work starts, lives in the operation's frame while the worker points
 * at it, and is dropped before the outcome is reported.
 */
#include "app/DashboardViewModel.h"

#include <exception>
#include <utility>

#include "app/AgentAppModel.h"
#include "app/AgentNotificationEvent.h"
#include "app/DashboardPresentation.h"
#include "app/NotificationService.h"
#include "app/QtSecretText.h"
#include "app/TokenViewModel.h"
#include "core/log/AgentEventLog.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/util/SecretText.h"

namespace velkor {

namespace {

// Owns a taken PIN for the length of one operation, whatever path the operation leaves by. Kept
// in the operation's own frame: the work handed to a background thread only points at it. (GCC 12
// destroys an awaiter twice when its result throws, so what the work captures must be trivially
// destructible.)
class TakenPIN {
 public:
  // The text is copied in place (the token's login takes a std::string), never moved from.
  explicit TakenPIN(const SecretText& pin) : pin_(pin.view()) {}
  // Runs on normal completion and on stack unwinding alike, so no exit path has to remember the
  // wipe.
  ~TakenPIN() { wipeText(pin_); }
  TakenPIN(const TakenPIN&) = delete;
  TakenPIN& operator=(const TakenPIN&) = delete;
  const std::string& value() const { return pin_; }

 private:
  std::string pin_;
};

// The demo request (its PIN wipes itself).
struct DemoSigning {
  SignRequest request;
};

}  // namespace

DashboardViewModel::DashboardViewModel(AgentAppModel& appModel, AgentEventLog& eventLog,
                                       NotificationSettingsStore& notificationSettings,
                                       NotificationService& notifications, QObject* parent)
    : QObject(parent),
      appModel_(appModel),
      token_(appModel.token()),
      eventLog_(eventLog),
      notificationSettings_(notificationSettings),
      notifications_(notifications) {}

// Covers PINs that were typed but never submitted; submitted ones have already been taken by
// takePIN().
DashboardViewModel::~DashboardViewModel() {
  wipeText(pinTestInput_);
  wipeText(signPINInput_);
}

TokenViewModel& DashboardViewModel::tokenViewModel() const {
  return appModel_.viewModel();
}

// An equal value emits nothing, so setting the same message twice produces one signal. The field
// is stored before either signal, so a slot that reads it back sees the new value. T is deduced
// from both arguments, so the value must have exactly the field's type.
template <class T>
void DashboardViewModel::assign(T& field, T value, void (DashboardViewModel::*signal)()) {
  if (field == value) return;
  field = std::move(value);
  emit(this->*signal)();
  emit changed();
}

// Does not use assign(), which would move the new text over the old PIN without wiping it. The
// equality check comes first, so an unchanged value is neither wiped nor signalled.
void DashboardViewModel::setPinTestInput(const QString& value) {
  if (pinTestInput_ == value) return;
  wipeText(pinTestInput_);
  pinTestInput_ = value;
  emit pinTestInputChanged();
  emit changed();
}

// Follows the same wipe-then-store order as setPinTestInput(), for the same reason.
void DashboardViewModel::setSignPINInput(const QString& value) {
  if (signPINInput_ == value) return;
  wipeText(signPINInput_);
  signPINInput_ = value;
  emit signPINInputChanged();
  emit changed();
}

// Signals without comparing, unlike assign(), because the field was changed behind the setters and
// a bound input has to read it again. The caller becomes the owner of the returned PIN.
SecretText DashboardViewModel::takePIN(QString& field, void (DashboardViewModel::*signal)()) {
  SecretText pin = takeSecretText(field);
  emit(this->*signal)();
  emit changed();
  return pin;
}

void DashboardViewModel::setMessage(std::string text, OperationMessageStyle style) {
  // The optional is spelled out because assign() cannot deduce T from a plain OperationMessage
  // when the field is an optional.
  assign(operationMessage_,
         std::optional<OperationMessage>(OperationMessage{std::move(text), style}),
         &DashboardViewModel::operationMessageChanged);
}

bool DashboardViewModel::canTestPIN() const {
  return !isTestingPIN_ && !pinTestInput_.isEmpty();
}

// Needs all three: no signing under way, a selected certificate and a typed PIN.
// signDemoChallenge() checks the last two again and reports which one is missing.
bool DashboardViewModel::canSignDemoChallenge() const {
  const TokenViewModel& token = tokenViewModel();
  return !token.isSigning() && token.selectedCertificate().has_value() && !signPINInput_.isEmpty();
}

// A failed read stores an empty snapshot instead of keeping the previous one, so data of a token
// that can no longer be read does not stay on screen.
AsyncTask DashboardViewModel::refreshTokenSnapshot() {
  TokenSnapshot snapshot;
  try {
    // A local reference lets the lambda capture the manager alone rather than this view model.
    PKCS11Manager& manager = token_;
    snapshot = co_await work_.run([&manager] { return manager.tokenSnapshot(); });
  } catch (const std::exception&) {
    snapshot = TokenSnapshot{};
  }
  assign(tokenSnapshot_, std::move(snapshot), &DashboardViewModel::tokenSnapshotChanged);
}

// The steps run strictly in sequence: status, snapshot, then the app model's reaction to the token
// state. The message is chosen last, from the status as it stands after all three.
AsyncTask DashboardViewModel::refreshToken() {
  TokenViewModel& token = tokenViewModel();
  co_await work_.wait(token.refreshStatus());
  co_await work_.wait(refreshTokenSnapshot());
  co_await work_.wait(appModel_.processTokenStateChange());
  if (token.status().tokenPresent) {
    setMessage("Token durumu güncellendi — token mevcut.", OperationMessageStyle::success);
  } else {
    setMessage("Token durumu güncellendi — token bulunamadı.", OperationMessageStyle::info);
  }
}

// Tells three results apart: some certificates loaded, none because a PIN is required, and none at
// all. Only the first posts a notification; with 2 certificates the message reads "2 sertifika
// yüklendi."
AsyncTask DashboardViewModel::reloadCertificates() {
  TokenViewModel& token = tokenViewModel();
  co_await work_.wait(token.loadCertificatesWithoutPIN());
  const auto count = static_cast<std::int64_t>(token.certificates().size());
  if (count > 0) {
    notifications_.post(AgentNotificationEvent::certificatesLoaded(count));
    setMessage(std::to_string(count) + " sertifika yüklendi.", OperationMessageStyle::success);
  } else if (token.certificatesRequirePIN()) {
    setMessage("Sertifikalar PIN gerektiriyor. PIN Test bölümünü kullanın.",
               OperationMessageStyle::info);
  } else {
    setMessage("Yüklenecek sertifika bulunamadı.", OperationMessageStyle::failure);
  }
}

// Success is judged by the lifecycle state after the wait, not by a result of the call, and
// stopServer() and restartServer() work the same way.
AsyncTask DashboardViewModel::startServer() {
  co_await work_.wait(appModel_.startServer());
  reportServerAction(AgentServerLifecycleState::Case::running, "HTTPS sunucusu başlatıldı.",
                     OperationMessageStyle::success, "Sunucu başlatılamadı: ");
}

AsyncTask DashboardViewModel::stopServer() {
  co_await work_.wait(appModel_.stopServer());
  reportServerAction(AgentServerLifecycleState::Case::stopped, "HTTPS sunucusu durduruldu.",
                     OperationMessageStyle::info, "Sunucu durdurulamadı: ");
}

AsyncTask DashboardViewModel::restartServer() {
  co_await work_.wait(appModel_.restartServer());
  reportServerAction(AgentServerLifecycleState::Case::running, "HTTPS sunucusu yeniden başlatıldı.",
                     OperationMessageStyle::success, "Yeniden başlatma başarısız: ");
}

// The message follows the state the action left, so an action the model ignored still reports
// the state it kept; any other state leaves the message as it was.
void DashboardViewModel::reportServerAction(AgentServerLifecycleState::Case reached,
                                            std::string reachedText,
                                            OperationMessageStyle reachedStyle,
                                            const std::string& failurePrefix) {
  const AgentServerLifecycleState& state = appModel_.serverLifecycleState();
  if (state.kind() == reached) {
    setMessage(std::move(reachedText), reachedStyle);
  } else if (state.kind() == AgentServerLifecycleState::Case::error) {
    // For example, a start that ends in the error state with message "X" shows "Sunucu
    // başlatılamadı: X".
    setMessage(failurePrefix + state.message(), OperationMessageStyle::failure);
  }
}

// Tests the PIN by logging in on the token, then updates the rest of the dashboard to match. An
// empty input is refused before the token is touched and without a notification.
AsyncTask DashboardViewModel::testPIN() {
  if (pinTestInput_.isEmpty()) {
    assign(pinTestOutcome_, PINTestOutcome::failure("PIN is required"),
           &DashboardViewModel::pinTestOutcomeChanged);
    setMessage("PIN girilmedi.", OperationMessageStyle::failure);
    co_return;
  }
  // Set before the first suspension, so canTestPIN() is already false while the token works. Both
  // outcomes reach the last line, which clears it.
  assign(isTestingPIN_, true, &DashboardViewModel::isTestingPINChanged);
  assign(pinTestOutcome_, PINTestOutcome::idle(), &DashboardViewModel::pinTestOutcomeChanged);
  // An optional, so that the PIN can be wiped by reset() in the middle of the function; emplace()
  // builds it in place because TakenPIN cannot be copied or moved.
  std::optional<TakenPIN> pin;
  pin.emplace(takePIN(pinTestInput_, &DashboardViewModel::pinTestInputChanged));
  // Points into this coroutine's frame, so pin must not be reset until the background work has
  // finished.
  const std::string* pinValue = &pin->value();

  PKCS11Manager& manager = token_;
  // Carries the error out of the handler, because C++ does not allow co_await inside a catch block
  // and the failure path below has to await.
  std::exception_ptr failure;
  try {
    // A login on the token; the certificates it reads are not needed here.
    co_await work_.run([&manager, pinValue] { manager.readCertificates(*pinValue); });
  } catch (...) {
    failure = std::current_exception();
  }
  // Wipes the PIN before the follow-up steps, which may suspend several times and do not need it.
  pin.reset();

  TokenViewModel& token = tokenViewModel();
  if (!failure) {
    assign(pinTestOutcome_, PINTestOutcome::success("PIN accepted — token login successful"),
           &DashboardViewModel::pinTestOutcomeChanged);
    notifications_.post(AgentNotificationEvent::pinTestSuccess());
    setMessage("PIN testi başarılı.", OperationMessageStyle::success);
    co_await work_.wait(token.refreshStatus());
    co_await work_.wait(refreshTokenSnapshot());
    co_await work_.wait(appModel_.processTokenStateChange());
    co_await work_.wait(token.loadCertificatesWithoutPIN());
    const auto count = static_cast<std::int64_t>(token.certificates().size());
    if (count > 0) notifications_.post(AgentNotificationEvent::certificatesLoaded(count));
  } else {
    // A placeholder only: each branch below replaces it with a failure.
    PINTestOutcome outcome = PINTestOutcome::idle();
    std::string reason;
    std::string message;
    try {
      // Rethrown only to pick the texts by type and kind. A wrong PIN, for example, gives the
      // outcome "Incorrect PIN" and the notification reason "Yanlış PIN". For other errors the
      // detailed text goes to the outcome alone, while the notification and message stay general.
      std::rethrow_exception(failure);
    } catch (const AgentError& error) {
      if (error.kind() == AgentError::Case::wrongPIN) {
        outcome = PINTestOutcome::failure("Incorrect PIN");
        reason = "Yanlış PIN";
        message = "PIN testi başarısız — yanlış PIN.";
      } else if (error.kind() == AgentError::Case::tokenLocked) {
        outcome = PINTestOutcome::failure("Token PIN is locked");
        reason = "Token kilitli";
        message = "PIN testi başarısız — token kilitli.";
      } else {
        outcome = PINTestOutcome::failure(error.errorDescription());
        reason = "Bağlantı hatası";
        message = "PIN testi başarısız.";
      }
    } catch (const std::exception& error) {
      outcome = PINTestOutcome::failure(error.what());
      reason = "Bağlantı hatası";
      message = "PIN testi başarısız.";
    } catch (...) {
      outcome = PINTestOutcome::failure("Unknown token failure");
      reason = "Bağlantı hatası";
      message = "PIN testi başarısız.";
    }
    assign(pinTestOutcome_, std::move(outcome), &DashboardViewModel::pinTestOutcomeChanged);
    notifications_.post(AgentNotificationEvent::pinTestFailed(reason));
    setMessage(std::move(message), OperationMessageStyle::failure);
    // Reads the token again, since the login attempt may have changed what it reports.
    co_await work_.wait(refreshTokenSnapshot());
  }
  assign(isTestingPIN_, false, &DashboardViewModel::isTestingPINChanged);
}

// Signs fixed demo values with the selected certificate. Both checks come before the PIN is taken,
// so a refused attempt leaves the typed PIN in its field.
AsyncTask DashboardViewModel::signDemoChallenge() {
  TokenViewModel& token = tokenViewModel();
  const std::optional<TokenCertificate> certificate = token.selectedCertificate();
  if (!certificate) {
    token.setErrorMessage(AgentError::certificateNotFound("none").errorDescription());
    setMessage("İmzalama için sertifika seçilmedi.", OperationMessageStyle::failure);
    co_return;
  }
  if (signPINInput_.isEmpty()) {
    token.setErrorMessage(
        AgentError::loginFailed("PIN is required for signing").errorDescription());
    setMessage("İmzalama için PIN gerekli.", OperationMessageStyle::failure);
    co_return;
  }
  // Clears the previous error and result first, so neither is shown beside the new attempt; the
  // signing flag then keeps canSignDemoChallenge() false until the end.
  token.setErrorMessage(std::nullopt);
  token.setSignResult(std::nullopt);
  token.setIsSigning(true);
  // Lives in the coroutine's frame because the background thread receives only a pointer to the
  // request; it must stay in place until that work returns.
  DemoSigning signing;
  SignRequest& request = signing.request;
  request.pin = takePIN(signPINInput_, &DashboardViewModel::signPINInputChanged);
  notifications_.post(AgentNotificationEvent::signingStarted());

  request.challengeID = demoChallengeID;
  request.nonce = demoNonce;
  request.purpose = demoPurpose;
  request.payloadHash = TokenViewModel::demoPayloadHash();
  // The certificate selected now, even if the user picks another while the token works.
  request.certificateThumbprint = certificate->sha256Thumbprint;

  PKCS11Manager& manager = token_;
  // Stays empty when signing throws, which is how the code below tells failure from success, even
  // if the error text is empty.
  std::optional<SignResult> result;
  std::string failure;
  try {
    const SignRequest* taken = &request;
    result = co_await work_.run([&manager, taken] { return manager.sign(*taken); });
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown signing failure";
  }
  // Drops the PIN on success and failure alike, before any result is published, rather than when
  // the frame is destroyed.
  request.pin.clear();

  if (result) {
    // Duration and trace lines are read out here because the result is moved into the token view
    // model next. A duration of 412 gives "Demo challenge imzalandı (412 ms)."
    const std::int64_t duration = result->executionTimeMs;
    const std::vector<std::string> traceLines = signTraceLines(*result);
    token.setSignResult(std::move(result));
    notifications_.post(AgentNotificationEvent::signingSuccess(duration));
    setMessage("Demo challenge imzalandı (" + std::to_string(duration) + " ms).",
               OperationMessageStyle::success);
    for (const std::string& line : traceLines) eventLog_.log(AgentLogLevel::info, line);
  } else {
    // The error's own text goes to the token view model only; the notification and the message
    // carry fixed wording.
    token.setErrorMessage(failure);
    notifications_.post(AgentNotificationEvent::signingFailed("İşlem tamamlanamadı"));
    setMessage("İmzalama başarısız.", OperationMessageStyle::failure);
  }
  token.setIsSigning(false);
}

// The closing message replaces those set by the two steps, so a failure text from
// reloadCertificates() does not remain, though its notification is still posted.
AsyncTask DashboardViewModel::refreshAll() {
  co_await work_.wait(refreshToken());
  co_await work_.wait(reloadCertificates());
  setMessage("Tüm durum bilgileri güncellendi.", OperationMessageStyle::info);
}

AsyncTask DashboardViewModel::dashboardShown() {
  eventLog_.log(AgentLogLevel::info, "Dashboard opened");
  TokenViewModel& token = tokenViewModel();
  // Initialises only while the library is not loaded, so later showings skip this step but still
  // reread the snapshot and the module list.
  if (!token.status().libraryLoaded) co_await work_.wait(token.initialize());
  co_await work_.wait(refreshTokenSnapshot());
  co_await work_.wait(loadModuleOptions());
}

AsyncTask DashboardViewModel::loadModuleOptions() {
  AgentAppModel* model = &appModel_;
  std::vector<PKCS11ModuleOption> options =
      co_await work_.run([model] { return model->offeredTokenModules(); });
  assign(moduleOptions_, std::move(options), &DashboardViewModel::moduleOptionsChanged);
}

// The option is taken by value, so it stays valid in this frame even when loadModuleOptions()
// replaces the list it came from.
AsyncTask DashboardViewModel::chooseModule(PKCS11ModuleOption option) {
  // A request made while another switch is running is dropped without a message.
  if (appModel_.tokenModule().switching) co_return;
  // Named, not a temporary inside the co_await (GCC 12 destroys such temporaries twice).
  const PKCS11Provider provider{option.name, option.path};
  co_await work_.wait(appModel_.switchTokenModule(provider));
  const auto& module = appModel_.tokenModule();
  if (module.failure) {
    setMessage("Token module " + option.name + " could not be loaded: " + *module.failure,
               OperationMessageStyle::failure);
  } else {
    setMessage("Token module " + option.name + " loaded", OperationMessageStyle::success);
  }
  // Both are read again even after a failed switch, so the page shows what the model holds now.
  co_await work_.wait(refreshTokenSnapshot());
  co_await work_.wait(loadModuleOptions());
}

AsyncTask DashboardViewModel::chooseModuleFile(std::string path) {
  for (const auto& option : moduleOptions_) {
    if (option.path == path) {
      // chooseModule() replaces moduleOptions_ before it finishes, which invalidates this loop's
      // iterators; the co_return right after it is therefore essential.
      co_await work_.wait(chooseModule(option));
      co_return;
    }
  }
  // A path that is not in the list gets a name derived from the path and then takes the same route
  // as a listed module.
  PKCS11ModuleOption option{providerNameForModule(path, {}), path, false};
  co_await work_.wait(chooseModule(std::move(option)));
}

}  // namespace velkor
