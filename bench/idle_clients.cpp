// Opens N TLS connections to 127.0.0.1:PORT, sends one GET /ping on each and reads its reply,
// prints "ready" and keeps them all open until standard input ends. Used to measure the memory a
// server holds per idle keep-alive connection: idle-clients PORT N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "LoopbackTLS.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  std::vector<SSL*> connections;
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    SSL* ssl = connectLoopbackTLS(context, port);
    if (ssl == nullptr) return 1;
    char reply[4096];
    if (SSL_connect(ssl) != 1 ||
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0 ||
        SSL_read(ssl, reply, sizeof reply) <= 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    connections.push_back(ssl);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  for (SSL* ssl : connections) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  SSL_CTX_free(context);
  return 0;
}
