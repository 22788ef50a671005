// Runs the agent's HTTPS server with no API routes, for benchmarks that need the server without
// the rest of the agent: velkor-bench-ping-server PORT CERT_PEM KEY_PEM [ROOT_PEM]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "server/AgentServerConfiguration.h"
#include "server/HTTPServer.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CERT_PEM KEY_PEM [ROOT_PEM]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  velkor::AgentServerConfiguration configuration =
      velkor::AgentServerConfiguration::defaultConfiguration();
  configuration.port = std::atoi(argv[1]);
  velkor::AgentTLSIdentity identity{readFile(argv[2]), readFile(argv[3]), std::nullopt};
  if (argc > 4) identity.rootCertificatePEM = readFile(argv[4]);

  velkor::HTTPServer server(configuration, {}, identity);
  server.start();
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", server.localPort());
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
