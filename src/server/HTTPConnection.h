#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <llhttp.h>
#include <openssl/ssl.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/Router.h"
#include "server/RouterTypes.h"

namespace velkor {

// One accepted TLS connection, driven on a single event-loop thread. OpenSSL reads and writes the
// socket directly (no intermediate record buffers of our own), llhttp decodes in place, and only
// one request is in flight at a time: the parser pauses at the end of each request and resumes
// once its reply is written, which keeps replies in request order and memory per connection small.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  struct Limits {
    std::size_t maxHeadBytes;
    std::size_t maxBodyBytes;
  };

  HTTPConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                 SSL_CTX* context, const Router& router, asio::any_io_executor workers,
                 Limits limits);
  ~HTTPConnection();

  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Starts the TLS handshake; call on the connection's own event loop.
  void start();

 private:
  enum class State { handshaking, reading, awaitingReply, writing, closing, closed };

  void handshake();
  void drive();
  bool feed(const char* data, std::size_t length);
  void dispatch();
  void sendReply(const RouterResponse& response, bool closeAfter);
  void sendSimpleErrorAndClose(int status);
  void writeOutput();
  void afterWrite();
  void beginClose(bool drain);
  void drainUntilEOF();
  void closeNow();
  void waitThen(bool forWrite, void (HTTPConnection::*next)());
  void resetRequest();

  static int onMessageBegin(llhttp_t* parser);
  static int onURL(llhttp_t* parser, const char* at, std::size_t length);
  static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length);
  static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length);
  static int onHeaderValueComplete(llhttp_t* parser);
  static int onHeadersComplete(llhttp_t* parser);
  static int onBody(llhttp_t* parser, const char* at, std::size_t length);
  static int onMessageComplete(llhttp_t* parser);
  static const llhttp_settings_t& parserSettings();
  bool headWithinLimit(const char* at, std::size_t length);

  asio::ip::tcp::socket socket_;
  std::optional<std::string> remoteAddress_;
  SSL* ssl_ = nullptr;
  const Router& router_;
  asio::any_io_executor workers_;
  Limits limits_;

  llhttp_t parser_;
  State state_ = State::handshaking;
  bool driving_ = false;
  bool keepAlive_ = true;
  bool lastCallbackWasValue_ = false;
  bool headComplete_ = false;
  int limitStatus_ = 0;  // 431 or 413 once a request exceeds a limit
  const char* chunkStart_ = nullptr;
  std::size_t headBytesBeforeChunk_ = 0;

  RouterRequest request_;
  std::string pendingInput_;  // bytes after a complete request, parsed once its reply is out
  std::string output_;        // the reply being written, head and body in one buffer
  bool closeAfterWrite_ = false;
  bool drainOnClose_ = false;
  std::unique_ptr<asio::steady_timer> closeTimer_;
};

}  // namespace velkor
