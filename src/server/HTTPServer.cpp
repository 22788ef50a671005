#include "server/HTTPServer.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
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

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* directory = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
  }
  return count;
}

// How many connections the listener may hold: what RLIMIT_NOFILE leaves after the descriptors
// already open and those kept for the rest of the process.
std::size_t connectionCapacity(std::size_t reserved) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const std::size_t used = openDescriptors() + reserved;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > used ? soft - used : 1;
}

// How often a loop looks for connections past their deadline: often enough that none overstays
// by more than a quarter of the shortest deadline, and at most once a second.
std::chrono::milliseconds sweepPeriod(const HTTPListenerSettings& settings) {
  const auto shortest =
      std::min({settings.handshakeTimeout, settings.headTimeout, settings.bodyProgressTimeout,
                settings.keepAliveTimeout, settings.writeTimeout, settings.lingerTimeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// One event loop on its own thread; every connection it accepts stays on it.
struct EventLoop {
  // Declared first so that it outlives the connections that the context destroys with it.
  ConnectionTable table;
  asio::io_context context{1};  // hint: a single thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  asio::steady_timer sweepTimer{context};
  bool sweeping = false;
  std::thread thread;

  EventLoop() : thread([this] { context.run(); }) {}
};

}  // namespace

// A listener as seen by one event loop: every loop holds its own handle (a duplicate descriptor)
// on the one listening socket and accepts from it, as nginx's workers do; a new connection hops
// to another loop only when that loop has fewer connections.
struct LoopListener {
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint peer;
  EventLoop& loop;
};

struct HTTPServer::Impl {
  AgentServerConfiguration configuration;
  Router router;
  AgentTLSIdentity tlsIdentity;
  HTTPListenerSettings settings;
  std::chrono::milliseconds sweepEvery;
  std::vector<std::unique_ptr<EventLoop>> loops;
  asio::thread_pool workers{kRouteWorkerThreads};
  std::atomic<std::size_t> capacity{std::numeric_limits<std::size_t>::max()};
  // Most connections open at once since memory was last handed back.
  std::atomic<int> peakConnections{0};
  mutable std::mutex mutex;  // start/stop/localPort from the owner's threads
  std::vector<std::shared_ptr<LoopListener>> listeners;  // one per loop while listening
  std::uint16_t boundPort = 0;

  Impl(AgentServerConfiguration config, std::vector<APIRoute> routes, AgentTLSIdentity identity,
       HTTPListenerSettings listenerSettings)
      : configuration(config),
        router(std::move(config), std::move(routes)),
        tlsIdentity(std::move(identity)),
        settings(listenerSettings),
        sweepEvery(sweepPeriod(listenerSettings)) {
    const std::size_t count = onlineProcessors();
    loops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>());
  }

  // The loop with the fewest connections, this one on a tie. Whichever loop the kernel wakes
  // first tends to take a whole burst of new connections; placing each on the least busy loop
  // keeps keep-alive clients spread over all cores.
  EventLoop& leastBusyLoop(EventLoop& self) {
    EventLoop* target = &self;
    for (auto& loop : loops) {
      if (loop->table.size() < target->table.size()) {
        target = loop.get();
      }
    }
    return *target;
  }

  int openConnections() const {
    int total = 0;
    for (const auto& loop : loops) total += loop->table.size();
    return total;
  }

  // The loop holding the connection that has waited longest for its client; the fullest loop
  // when no loop has an idle one.
  EventLoop& loopToShed() {
    EventLoop* target = loops.front().get();
    for (auto& loop : loops) {
      const auto oldest = loop->table.oldestIdleSince();
      const auto best = target->table.oldestIdleSince();
      if (oldest < best || (oldest == best && loop->table.size() > target->table.size())) {
        target = loop.get();
      }
    }
    return *target;
  }

  // Closes one connection on the loop that holds it; `then(closedOne)` runs there afterwards.
  template <typename Then>
  void shedOne(Then then) {
    EventLoop& target = loopToShed();
    asio::post(target.context,
               [&target, then = std::move(then)]() mutable { then(target.table.shedOne()); });
  }

  // Deadlines are checked on every loop that has connections; memory is handed back once the
  // number of connections has fallen to half its peak.
  void sweep(EventLoop& loop) {
    if (loop.sweeping) return;
    loop.sweeping = true;
    loop.sweepTimer.expires_after(sweepEvery);
    loop.sweepTimer.async_wait([this, &loop](const std::error_code& error) {
      loop.sweeping = false;
      if (error) return;
      const bool remaining = loop.table.sweep(std::chrono::steady_clock::now());
      giveBackMemory();
      if (remaining) sweep(loop);
    });
  }

  void giveBackMemory() {
    const int open = openConnections();
    int peak = peakConnections.load(std::memory_order_relaxed);
    if (peak > open && open <= peak / 2 &&
        peakConnections.compare_exchange_strong(peak, open, std::memory_order_relaxed)) {
      ::malloc_trim(0);  // freed TLS and request buffers go back to the system
    }
  }

  // Records a new connection; true when the listener now holds more than its share.
  bool countConnection() {
    const int open = openConnections();
    int peak = peakConnections.load(std::memory_order_relaxed);
    while (open > peak &&
           !peakConnections.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
    return static_cast<std::size_t>(open) > capacity.load(std::memory_order_relaxed);
  }

  // Closes the connection that has waited longest, then accepts again; the listener takes no
  // further connection meanwhile, so it never runs past its share by more than one per loop.
  void makeRoomThenAccept(std::shared_ptr<LoopListener> listener,
                          std::shared_ptr<SSL_CTX> context) {
    shedOne([this, listener, context](bool closedOne) {
      asio::post(listener->loop.context, [this, listener, context, closedOne] {
        if (!listener->acceptor.is_open()) return;
        if (closedOne) {
          accept(listener, context);
        } else {
          retryLater(listener, context);
        }
      });
    });
  }

  void accept(std::shared_ptr<LoopListener> listener, std::shared_ptr<SSL_CTX> context) {
    LoopListener& l = *listener;
    EventLoop& target = leastBusyLoop(l.loop);
    l.acceptor.async_accept(
        target.context, l.peer,
        [this, listener = std::move(listener), context, &target](
            const std::error_code& error, asio::ip::tcp::socket socket) mutable {
          if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
          if (error) {
            // Another loop took the connection first, or it was reset while queued.
            if (error == asio::error::would_block || error == asio::error::try_again ||
                error == asio::error::connection_aborted) {
              accept(std::move(listener), std::move(context));
              return;
            }
            if (error == asio::error::no_descriptors ||
                error == std::errc::too_many_files_open_in_system) {
              // The table is full after all (other parts of the process took more than their
              // share).
              makeRoomThenAccept(std::move(listener), std::move(context));
              return;
            }
            retryLater(std::move(listener), std::move(context));  // out of memory
            return;
          }
          std::error_code ignored;
          // Small replies go out at once instead of waiting for the client's delayed ACK.
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          auto connection = std::make_shared<HTTPConnection>(
              std::move(socket), listener->peer, context.get(), router, workers.get_executor(),
              settings, target.table);
          const bool overShare = countConnection();
          if (&target == &listener->loop) {
            connection->start();
            sweep(target);
          } else {
            asio::post(target.context, [this, &target, connection = std::move(connection)] {
              connection->start();
              sweep(target);
            });
          }
          if (overShare) {
            makeRoomThenAccept(std::move(listener), std::move(context));
          } else {
            accept(std::move(listener), std::move(context));
          }
        });
  }

  void retryLater(std::shared_ptr<LoopListener> listener, std::shared_ptr<SSL_CTX> context) {
    auto timer = std::make_shared<asio::steady_timer>(listener->acceptor.get_executor(),
                                                      std::chrono::milliseconds(50));
    timer->async_wait([this, listener, context, timer](const std::error_code&) {
      if (listener->acceptor.is_open()) accept(listener, context);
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
                       AgentTLSIdentity tlsIdentity, HTTPListenerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(configuration), std::move(routes),
                                   std::move(tlsIdentity), settings)) {}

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
  impl_->capacity = connectionCapacity(impl_->settings.reservedDescriptors);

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
  // Let the aborted accepts complete: each holds a socket that belongs to another loop, which
  // must not be destroyed after that loop is gone. Their completions are queued only once the
  // closing handler has returned, possibly behind a first round of no-ops; the second round
  // comes after them.
  impl_->onEveryLoop([](std::size_t) {});
  impl_->onEveryLoop([](std::size_t) {});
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
