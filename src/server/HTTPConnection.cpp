#include "server/HTTPConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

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

// A reply to HEAD keeps the Content-Length of the body it would carry, and no body.
void serialize(std::string& out, const RouterResponse& response, bool closing, bool withBody) {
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
  if (withBody) out.append(response.body);
}

}  // namespace

void ConnectionTable::publishOldest() {
  oldestIdle_.store(
      idle_.empty() ? kNoIdleConnection : idle_.front()->idleSince_.time_since_epoch().count(),
      std::memory_order_relaxed);
}

bool ConnectionTable::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<HTTPConnection>> due;
  for (const List* list : {&idle_, &busy_}) {
    for (HTTPConnection* connection : *list) {
      if (connection->deadline_ > now) continue;
      if (auto owner = connection->weak_from_this().lock()) due.push_back(std::move(owner));
    }
  }
  for (auto& connection : due) connection->expire();
  return !idle_.empty() || !busy_.empty();
}

bool ConnectionTable::shedOne() {
  HTTPConnection* victim = idle_.empty() ? nullptr : idle_.front();
  if (!victim) {
    // No idle connection: the one that has been sending its request (or handshake) longest.
    for (HTTPConnection* connection : busy_) {
      if (connection->waitsForClient()) {
        victim = connection;
        break;
      }
    }
  }
  if (!victim) return false;
  if (auto owner = victim->weak_from_this().lock()) owner->shed();
  return true;
}

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                               SSL_CTX* context, const Router& router,
                               asio::any_io_executor workers, const HTTPListenerSettings& settings,
                               ConnectionTable& table)
    : socket_(std::move(socket)),
      remoteAddress_(peer.address().to_string()),
      context_(context),
      router_(router),
      workers_(std::move(workers)),
      settings_(settings),
      table_(table),
      decoder_(settings) {
  table_.count_.fetch_add(1, std::memory_order_relaxed);
}

HTTPConnection::~HTTPConnection() {
  if (ssl_) SSL_free(ssl_);
  if (listed_) {
    const bool wasOldest = idle_ && node_ == table_.idle_.begin();
    (idle_ ? table_.idle_ : table_.busy_).erase(node_);
    if (wasOldest) table_.publishOldest();
  }
  table_.count_.fetch_sub(1, std::memory_order_relaxed);
}

void HTTPConnection::start() {
  // A silent connection holds a descriptor and this object, nothing more.
  node_ = table_.busy_.insert(table_.busy_.end(), this);
  listed_ = true;
  markIdle(settings_.handshakeTimeout);
  waitThen(false, &HTTPConnection::beginHandshake);
}

void HTTPConnection::waitThen(bool forWrite, void (HTTPConnection::*next)()) {
  socket_.async_wait(forWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                     [self = shared_from_this(), next](const std::error_code& error) {
                       if (error || self->state_ == State::closed) return;
                       ((*self).*next)();
                     });
}

void HTTPConnection::beginHandshake() {
  if (state_ != State::awaitingHello) return;
  markBusy();  // the deadline set at accept still holds
  state_ = State::handshaking;
  std::error_code error;
  socket_.non_blocking(true, error);
  ssl_ = error ? nullptr : SSL_new(context_);
  BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    closeNow();  // out of memory: drop the connection
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  handshake();
}

void HTTPConnection::handshake() {
  if (state_ != State::handshaking) return;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    state_ = State::reading;
    markIdle(settings_.headTimeout);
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

// Feeds decrypted bytes to the decoder; a complete request is dispatched and the bytes after it
// wait until its reply is out.
void HTTPConnection::feed(const char* data, std::size_t length) {
  const HTTPRequestDecoder::Result result = decoder_.decode({data, length});
  if (result.began) {
    markBusy();
    setDeadline(settings_.headTimeout);
  }
  if (result.progressed) setDeadline(settings_.bodyProgressTimeout);
  switch (result.verdict) {
    case HTTPRequestDecoder::Verdict::needMore:
      return;
    case HTTPRequestDecoder::Verdict::refused:
      if (result.refusal == 413) {
        refusalStatus_ = 413;
        replyWithoutBody_ = decoder_.request().method == "HEAD";
        sendReply(Router::bodyTooLarge(decoder_.request()), true);
      } else {
        // Malformed HTTP never reaches the router.
        sendSimpleErrorAndClose(result.refusal);
      }
      return;
    case HTTPRequestDecoder::Verdict::complete:
      pendingInput_.assign(data + result.consumed, data + length);
      dispatch();
      return;
  }
}

void HTTPConnection::dispatch() {
  RouterRequest request = decoder_.takeRequest();
  replyWithoutBody_ = request.method == "HEAD";
  request.remoteAddress = remoteAddress_;
  state_ = State::awaitingReply;
  deadline_ = Clock::time_point::max();  // the route's own work is never cut short

  RouteDecision decision = router_.decide(std::move(request));
  if (auto* deferred = std::get_if<DeferredRoute>(&decision)) {
    // The route's whole work (ticket, token, bookkeeping) runs on one worker, which may block on
    // it; the event loop stays free meanwhile and the reply comes back here.
    const AgentAsyncBridge::Executor workers = [this](std::function<void()> task) {
      asio::post(workers_, std::move(task));
    };
    deferred->start(workers, [self = shared_from_this()](RouterResponse response) mutable {
      const auto executor = self->socket_.get_executor();
      // The last reference must be released on the loop, never on a worker thread.
      asio::post(executor, [self = std::move(self), response = std::move(response)]() {
        if (self->state_ != State::awaitingReply) return;
        self->sendReply(response, !self->decoder_.keepAlive());
      });
    });
    return;
  }
  sendReply(std::get<RouterResponse>(decision), !decoder_.keepAlive());
}

void HTTPConnection::sendReply(const RouterResponse& response, bool closeAfter) {
  // Only replies after which the server hangs up on its own account say so.
  serialize(output_, response, closeAfter && refusalStatus_ != 0, !replyWithoutBody_);
  closeAfterWrite_ = closeAfter;
  state_ = State::writing;
  setDeadline(settings_.writeTimeout);
  writeOutput();
}

void HTTPConnection::sendSimpleErrorAndClose(int status) {
  RouterResponse response;
  response.status = status;
  refusalStatus_ = status;
  replyWithoutBody_ = false;
  sendReply(response, true);
}

void HTTPConnection::writeOutput() {
  if (state_ != State::writing) return;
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
    beginClose(true);
    return;
  }
  state_ = State::reading;
  markIdle(settings_.keepAliveTimeout);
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
  // The client may still be sending (the rest of a refused request, or requests pipelined after
  // the last one); reading until its end, briefly, keeps the kernel from answering them with a
  // reset that could destroy the reply in flight.
  setDeadline(settings_.lingerTimeout);
  drainUntilEOF();
}

void HTTPConnection::drainUntilEOF() {
  if (state_ != State::closing) return;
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
  deadline_ = Clock::time_point::max();
  std::error_code ignored;
  socket_.close(ignored);
  // Nothing is left to send or receive: give the TLS state back at once rather than when the
  // cancelled waits have run.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

void HTTPConnection::expire() {
  switch (state_) {
    case State::reading:
      if (decoder_.requestStarted()) {
        sendSimpleErrorAndClose(408);  // a head or body that stalled
      } else {
        beginClose(false);  // idle: close_notify and hang up
      }
      return;
    case State::awaitingReply:
    case State::closed:
      return;
    default:  // handshake, a reply the client does not take, or the end of a lingering close
      closeNow();
      return;
  }
}

void HTTPConnection::shed() {
  if (state_ == State::reading && !decoder_.requestStarted()) {
    beginClose(false);
  } else {
    closeNow();
  }
}

bool HTTPConnection::waitsForClient() const {
  return state_ == State::awaitingHello || state_ == State::handshaking ||
         state_ == State::reading || state_ == State::closing;
}

void HTTPConnection::setDeadline(std::chrono::milliseconds timeout) {
  deadline_ = Clock::now() + timeout;
}

void HTTPConnection::markIdle(std::chrono::milliseconds timeout) {
  idleSince_ = Clock::now();
  deadline_ = idleSince_ + timeout;
  auto& from = idle_ ? table_.idle_ : table_.busy_;
  const bool wasOldest = idle_ && node_ == table_.idle_.begin();
  table_.idle_.splice(table_.idle_.end(), from, node_);
  idle_ = true;
  if (wasOldest || table_.idle_.size() == 1) table_.publishOldest();
}

void HTTPConnection::markBusy() {
  if (!idle_) return;
  const bool wasOldest = node_ == table_.idle_.begin();
  table_.busy_.splice(table_.busy_.end(), table_.idle_, node_);
  idle_ = false;
  if (wasOldest) table_.publishOldest();
}

}  // namespace velkor
