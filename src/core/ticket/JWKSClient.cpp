#include "core/ticket/JWKSClient.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "core/ticket/JWKSKeyValidator.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/util/ASCIIText.h"
#include "core/util/CurlURL.h"

namespace velkor {

namespace {

constexpr double kMinimumMaxAgeSeconds = 60;

std::optional<double> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Well-formed but beyond a double: huge positive values become infinite, everything else
    // (negative overflow, underflow) is tiny and ends at the minimum lifetime anyway.
    const auto exponent = text.find_first_of("eE");
    const bool negativeExponent = exponent != std::string_view::npos &&
                                  exponent + 1 < text.size() && text[exponent + 1] == '-';
    return text.front() != '-' && !negativeExponent ? HUGE_VAL : 0.0;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// now + seconds, kept inside the clock's range: a lifetime of 1e300 seconds or an infinite one
// must not overflow the time point.
Clock::TimePoint addSeconds(Clock::TimePoint now, double seconds) {
  using Duration = Clock::TimePoint::duration;
  if (std::isnan(seconds)) return now;
  const long double ticks =
      static_cast<long double>(seconds) * Duration::period::den / Duration::period::num;
  const long double current = static_cast<long double>(now.time_since_epoch().count());
  const long double target = current + ticks;
  // Keep a second of headroom at both ends so later arithmetic and formatting stay defined.
  const long double margin = static_cast<long double>(Duration::period::den);
  const long double highest = static_cast<long double>(Duration::max().count()) - margin;
  const long double lowest = static_cast<long double>(Duration::min().count()) + margin;
  if (target >= highest) return Clock::TimePoint(Duration(static_cast<Duration::rep>(highest)));
  if (target <= lowest) return Clock::TimePoint(Duration(static_cast<Duration::rep>(lowest)));
  return Clock::TimePoint(Duration(static_cast<Duration::rep>(target)));
}

const JWK* findKey(const std::optional<CachedJWKS>& cache, const std::string& kid) {
  if (!cache) return nullptr;
  for (const JWK& key : cache->document.keys) {
    if (key.kid == kid) return &key;
  }
  return nullptr;
}

}  // namespace

// Collects the events of one operation and hands them to the handler once the client's lock is
// no longer held, so a handler may call back into the client.
class JWKSClient::PendingEvents {
 public:
  explicit PendingEvents(JWKSClient& client) : client_(client) {}
  PendingEvents(const PendingEvents&) = delete;
  PendingEvents& operator=(const PendingEvents&) = delete;

  void add(JWKSClientEvent event) { events_.push_back(std::move(event)); }

  ~PendingEvents() {
    if (events_.empty()) return;
    std::shared_ptr<const EventHandler> handler;
    {
      std::lock_guard lock(client_.mutex_);
      handler = client_.eventHandler_;
    }
    if (!handler) return;
    for (const auto& event : events_) {
      try {
        (*handler)(event);
      } catch (...) {
        // A failing observer must not turn a key lookup into a failure.
      }
    }
  }

 private:
  JWKSClient& client_;
  std::vector<JWKSClientEvent> events_;
};

const char* toString(JWKSClient::Status::State state) {
  switch (state) {
    case JWKSClient::Status::State::available:
      return "available";
    case JWKSClient::Status::State::cached:
      return "cached";
    case JWKSClient::Status::State::expired:
      return "expired";
    case JWKSClient::Status::State::error:
      return "error";
  }
  return "error";
}

double jwksCacheTTL(const std::optional<std::string>& cacheControl, double fallbackSeconds) {
  if (!cacheControl) return fallbackSeconds;
  std::string_view rest = *cacheControl;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece =
        trimASCII(rest.substr(0, comma == std::string_view::npos ? rest.size() : comma), " \t");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    static constexpr std::string_view kMaxAge = "max-age=";
    if (piece.substr(0, kMaxAge.size()) != kMaxAge) continue;
    const auto value = parseDecimal(piece.substr(kMaxAge.size()));
    if (!value) continue;
    if (std::isnan(*value) || *value <= kMinimumMaxAgeSeconds) return kMinimumMaxAgeSeconds;
    return *value;
  }
  return fallbackSeconds;
}

JWKSClient::JWKSClient(TicketSecurityConfig config, JWKSDiskCacheStore diskStore,
                       std::shared_ptr<JWKSHTTPSession> session)
    : config_(std::move(config)),
      session_(session ? std::move(session)
                       : std::make_shared<CurlJWKSSession>(config_.requestTimeoutSeconds,
                                                           config_.allowsInsecureJWKS)),
      diskStore_(std::move(diskStore)) {}

void JWKSClient::setEventHandler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  eventHandler_ = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
}

std::optional<CachedJWKS> JWKSClient::loadOwnFile() {
  std::optional<CachedJWKS> loaded;
  try {
    loaded = diskStore_.load();
  } catch (...) {
    // An unreadable or undecodable file simply means there is no cache; the next operation
    // that needs one tries again.
    return std::nullopt;
  }
  // Keys fetched from another URL (a test backend, an older setting) are not this backend's.
  if (loaded && loaded->jwksURL != config_.jwksURL) return std::nullopt;
  return loaded;
}

const std::optional<CachedJWKS>& JWKSClient::effectiveCache(PendingEvents& events) {
  if (memoryCache_) return memoryCache_;
  if (auto loaded = loadOwnFile()) {
    memoryCache_ = std::move(loaded);
    events.add(JWKSClientEvent::cacheLoaded());
  }
  return memoryCache_;
}

void JWKSClient::enforceTransportRule() const {
  if (auto url = CurlURL::parse(config_.jwksURL)) {
    const std::string scheme = asciiLowercase(url->part(CURLUPART_SCHEME).value_or(""));
    const std::string host = url->part(CURLUPART_HOST).value_or("");
    if (scheme == "http" && !config_.allowsInsecureJWKS && host != "127.0.0.1" &&
        host != "localhost") {
      throw TicketSecurityError::jwksUnavailable("insecure jwks transport is not allowed");
    }
  }
}

// One fetch in flight and the operations waiting for it.
struct JWKSClient::Fetch {
  Clock::TimePoint startedAt;
  std::optional<std::string> ifNoneMatch;
  bool finished = false;
  bool succeeded = false;
  std::optional<TicketSecurityError> failure;  // set when the fetch failed
};

std::vector<std::uint8_t> JWKSClient::publicKey(const std::string& kid, Clock::TimePoint now,
                                                bool forceRefresh) {
  PendingEvents events(*this);
  std::unique_lock lock(mutex_);
  if (!forceRefresh) {
    const auto& cache = effectiveCache(events);
    if (const JWK* key = findKey(cache, kid)) {
      if (cache->isValid(now)) return JWKSKeyValidator::keyData(*key);
      return renewedOrStaleKey(lock, kid, now, events);
    }
  }
  return unknownKidKey(lock, kid, now, events);
}

bool JWKSClient::unknownKidMayFetch(Clock::TimePoint now) const {
  // Measured both ways: lookups running side by side read the clock in any order, and a clock set
  // back by more than the interval does not stretch it.
  if (!lastLookupFetchAt_) return true;
  const auto since = now - *lastLookupFetchAt_;
  return since >= unknownKidFetchInterval || since <= -unknownKidFetchInterval;
}

// Any page can send tickets with made-up kids; one fetch per interval answers for all of them.
// Lookups that arrive while that fetch runs wait for it, so a kid it brings is found at once.
std::vector<std::uint8_t> JWKSClient::unknownKidKey(std::unique_lock<std::mutex>& lock,
                                                    const std::string& kid, Clock::TimePoint now,
                                                    PendingEvents& events) {
  enforceTransportRule();
  const bool mayFetch = unknownKidMayFetch(now);
  if (mayFetch || (inFlight_ && !inFlight_->ifNoneMatch)) {
    if (mayFetch) lastLookupFetchAt_ = now;
    try {
      sharedFetch(lock, now, std::nullopt, events);
    } catch (const TicketSecurityError&) {
      const auto& cache = effectiveCache(events);
      if (cache && cache->isValid(now)) {
        if (const JWK* key = findKey(cache, kid)) {
          try {
            return JWKSKeyValidator::keyData(*key);
          } catch (const TicketSecurityError&) {
            // The refresh failure is the one worth reporting.
          }
        }
      }
      throw;
    }
  } else {
    const auto& cache = effectiveCache(events);
    if (lastFetchFailure_ && !(cache && cache->isValid(now))) throw *lastFetchFailure_;
  }
  if (const JWK* key = findKey(effectiveCache(events), kid)) return JWKSKeyValidator::keyData(*key);
  throw TicketSecurityError::unknownKeyID();
}

// The backend decides whether a key of an expired cache still stands; its expired copy is used
// only while the backend cannot be asked.
std::vector<std::uint8_t> JWKSClient::renewedOrStaleKey(std::unique_lock<std::mutex>& lock,
                                                        const std::string& kid,
                                                        Clock::TimePoint now,
                                                        PendingEvents& events) {
  // A URL the settings forbid is no outage: its keys are not used.
  enforceTransportRule();
  const bool failedRecently = lastFailedFetchAt_ && now >= *lastFailedFetchAt_ &&
                              now - *lastFailedFetchAt_ < failedFetchMemory;
  if (!failedRecently) {
    bool answered = false;
    lastLookupFetchAt_ = now;
    try {
      sharedFetch(lock, now, std::nullopt, events);
      answered = true;
    } catch (const TicketSecurityError&) {
      // Recorded by the fetch (lastError, refreshFailed); the expired key stands in below.
    }
    if (answered) {
      if (const JWK* key = findKey(effectiveCache(events), kid)) {
        return JWKSKeyValidator::keyData(*key);
      }
      // The backend answered without the kid: the key was withdrawn.
      throw TicketSecurityError::unknownKeyID();
    }
  }
  const JWK* stale = findKey(effectiveCache(events), kid);
  if (stale == nullptr) throw TicketSecurityError::jwksUnavailable("jwks fetch failed");
  auto keyData = JWKSKeyValidator::keyData(*stale);
  events.add(JWKSClientEvent::staleKeyUsed(kid));
  return keyData;
}

void JWKSClient::refresh(Clock::TimePoint now, const std::optional<std::string>& ifNoneMatch) {
  PendingEvents events(*this);
  std::unique_lock lock(mutex_);
  sharedFetch(lock, now, ifNoneMatch, events);
}

// Throws only TicketSecurityError. A failure is recorded once, by the operation that fetched;
// every operation that shared the fetch then swallows it or throws it by its own `now`.
void JWKSClient::sharedFetch(std::unique_lock<std::mutex>& lock, Clock::TimePoint now,
                             const std::optional<std::string>& ifNoneMatch, PendingEvents& events) {
  enforceTransportRule();

  // A fetch with another entity tag asks a different question: let it finish first.
  fetchFinished_.wait(lock, [&] { return !inFlight_ || inFlight_->ifNoneMatch == ifNoneMatch; });
  std::shared_ptr<Fetch> fetch = inFlight_;
  if (fetch) {
    fetchFinished_.wait(lock, [&] { return fetch->finished; });
  } else {
    fetch = std::make_shared<Fetch>();
    fetch->startedAt = now;
    fetch->ifNoneMatch = ifNoneMatch;
    inFlight_ = fetch;
    performFetch(lock, *fetch, events);
  }

  if (!fetch->failure) return;
  const auto& cache = effectiveCache(events);
  if (cache && cache->isValid(now)) return;
  throw *fetch->failure;
}

// Fetches without holding the lock, then applies the outcome under it and wakes the waiters.
void JWKSClient::performFetch(std::unique_lock<std::mutex>& lock, Fetch& fetch,
                              PendingEvents& events) {
  // Whatever happens below, the waiters are released and the slot freed, under the lock.
  struct Finish {
    JWKSClient& client;
    Fetch& fetch;
    std::unique_lock<std::mutex>& lock;
    ~Finish() {
      if (!lock.owns_lock()) lock.lock();
      fetch.finished = true;
      client.inFlight_.reset();
      client.fetchFinished_.notify_all();
    }
  } finish{*this, fetch, lock};

  JWKSHTTPRequest request;
  request.url = config_.jwksURL;
  request.headers.emplace_back("Accept", "application/json");
  if (fetch.ifNoneMatch) request.headers.emplace_back("If-None-Match", *fetch.ifNoneMatch);

  std::optional<JWKSHTTPResponse> response;
  std::exception_ptr transportFailure;
  lock.unlock();
  try {
    response = session_->get(request);
  } catch (...) {
    transportFailure = std::current_exception();
  }
  lock.lock();

  try {
    if (transportFailure) std::rethrow_exception(transportFailure);
    applyResponse(fetch.startedAt, fetch.ifNoneMatch, *response, events);
    lastRefreshAt_ = fetch.startedAt;
    lastError_.reset();
    lastFetchFailure_.reset();
    lastFailedFetchAt_.reset();
    events.add(JWKSClientEvent::fetched());
    fetch.succeeded = true;
  } catch (const TicketSecurityError& error) {
    lastError_ = error.message();
    fetch.failure = error;
  } catch (const std::exception& error) {
    lastError_ = error.what();
    fetch.failure = TicketSecurityError::jwksUnavailable("jwks fetch failed");
  } catch (...) {
    lastError_ = "unknown failure while fetching jwks";
    fetch.failure = TicketSecurityError::jwksUnavailable("jwks fetch failed");
  }
  if (fetch.failure) {
    lastFetchFailure_ = fetch.failure;
    lastFailedFetchAt_ = fetch.startedAt;
    events.add(JWKSClientEvent::refreshFailed(*lastError_));
  }
}

void JWKSClient::applyResponse(Clock::TimePoint now, const std::optional<std::string>& ifNoneMatch,
                               const JWKSHTTPResponse& response, PendingEvents& events) {
  if (!response.isHTTP) throw TicketSecurityError::jwksUnavailable("invalid jwks response");
  const double ttl = jwksCacheTTL(response.header("Cache-Control"), config_.jwksCacheTTLSeconds);

  if (response.statusCode == 304) {
    if (const auto& cache = effectiveCache(events)) {
      CachedJWKS renewed{now, addSeconds(now, ttl), ifNoneMatch ? ifNoneMatch : cache->etag,
                         cache->document, config_.jwksURL};
      memoryCache_ = std::move(renewed);
      diskStore_.save(*memoryCache_);
      return;
    }
  }
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw TicketSecurityError::jwksUnavailable("jwks fetch failed with status " +
                                               std::to_string(response.statusCode));
  }
  JWKSDocument document = JWKSCodec::decodeDocument(response.body);
  JWKSKeyValidator::validate(document);
  memoryCache_ = CachedJWKS{now, addSeconds(now, ttl), response.header("ETag"), std::move(document),
                            config_.jwksURL};
  diskStore_.save(*memoryCache_);
}

JWKSClient::Status JWKSClient::status(Clock::TimePoint now) {
  PendingEvents events(*this);
  std::lock_guard lock(mutex_);
  Status status;
  const auto& cache = effectiveCache(events);
  if (!cache) {
    status.state = lastError_ ? Status::State::error : Status::State::expired;
  } else {
    if (cache->isValid(now)) {
      status.state = lastRefreshAt_ ? Status::State::available : Status::State::cached;
    } else {
      status.state = Status::State::expired;
    }
    for (const JWK& key : cache->document.keys) status.activeKids.push_back(key.kid);
    status.cacheExpiresAt = cache->expiresAt;
  }
  status.lastRefreshAt = lastRefreshAt_;
  status.lastError = lastError_;
  status.backendURL = config_.backendBaseURL;
  status.jwksURL = config_.jwksURL;
  return status;
}

void JWKSClient::bootstrapFromDisk(Clock::TimePoint now) {
  PendingEvents events(*this);
  std::lock_guard lock(mutex_);
  if (memoryCache_) return;
  std::optional<CachedJWKS> loaded = loadOwnFile();
  if (!loaded) return;
  memoryCache_ = std::move(loaded);
  events.add(JWKSClientEvent::cacheLoaded());
  if (memoryCache_->isValid(now)) lastRefreshAt_ = memoryCache_->fetchedAt;
}

}  // namespace velkor
