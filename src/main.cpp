#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "BuildConfig.h"
#include "core/log/AgentEventLog.h"
#include "core/log/AgentEventLogBridge.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "core/util/AgentPaths.h"
#include "core/util/SerialExecutor.h"
#include "demo/DemoToken.h"
#include "server/APIRoutes.h"
#include "server/AgentRuntime.h"
#include "server/AgentServerConfiguration.h"
#include "server/AgentServerStartupError.h"
#include "server/HTTPServer.h"
#include "server/ListenAddressProbe.h"
#include "tls/CertificateStore.h"
#include "tls/HostsFileManager.h"
#include "tls/LocalRootCATrust.h"

namespace {

using namespace velkor;

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: velkor-agent --headless [--demo-token]\n"
               "           --headless     run the agent without tray or window\n"
               "           --demo-token   without a configured token module, use a SoftHSM demo\n"
               "                          token made for trying the agent out\n"
               "       velkor-agent --version    print the version\n");
}

// Blocks the stop signals in every thread the agent creates, so that only sigwait sees them. A
// closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) stops the agent in order, as SIGTERM does.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int stopSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, stopSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

AgentTLSIdentity loadTLSIdentity(std::string& spkiPin) {
  CertificateStore store = CertificateStore::loadOrCreate();
  spkiPin = store.spkiSHA256Hex;
  return AgentTLSIdentity{store.certificatePEM, store.privateKeyPEM,
                          LocalRootCATrust::rootCertificatePEM()};
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The module to load: the one VELKOR_PKCS11_MODULE names, else the vendor's module when it is
// installed, else, only when asked for, a SoftHSM demo token the agent makes for itself. Without
// that request a missing module is reported as such: a software token must never pass for the
// user's card. Runs before any thread starts: it may set SOFTHSM2_CONF for the process.
PKCS11Provider chooseTokenProvider(bool demoTokenRequested) {
  PKCS11Provider provider = PKCS11Provider::fromEnvironment();
  if (isSet(PKCS11Provider::moduleVariable) || std::filesystem::exists(provider.libraryPath) ||
      !demoTokenRequested) {
    return provider;
  }
  try {
    DemoToken demo = ensureDemoToken(agentDataDirectory());
    setenv("SOFTHSM2_CONF", demo.configurationPath.c_str(), 1);
    std::printf("%s\n", demo.notice().c_str());
    std::string name = isSet(PKCS11Provider::providerVariable) ? provider.name : "SoftHSM demo";
    return PKCS11Provider{name, demo.modulePath};
  } catch (const std::exception& error) {
    std::fprintf(stderr, "No token module at %s, and the demo token is unavailable: %s\n",
                 provider.libraryPath.c_str(), error.what());
    return provider;
  }
}

void printTokenState(PKCS11Manager& manager) {
  try {
    TokenSnapshot snapshot = manager.tokenSnapshot();
    if (snapshot.status == TokenSnapshot::Status::absent) {
      std::printf("Token: none present (provider %s)\n", manager.providerNameValue().c_str());
    } else {
      std::printf("Token: %s \"%s\" in slot %llu (provider %s)\n",
                  TokenSnapshot::rawValue(snapshot.status).c_str(), snapshot.label.c_str(),
                  static_cast<unsigned long long>(snapshot.slotID.value_or(0)),
                  manager.providerNameValue().c_str());
    }
  } catch (const AgentError& error) {
    std::printf("Token: unavailable: %s\n", error.errorDescription().c_str());
  }
  std::fflush(stdout);
}

std::string describe(const std::exception& error) {
  if (const auto* agentError = dynamic_cast<const AgentError*>(&error)) {
    return agentError->errorDescription();
  }
  return error.what();
}

void logBootstrapFailure(const AgentEventLogBridge& eventLog, const std::string& description) {
  eventLog.log(AgentLogLevel::error, "Agent bootstrap failed: " + description);
  eventLog.log(AgentLogLevel::error, "HTTPS server start failed: " + description);
}

void logJWKSEvent(const AgentEventLogBridge& eventLog, const JWKSClientEvent& event) {
  switch (event.kind) {
    case JWKSClientEvent::Kind::fetched:
      eventLog.log(AgentLogLevel::success, "JWKS fetched");
      return;
    case JWKSClientEvent::Kind::cacheLoaded:
      eventLog.log(AgentLogLevel::info, "JWKS cache loaded");
      return;
    case JWKSClientEvent::Kind::refreshFailed:
      eventLog.log(AgentLogLevel::error, "JWKS refresh failed: " + event.message);
      return;
    case JWKSClientEvent::Kind::staleKeyUsed:
      eventLog.log(AgentLogLevel::warning,
                   "JWKS unavailable; using the expired cached key \"" + event.message + "\"");
      return;
  }
}

int runHeadless(bool demoTokenRequested) {
  const AgentServerConfiguration& configuration = AgentServerConfiguration::defaultConfiguration();
  // A second instance stops here, before it builds a demo token or TLS files it cannot use.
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
  PKCS11Provider tokenProvider = chooseTokenProvider(demoTokenRequested);
  sigset_t stopSignals = blockStopSignals();

  // The log lives on its own thread; everything else reaches it through the bridge. Without a
  // window, its lines also go to standard error.
  AgentEventLog eventLog;
  SerialExecutor logThread;
  logThread.post([&eventLog] {
    eventLog.addEntryListener([](const AgentLogEntry& entry) {
      std::fprintf(stderr, "%s: %s\n", std::string(rawValue(entry.level)).c_str(),
                   entry.message.c_str());
    });
  });
  const AgentEventLogBridge log(eventLog, logThread.executor());

  AgentRuntime::Parts parts;
  parts.signingService = std::make_shared<SigningService>(tokenProvider);
  parts.eventLog.emplace(log);
  AgentRuntime runtime(configuration, std::move(parts));
  runtime.ticketSecurity().setEventHandler(
      [log](const JWKSClientEvent& event) { logJWKSEvent(log, event); });
  log.log(AgentLogLevel::info, "Velkor Agent starting");
  for (const std::string& warning : configuration.ticketSecurity.warnings) {
    log.log(AgentLogLevel::warning, warning);
  }

  // Hosts entry and trust come before the certificate store, which signs with the root.
  const TrustEventLog trustLog = [log](const std::string& text) {
    log.log(AgentLogLevel::info, text);
  };
  HostsFileManager::performStartupStep(trustLog);
  std::string spkiPin;
  AgentTLSIdentity identity;
  try {
    LocalRootCATrust::ensureInstalled(trustLog);
    identity = loadTLSIdentity(spkiPin);
  } catch (const std::exception& error) {
    logBootstrapFailure(log, describe(error));
    std::fprintf(stderr, "TLS identity unavailable: %s\n", error.what());
    return 1;
  }

  HTTPServer server(configuration, makeAPIRoutes(runtime), identity);
  try {
    server.start();
  } catch (const std::exception& error) {
    auto startupError = AgentServerStartupError::fromStartFailure(error, configuration);
    logBootstrapFailure(log, startupError.errorDescription());
    std::fprintf(stderr, "%s\n", startupError.errorDescription().c_str());
    return 1;
  }

  std::printf("Velkor Agent %s listening on https://%s:%lld\n", configuration.agentVersion.c_str(),
              configuration.host.c_str(), static_cast<long long>(configuration.port));
  std::printf("TLS certificate SPKI SHA-256 pin: %s\n", spkiPin.c_str());
  std::fflush(stdout);

  // The server answers ping and health meanwhile; token and ticket requests wait for readiness.
  try {
    runtime.manager().loadLibrary();
    runtime.markReady();
    std::printf("Agent ready\n");
    printTokenState(runtime.manager());
  } catch (const std::exception& error) {
    logBootstrapFailure(log, describe(error));
    std::printf("Token: unavailable: %s\n", describe(error).c_str());
    const auto* agentError = dynamic_cast<const AgentError*>(&error);
    if (agentError && agentError->kind() == AgentError::Case::libraryNotFound) {
      std::printf("%s\n", moduleMissingHelp(agentError->path()).c_str());
    }
    std::fflush(stdout);
  }

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("Stopping (SIG%s)\n", sigabbrev_np(received));
  std::fflush(stdout);
  try {
    server.stop();
  } catch (const std::exception& error) {
    log.log(AgentLogLevel::warning, std::string("HTTPS server stop failed: ") + error.what());
  }
  try {
    runtime.manager().shutdown();
  } catch (const AgentError& error) {
    std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
  }
  log.log(AgentLogLevel::info, "PKCS#11 finalized");
  std::printf("PKCS#11 finalized\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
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
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      printUsage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "velkor-agent: unknown argument '%s'\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
  }
  if (!headless) {
    // The tray icon and dashboard come with the desktop integration; until then the agent runs
    // headless only and says so rather than starting something half-built.
    std::fprintf(stderr, "velkor-agent: only --headless is available in this build\n");
    printUsage(stderr);
    return 2;
  }
  return runHeadless(demoToken);
}
