#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/JWKSDiskCacheStore.h"
#include "core/ticket/JWKSDocument.h"
#include "core/ticket/JWKSHTTPSession.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/util/Clock.h"

namespace velkor {

// What the client reports to the application (written to the event log there).
struct JWKSClientEvent {
  enum class Kind { refreshFailed, fetched, cacheLoaded, staleKeyUsed };

  Kind kind = Kind::fetched;
  std::string message;  // refreshFailed: the failure; staleKeyUsed: the kid

  static JWKSClientEvent refreshFailed(std::string message) {
    return {Kind::refreshFailed, std::move(message)};
  }
  // A key of an expired cache was used because the fetch that should have renewed it failed.
  static JWKSClientEvent staleKeyUsed(std::string kid) {
    return {Kind::staleKeyUsed, std::move(kid)};
  }
  static JWKSClientEvent fetched() { return {Kind::fetched, {}}; }
  static JWKSClientEvent cacheLoaded() { return {Kind::cacheLoaded, {}}; }

  bool operator==(const JWKSClientEvent&) const = default;
};

// Fetches, validates and caches the backend's Ed25519 ticket keys and answers which raw public
// key belongs to a key id.
//
// Thread safety: every operation may be called from any thread. State is guarded by one mutex;
// the network fetch runs outside it, so operations that need no fetch proceed meanwhile. At most
// one fetch is in flight: an operation that needs one while another is running waits for that
// one's outcome (the cache it applied, or its error) instead of starting its own. Fetches caused
// by a kid the cache does not hold start at most once per `unknownKidFetchInterval`, whatever the
// kid: until then such lookups are answered from the cache (and fail) without a fetch. Together
// these keep a page from making the agent fetch on every request.
//
// Keys do not outlive their cache: a cache (file or memory) only counts for the JWKS URL it was
// fetched from, and a kid found in an expired cache is fetched again. Only when that fetch fails
// is the expired key used (event staleKeyUsed), and for `failedFetchMemory` after such a failure
// expired keys are used without trying again, so an outage does not cost a fetch per request.
// Events are delivered after the lock is released, on the thread of the operation that produced
// them; the handler must be thread-safe, should only hand the event off, and may call back into the
// client.
class JWKSClient {
 public:
  struct Status {
    enum class State { available, cached, expired, error };

    State state = State::expired;
    std::vector<std::string> activeKids;
    std::optional<Clock::TimePoint> lastRefreshAt;
    std::optional<Clock::TimePoint> cacheExpiresAt;
    std::string backendURL;
    std::string jwksURL;
    std::optional<std::string> lastError;

    bool operator==(const Status&) const = default;
  };

  using EventHandler = std::function<void(const JWKSClientEvent&)>;

  // The least time between two fetches caused by kids the cache does not hold, in total.
  static constexpr std::chrono::seconds unknownKidFetchInterval{15};
  static constexpr std::chrono::seconds failedFetchMemory{15};

  // Without a session the client builds a CurlJWKSSession bounded by config.requestTimeoutSeconds.
  JWKSClient(TicketSecurityConfig config, JWKSDiskCacheStore diskStore,
             std::shared_ptr<JWKSHTTPSession> session = nullptr);

  JWKSClient(const JWKSClient&) = delete;
  JWKSClient& operator=(const JWKSClient&) = delete;

  // Replaces the handler; an empty function removes it.
  void setEventHandler(EventHandler handler);

  // The 32 raw public-key bytes for `kid`. Throws TicketSecurityError: jwksUnavailable,
  // jwksCacheInvalid or unknownKeyID. A kid missing from the cache (and a forced lookup of a kid
  // it holds) costs one fetch at most, and none when such a fetch started less than
  // `unknownKidFetchInterval` ago; the lookup then ends with that fetch's failure while no
  // unexpired cache exists, else with unknownKeyID. A kid of an expired cache is fetched again; a
  // fetch without it makes it unknown.
  std::vector<std::uint8_t> publicKey(const std::string& kid, Clock::TimePoint now,
                                      bool forceRefresh);

  // Fetches now. Failures are recorded (lastError, refreshFailed) and swallowed while an
  // unexpired cache exists; otherwise thrown as TicketSecurityError.
  void refresh(Clock::TimePoint now, const std::optional<std::string>& ifNoneMatch = std::nullopt);

  Status status(Clock::TimePoint now);

  // Fills the memory cache from the file when it is empty; never fails.
  void bootstrapFromDisk(Clock::TimePoint now);

  const TicketSecurityConfig& config() const { return config_; }

 private:
  class PendingEvents;
  struct Fetch;

  const std::optional<CachedJWKS>& effectiveCache(PendingEvents& events);
  // The file's record, when it decodes and was fetched from config_.jwksURL.
  std::optional<CachedJWKS> loadOwnFile();
  void enforceTransportRule() const;
  std::vector<std::uint8_t> renewedOrStaleKey(std::unique_lock<std::mutex>& lock,
                                              const std::string& kid, Clock::TimePoint now,
                                              PendingEvents& events);
  // Runs a fetch or joins the one in flight; `lock` is held on entry and on return.
  void sharedFetch(std::unique_lock<std::mutex>& lock, Clock::TimePoint now,
                   const std::optional<std::string>& ifNoneMatch, PendingEvents& events);
  void performFetch(std::unique_lock<std::mutex>& lock, Fetch& fetch, PendingEvents& events);
  void applyResponse(Clock::TimePoint now, const std::optional<std::string>& ifNoneMatch,
                     const JWKSHTTPResponse& response, PendingEvents& events);
  // Whether a kid the cache does not hold may start a fetch at `now`.
  bool unknownKidMayFetch(Clock::TimePoint now) const;
  // Fetches for a kid the cache does not hold, within the interval, or answers from the cache.
  std::vector<std::uint8_t> unknownKidKey(std::unique_lock<std::mutex>& lock,
                                          const std::string& kid, Clock::TimePoint now,
                                          PendingEvents& events);

  const TicketSecurityConfig config_;
  const std::shared_ptr<JWKSHTTPSession> session_;

  std::mutex mutex_;  // guards everything below
  JWKSDiskCacheStore diskStore_;
  std::optional<CachedJWKS> memoryCache_;
  std::optional<Clock::TimePoint> lastRefreshAt_;
  std::optional<std::string> lastError_;
  std::shared_ptr<const EventHandler> eventHandler_;
  std::shared_ptr<Fetch> inFlight_;
  std::condition_variable fetchFinished_;
  // The start of the last fetch a key lookup caused (an unknown kid, or an expired cache's kid):
  // it answered for every kid until the interval has passed.
  std::optional<Clock::TimePoint> lastLookupFetchAt_;
  std::optional<TicketSecurityError> lastFetchFailure_;  // cleared by a successful fetch
  std::optional<Clock::TimePoint> lastFailedFetchAt_;    // cleared by a successful fetch
};

// "available", "cached", "expired", "error".
const char* toString(JWKSClient::Status::State state);

// Cache lifetime from a Cache-Control value: the first "max-age=" directive whose value parses as
// a decimal number, raised to at least 60 seconds; otherwise `fallbackSeconds` as given.
double jwksCacheTTL(const std::optional<std::string>& cacheControl, double fallbackSeconds);

}  // namespace velkor
