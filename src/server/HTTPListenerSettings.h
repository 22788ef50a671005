#pragma once

#include <chrono>
#include <cstddef>

namespace velkor {

// How much the listener gives each client, in bytes, time and descriptors. The defaults are those
// of production servers; tests shorten the deadlines.
struct HTTPListenerSettings {
  // A request head (request line, header fields and the blank line; trailer fields count too)
  // larger than this gets 431 and the connection is closed.
  std::size_t maxHeadBytes = 64 * 1024;
  // A body larger than this gets 413 and the connection is closed.
  std::size_t maxBodyBytes = 1024 * 1024;
  // Chunk extensions of one request (never used, only skipped) beyond this get 400.
  std::size_t maxChunkExtensionBytes = 16 * 1024;

  // From accepting the connection to a finished TLS handshake.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // From the end of the handshake, or the first byte of a later request, to the end of its head.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(20)};
  // Longest pause between two pieces of a request body.
  std::chrono::milliseconds bodyProgressTimeout{std::chrono::seconds(20)};
  // Longest wait for the next request on a keep-alive connection.
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(60)};
  // Longest wait for the client to take a reply.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(20)};
  // After a closing reply, how long the rest of the client's bytes are read and dropped, so that
  // the kernel does not answer them with a reset that destroys the reply.
  std::chrono::milliseconds lingerTimeout{std::chrono::seconds(2)};

  // Descriptors the listener leaves to the rest of the process (token module, JWKS fetches,
  // logs). Once connections would take them, the connection that has waited longest for its
  // client is closed for each new one.
  std::size_t reservedDescriptors = 64;
};

}  // namespace velkor
