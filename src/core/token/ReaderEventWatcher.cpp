#include "core/token/ReaderEventWatcher.h"

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <chrono>
#include <map>
#include <vector>

namespace velkor {

namespace {

constexpr const char* kPlugAndPlay = "\\\\?PnP?\\Notification";

// What a card event changes: presence, and pcscd's count of insertions and removals in the high
// word (a card swapped between two waits leaves presence as it was).
DWORD cardState(DWORD state) {
  return state & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY | SCARD_STATE_MUTE | 0xFFFF0000u);
}

// The readers' names; none when there is no reader (or the list cannot be read now).
std::vector<std::string> readerNames(SCARDCONTEXT context) {
  DWORD length = 0;
  if (SCardListReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0) {
    return {};
  }
  std::string buffer(length, '\0');
  if (SCardListReaders(context, nullptr, buffer.data(), &length) != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::size_t end = buffer.find('\0', at);
    names.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

ReaderEventWatcher::ReaderEventWatcher(Callback onChange) : onChange_(std::move(onChange)) {}

ReaderEventWatcher::~ReaderEventWatcher() {
  stop();
}

bool ReaderEventWatcher::start() {
  if (thread_.joinable()) return true;
  SCARDCONTEXT context = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    unavailableReason_ = pcsc_stringify_error(rv);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = static_cast<std::intptr_t>(context);
    stopping_ = false;
    finished_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void ReaderEventWatcher::stop() noexcept {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // A cancel that arrives just before the thread enters its wait is lost, so it is repeated
    // until the thread has left.
    while (!finished_) {
      SCardCancel(static_cast<SCARDCONTEXT>(context_));
      finishedChanged_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  thread_.join();
  SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
  context_ = 0;
}

std::uint64_t ReaderEventWatcher::eventCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool ReaderEventWatcher::cardPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cardPresent_;
}

void ReaderEventWatcher::run() {
  const auto context = static_cast<SCARDCONTEXT>(context_);
  std::map<std::string, DWORD> known;
  DWORD plugAndPlay = SCARD_STATE_UNAWARE;
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    const std::vector<std::string> names = readerNames(context);
    std::vector<SCARD_READERSTATE> states(names.size() + 1);
    states[0].szReader = kPlugAndPlay;
    states[0].dwCurrentState = plugAndPlay;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto last = known.find(names[i]);
      states[i + 1].szReader = names[i].c_str();
      states[i + 1].dwCurrentState = last == known.end() ? SCARD_STATE_UNAWARE : last->second;
    }
    const LONG rv =
        SCardGetStatusChange(context, INFINITE, states.data(), static_cast<DWORD>(states.size()));
    // A reader that left between the listing and the wait: list again. Anything else that
    // fails (SCARD_E_CANCELLED from stop(), the service gone) ends the watch.
    if (rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE) continue;
    if (rv != SCARD_S_SUCCESS) break;

    bool changed = !first && (states[0].dwEventState & SCARD_STATE_CHANGED) != 0;
    plugAndPlay = states[0].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    std::map<std::string, DWORD> now;
    bool present = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const DWORD state = states[i + 1].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
      now[names[i]] = state;
      present = present || (state & SCARD_STATE_PRESENT) != 0;
      const auto last = known.find(names[i]);
      // In-use flags change whenever a program talks to the card; they are no event.
      if (!first && (last == known.end() || cardState(last->second) != cardState(state))) {
        changed = true;
      }
    }
    if (!first && now.size() != known.size()) changed = true;
    known = std::move(now);
    first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cardPresent_ = present;
      if (changed) ++events_;
    }
    if (changed) onChange_();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  finishedChanged_.notify_all();
}

}  // namespace velkor
