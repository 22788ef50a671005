#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velkor {

// Follows smart-card readers through PC/SC as things happen: one thread blocks in
// SCardGetStatusChange on every reader and on the "\\?PnP?\Notification" pseudo-reader, and calls
// `onChange` (on that thread) when a card goes in or comes out, is swapped, or a reader appears
// or goes away. Nothing wakes the thread in between; stop() interrupts the wait with SCardCancel.
// Without a PC/SC service (no pcscd) start() reports false and nothing is watched.
class ReaderEventWatcher {
 public:
  using Callback = std::function<void()>;

  explicit ReaderEventWatcher(Callback onChange);
  // Stops the thread.
  ~ReaderEventWatcher();
  ReaderEventWatcher(const ReaderEventWatcher&) = delete;
  ReaderEventWatcher& operator=(const ReaderEventWatcher&) = delete;

  // Connects to the PC/SC service and starts the thread; false (and a reason) when there is no
  // service to watch. Calling it again while running does nothing and returns true.
  bool start();
  void stop() noexcept;
  bool isRunning() const { return thread_.joinable(); }
  // Why start() returned false.
  const std::string& unavailableReason() const { return unavailableReason_; }
  // Events reported so far (for diagnostics and tests).
  std::uint64_t eventCount() const;
  // Whether PC/SC saw a card in any reader at the watcher's last look (a card the module cannot
  // use counts too).
  bool cardPresent() const;

 private:
  void run();

  Callback onChange_;
  std::thread thread_;
  std::intptr_t context_ = 0;  // SCARDCONTEXT; 0 while none is established
  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool finished_ = false;
  std::condition_variable finishedChanged_;
  std::uint64_t events_ = 0;
  bool cardPresent_ = false;
  std::string unavailableReason_;
};

}  // namespace velkor
