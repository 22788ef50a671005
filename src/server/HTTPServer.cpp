#include "server/HTTPServer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "server/HTTPConnection.h"
#include "server/Router.h"

namespace velkor {

namespace {

// Route handlers wait for the token (one conversation at a time) or a JWKS fetch; a few threads
// let ticket checks proceed while a signing holds the token.
constexpr std::size_t kRouteWorkerThreads = 4;

std::size_t onlineProcessors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// One event loop on its own thread; every connection it accepts stays on it.
struct EventLoop {
  asio::io_context context{1};  // one thread: asio skips its internal locking
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;

  EventLoop() : thread([this] { context.run(); }) {}
};

}  // namespace

// A listener as seen by one event loop: every loop holds its own handle (a duplicate descriptor)
// on the one listening socket and accepts straight into itself, as nginx's workers do, so a new
// connection never hops between threads.
struct LoopListener {
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint peer;
  EventLoop& loop;
};

struct HTTPServer::Impl {
  AgentServerConfiguration configuration;
  Router router;
  AgentTLSIdentity tlsIdentity;
  std::vector<std::unique_ptr<EventLoop>> loops;
  asio::thread_pool workers{kRouteWorkerThreads};
  mutable std::mutex mutex;  // start/stop/localPort from the owner's threads
  std::vector<std::shared_ptr<LoopListener>> listeners;  // one per loop while listening
  std::uint16_t boundPort = 0;

  Impl(AgentServerConfiguration config, std::vector<APIRoute> routes, AgentTLSIdentity identity)
      : configuration(config),
        router(std::move(config), std::move(routes)),
        tlsIdentity(std::move(identity)) {
    const std::size_t count = onlineProcessors();
    loops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>());
  }

  void accept(std::shared_ptr<LoopListener> listener, std::shared_ptr<SSL_CTX> context) {
    LoopListener& l = *listener;
    l.acceptor.async_accept(
        l.peer, [this, listener = std::move(listener), context](
                    const std::error_code& error, asio::ip::tcp::socket socket) mutable {
          if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
          if (error) {
            // Out of descriptors or memory, or another loop took the connection first.
            if (error == asio::error::would_block || error == asio::error::try_again ||
                error == asio::error::connection_aborted) {
              accept(std::move(listener), std::move(context));
              return;
            }
            auto timer = std::make_shared<asio::steady_timer>(listener->acceptor.get_executor(),
                                                              std::chrono::milliseconds(50));
            timer->async_wait([this, listener, context, timer](const std::error_code&) {
              if (listener->acceptor.is_open()) accept(listener, context);
            });
            return;
          }
          auto connection = std::make_shared<HTTPConnection>(
              std::move(socket), listener->peer, context.get(), router, workers.get_executor(),
              HTTPConnection::Limits{kMaxRequestHeadBytes, kMaxRequestBodyBytes});
          connection->start();
          accept(std::move(listener), std::move(context));
        });
  }

  // Runs `work` on every loop (with that loop's index) and waits for all of them, so each
  // loop's listener is only ever touched on its own thread. The first exception is rethrown.
  template <typename Work>
  void onEveryLoop(Work work) {
    std::vector<std::future<void>> done;
    std::vector<std::unique_ptr<std::packaged_task<void()>>> tasks;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      tasks.push_back(std::make_unique<std::packaged_task<void()>>([&work, i] { work(i); }));
      done.push_back(tasks.back()->get_future());
      asio::post(loops[i]->context, [task = tasks.back().get()] { (*task)(); });
    }
    std::exception_ptr first;
    for (auto& future : done) {
      try {
        future.get();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
};

HTTPServer::HTTPServer(AgentServerConfiguration configuration, std::vector<APIRoute> routes,
                       AgentTLSIdentity tlsIdentity)
    : impl_(std::make_unique<Impl>(std::move(configuration), std::move(routes),
                                   std::move(tlsIdentity))) {}

HTTPServer::~HTTPServer() {
  try {
    stop();
  } catch (...) {
  }
  // Loops first, so nothing new is posted to the workers; then the workers finish what they hold
  // (their replies queue on stopped loops); then the loops' pending work, connections included,
  // is destroyed with them.
  for (auto& loop : impl_->loops) {
    loop->guard.reset();
    loop->context.stop();
  }
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  impl_->workers.join();
  impl_->loops.clear();
}

void HTTPServer::start() {
  std::lock_guard lock(impl_->mutex);
  auto context = AgentTLSContextFactory::makeServerSSLContext(impl_->tlsIdentity);
  std::shared_ptr<SSL_CTX> sslContext(context.release(), SSL_CTX_free);

  const auto& configuration = impl_->configuration;
  if (configuration.port < 0 || configuration.port > 65535) {
    throw std::invalid_argument("Invalid port " + std::to_string(configuration.port));
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(configuration.host),
                                         static_cast<std::uint16_t>(configuration.port));

  // Bound on the caller's thread so that start() returns only once binding has succeeded, and
  // throws its error (for instance "address in use") when it fails.
  asio::ip::tcp::acceptor primary(impl_->loops.front()->context);
  primary.open(endpoint.protocol());
  primary.set_option(asio::socket_base::reuse_address(true));
  primary.bind(endpoint);
  primary.listen();
  const std::uint16_t port = primary.local_endpoint().port();

  if (!impl_->listeners.empty()) {
    // Only a configuration with port 0 gets here (a fixed port fails to bind above): keep the
    // first listener rather than running two.
    throw std::logic_error("The server is already listening");
  }

  std::vector<std::shared_ptr<LoopListener>> listeners;
  for (auto& loop : impl_->loops) {
    const int descriptor = ::dup(primary.native_handle());
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "dup");
    auto listener = std::make_shared<LoopListener>(
        LoopListener{asio::ip::tcp::acceptor(loop->context), {}, *loop});
    std::error_code error;
    listener->acceptor.assign(endpoint.protocol(), descriptor, error);
    if (error) {
      ::close(descriptor);
      throw std::system_error(error, "assign listener");
    }
    listeners.push_back(std::move(listener));
  }
  primary.close();  // the loops' handles keep the socket listening

  impl_->onEveryLoop(
      [this, &listeners, sslContext](std::size_t i) { impl_->accept(listeners[i], sslContext); });
  impl_->listeners = std::move(listeners);
  impl_->boundPort = port;
}

void HTTPServer::stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->listeners.empty()) return;
  impl_->onEveryLoop([this](std::size_t i) {
    impl_->listeners[i]->acceptor.close();  // throws on failure; the listener then stays
  });
  impl_->listeners.clear();
  impl_->boundPort = 0;
}

bool HTTPServer::isListening() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boundPort != 0;
}

std::uint16_t HTTPServer::localPort() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boundPort;
}

}  // namespace velkor
