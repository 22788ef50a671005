/*
 * Starts the agent process: the command line is parsed first, and the options that only print are
 * answered before anything else is set up. For a run, runAgent settles in turn the stop signals,
 * desktop or headless mode, the single-instance lock, the listen port, the data directory and the
 * token module, and an early failure there returns an exit status. Only then are the model, the
 * console and, on a desktop, the dashboard and tray built and joined by signals, after which the
 * Qt event loop runs. These objects refer to one another, so the order of the locals matters: they
 * are destroyed in reverse.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BuildConfig.h"
#include "app/AgentAppModel.h"
#include "app/AgentConsole.h"
#include "app/AgentLaunchOptions.h"
#include "app/AgentProcessHost.h"
#include "app/AgentSingleInstanceGuard.h"
#include "app/NotificationService.h"
#include "app/NotificationSettingsStore.h"
#include "app/TokenModuleSettings.h"
#include "core/log/AgentEventLog.h"
#include "core/token/PKCS11ModuleChoice.h"
#include "core/util/AgentPaths.h"
#include "demo/DemoTokenChoice.h"
#include "server/AgentServerConfiguration.h"
#include "server/AgentServerStartupError.h"
#include "server/ListenAddressProbe.h"
#include "ui/DashboardView.h"
#include "ui/DashboardWindowController.h"
#include "ui/TrayController.h"

namespace {

using namespace velkor;

// Returns the process exit status: 1 when a start step fails, 0 when a running agent takes over,
// otherwise what the event loop returns. The log, the application and the lock come before the
// code that uses them, so moving a block can change what is logged or leave a reference dangling.
int runAgent(int argc, char** argv, const AgentLaunchOptions& options) {
  if (!AgentProcessHost::installStopSignalHandlers()) {
    std::fprintf(stderr, "Velkor Agent cannot start: %s\n", std::strerror(errno));
    return 1;
  }
  // Stays empty when headless mode was asked for, so the warning further down is logged only when
  // a desktop start had to fall back.
  std::optional<std::string> noDisplay;
  if (!options.headless) {
    // Qt ends the process instead of throwing when QGuiApplication finds no usable display, so
    // this has to be known before QApplication is built. The probe gets its own argument list
    // because Qt takes argc by reference and may change it.
    noDisplay = AgentProcessHost::displayUnavailable([program = argv[0]] {
      int probeArgc = 1;
      char* probeArgv[] = {program, nullptr};
      QGuiApplication probe(probeArgc, probeArgv);
    });
  }
  const bool desktop = !options.headless && !noDisplay;

  // Declared ahead of the other Qt objects so that it is destroyed after them; widgets must not
  // outlive their QApplication.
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
  // Attached before the instance guard and module choice so that their entries are echoed too. The
  // listener captures nothing, so the shared log may keep it after this function returns.
  if (options.logsToStandardError(!desktop)) {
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
  std::filesystem::path dataDirectory;
  try {
    dataDirectory = agentDataDirectory();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Velkor Agent cannot start: %s\n", error.what());
    return 1;
  }
  // The demo token is made only when asked for, and only joins the sources; choosePKCS11Module
  // still decides which one wins.
  PKCS11ModuleSources sources = TokenModuleSettings::startupSources(options.modulePath);
  if (options.demoToken) sources.demoToken = demoTokenChoice(dataDirectory);
  const PKCS11ModuleChoice moduleChoice = choosePKCS11Module(sources);
  for (const std::string& warning : moduleChoice.warnings) {
    eventLog.log(AgentLogLevel::warning, warning);
  }
  // Finding no module does not stop the start: the rule is logged as a warning and the model is
  // built with whatever provider the choice holds.
  eventLog.log(
      moduleChoice.rule == PKCS11ModuleRule::none ? AgentLogLevel::warning : AgentLogLevel::info,
      moduleChoice.logLine());

  if (noDisplay) {
    eventLog.log(AgentLogLevel::warning,
                 "No tray icon or dashboard: " + *noDisplay + "; running headless");
  }

  // The settings, the notifications and the instance guard above are handed on by reference, so
  // they must stay declared before the model to outlive it.
  NotificationSettingsStore notificationSettings;
  NotificationService notifications(eventLog, notificationSettings);
  AgentAppModel::Dependencies dependencies{eventLog, notifications};
  dependencies.configuration = configuration;
  dependencies.startupSteps = AgentAppModel::StartupSteps::system(SystemClock::shared());
  dependencies.tokenProvider = moduleChoice.provider;
  dependencies.moduleRule = moduleChoice.rule;
  // Only a choice made in the dashboard is kept; --module and the variable are for one run.
  dependencies.rememberModule = [](const std::string& path) {
    TokenModuleSettings().remember(path);
  };
  dependencies.autoOpenDashboard = options.openDashboard;
  dependencies.releaseInstanceLock = [&instanceGuard] { instanceGuard.release(); };
  // The dependencies are moved from here, so each field has to be set above this line.
  AgentAppModel model(std::move(dependencies));
  QObject::connect(&instanceGuard, &AgentSingleInstanceGuard::activationRequested, &model,
                   &AgentAppModel::activateFromSecondLaunch);

  AgentConsole console(model, application, !desktop);
  AgentProcessHost processHost;
  // Stop signals and the tray's Quit entry both end in AgentConsole::stop, which gives shutdown
  // one path.
  QObject::connect(&processHost, &AgentProcessHost::stopRequested, &console, &AgentConsole::stop);

  // Empty in headless mode, which makes the resets at the end harmless there.
  std::unique_ptr<DashboardWindowController> dashboard;
  std::unique_ptr<TrayController> tray;
  if (desktop) {
    dashboard = std::make_unique<DashboardWindowController>(
        [](QWidget* parent, DashboardViewModel& viewModel, DashboardNavigationState& navigation) {
          return new DashboardView(viewModel, navigation, parent);
        },
        notificationSettings, notifications);
    // The controller gets its model before the signal is connected and before the fallback below
    // can open the window.
    dashboard->setAppModel(&model);
    QObject::connect(&model, &AgentAppModel::dashboardRequested, dashboard.get(),
                     &DashboardWindowController::openDashboard);
    tray = std::make_unique<TrayController>(
        model, *dashboard, [&console] { console.stop(QStringLiteral("Quit Velkor Agent")); });
    tray->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      eventLog.log(AgentLogLevel::warning,
                   "No system tray on this desktop; opening the dashboard instead (the icon "
                   "appears once a tray starts)");
      dashboard->openDashboard();
    }
  } else {
    // No receiver is given, so this connection lasts as long as the model; the lambda refers only
    // to the shared log.
    QObject::connect(&model, &AgentAppModel::dashboardRequested, [&eventLog] {
      eventLog.log(AgentLogLevel::info, "No dashboard in headless mode");
    });
  }

  const int status = application.exec();
  // The tray, the window and the dashboard's view model (whose work may still use the token) go
  // before the model they show.
  tray.reset();
  dashboard.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsed before any Qt object exists, so version, usage and module listing need no display, lock
  // or free port.
  const AgentLaunchOptions options = AgentLaunchOptions::parse(argc, argv);
  switch (options.action) {
    case AgentLaunchOptions::Action::printVersion:
      std::printf("Velkor Agent %s (build %d)\n", build::agentVersion, build::buildNumber);
      return 0;
    case AgentLaunchOptions::Action::printUsage:
      std::fputs(AgentLaunchOptions::usage(), stdout);
      return 0;
    // Status 2 sets a bad command line apart from a failed start, which gives 1. The usage text
    // goes to standard error here, keeping standard output empty.
    case AgentLaunchOptions::Action::usageError:
      std::fprintf(stderr, "velkor-agent: %s\n", options.usageProblem.c_str());
      std::fputs(AgentLaunchOptions::usage(), stderr);
      return 2;
    // Lists from the same startup sources a run begins with, but does not call demoTokenChoice,
    // even when the demo option is given.
    case AgentLaunchOptions::Action::listModules:
      std::fputs(
          pkcs11ModuleListing(TokenModuleSettings::startupSources(options.modulePath)).c_str(),
          stdout);
      return 0;
    case AgentLaunchOptions::Action::run:
      break;
  }
  return runAgent(argc, argv, options);
}
