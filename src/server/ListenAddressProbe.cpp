/*
 * Tries one bind, without listening, so that a taken port surfaces as an exception ahead of the
 * real listener.
 */
#include "server/ListenAddressProbe.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/util/FileDescriptor.h"

namespace velkor {

namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

void ensureListenAddressFree(const std::string& host, std::int64_t port) {
  if (port <= 0 || port > 65535) return;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The numeric-only hints keep this from any DNS lookup; a host such as "localhost" fails here
  // and the function returns without an opinion.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  FileDescriptor probe(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Without this option, connections of an earlier run still in TIME_WAIT could make the bind fail
  // although nobody listens.
  const int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(probe.get(), found->ai_addr, found->ai_addrlen) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "bind " + host + ":" + std::to_string(port));
  }
}

}  // namespace velkor
