#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "BuildConfig.h"
#include "core/demo/DemoToken.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "core/util/AgentPaths.h"
#include "server/AgentServerConfiguration.h"
#include "server/AgentServerStartupError.h"
#include "server/HTTPServer.h"
#include "tls/CertificateStore.h"
#include "tls/LocalRootCATrust.h"

namespace {

using namespace velkor;

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: velkor-agent --headless   run the agent without tray or window\n"
               "       velkor-agent --version    print the version\n");
}

// Blocks the stop signals in every thread the agent creates, so that only sigwait sees them.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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
// installed, else a SoftHSM demo token the agent makes for itself so that it works out of the box.
// Runs before any thread starts: it may set SOFTHSM2_CONF for the process.
PKCS11Provider chooseTokenProvider() {
  PKCS11Provider provider = PKCS11Provider::fromEnvironment();
  if (isSet(PKCS11Provider::moduleVariable) || std::filesystem::exists(provider.libraryPath)) {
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

void reportToken(PKCS11Manager& manager) {
  try {
    manager.loadLibrary();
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

int runHeadless() {
  PKCS11Provider tokenProvider = chooseTokenProvider();
  sigset_t stopSignals = blockStopSignals();
  const AgentServerConfiguration& configuration = AgentServerConfiguration::defaultConfiguration();

  std::string spkiPin;
  AgentTLSIdentity identity;
  try {
    identity = loadTLSIdentity(spkiPin);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TLS identity unavailable: %s\n", error.what());
    return 1;
  }

  HTTPServer server(configuration, {}, identity);
  try {
    server.start();
  } catch (const std::exception& error) {
    auto startupError = AgentServerStartupError::fromStartFailure(error, configuration);
    std::fprintf(stderr, "%s\n", startupError.errorDescription().c_str());
    return 1;
  }

  std::printf("Velkor Agent %s listening on https://%s:%lld\n", configuration.agentVersion.c_str(),
              configuration.host.c_str(), static_cast<long long>(configuration.port));
  std::printf("TLS certificate SPKI SHA-256 pin: %s\n", spkiPin.c_str());
  std::fflush(stdout);

  PKCS11Manager tokenManager(std::make_shared<SigningService>(tokenProvider));
  reportToken(tokenManager);

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("Stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  try {
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Stopping the server failed: %s\n", error.what());
  }
  try {
    tokenManager.shutdown();
    std::printf("PKCS#11 finalized\n");
  } catch (const AgentError& error) {
    std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Velkor Agent %s (build %d)\n", build::agentVersion, build::buildNumber);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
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
  return runHeadless();
}
