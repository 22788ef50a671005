#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/AgentServerConfiguration.h"
#include "server/AgentTLSContextFactory.h"
#include "server/HTTPListenerSettings.h"
#include "server/RouterTypes.h"

namespace velkor {

// The agent's HTTPS listener: TLS 1.2+, HTTP/1.1 with keep-alive and pipelining, one reply per
// request in request order, every complete request handed to a Router.
//
// Threads: one event loop per online processor drives the connections; requests for an API route
// (an entry of `routes`) run their `respond` on a small worker pool, since they may wait for token
// or ticket work, and the reply is written back on the connection's own loop. Ping, preflights,
// unknown endpoints and loopback rejections are answered on the loop directly.
//
// Every connection runs against deadlines (handshake, head, body progress, keep-alive idle, reply
// taken, lingering close; see HTTPListenerSettings), and the listener never takes the last
// descriptors of the process: past its share, each new connection closes the one that has waited
// longest for its client, so a full table never silences /ping.
class HTTPServer {
 public:
  // Starts the event loops and the worker pool; does not listen yet. Cannot fail.
  HTTPServer(AgentServerConfiguration configuration, std::vector<APIRoute> routes,
             AgentTLSIdentity tlsIdentity, HTTPListenerSettings settings = {});
  // Stops listening (errors ignored), shuts the event loops down and joins every thread. Open
  // connections are dropped.
  ~HTTPServer();

  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Builds the TLS context, binds configuration.host:port with SO_REUSEADDR and starts accepting.
  // The listener's share of descriptors is fixed here, from RLIMIT_NOFILE and the descriptors
  // open at that moment.
  // Returns once the listener is bound. Throws AgentTLSContextError for a PEM text that does not
  // parse and std::system_error (asio::system_error) for a bind failure; classify the latter
  // with AgentServerStartupError::fromStartFailure. Calling it while listening tries to bind
  // again (and so fails with "address in use"), leaving the first listener in place.
  void start();

  // Closes the listener and waits for it; established connections stay open. Without a listener
  // it returns at once. Throws when closing fails (the listener then stays).
  void stop();

  bool isListening() const;

  // The bound port while listening (useful when the configuration asks for port 0), else 0.
  std::uint16_t localPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor
