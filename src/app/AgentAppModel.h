#pragma once

#include <QObject>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AgentServerLifecycleState.h"
#include "app/AsyncTask.h"
#include "app/TokenViewModel.h"
#include "core/log/AgentEventLogBridge.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11ModuleChoice.h"
#include "core/token/ReaderEventWatcher.h"
#include "core/util/Clock.h"
#include "server/AgentRuntime.h"
#include "server/AgentServerConfiguration.h"
#include "server/AgentTLSContextFactory.h"
#include "server/RouterTypes.h"
#include "tls/CertificateStore.h"
#include "tls/TrustStoreResult.h"

namespace velkor {

class AgentEventLog;
class NotificationService;

// The HTTPS server as the model drives it: start and stop are synchronous and throw on failure.
class AgentServerHandle {
 public:
  virtual ~AgentServerHandle() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The one object that holds the running agent together: it owns the token (PKCS11Manager) and the
// ticket service and lends them to the runtime, the view models and the diagnostics, runs the
// start-up sequence (hosts entry, TLS identity, HTTPS server, PKCS#11 module, first token reading),
// owns the server's lifecycle, notices token insertion and removal at each refresh, forwards JWKS
// events to the event log and shuts everything down at quit.
//
// Main thread only. Operations never fail to their caller: every failure ends in a state change
// and/or an event-log line. Their work on the token, the disk and other processes runs on
// background threads and resumes on the main thread, so two operations interleave only there;
// each returns an AsyncTask that ends with the operation.
class AgentAppModel : public QObject {
  Q_OBJECT

 public:
  // The start-up steps that touch the machine outside the agent's folder.
  struct StartupSteps {
    // Adds the host entry when missing; reports through the callback, never fails.
    std::function<void(const TrustEventLog&)> hosts;
    // Creates and trusts the local root CA; throws when the root cannot be obtained.
    std::function<std::vector<TrustStoreResult>(const TrustEventLog&)> trust;

    // HostsFileManager's startup step and LocalRootCATrust::ensureInstalled.
    static StartupSteps system(const Clock& clock);
  };

  using ServerFactory = std::function<std::unique_ptr<AgentServerHandle>(
      const AgentServerConfiguration&, std::vector<APIRoute>, AgentTLSIdentity)>;

  struct Dependencies {
    AgentEventLog& eventLog;
    NotificationService& notifications;
    AgentServerConfiguration configuration = AgentServerConfiguration::defaultConfiguration();
    // The token module the agent starts with.
    PKCS11Provider tokenProvider = PKCS11Provider::fromEnvironment();
    const Clock* clock = &SystemClock::shared();
    // StartupSteps::system in the agent; tests play the machine's side themselves.
    StartupSteps startupSteps = {};
    // A real HTTPServer when empty.
    ServerFactory serverFactory = nullptr;
    // Asks for the dashboard (dashboardRequested) at the end of a successful bootstrap.
    bool autoOpenDashboard = false;
    // Releases the single-instance lock at shutdown; nothing to release when empty.
    std::function<void()> releaseInstanceLock = nullptr;
    // Which rule chose the runtime's token module at start.
    PKCS11ModuleRule moduleRule = PKCS11ModuleRule::none;
    // Keeps a module chosen in the dashboard for the next start, once it has loaded; nothing is
    // kept when empty.
    std::function<void(const std::string& path)> rememberModule = nullptr;
    // The modules p11-kit registers for token use; tokenPKCS11Modules when empty.
    std::function<std::vector<RegisteredPKCS11Module>()> registeredModules = nullptr;
    // The vendor's module, offered when its file exists.
    PKCS11Provider vendorModule = AKISProvider::provider();
  };

  // The token module in use, how it was chosen, and why it is not loaded when it failed.
  struct TokenModuleState {
    PKCS11Provider provider;
    PKCS11ModuleRule rule = PKCS11ModuleRule::none;
    std::optional<std::string> failure;
    bool switching = false;

    bool operator==(const TokenModuleState&) const = default;
  };

  // Builds the token owner, the ticket service, the runtime and the token view model, prepares
  // notifications, installs the JWKS event handler, and queues the bootstrap on the main thread
  // (bootstrapTask() once it has begun).
  explicit AgentAppModel(Dependencies dependencies, QObject* parent = nullptr);
  ~AgentAppModel() override;

  AgentRuntime& runtime() { return *runtime_; }
  PKCS11Manager& token() { return token_; }
  TicketSecurityService& ticketSecurity() { return ticketSecurity_; }
  const AgentServerConfiguration& configuration() const { return runtime_->configuration(); }
  TokenViewModel& viewModel() { return *viewModel_; }
  AgentEventLog& eventLog() { return eventLog_; }
  BackgroundWork& backgroundWork() { return work_; }
  // The model's clock (uptime, what the dashboard judges expiry by).
  const Clock& clock() const { return clock_; }

  AsyncTask startServer();
  AsyncTask stopServer();
  AsyncTask restartServer();
  AsyncTask refreshTokenFromMenu();
  AsyncTask processTokenStateChange();
  // A card or reader event: the Refresh Token action's work, run again when more events came
  // in meanwhile, so the last state is the one shown; then read again a few times while the
  // module and PC/SC disagree on whether a card is in.
  AsyncTask refreshOnReaderEvent();
  // The ordered stop at quit; a second call ends with the first.
  AsyncTask shutdown();
  // Puts the root into the NSS database at `location` now, as the start-up's trust step does,
  // and records the outcome in trustResults() (replacing that store's earlier one): for a
  // browser profile made after the start.
  AsyncTask trustStoreNow(std::string name, std::filesystem::path location);

  // The values the tray and the dashboard put on the clipboard themselves.
  enum class CopyableValue { agentURL, spkiPin, rootCAPath };
  // The text to copy, or nothing when there is none (no local root CA file yet).
  std::optional<std::string> copyableText(CopyableValue value) const;
  // The event-log lines of what the UI did with those values: a copy, the root CA file shown in
  // the file manager, or the root CA file missing when either was asked for.
  void noteCopied(CopyableValue value);
  void noteLocalRootCARevealed();
  void noteLocalRootCAMissing();

  const TokenModuleState& tokenModule() const { return tokenModule_; }
  // The modules the dashboard offers (p11-kit's registered ones, the vendor's when installed).
  // Loads p11-kit's modules to read their names: call it from background work. Any thread.
  std::vector<PKCS11ModuleOption> offeredTokenModules() const;
  // Switches to `provider`'s module without stopping the server: token requests get "Agent is
  // initializing" meanwhile, a signing in progress finishes first, the old module is finalised
  // and the new one loaded (bounded). Success marks the runtime ready, remembers the path and
  // refreshes the token; a failure leaves no module loaded, shows and logs why, and keeps the
  // remembered choice. Ignored while another switch runs.
  AsyncTask switchTokenModule(PKCS11Provider provider);

  // What the running instance does when a second launch asks it to come forward: logs it and
  // asks for the dashboard.
  void activateFromSecondLaunch();

  const AgentServerLifecycleState& serverLifecycleState() const { return state_; }
  std::string serverBaseURL() const;
  std::int64_t serverUptimeSeconds() const;
  AgentTrayStatus trayStatus() const;
  bool isServerRunning() const { return server_ != nullptr; }
  const std::optional<CertificateStore>& certificateStore() const { return certificateStore_; }
  // The TLS identity's SPKI hash, or "—" before one exists.
  std::string spkiSHA256Text() const;
  std::optional<bool> lastKnownTokenPresent() const { return lastKnownTokenPresent_; }
  // The local root CA's certificate file when it exists (what the UI copies and reveals).
  std::optional<std::filesystem::path> localRootCAPath() const;
  // The trust step's outcome per certificate store at the last start, for the dashboard.
  const std::vector<TrustStoreResult>& trustResults() const { return trustResults_; }

  // How the bootstrap ended; absent while it runs. `error` is the failure that stopped it (the
  // server may still be running when loading the token module failed).
  struct BootstrapOutcome {
    std::exception_ptr error;
    std::string description;
    bool succeeded() const { return !error; }
  };
  const std::optional<BootstrapOutcome>& bootstrapOutcome() const { return bootstrapOutcome_; }
  // The bootstrap's task; absent until the queued bootstrap has begun.
  const std::optional<AsyncTask>& bootstrapTask() const { return bootstrapTask_; }

 signals:
  void serverLifecycleStateChanged();
  // Any other change observers show (token presence, server start time, bootstrap outcome).
  void changed();
  // After each successful start of the listener.
  void serverStarted();
  void bootstrapFinished();
  // The token module, its rule, its failure or the switching flag changed.
  void tokenModuleChanged();
  // The dashboard should open: a second launch came, or the start asked for it once the
  // bootstrap succeeded. Without a desktop nobody shows one.
  void dashboardRequested();

 private:
  struct TLSPreparation {
    std::vector<TrustStoreResult> trustResults;
    std::optional<CertificateStore> loadedStore;
  };

  AsyncTask bootstrap();
  // Background work: the root CA and its trust, then the server certificate unless one is kept
  // already. Throws.
  std::function<TLSPreparation()> certificateStorePreparation() const;
  void applyPreparation(TLSPreparation prepared);
  // The start-up's steps after the listener: load the token module, mark the runtime ready and
  // read the token once. A load failure is left in `outcome` and ends the steps there.
  AsyncTask completeStartup(BootstrapOutcome& outcome);
  // The user's start, also the second half of a restart (whose failure is posted instead). It
  // keeps a listener that is still up and finishes a start-up that stopped short.
  AsyncTask startByUser(bool restarting);
  // Closes the listener at once, keeping the server object; on failure the state becomes
  // error(text) and the text is returned.
  std::optional<std::string> stopByUser();
  // Drops the server; its teardown (joining the route workers, which may be inside a token call
  // or a JWKS fetch) runs off the main thread and the task ends with it.
  AsyncTask retireServer();
  // Throws AgentServerStartupError.
  void startHTTPServerInternal();
  AsyncTask shutDownInOrder();
  void postAgentStartedOnce();
  void setState(AgentServerLifecycleState state);
  void logLine(AgentLogLevel level, const std::string& message);
  // Records a bootstrap that stopped at the token module as the module's failure.
  void noteBootstrapModuleFailure();
  // Starts following PC/SC reader events (once the bootstrap has read the token).
  void followReaderEvents();
  // Starts refreshOnReaderEvent, or asks the running one for one more round.
  void startReaderRefresh();
  void rereadWhileReadersDisagree();

  AgentEventLog& eventLog_;
  AgentEventLogBridge bridge_;
  NotificationService& notifications_;
  const Clock& clock_;
  StartupSteps steps_;
  ServerFactory serverFactory_;
  bool autoOpenDashboard_;
  std::function<void()> releaseInstanceLock_;

  // Before the runtime and the view models that borrow them, so that they outlive both.
  PKCS11Manager token_;
  TicketSecurityService ticketSecurity_;
  std::unique_ptr<AgentRuntime> runtime_;
  std::unique_ptr<AgentServerHandle> server_;
  std::optional<CertificateStore> certificateStore_;
  std::optional<Clock::TimePoint> serverStartedAt_;
  std::optional<bool> lastKnownTokenPresent_;
  AgentServerLifecycleState state_ = AgentServerLifecycleState::starting();
  std::vector<TrustStoreResult> trustResults_;
  std::optional<BootstrapOutcome> bootstrapOutcome_;
  std::optional<AsyncTask> bootstrapTask_;
  TokenModuleState tokenModule_;
  std::function<void(const std::string&)> rememberModule_;
  std::function<std::vector<RegisteredPKCS11Module>()> registeredModules_;
  PKCS11Provider vendorModule_;
  // The last run of completeStartup and of retireServer; shutdown lets both end before it
  // finalises the module, so that no start-up step or request reaches a finalised module.
  std::optional<AsyncTask> startupSteps_;
  std::optional<AsyncTask> teardown_;
  std::optional<AsyncTask> shutdownTask_;
  // Set when shutdown begins: operations still under way end at their next step without
  // touching the server, the state or the log.
  bool shuttingDown_ = false;

  std::unique_ptr<TokenViewModel> viewModel_;
  std::unique_ptr<ReaderEventWatcher> readerEvents_;
  bool readerRefreshRunning_ = false;
  bool readerRefreshPending_ = false;
  // The last reader refresh started: shutdown lets it end before it finalises the module.
  std::optional<AsyncTask> readerRefresh_;
  // Reads made since the last reader event because the module and PC/SC disagreed.
  int settlingReads_ = 0;
  // Last: destroyed first, so no background work outlives what it uses.
  BackgroundWork work_;
};

}  // namespace velkor
