#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "BuildConfig.h"
#include "app/AgentAppModel.h"
#include "app/AgentLaunchOptions.h"
#include "app/AgentSingleInstanceGuard.h"
#include "app/NotificationService.h"
#include "app/NotificationSettingsStore.h"
#include "app/TokenModuleSettings.h"
#include "core/log/AgentEventLog.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11ModuleChoice.h"
#include "core/token/PKCS11Provider.h"
#include "core/util/AgentPaths.h"
#include "demo/DemoToken.h"
#include "server/AgentServerConfiguration.h"
#include "server/AgentServerStartupError.h"
#include "server/ListenAddressProbe.h"
#include "ui/DashboardView.h"
#include "ui/DashboardWindowController.h"
#include "ui/TrayController.h"

namespace {

using namespace velkor;

void printUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: velkor-agent [--headless] [--demo-token] [--module PATH] [--open-dashboard]\n"
      "           --headless     run the agent without tray or window\n"
      "           --demo-token   without a configured token module, use a SoftHSM demo\n"
      "                          token made for trying the agent out\n"
      "           --module PATH  use this PKCS#11 module for this run (not remembered)\n"
      "           --open-dashboard  open the dashboard once the agent has started\n"
      "       velkor-agent --list-modules  list the token modules the agent can use\n"
      "       velkor-agent --version    print the version\n");
}

// The stop signals' handler only writes the signal's number to this pipe; the main loop reads it.
int stopSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int received) {
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(received);
  [[maybe_unused]] ssize_t written = write(stopSignalPipe[1], &number, 1);
  errno = savedErrno;
}

// A closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) stops the agent in order, as SIGTERM does.
// Child processes start with the default actions again.
bool installStopSignalHandlers() {
  if (pipe2(stopSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int stopSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigaction(stopSignal, &action, nullptr) != 0) return false;
  }
  return true;
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// What the start-order rule reads on this computer: the command line, the environment, the
// remembered choice, the vendor's file and p11-kit's registered modules.
PKCS11ModuleSources moduleSources(const std::optional<std::string>& modulePath) {
  PKCS11ModuleSources sources = PKCS11ModuleSources::system();
  sources.commandLinePath = modulePath;
  const TokenModuleSettings::Remembered remembered = TokenModuleSettings().remembered();
  sources.rememberedPath = remembered.path;
  sources.rememberedProblem = remembered.problem;
  return sources;
}

// The module to load, by the start order (choosePKCS11Module). The demo token, made only when
// asked for, takes the place of the automatic choice: a software token must never pass for the
// user's card unasked. It may set SOFTHSM2_CONF for the process, so this runs before the agent's
// own threads start.
PKCS11ModuleChoice chooseTokenModule(PKCS11ModuleSources sources, bool demoTokenRequested) {
  if (demoTokenRequested) {
    sources.demoToken = []() -> std::optional<PKCS11Provider> {
      try {
        DemoToken demo = ensureDemoToken(agentDataDirectory());
        setenv("SOFTHSM2_CONF", demo.configurationPath.c_str(), 1);
        std::printf("%s\n", demo.notice().c_str());
        return PKCS11Provider{"SoftHSM demo", demo.modulePath};
      } catch (const std::exception& error) {
        std::fprintf(stderr, "The demo token is unavailable: %s\n", error.what());
        return std::nullopt;
      }
    };
  }
  return choosePKCS11Module(sources);
}

void printTokenState(const TokenSnapshot& snapshot, const std::string& providerName) {
  if (snapshot.status == TokenSnapshot::Status::absent) {
    std::printf("Token: none present (provider %s)\n", providerName.c_str());
  } else {
    std::printf("Token: %s \"%s\" in slot %llu (provider %s)\n",
                TokenSnapshot::rawValue(snapshot.status).c_str(), snapshot.label.c_str(),
                static_cast<unsigned long long>(snapshot.slotID.value_or(0)), providerName.c_str());
  }
  std::fflush(stdout);
}

void printTokenUnavailable(const std::exception_ptr& failure, const std::string& modulePath) {
  try {
    std::rethrow_exception(failure);
  } catch (const AgentError& error) {
    std::printf("Token: unavailable: %s\n", error.errorDescription().c_str());
    if (error.kind() == AgentError::Case::libraryNotFound) {
      std::printf("%s\n", moduleMissingHelp(error.path()).c_str());
    } else if (error.kind() == AgentError::Case::initializationFailed) {
      std::printf("%s\n", moduleInitializationHelp(modulePath).c_str());
    }
  } catch (const std::exception& error) {
    std::printf("Token: unavailable: %s\n", error.what());
  }
  std::fflush(stdout);
}

// What a terminal shows of the agent without a window: where it listens, its pin, readiness and
// the token, read once the bootstrap has finished.
AsyncTask reportReadiness(AgentAppModel& model) {
  std::printf("Agent ready\n");
  std::fflush(stdout);
  PKCS11Manager& manager = model.runtime().manager();
  try {
    TokenSnapshot snapshot =
        co_await model.backgroundWork().run([&manager] { return manager.tokenSnapshot(); });
    printTokenState(snapshot, manager.providerNameValue());
  } catch (const std::exception&) {
    printTokenUnavailable(std::current_exception(),
                          manager.signingService()->provider().libraryPath);
  }
}

void printListening(AgentAppModel& model) {
  const auto& configuration = model.runtime().configuration();
  std::printf("Velkor Agent %s listening on https://%s:%lld\n", configuration.agentVersion.c_str(),
              configuration.host.c_str(), static_cast<long long>(configuration.port));
  if (model.certificateStore()) {
    std::printf("TLS certificate SPKI SHA-256 pin: %s\n",
                model.certificateStore()->spkiSHA256Hex.c_str());
  }
  std::fflush(stdout);
}

// Why no window can be shown here, or nothing when the display opens. Qt ends a process whose
// display cannot be opened, so a child process tries it first.
std::optional<std::string> displayUnavailable(char** argv) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((platform == nullptr || *platform == '\0') && !isSet("DISPLAY") &&
      !isSet("WAYLAND_DISPLAY")) {
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  int messages[2];
  if (pipe2(messages, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(messages[0]);
    close(messages[1]);
    return std::string("no process for the display check: ") + std::strerror(errno);
  }
  if (child == 0) {
    dup2(messages[1], STDERR_FILENO);
    int probeArgc = 1;
    char* probeArgv[] = {argv[0], nullptr};
    QGuiApplication probe(probeArgc, probeArgv);
    _exit(0);
  }
  close(messages[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(messages[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(messages[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  // Qt's platform line names the display and the failure; the rest lists plugins or warns of
  // other things (a missing runtime folder).
  std::string first;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (first.empty()) first = line;
    if (line.rfind("qt.qpa", 0) == 0) {
      first = line;
      break;
    }
  }
  const char* display = std::getenv("DISPLAY");
  std::string reason =
      std::string("the display ") + (display != nullptr ? display : "") + " could not be opened";
  if (!first.empty()) reason += " (" + first + ")";
  return reason;
}

int runAgent(int argc, char** argv, bool headlessRequested, bool demoTokenRequested,
             const std::optional<std::string>& modulePath) {
  if (!installStopSignalHandlers()) {
    std::fprintf(stderr, "Velkor Agent cannot start: %s\n", std::strerror(errno));
    return 1;
  }
  std::optional<std::string> noDisplay;
  if (!headlessRequested) noDisplay = displayUnavailable(argv);
  const bool desktop = !headlessRequested && !noDisplay;

  std::unique_ptr<QCoreApplication> applicationObject;
  if (desktop) {
    auto gui = std::make_unique<QApplication>(argc, argv);
    // The agent lives in the tray: closing the dashboard leaves it running.
    gui->setQuitOnLastWindowClosed(false);
    // Tray hosts and notification servers show and group the agent by these.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velkor Agent"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velkor-agent"));
    applicationObject = std::move(gui);
  } else {
    applicationObject = std::make_unique<QCoreApplication>(argc, argv);
  }
  QCoreApplication& application = *applicationObject;
  AgentEventLog& eventLog = AgentEventLog::shared();
  if (AgentLaunchOptions::shouldLogToStandardError(!desktop)) {
    eventLog.addEntryListener([](const AgentLogEntry& entry) {
      std::fprintf(stderr, "%s: %s\n", std::string(rawValue(entry.level)).c_str(),
                   entry.message.c_str());
    });
  }

  // A second launch hands over to the running agent and leaves, before the port check that
  // would otherwise turn it away with an error.
  AgentSingleInstanceGuard instanceGuard(eventLog);
  if (!instanceGuard.acquireOrNotifyExistingInstance()) return 0;

  const AgentServerConfiguration& configuration = AgentServerConfiguration::defaultConfiguration();
  // Another program on the port stops the start here, before a demo token or TLS files are
  // made that could not be used.
  try {
    ensureListenAddressFree(configuration.host, configuration.port);
  } catch (const std::exception& error) {
    std::fprintf(
        stderr, "%s\n",
        AgentServerStartupError::fromStartFailure(error, configuration).errorDescription().c_str());
    return 1;
  }
  try {
    agentDataDirectory();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Velkor Agent cannot start: %s\n", error.what());
    return 1;
  }
  const PKCS11ModuleChoice moduleChoice =
      chooseTokenModule(moduleSources(modulePath), demoTokenRequested);
  for (const std::string& warning : moduleChoice.warnings) {
    eventLog.log(AgentLogLevel::warning, warning);
  }
  eventLog.log(
      moduleChoice.rule == PKCS11ModuleRule::none ? AgentLogLevel::warning : AgentLogLevel::info,
      moduleChoice.logLine());

  if (noDisplay) {
    eventLog.log(AgentLogLevel::warning,
                 "No tray icon or dashboard: " + *noDisplay + "; running headless");
  }

  NotificationSettingsStore notificationSettings;
  NotificationService notifications(eventLog, notificationSettings);
  AgentAppModel::Dependencies dependencies{eventLog, notifications};
  dependencies.configuration = configuration;
  dependencies.startupSteps = AgentAppModel::StartupSteps::system(SystemClock::shared());
  dependencies.runtimeParts.signingService =
      std::make_shared<SigningService>(moduleChoice.provider);
  dependencies.moduleRule = moduleChoice.rule;
  // Only a choice made in the dashboard is kept; --module and the variable are for one run.
  dependencies.rememberModule = [](const std::string& path) {
    TokenModuleSettings().remember(path);
  };
  dependencies.autoOpenDashboard = AgentLaunchOptions::shouldAutoOpenDashboard();
  dependencies.releaseInstanceLock = [&instanceGuard] { instanceGuard.release(); };
  AgentAppModel model(std::move(dependencies));
  QObject::connect(&instanceGuard, &AgentSingleInstanceGuard::activationRequested, &model,
                   &AgentAppModel::activateFromSecondLaunch);

  QObject::connect(&model, &AgentAppModel::serverStarted, [&model] { printListening(model); });
  // Set once a stop signal has arrived; a bootstrap that ends after that is not a failure.
  bool stopping = false;
  QObject::connect(&model, &AgentAppModel::bootstrapFinished, [&, desktop] {
    if (stopping) return;
    const auto& outcome = *model.bootstrapOutcome();
    if (outcome.succeeded()) {
      reportReadiness(model);
    } else if (model.isServerRunning()) {
      // The server keeps answering ping and health; token requests get "Agent is initializing".
      printTokenUnavailable(outcome.error,
                            model.runtime().manager().signingService()->provider().libraryPath);
    } else {
      std::fprintf(stderr, "%s\n", outcome.description.c_str());
      // On the desktop the menu shows the failure and offers to start the server again.
      if (!desktop) application.exit(1);
    }
  });

  auto stop = [&](const char* why) {
    if (stopping) return;
    stopping = true;
    std::printf("Stopping (%s)\n", why);
    std::fflush(stdout);
    // The event log reports each step ("PKCS#11 finalized" last); this line only closes the
    // "Stopping" one.
    model.shutdown().future().then(&application, [&application] {
      std::printf("Stopped\n");
      std::fflush(stdout);
      application.exit(0);
    });
  };

  std::unique_ptr<DashboardWindowController> dashboard;
  std::unique_ptr<TrayController> tray;
  if (desktop) {
    dashboard = std::make_unique<DashboardWindowController>(
        [](QWidget* parent, DashboardViewModel& viewModel, DashboardNavigationState& navigation) {
          return new DashboardView(viewModel, navigation, parent);
        },
        notificationSettings, notifications);
    dashboard->setAppModel(&model);
    QObject::connect(&model, &AgentAppModel::dashboardRequested, dashboard.get(),
                     &DashboardWindowController::openDashboard);
    tray = std::make_unique<TrayController>(model, *dashboard,
                                               [&stop] { stop("Quit Velkor Agent"); });
    tray->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      eventLog.log(AgentLogLevel::warning,
                   "No system tray on this desktop; opening the dashboard instead (the icon "
                   "appears once a tray starts)");
      dashboard->openDashboard();
    }
  } else {
    QObject::connect(&model, &AgentAppModel::dashboardRequested, [&eventLog] {
      eventLog.log(AgentLogLevel::info, "No dashboard in headless mode");
    });
  }

  QSocketNotifier stopSignals(stopSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopSignals, &QSocketNotifier::activated, [&] {
    unsigned char received = 0;
    while (read(stopSignalPipe[0], &received, 1) == 1) {
      const std::string name = std::string("SIG") + sigabbrev_np(received);
      stop(name.c_str());
    }
  });
  const int status = application.exec();
  // The tray, the window and the dashboard's view model (whose work may still use the token) go
  // before the model they show.
  tray.reset();
  dashboard.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool listModules = false;
  std::optional<std::string> modulePath;
  const char* demoVariable = std::getenv("VELKOR_DEMO_TOKEN");
  bool demoToken = demoVariable != nullptr && std::strcmp(demoVariable, "1") == 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Velkor Agent %s (build %d)\n", build::agentVersion, build::buildNumber);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--demo-token") == 0) {
      demoToken = true;
    } else if (std::strcmp(argv[i], "--list-modules") == 0) {
      listModules = true;
    } else if (std::strcmp(argv[i], "--module") == 0) {
      if (i + 1 >= argc || *argv[i + 1] == '\0') {
        std::fprintf(stderr, "velkor-agent: --module needs the path of a PKCS#11 module\n");
        printUsage(stderr);
        return 2;
      }
      modulePath = argv[++i];
    } else if (std::strcmp(argv[i], "--open-dashboard") == 0) {
      // Read by the launch options once the model exists.
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      printUsage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "velkor-agent: unknown argument '%s'\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
  }
  if (listModules) {
    std::fputs(pkcs11ModuleListing(moduleSources(modulePath)).c_str(), stdout);
    return 0;
  }
  return runAgent(argc, argv, headless, demoToken, modulePath);
}
