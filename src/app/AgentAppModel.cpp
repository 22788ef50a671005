#include "app/AgentAppModel.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/MainThreadExecutor.h"
#include "app/NotificationService.h"
#include "core/log/AgentEventLog.h"
#include "server/APIRoutes.h"
#include "server/AgentServerStartupError.h"
#include "server/HTTPServer.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {
namespace {

class HTTPServerHandle final : public AgentServerHandle {
 public:
  HTTPServerHandle(const AgentServerConfiguration& configuration, std::vector<APIRoute> routes,
                   AgentTLSIdentity identity)
      : server_(configuration, std::move(routes), std::move(identity)) {}
  void start() override { server_.start(); }
  void stop() override { server_.stop(); }

 private:
  HTTPServer server_;
};

// The description a domain error "VelkorAgent" code 1 shows: starting without a TLS identity.
constexpr const char* missingIdentityDescription =
    "The operation couldn\u2019t be completed. (VelkorAgent error 1.)";

void logJWKSEvent(const AgentEventLogBridge& log, const JWKSClientEvent& event) {
  switch (event.kind) {
    case JWKSClientEvent::Kind::fetched:
      log.log(AgentLogLevel::success, "JWKS fetched");
      return;
    case JWKSClientEvent::Kind::cacheLoaded:
      log.log(AgentLogLevel::info, "JWKS cache loaded");
      return;
    case JWKSClientEvent::Kind::refreshFailed:
      log.log(AgentLogLevel::error, "JWKS refresh failed: " + event.message);
      return;
    case JWKSClientEvent::Kind::staleKeyUsed:
      log.log(AgentLogLevel::warning,
              "JWKS unavailable; using the expired cached key \"" + event.message + "\"");
      return;
  }
}

}  // namespace

AgentAppModel::AgentAppModel(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      eventLog_(dependencies.eventLog),
      bridge_(dependencies.eventLog, mainThreadExecutor(this)),
      notifications_(dependencies.notifications),
      clock_(*dependencies.clock),
      steps_(std::move(dependencies.startupSteps)),
      serverFactory_(std::move(dependencies.serverFactory)),
      autoOpenDashboard_(dependencies.autoOpenDashboard),
      releaseInstanceLock_(std::move(dependencies.releaseInstanceLock)),
      token_(std::move(dependencies.tokenProvider)),
      ticketSecurity_(dependencies.configuration.ticketSecurity),
      rememberModule_(std::move(dependencies.rememberModule)),
      registeredModules_(std::move(dependencies.registeredModules)),
      vendorModule_(std::move(dependencies.vendorModule)) {
  if (!serverFactory_) {
    serverFactory_ = [](const AgentServerConfiguration& configuration, std::vector<APIRoute> routes,
                        AgentTLSIdentity identity) {
      return std::make_unique<HTTPServerHandle>(configuration, std::move(routes),
                                                std::move(identity));
    };
  }
  // Request handlers log from the server's threads, through the bridge.
  runtime_ = std::make_unique<AgentRuntime>(std::move(dependencies.configuration), token_,
                                            ticketSecurity_, bridge_);
  viewModel_ = std::make_unique<TokenViewModel>(token_, eventLog_, work_);
  tokenModule_.provider = token_.provider();
  tokenModule_.rule = dependencies.moduleRule;
  if (!registeredModules_) registeredModules_ = [] { return tokenPKCS11Modules(); };
  // A module that failed to load at start is shown as such until a switch succeeds.
  connect(this, &AgentAppModel::bootstrapFinished, this, [this] { noteBootstrapModuleFailure(); });
  notifications_.prepareOnLaunch();
  // JWKS events arrive on any thread; each becomes one main-thread log line.
  ticketSecurity_.setEventHandler(
      [bridge = bridge_](const JWKSClientEvent& event) { logJWKSEvent(bridge, event); });
  QMetaObject::invokeMethod(
      this, [this] { bootstrapTask_.emplace(bootstrap()); }, Qt::QueuedConnection);
  connect(this, &AgentAppModel::bootstrapFinished, this, &AgentAppModel::followReaderEvents,
          Qt::SingleShotConnection);
}

AgentAppModel::~AgentAppModel() {
  // The watcher posts to this model; it stops before anything it reaches goes.
  readerEvents_.reset();
  // No JWKS event may reach the bridge of a model that is gone.
  ticketSecurity_.setEventHandler(nullptr);
}

void AgentAppModel::setState(AgentServerLifecycleState state) {
  if (state_ == state) return;
  state_ = std::move(state);
  emit serverLifecycleStateChanged();
}

void AgentAppModel::logLine(AgentLogLevel level, const std::string& message) {
  eventLog_.log(level, message);
}

std::string AgentAppModel::serverBaseURL() const {
  const auto& configuration = runtime_->configuration();
  return "https://" + configuration.host + ":" + std::to_string(configuration.port) +
         configuration.apiPrefix;
}

std::int64_t AgentAppModel::serverUptimeSeconds() const {
  if (state_.kind() != AgentServerLifecycleState::Case::running || !serverStartedAt_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *serverStartedAt_).count();
}

AgentTrayStatus AgentAppModel::trayStatus() const {
  return AgentTrayStatus::from(state_, viewModel_->status().tokenPresent);
}

std::function<AgentAppModel::TLSPreparation()> AgentAppModel::certificateStorePreparation() const {
  const bool needStore = !certificateStore_.has_value();
  return [trust = steps_.trust, bridge = bridge_, needStore, &clock = clock_] {
    TLSPreparation prepared;
    if (trust) {
      prepared.trustResults = trust(
          [bridge](AgentLogLevel level, const std::string& text) { bridge.log(level, text); });
    }
    if (needStore) prepared.loadedStore = CertificateStore::loadOrCreate(clock);
    return prepared;
  };
}

void AgentAppModel::applyPreparation(TLSPreparation prepared) {
  trustResults_ = std::move(prepared.trustResults);
  // A store loaded meanwhile by another operation is kept: the identity never changes under a
  // running server.
  if (!certificateStore_ && prepared.loadedStore)
    certificateStore_ = std::move(prepared.loadedStore);
  emit changed();
}

void AgentAppModel::startHTTPServerInternal() {
  const auto& configuration = runtime_->configuration();
  if (!certificateStore_) throw AgentServerStartupError::underlying(missingIdentityDescription);
  std::optional<std::string> root;
  try {
    root = LocalRootCATrust::rootCertificatePEM();
  } catch (const std::exception& error) {
    throw AgentServerStartupError::underlying(error.what());
  }
  AgentTLSIdentity identity{certificateStore_->certificatePEM, certificateStore_->privateKeyPEM,
                            root};
  auto server = serverFactory_(configuration, makeAPIRoutes(*runtime_), std::move(identity));
  try {
    server->start();
  } catch (const std::exception& error) {
    throw AgentServerStartupError::fromStartFailure(error, configuration);
  }
  server_ = std::move(server);
  serverStartedAt_ = clock_.now();
  emit changed();
  emit serverStarted();
}

std::optional<std::string> AgentAppModel::stopByUser() {
  try {
    if (server_) server_->stop();
  } catch (const std::exception& error) {
    setState(AgentServerLifecycleState::error(error.what()));
    return std::string(error.what());
  }
  return std::nullopt;
}

AsyncTask AgentAppModel::retireServer() {
  const bool hadServer = server_ != nullptr;
  // Named for the reason given in bootstrap().
  auto teardown = [retired = std::move(server_)]() mutable { retired.reset(); };
  serverStartedAt_.reset();
  emit changed();
  if (hadServer) co_await work_.run(std::move(teardown));
}

AsyncTask AgentAppModel::completeStartup(BootstrapOutcome& outcome) {
  try {
    co_await work_.run([this] { token_.loadLibrary(); });
  } catch (const std::exception& error) {
    outcome = BootstrapOutcome{std::current_exception(), error.what()};
  }
  if (!outcome.succeeded() || shuttingDown_) co_return;
  runtime_->markReady();
  co_await work_.wait(viewModel_->refreshStatus());
  if (shuttingDown_) co_return;
  co_await work_.wait(processTokenStateChange());
}

void AgentAppModel::postAgentStartedOnce() {
  if (notifications_.didNotifyAgentStarted()) return;
  notifications_.setDidNotifyAgentStarted(true);
  notifications_.post(AgentNotificationEvent::agentStarted(viewModel_->status().tokenPresent));
}

AsyncTask AgentAppModel::bootstrap() {
  setState(AgentServerLifecycleState::starting());
  logLine(AgentLogLevel::info, "Velkor Agent starting");
  for (const std::string& warning : runtime_->configuration().ticketSecurity.warnings) {
    logLine(AgentLogLevel::warning, warning);
  }
  // Named, not a temporary of the co_await: g++ 12 destroys a lambda temporary with init-captures
  // there a second time when the coroutine ends (a double free once a capture owns memory).
  auto hostsStep = [hosts = steps_.hosts, bridge = bridge_] {
    if (hosts)
      hosts([bridge](AgentLogLevel level, const std::string& text) { bridge.log(level, text); });
  };
  co_await work_.run(std::move(hostsStep));
  if (shuttingDown_) co_return;

  BootstrapOutcome outcome;
  try {
    applyPreparation(co_await work_.run(certificateStorePreparation()));
    if (!shuttingDown_) startHTTPServerInternal();
  } catch (const std::exception& error) {
    outcome = BootstrapOutcome{std::current_exception(), error.what()};
  }
  if (outcome.succeeded() && !shuttingDown_) {
    startupSteps_.emplace(completeStartup(outcome));
    co_await work_.wait(*startupSteps_);
  }
  // A quit meanwhile ends the start-up without a verdict: what it stopped is no failure.
  if (shuttingDown_) co_return;
  if (!outcome.succeeded()) {
    setState(AgentServerLifecycleState::error(outcome.description));
    logLine(AgentLogLevel::error, "Agent bootstrap failed: " + outcome.description);
    bootstrapOutcome_ = std::move(outcome);
    emit bootstrapFinished();
    co_return;
  }

  setState(AgentServerLifecycleState::running());
  notifications_.post(AgentNotificationEvent::serverStarted(serverBaseURL()));
  postAgentStartedOnce();
  bootstrapOutcome_ = BootstrapOutcome{};
  emit bootstrapFinished();
  if (autoOpenDashboard_) emit dashboardRequested();
}

AsyncTask AgentAppModel::startServer() {
  using Case = AgentServerLifecycleState::Case;
  if (shuttingDown_ || (state_.kind() != Case::stopped && state_.kind() != Case::error)) co_return;
  co_await work_.wait(startByUser(false));
}

AsyncTask AgentAppModel::startByUser(bool restarting) {
  setState(AgentServerLifecycleState::starting());
  std::optional<std::string> failure;
  std::string failureLine = "HTTPS server start failed: ";
  try {
    applyPreparation(co_await work_.run(certificateStorePreparation()));
    // A listener still up in the error state (the module failed after it started, or its stop
    // failed) is the one to keep: a second one could only fail on the same port.
    if (!shuttingDown_ && !server_) startHTTPServerInternal();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The start-up stopped short (module missing, port taken): its remaining steps run now.
  if (!failure && !shuttingDown_ && !runtime_->isReady()) {
    BootstrapOutcome outcome;
    startupSteps_.emplace(completeStartup(outcome));
    co_await work_.wait(*startupSteps_);
    if (!outcome.succeeded()) {
      failure = outcome.description;
      failureLine = "Agent bootstrap failed: ";
    }
  }
  if (shuttingDown_) co_return;
  if (failure) {
    setState(AgentServerLifecycleState::error(*failure));
    // One line per failure: a restart's is the notification's own.
    if (restarting) {
      notifications_.post(AgentNotificationEvent::serverRestartFailed(*failure));
    } else {
      logLine(AgentLogLevel::error, failureLine + *failure);
    }
    co_return;
  }
  setState(AgentServerLifecycleState::running());
  logLine(AgentLogLevel::success, "HTTPS server started by user");
  notifications_.post(AgentNotificationEvent::serverStarted(serverBaseURL()));
  postAgentStartedOnce();
}

AsyncTask AgentAppModel::stopServer() {
  if (shuttingDown_ || state_.kind() != AgentServerLifecycleState::Case::running) co_return;
  setState(AgentServerLifecycleState::stopping());
  if (auto failure = stopByUser()) {
    logLine(AgentLogLevel::error, "HTTPS server stop failed: " + *failure);
    co_return;
  }
  teardown_.emplace(retireServer());
  co_await work_.wait(*teardown_);
  if (shuttingDown_) co_return;
  setState(AgentServerLifecycleState::stopped());
  logLine(AgentLogLevel::info, "HTTPS server stopped by user");
  notifications_.post(AgentNotificationEvent::serverStopped());
}

AsyncTask AgentAppModel::trustStoreNow(std::string name, std::filesystem::path location) {
  QPointer<AgentAppModel> guard(this);
  // A named work item: GCC 12 destroys a temporary lambda holding copies of the coroutine's
  // parameters twice when it stands inside the co_await expression.
  auto trust = [name, location] { return LocalRootCATrust::trustRootInDatabase(name, location); };
  TrustStoreResult result = co_await work_.run(std::move(trust));
  if (!guard) co_return;
  if (result.trusted) {
    logLine(AgentLogLevel::info, "Local Root CA trusted in " + name);
  } else {
    logLine(AgentLogLevel::warning,
            "Could not trust the Local Root CA in " + name + ": " + result.detail);
  }
  const auto same = std::find_if(trustResults_.begin(), trustResults_.end(),
                                 [&](const auto& known) { return known.location == location; });
  if (same != trustResults_.end()) {
    *same = std::move(result);
  } else {
    trustResults_.push_back(std::move(result));
  }
  emit changed();
}

AsyncTask AgentAppModel::restartServer() {
  using Case = AgentServerLifecycleState::Case;
  if (shuttingDown_ || state_.kind() == Case::starting || state_.kind() == Case::stopping) {
    co_return;
  }
  logLine(AgentLogLevel::info, "HTTPS server restart requested");
  setState(AgentServerLifecycleState::stopping());
  if (auto failure = stopByUser()) {
    notifications_.post(AgentNotificationEvent::serverRestartFailed(*failure));
    co_return;
  }
  teardown_.emplace(retireServer());
  co_await work_.wait(*teardown_);
  if (shuttingDown_) co_return;
  co_await work_.wait(startByUser(true));
}

AsyncTask AgentAppModel::processTokenStateChange() {
  const bool present = viewModel_->status().tokenPresent;
  const std::optional<bool> previous = lastKnownTokenPresent_;
  // Recorded before the label is read, so that a second check meanwhile sees no change again.
  lastKnownTokenPresent_ = present;
  emit changed();
  if (!previous || *previous == present) co_return;
  if (!present) {
    notifications_.post(AgentNotificationEvent::tokenRemoved());
    co_return;
  }
  std::string label = "USB Token";
  try {
    TokenSnapshot snapshot = co_await work_.run([this] { return token_.tokenSnapshot(); });
    if (!snapshot.label.empty()) label = snapshot.label;
  } catch (const std::exception&) {
    // The generic label stands in for a token that cannot describe itself.
  }
  notifications_.post(AgentNotificationEvent::tokenDetected(label));
}

AsyncTask AgentAppModel::refreshTokenFromMenu() {
  co_await work_.wait(viewModel_->refreshStatus());
  co_await work_.wait(processTokenStateChange());
  try {
    co_await work_.run([this] { token_.tokenSnapshot(); });
  } catch (const std::exception&) {
    // Only the view model's listing below reports failures.
  }
  co_await work_.wait(viewModel_->loadCertificatesWithoutPIN());
}

void AgentAppModel::followReaderEvents() {
  if (readerEvents_) return;
  readerEvents_ = std::make_unique<ReaderEventWatcher>([this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // An event that was on its way when shutdown began is dropped.
          if (!readerEvents_) return;
          settlingReads_ = 0;
          startReaderRefresh();
        },
        Qt::QueuedConnection);
  });
  // Without a PC/SC service (a software token) presence changes only on a refresh.
  if (!readerEvents_->start()) readerEvents_.reset();
}

AsyncTask AgentAppModel::refreshOnReaderEvent() {
  if (readerRefreshRunning_) {
    readerRefreshPending_ = true;
    co_return;
  }
  readerRefreshRunning_ = true;
  do {
    readerRefreshPending_ = false;
    co_await work_.wait(refreshTokenFromMenu());
  } while (readerRefreshPending_ && !shuttingDown_);
  readerRefreshRunning_ = false;
  rereadWhileReadersDisagree();
}

void AgentAppModel::startReaderRefresh() {
  if (readerRefreshRunning_) {
    readerRefreshPending_ = true;
    return;
  }
  readerRefresh_.emplace(refreshOnReaderEvent());
}

void AgentAppModel::rereadWhileReadersDisagree() {
  // PC/SC can be a step ahead of the module: a card put back so quickly that the reader found it
  // again without reporting it gone, or one the module was binding when it went, is in the
  // reader, and no further event will come for it. A card the module cannot use disagrees for
  // good, so the reads are few, with growing pauses (0.25 s to 2 s), and stop at the first
  // agreement; no timer runs while the two agree.
  constexpr int kSettlingReads = 4;
  if (!readerEvents_ || shuttingDown_ || settlingReads_ >= kSettlingReads) return;
  if (readerEvents_->cardPresent() == viewModel_->status().tokenPresent) return;
  const auto pause = std::chrono::milliseconds(250) * (1 << settlingReads_);
  ++settlingReads_;
  QTimer::singleShot(pause, this, [this] {
    if (readerEvents_ && !shuttingDown_) startReaderRefresh();
  });
}

AsyncTask AgentAppModel::shutdown() {
  if (!shutdownTask_) shutdownTask_.emplace(shutDownInOrder());
  co_await work_.wait(*shutdownTask_);
}

AsyncTask AgentAppModel::shutDownInOrder() {
  shuttingDown_ = true;
  // No reader event starts a refresh once the module is on its way out.
  readerEvents_.reset();
  notifications_.post(AgentNotificationEvent::agentStopped());
  if (server_ || (teardown_ && !teardown_->isFinished())) {
    setState(AgentServerLifecycleState::stopping());
  }
  try {
    if (server_) server_->stop();
  } catch (const std::exception& error) {
    logLine(AgentLogLevel::warning, std::string("HTTPS server stop failed: ") + error.what());
  }
  // The module is finalised last: after the start-up steps and the reader refresh under way and
  // after every server's route workers, any of which would otherwise load it again or find it
  // gone.
  if (startupSteps_ && !startupSteps_->isFinished()) co_await work_.wait(*startupSteps_);
  if (readerRefresh_ && !readerRefresh_->isFinished()) co_await work_.wait(*readerRefresh_);
  if (teardown_ && !teardown_->isFinished()) co_await work_.wait(*teardown_);
  co_await work_.wait(retireServer());
  setState(AgentServerLifecycleState::stopped());
  try {
    co_await work_.run([this] { token_.shutdown(); });
  } catch (const std::exception&) {
    // Finalising is best effort at quit.
  }
  if (releaseInstanceLock_) releaseInstanceLock_();
  logLine(AgentLogLevel::info, "PKCS#11 finalized");
}

std::string AgentAppModel::spkiSHA256Text() const {
  return certificateStore_ ? certificateStore_->spkiSHA256Hex : "\u2014";
}

std::optional<std::filesystem::path> AgentAppModel::localRootCAPath() const {
  try {
    return LocalRootCATrust::rootCertificateURL();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> AgentAppModel::copyableText(CopyableValue value) const {
  switch (value) {
    case CopyableValue::agentURL:
      return serverBaseURL();
    case CopyableValue::spkiPin:
      return spkiSHA256Text();
    case CopyableValue::rootCAPath:
      if (auto path = localRootCAPath()) return path->string();
      return std::nullopt;
  }
  return std::nullopt;
}

void AgentAppModel::noteCopied(CopyableValue value) {
  switch (value) {
    case CopyableValue::agentURL:
      logLine(AgentLogLevel::info, "Agent URL copied to clipboard");
      return;
    case CopyableValue::spkiPin:
      logLine(AgentLogLevel::info, "TLS SPKI hash copied to clipboard");
      return;
    case CopyableValue::rootCAPath:
      logLine(AgentLogLevel::info, "Local Root CA path copied to clipboard");
      return;
  }
}

void AgentAppModel::noteLocalRootCARevealed() {
  logLine(AgentLogLevel::info, "Revealed Local Root CA in the file manager");
}

void AgentAppModel::noteLocalRootCAMissing() {
  logLine(AgentLogLevel::warning, "Local Root CA file not found");
}

void AgentAppModel::activateFromSecondLaunch() {
  logLine(AgentLogLevel::info, "Existing Agent instance activated from second launch");
  emit dashboardRequested();
}

}  // namespace velkor
