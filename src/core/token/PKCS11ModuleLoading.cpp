#include "core/token/PKCS11ModuleLoading.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/model/AgentError.h"

namespace velkor {

namespace {

void finalizeQuietly(PKCS11Library& library) noexcept {
  try {
    PKCS11Trace ignored;
    library.finalize(ignored);
  } catch (...) {
  }
  library.unload();
}

constexpr std::string_view kUnanswered = " did not answer within ";

std::string secondsText(std::chrono::milliseconds bound) {
  const auto tenths = bound.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Runs `work` on a thread of its own and waits at most `bound` for it. When the waiter gives up,
// the thread keeps running; whatever it produces afterwards is handed to `discard`. The thread
// holds the shared state, so it outlives the waiter.
template <class Result>
Result runBounded(std::function<Result()> work, std::function<void(Result&)> discard,
                  std::chrono::milliseconds bound, const std::string& path) {
  struct State {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::optional<Result> result;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work), discard = std::move(discard)] {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->done = true;
    if (state->abandoned) {
      if (result) discard(*result);
      return;
    }
    state->result = std::move(result);
    state->failure = std::move(failure);
    state->finished.notify_all();
  }).detach();

  std::unique_lock<std::mutex> guard(state->lock);
  if (!state->finished.wait_for(guard, bound, [&] { return state->done; })) {
    state->abandoned = true;
    throw AgentError::initializationFailed("the module at " + path + std::string(kUnanswered) +
                                           secondsText(bound) + " s");
  }
  // Taken under the lock, so that the waiter alone holds the failure afterwards: the thread may
  // still be letting go of the state, and whoever lets go of an exception last destroys it.
  std::exception_ptr failure = std::exchange(state->failure, nullptr);
  if (failure) std::rethrow_exception(std::move(failure));
  return std::move(*state->result);
}

std::shared_ptr<PKCS11Library> loadAndInitialize(const std::string& path) {
  auto library = std::make_shared<PKCS11Library>(path);
  library->load();
  PKCS11Trace ignored;
  library->initialize(ignored);
  return library;
}

}  // namespace

bool isUnansweredModule(const AgentError& error) {
  return error.kind() == AgentError::Case::initializationFailed &&
         error.detail().find(kUnanswered) != std::string::npos;
}

std::shared_ptr<PKCS11Library> loadInitialisedPKCS11Module(const std::string& path,
                                                           std::chrono::milliseconds bound) {
  return runBounded<std::shared_ptr<PKCS11Library>>(
      [path] { return loadAndInitialize(path); },
      // Nobody waits for this module any more: leave it as it was found.
      [](std::shared_ptr<PKCS11Library>& library) { finalizeQuietly(*library); }, bound, path);
}

PKCS11ModuleProbe probePKCS11Module(const std::string& path, std::chrono::milliseconds bound) {
  try {
    return runBounded<PKCS11ModuleProbe>(
        [path] {
          const auto library = loadAndInitialize(path);
          PKCS11ModuleProbe probe;
          probe.loads = true;
          // Only an initialised token counts: SoftHSM, for one, always shows an empty one.
          try {
            PKCS11Trace ignored;
            for (const CK_SLOT_ID slot : library->getSlotList(true, ignored)) {
              if ((library->getTokenInfo(slot, ignored).flags & CKF_TOKEN_INITIALIZED) != 0) {
                probe.tokenPresent = true;
                break;
              }
            }
          } catch (const std::exception&) {
            // A module that cannot describe its slots holds no usable token.
          }
          finalizeQuietly(*library);
          return probe;
        },
        [](PKCS11ModuleProbe&) {}, bound, path);
  } catch (const std::exception& error) {
    return PKCS11ModuleProbe{false, false, error.what()};
  }
}

}  // namespace velkor
