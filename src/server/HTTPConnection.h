#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "server/HTTPListenerSettings.h"
#include "server/HTTPRequestDecoder.h"
#include "server/Router.h"
#include "server/RouterTypes.h"

namespace velkor {

class HTTPConnection;

// The connections of one event loop, touched only on that loop's thread (the counters excepted).
// Connections that wait for their client's next request (or first bytes) are kept in the order
// they began to wait, so the one that has waited longest is found at once when descriptors run
// short; a periodic sweep closes those past their deadline.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNoIdleConnection = std::numeric_limits<Clock::rep>::max();

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Ends every connection whose deadline has passed. Returns whether any connection remains.
  bool sweep(Clock::time_point now);
  // Closes the connection that has waited longest for its client: an idle one if there is any,
  // else one still sending its request. False when there is none.
  bool shedOne();

  int size() const { return count_.load(std::memory_order_relaxed); }
  // When the longest-waiting idle connection began to wait (any thread), or kNoIdleConnection.
  Clock::rep oldestIdleSince() const { return oldestIdle_.load(std::memory_order_relaxed); }

 private:
  friend class HTTPConnection;
  using List = std::list<HTTPConnection*>;

  void publishOldest();

  List idle_;
  List busy_;
  std::atomic<int> count_{0};
  std::atomic<Clock::rep> oldestIdle_{kNoIdleConnection};
};

// One accepted TLS connection, driven on a single event-loop thread. OpenSSL reads and writes the
// socket directly (no intermediate record buffers of our own), the request decoder works in
// place, and only one request is in flight at a time: decoding stops at the end of each request
// and goes on once its reply is written, which keeps replies in request order and memory per
// connection small.
// TLS state is created only once the client has sent its first bytes.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  using Clock = ConnectionTable::Clock;

  HTTPConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                 SSL_CTX* context, const Router& router, asio::any_io_executor workers,
                 const HTTPListenerSettings& settings, ConnectionTable& table);
  ~HTTPConnection();

  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Waits for the client's first bytes, then runs the TLS handshake; call on the connection's
  // own event loop.
  void start();

 private:
  friend class ConnectionTable;
  enum class State { awaitingHello, handshaking, reading, awaitingReply, writing, closing, closed };

  void beginHandshake();
  void handshake();
  void drive();
  void feed(const char* data, std::size_t length);
  void dispatch();
  void sendReply(const RouterResponse& response, bool closeAfter);
  void sendSimpleErrorAndClose(int status);
  void writeOutput();
  void afterWrite();
  void beginClose(bool drain);
  void drainUntilEOF();
  void closeNow();
  void waitThen(bool forWrite, void (HTTPConnection::*next)());

  // Deadlines and the table's lists.
  void expire();
  void shed();
  void setDeadline(std::chrono::milliseconds timeout);
  void markIdle(std::chrono::milliseconds timeout);
  void markBusy();
  bool waitsForClient() const;

  asio::ip::tcp::socket socket_;
  std::optional<std::string> remoteAddress_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  const Router& router_;
  asio::any_io_executor workers_;
  const HTTPListenerSettings& settings_;
  ConnectionTable& table_;
  ConnectionTable::List::iterator node_;
  bool listed_ = false;
  bool idle_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point idleSince_;

  HTTPRequestDecoder decoder_;
  State state_ = State::awaitingHello;
  bool driving_ = false;
  bool replyWithoutBody_ = false;  // HEAD
  int refusalStatus_ = 0;          // the request was refused: the reply says the server closes
  std::string pendingInput_;       // bytes after a complete request, parsed once its reply is out
  std::string output_;             // the reply being written, head and body in one buffer
  bool closeAfterWrite_ = false;
};

}  // namespace velkor
