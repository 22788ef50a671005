// Latency of the first request on a new TLS connection: for each of N connections in turn,
// connect, complete a full handshake, then time one GET /ping from the request's write to the
// reply's last byte. Prints the median and the 90th percentile in microseconds:
// first-request PORT N
// A server that leaves Nagle's algorithm on its accepted sockets tends to hold such a reply back
// until the client's delayed ACK (about 40 ms on Linux).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "LoopbackTLS.h"

namespace {

// Reads until the reply's head and Content-Length bytes of body are in; false on a failure.
bool readReply(SSL* ssl) {
  std::string data;
  char chunk[4096];
  for (;;) {
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto field = data.find("Content-Length: ");
      const std::size_t length =
          field < headEnd ? std::strtoul(data.c_str() + field + 16, nullptr, 10) : 0;
      if (data.size() >= headEnd + 4 + length) return true;
    }
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  if (count < 1) {
    std::fprintf(stderr, "N must be at least 1\n");
    return 2;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // Every connection makes a full handshake, as a browser's first visit does.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    SSL* ssl = connectLoopbackTLS(context, port);
    if (ssl == nullptr) return 1;
    if (SSL_connect(ssl) != 1) {
      std::fprintf(stderr, "handshake %d failed\n", i);
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0 || !readReply(ssl)) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    const int fd = SSL_get_fd(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(context);
  std::sort(micros.begin(), micros.end());
  std::printf("%.0f %.0f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
  return 0;
}
