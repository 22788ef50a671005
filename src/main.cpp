#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "BuildConfig.h"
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

int runHeadless() {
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

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("Stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  try {
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Stopping the server failed: %s\n", error.what());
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
