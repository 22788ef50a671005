#include "server/HTTPServer.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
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

struct HTTPServer::Impl {
  AgentServerConfiguration configuration;
  Router router;
  AgentTLSIdentity tlsIdentity;
  std::vector<std::unique_ptr<EventLoop>> loops;
  asio::thread_pool workers{kRouteWorkerThreads};
  mutable std::mutex mutex;  // start/stop/localPort from the owner's threads
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<SSL_CTX> sslContext;
  std::size_t nextLoop = 0;  // touched on the acceptor's loop only
  std::uint16_t boundPort = 0;

  Impl(AgentServerConfiguration config, std::vector<APIRoute> routes, AgentTLSIdentity identity)
      : configuration(config),
        router(std::move(config), std::move(routes)),
        tlsIdentity(std::move(identity)) {
    const std::size_t count = onlineProcessors();
    loops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>());
  }

  void accept(std::shared_ptr<asio::ip::tcp::acceptor> listener,
              std::shared_ptr<SSL_CTX> context) {
    EventLoop& loop = *loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    listener->async_accept(
        loop.context, [this, listener, context, &loop](const std::error_code& error,
                                                       asio::ip::tcp::socket socket) mutable {
          if (error == asio::error::operation_aborted || !listener->is_open()) return;
          if (error) {
            // Out of descriptors or memory: retry shortly instead of spinning.
            auto timer = std::make_shared<asio::steady_timer>(listener->get_executor(),
                                                              std::chrono::milliseconds(50));
            timer->async_wait([this, listener, context, timer](const std::error_code&) {
              if (listener->is_open()) accept(listener, context);
            });
            return;
          }
          auto connection = std::make_shared<HTTPConnection>(
              std::move(socket), context.get(), router, workers.get_executor(),
              HTTPConnection::Limits{kMaxRequestHeadBytes, kMaxRequestBodyBytes});
          asio::post(loop.context, [connection = std::move(connection)] { connection->start(); });
          accept(std::move(listener), std::move(context));
        });
  }

  // Runs `work` on the acceptor's loop and waits for it, so the acceptor is only ever touched there.
  template <typename Work>
  void onAcceptorLoop(Work work) {
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    asio::post(loops.front()->context, [&task] { task(); });
    done.get();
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

  auto listener = std::make_shared<asio::ip::tcp::acceptor>(impl_->loops.front()->context);
  listener->open(endpoint.protocol());
  listener->set_option(asio::socket_base::reuse_address(true));
  listener->bind(endpoint);  // throws asio::system_error, e.g. address in use
  listener->listen();
  const std::uint16_t port = listener->local_endpoint().port();

  if (impl_->acceptor) {
    // Only a configuration with port 0 gets here (a fixed port fails to bind above): keep the
    // first listener rather than running two.
    listener->close();
    throw std::logic_error("The server is already listening");
  }
  impl_->onAcceptorLoop([this, listener, sslContext] {
    impl_->acceptor = listener;
    impl_->sslContext = sslContext;
    impl_->accept(listener, sslContext);
  });
  impl_->boundPort = port;
}

void HTTPServer::stop() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->acceptor) return;
  impl_->onAcceptorLoop([this] {
    impl_->acceptor->close();  // throws on failure; the acceptor then stays
    impl_->acceptor.reset();
  });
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
