#include "server/HTTPConnection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <asio/post.hpp>

namespace velkor {

// OpenSSL's error queue belongs to the thread, which all connections of a loop share, and
// SSL_get_error is only reliable with an empty queue. Clearing it before every call is costly on
// the hot path, so every path on which a call fails clears it at once instead.

namespace {

// TLS records are read into one buffer per event-loop thread and decoded at once, so an idle
// connection holds no read buffer of its own.
constexpr std::size_t kReadBufferSize = 16 * 1024;
thread_local std::array<char, kReadBufferSize> readBuffer;

constexpr std::chrono::seconds kDrainTimeout{2};

// A socket BIO that sends with MSG_NOSIGNAL: a peer that resets the connection must not raise
// SIGPIPE in the agent's process.
int bioWrite(BIO* bio, const char* data, int length) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int length) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(fd, data, static_cast<std::size_t>(length), 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(received);
}

long bioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkor-socket");
    BIO_meth_set_write(created, bioWrite);
    BIO_meth_set_read(created, bioRead);
    BIO_meth_set_ctrl(created, bioControl);
    return created;
  }();
  return method;
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void serialize(std::string& out, const RouterResponse& response, bool closing) {
  const std::string_view reason = reasonPhrase(response.status);
  std::size_t size = 64 + reason.size() + response.body.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  out.clear();
  out.reserve(size);
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::size_t>(response.status));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  out.append("Content-Length: ");
  appendNumber(out, response.body.size());
  // Only replies after which the server itself hangs up say so.
  if (closing) out.append("\r\nConnection: close");
  out.append("\r\n\r\n");
  out.append(response.body);
}

HTTPConnection& self(llhttp_t* parser) {
  return *static_cast<HTTPConnection*>(parser->data);
}

}  // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                               SSL_CTX* context, const Router& router,
                               asio::any_io_executor workers, Limits limits,
                               std::atomic<int>& liveConnections)
    : socket_(std::move(socket)),
      remoteAddress_(peer.address().to_string()),
      router_(router),
      workers_(std::move(workers)),
      limits_(limits),
      liveConnections_(liveConnections) {
  liveConnections_.fetch_add(1, std::memory_order_relaxed);
  llhttp_init(&parser_, HTTP_REQUEST, &parserSettings());
  parser_.data = this;
  std::error_code error;
  socket_.non_blocking(true, error);
  ssl_ = SSL_new(context);
  if (ssl_ && !error) {
    BIO* bio = BIO_new(socketMethod());
    if (bio) {
      BIO_set_data(bio,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
      BIO_set_init(bio, 1);
      SSL_set_bio(ssl_, bio, bio);
      SSL_set_accept_state(ssl_);
      return;
    }
  }
  ERR_clear_error();
  state_ = State::closed;  // allocation failure: start() drops the connection
}

HTTPConnection::~HTTPConnection() {
  if (ssl_) SSL_free(ssl_);
  liveConnections_.fetch_sub(1, std::memory_order_relaxed);
}

const llhttp_settings_t& HTTPConnection::parserSettings() {
  static const llhttp_settings_t settings = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = &HTTPConnection::onMessageBegin;
    s.on_url = &HTTPConnection::onURL;
    s.on_header_field = &HTTPConnection::onHeaderField;
    s.on_header_value = &HTTPConnection::onHeaderValue;
    s.on_header_value_complete = &HTTPConnection::onHeaderValueComplete;
    s.on_headers_complete = &HTTPConnection::onHeadersComplete;
    s.on_body = &HTTPConnection::onBody;
    s.on_message_complete = &HTTPConnection::onMessageComplete;
    return s;
  }();
  return settings;
}

void HTTPConnection::start() {
  if (state_ == State::closed) {
    closeNow();
    return;
  }
  handshake();
}

void HTTPConnection::waitThen(bool forWrite, void (HTTPConnection::*next)()) {
  socket_.async_wait(forWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                     [self = shared_from_this(), next](const std::error_code& error) {
                       if (error || self->state_ == State::closed) return;
                       ((*self).*next)();
                     });
}

void HTTPConnection::handshake() {
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    state_ = State::reading;
    drive();
    return;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      waitThen(false, &HTTPConnection::handshake);
      return;
    case SSL_ERROR_WANT_WRITE:
      waitThen(true, &HTTPConnection::handshake);
      return;
    default:  // not TLS, or a failed handshake: nothing reaches the router
      ERR_clear_error();
      closeNow();
      return;
  }
}

// Reads and decodes until the connection must wait: for the peer, for a reply, or for a write.
void HTTPConnection::drive() {
  if (driving_) return;  // a reply written synchronously inside the loop continues it
  driving_ = true;
  while (state_ == State::reading) {
    if (!pendingInput_.empty()) {
      const std::string input = std::move(pendingInput_);
      pendingInput_.clear();
      feed(input.data(), input.size());
      continue;
    }
    const int received = SSL_read(ssl_, readBuffer.data(), static_cast<int>(readBuffer.size()));
    if (received > 0) {
      feed(readBuffer.data(), static_cast<std::size_t>(received));
      continue;
    }
    switch (SSL_get_error(ssl_, received)) {
      case SSL_ERROR_WANT_READ:
        waitThen(false, &HTTPConnection::drive);
        break;
      case SSL_ERROR_WANT_WRITE:
        waitThen(true, &HTTPConnection::drive);
        break;
      default:  // close_notify, reset or a TLS failure
        ERR_clear_error();
        closeNow();
        break;
    }
    break;
  }
  driving_ = false;
}

bool HTTPConnection::feed(const char* data, std::size_t length) {
  chunkStart_ = data;
  const llhttp_errno_t result = llhttp_execute(&parser_, data, length);
  if (limitStatus_ != 0) {
    if (limitStatus_ == 413) {
      drainOnClose_ = true;
      sendReply(Router::bodyTooLarge(request_), true);
    } else {
      sendSimpleErrorAndClose(limitStatus_);
    }
    return false;
  }
  if (result == HPE_OK) {
    if (!headComplete_) {
      headBytesBeforeChunk_ += length;
      if (headBytesBeforeChunk_ > limits_.maxHeadBytes) {
        sendSimpleErrorAndClose(431);
        return false;
      }
    }
    return true;
  }
  if (result == HPE_PAUSED) {
    const char* stop = llhttp_get_error_pos(&parser_);
    if (stop && stop >= data && stop < data + length) pendingInput_.assign(stop, data + length);
    dispatch();
    return false;
  }
  sendSimpleErrorAndClose(400);  // malformed HTTP never reaches the router
  return false;
}

void HTTPConnection::dispatch() {
  RouterRequest request = std::move(request_);
  resetRequest();
  request.remoteAddress = remoteAddress_;
  state_ = State::awaitingReply;

  RouteDecision decision = router_.decide(std::move(request));
  if (auto* deferred = std::get_if<DeferredRoute>(&decision)) {
    // Route handlers may block on token or ticket work; the event loop stays free meanwhile.
    asio::post(workers_, [self = shared_from_this(), work = std::move(deferred->run)]() mutable {
      RouterResponse response = work();
      const auto executor = self->socket_.get_executor();
      // The last reference must be released on the loop, never on a worker thread.
      asio::post(executor, [self = std::move(self), response = std::move(response)]() {
        if (self->state_ != State::awaitingReply) return;
        self->sendReply(response, !self->keepAlive_);
      });
    });
    return;
  }
  sendReply(std::get<RouterResponse>(decision), !keepAlive_);
}

void HTTPConnection::sendReply(const RouterResponse& response, bool closeAfter) {
  serialize(output_, response, closeAfter && limitStatus_ != 0);
  closeAfterWrite_ = closeAfter;
  state_ = State::writing;
  writeOutput();
}

void HTTPConnection::sendSimpleErrorAndClose(int status) {
  RouterResponse response;
  response.status = status;
  drainOnClose_ = true;
  limitStatus_ = status;
  sendReply(response, true);
}

void HTTPConnection::writeOutput() {
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_, output_.data(), output_.size(), &written);
  if (result == 1) {
    afterWrite();
    return;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_WRITE:
      waitThen(true, &HTTPConnection::writeOutput);
      return;
    case SSL_ERROR_WANT_READ:
      waitThen(false, &HTTPConnection::writeOutput);
      return;
    default:
      ERR_clear_error();
      closeNow();
      return;
  }
}

void HTTPConnection::afterWrite() {
  if (output_.capacity() > 4096) {
    std::string().swap(output_);  // large replies are rare; do not keep their buffer
  } else {
    output_.clear();
  }
  if (closeAfterWrite_) {
    beginClose(drainOnClose_);
    return;
  }
  state_ = State::reading;
  llhttp_resume(&parser_);
  drive();
}

void HTTPConnection::beginClose(bool drain) {
  state_ = State::closing;
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();  // one close_notify, best effort
  if (!drain) {
    closeNow();
    return;
  }
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  // After an early error reply the peer may still be sending; reading until its end (briefly)
  // keeps the kernel from answering with a reset that could destroy the reply in flight.
  closeTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kDrainTimeout);
  closeTimer_->async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->closeNow();
  });
  drainUntilEOF();
}

void HTTPConnection::drainUntilEOF() {
  std::error_code error;
  for (;;) {
    socket_.read_some(asio::buffer(readBuffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      waitThen(false, &HTTPConnection::drainUntilEOF);
      return;
    }
    if (error) {
      closeNow();
      return;
    }
  }
}

void HTTPConnection::closeNow() {
  state_ = State::closed;
  std::error_code ignored;
  if (closeTimer_) closeTimer_->cancel();
  socket_.close(ignored);
}

void HTTPConnection::resetRequest() {
  request_ = RouterRequest{};
  lastCallbackWasValue_ = false;
  headComplete_ = false;
  headBytesBeforeChunk_ = 0;
}

bool HTTPConnection::headWithinLimit(const char* at, std::size_t length) {
  const std::size_t offset = static_cast<std::size_t>(at + length - chunkStart_);
  if (headBytesBeforeChunk_ + offset > limits_.maxHeadBytes) {
    limitStatus_ = 431;
    return false;
  }
  return true;
}

int HTTPConnection::onMessageBegin(llhttp_t* parser) {
  self(parser).resetRequest();
  return 0;
}

int HTTPConnection::onURL(llhttp_t* parser, const char* at, std::size_t length) {
  auto& connection = self(parser);
  if (!connection.headWithinLimit(at, length)) return HPE_USER;
  connection.request_.path.append(at, length);
  return 0;
}

int HTTPConnection::onHeaderField(llhttp_t* parser, const char* at, std::size_t length) {
  auto& connection = self(parser);
  if (!connection.headWithinLimit(at, length)) return HPE_USER;
  auto& headers = connection.request_.headers;
  if (headers.empty() || connection.lastCallbackWasValue_) headers.emplace_back();
  headers.back().first.append(at, length);
  connection.lastCallbackWasValue_ = false;
  return 0;
}

int HTTPConnection::onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) {
  auto& connection = self(parser);
  if (!connection.headWithinLimit(at, length)) return HPE_USER;
  auto& headers = connection.request_.headers;
  if (headers.empty()) headers.emplace_back();
  headers.back().second.append(at, length);
  connection.lastCallbackWasValue_ = true;
  return 0;
}

int HTTPConnection::onHeaderValueComplete(llhttp_t* parser) {
  auto& connection = self(parser);
  auto& headers = connection.request_.headers;
  if (headers.empty()) return 0;
  // A value that ended empty still closes its field, so the next name starts a new entry.
  connection.lastCallbackWasValue_ = true;
  auto& value = headers.back().second;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return 0;
}

int HTTPConnection::onHeadersComplete(llhttp_t* parser) {
  auto& connection = self(parser);
  connection.headComplete_ = true;
  connection.request_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
  if ((parser->flags & F_CONTENT_LENGTH) != 0) {
    if (parser->content_length > connection.limits_.maxBodyBytes) {
      connection.limitStatus_ = 413;
      return -1;
    }
    connection.request_.body.reserve(static_cast<std::size_t>(parser->content_length));
  }
  return 0;
}

int HTTPConnection::onBody(llhttp_t* parser, const char* at, std::size_t length) {
  auto& connection = self(parser);
  auto& body = connection.request_.body;
  if (body.size() + length > connection.limits_.maxBodyBytes) {
    connection.limitStatus_ = 413;
    return HPE_USER;
  }
  body.append(at, length);
  return 0;
}

int HTTPConnection::onMessageComplete(llhttp_t* parser) {
  auto& connection = self(parser);
  // No protocol upgrade is offered: an Upgrade (or CONNECT) request is answered like any other,
  // and the connection ends with the reply instead of switching protocols.
  connection.keepAlive_ = llhttp_should_keep_alive(parser) != 0 && parser->upgrade == 0;
  return HPE_PAUSED;  // one request at a time; resumed once its reply is written
}

}  // namespace velkor
