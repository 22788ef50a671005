#include "server/AgentAsyncBridge.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace velkor {

const AgentAsyncBridge::Executor& AgentAsyncBridge::sharedExecutor() {
  // Deliberately never destroyed: joining at exit would wait for work that may never end.
  static asio::thread_pool* const pool =
      new asio::thread_pool(std::max(4U, std::thread::hardware_concurrency()));
  static const Executor executor = [](std::function<void()> task) {
    asio::post(*pool, std::move(task));
  };
  return executor;
}

}  // namespace velkor
