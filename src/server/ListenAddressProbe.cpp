#include "server/ListenAddressProbe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace velkor {

namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct Socket {
  explicit Socket(int value) : fd(value) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

}  // namespace

void ensureListenAddressFree(const std::string& host, std::int64_t port) {
  if (port <= 0 || port > 65535) return;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  Socket probe(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  ::setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(probe.fd, found->ai_addr, found->ai_addrlen) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "bind " + host + ":" + std::to_string(port));
  }
}

}  // namespace velkor
