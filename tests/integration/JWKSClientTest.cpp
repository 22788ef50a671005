/*
 * Checks what a JWKSClient returns, throws, emits and stores on disk, and how often it fetches, by
 * running it against a small HTTP server on the same machine. Cache ageing takes no real time: the
 * client's calls receive the current instant as an argument, so tests move through expiry and
 * retry intervals by adding to kStart. The fixture joins the server, a temporary cache file and a
 * list of recorded events; a typical test publishes a key set, calls the client, then compares the
 * outcome with the server's fetch count and the drained events. Tests outside the fixture build
 * their own clients for the transport rule and for injected sessions. The last tests hold the
 * server's answer back so that several threads meet during one fetch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/ticket/Base64URL.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/util/RandomUUID.h"
#include "fixtures/JWKSTestKeys.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/TempDir.h"
#include "fixtures/TicketSecurityErrorPrinting.h"

namespace velkor {

namespace {

using namespace std::chrono_literals;
using test::jwksBody;
using test::JWKSTestKey;
using test::JWKSTestResponse;
using test::JWKSTestServer;
using test::securityErrorOf;
using State = JWKSClient::Status::State;

// A whole second on purpose: times in the cache file carry no fraction, so values derived from
// this one compare equal after a trip through the disk.
const Clock::TimePoint kStart = Clock::TimePoint(std::chrono::seconds(1738310400));

// Reads in binary mode so the bytes arrive unchanged. A file that can't be opened yields an empty
// string, which makes the text searches in the caller fail instead of throwing here.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// One client against one loopback server, with its cache file in a temporary folder and every
// event it emits recorded.
class JWKSClientTest : public ::testing::Test {
 protected:
  // Two different keys let a test tell which published key was served, even when both were
  // published under the same kid.
  JWKSClientTest() : keyA(JWKSTestKey::generate()), keyB(JWKSTestKey::generate()) {}

  // Settings shared by the fixture's clients. The 600 second lifetime applies when a response
  // gives no usable max-age, so tests see either 600 or the header's value. The request timeout is
  // real time, unlike the instants passed to the client. The backend address is merely reported in
  // the status; fetches go to the given url.
  TicketSecurityConfig configFor(const std::string& url) const {
    TicketSecurityConfig config;
    config.backendBaseURL = "http://127.0.0.1:1";
    config.jwksURL = url;
    config.jwksCacheTTLSeconds = 600;
    config.requestTimeoutSeconds = 5;
    config.allowsInsecureJWKS = true;
    return config;
  }

  // The subfolder does not exist at the start of a test. The first successful save creates it, so
  // a test that wants to plant a file beforehand has to create the folder itself.
  std::filesystem::path cacheFile() const { return dir / "VelkorAgent" / "jwks-cache.json"; }

  // Every client made here uses the same cache file and appends to the same event list. A second
  // client can therefore pick up what the first one saved, and a test with several clients should
  // drain the events before the step it wants to observe.
  std::unique_ptr<JWKSClient> makeClient(TicketSecurityConfig config) {
    auto client = std::make_unique<JWKSClient>(std::move(config), JWKSDiskCacheStore(cacheFile()));
    // The handler can run on a thread that is doing a lookup, hence the lock. It captures the
    // fixture, so the client must not outlive it.
    client->setEventHandler([this](const JWKSClientEvent& event) {
      std::lock_guard lock(eventsMutex);
      events.push_back(event);
    });
    return client;
  }

  // Creates the client on first use, which leaves a test time to prepare the server or the cache
  // file. Creation isn't locked: a test with several threads has to call this once on its own
  // thread before starting them.
  JWKSClient& client() {
    if (!client_) client_ = makeClient(configFor(server.url()));
    return *client_;
  }

  // Hands over the recorded events and leaves the list empty, so a call returns just what was
  // emitted since the previous one. Tests also call it for the sole purpose of discarding the
  // events of their setup.
  std::vector<JWKSClientEvent> takeEvents() {
    std::lock_guard lock(eventsMutex);
    return std::exchange(events, {});
  }

  // Sets the answer the server gives from now on; it stays until another one is set. Without
  // cacheControl the client falls back to its configured lifetime.
  void publish(const std::vector<nlohmann::json>& keys,
               std::optional<std::string> cacheControl = {}, std::optional<std::string> etag = {}) {
    server.setDefaultResponse(JWKSTestResponse::json(jwksBody(keys), cacheControl, etag));
  }

  test::TempDir dir;
  JWKSTestServer server;
  JWKSTestKey keyA;
  JWKSTestKey keyB;
  // Guards events, which lookup threads fill while the test thread drains it.
  std::mutex eventsMutex;
  std::vector<JWKSClientEvent> events;
  // Declared last and so destroyed first: its event handler refers to events and eventsMutex,
  // which must still exist while the client goes away.
  std::unique_ptr<JWKSClient> client_;
};

const JWKSClientEvent kFetched = JWKSClientEvent::fetched();
const JWKSClientEvent kCacheLoaded = JWKSClientEvent::cacheLoaded();

// Follows one key from the network into memory and onto the disk. The header's 3600 seconds take
// precedence over the configured 600, as the expiry checked below shows.
TEST_F(JWKSClientTest, FirstLookupFetchesThenServesFromMemory) {
  publish({keyA.jwk("a")}, "public, max-age=3600", "\"v1\"");
  EXPECT_EQ(client().publicKey("a", kStart, false), keyA.publicKey());
  ASSERT_EQ(server.fetchCount(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/.well-known/jwks.json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // With no cached record and no tag from a caller there is nothing to make the request
  // conditional on.
  EXPECT_EQ(request.header("If-None-Match"), std::nullopt);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});

  EXPECT_EQ(client().publicKey("a", kStart + 10s, false), keyA.publicKey());
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_TRUE(takeEvents().empty());

  // The status is compared as a whole, so members not set here, such as lastError, must still have
  // their default value.
  JWKSClient::Status expected;
  expected.state = State::available;
  expected.activeKids = {"a"};
  expected.lastRefreshAt = kStart;
  expected.cacheExpiresAt = kStart + 3600s;
  expected.backendURL = "http://127.0.0.1:1";
  expected.jwksURL = server.url();
  EXPECT_EQ(client().status(kStart + 20s), expected);
  EXPECT_STREQ(toString(client().status(kStart + 20s).state), "available");

  // Looks at the raw text instead of loading the record, because a change of the format would go
  // unnoticed if the same code both wrote and read it. The tag keeps its quotes, and the expiry is
  // written in UTC with whole seconds: an hour after kStart.
  const std::string file = readFile(cacheFile());
  EXPECT_NE(file.find(R"("etag":"\"v1\"")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("expiresAt":"2025-01-31T09:00:00Z")"), std::string::npos) << file;
}

// The first record would last 600 seconds, so at 60 seconds it is the missing kid, not expiry,
// that causes the second fetch. The new document replaces the old one as a whole: the earlier kid
// is gone from the status.
TEST_F(JWKSClientTest, RotatedKeyIsPickedUpByOneFetch) {
  publish({keyA.jwk("2025-01")});
  EXPECT_EQ(client().publicKey("2025-01", kStart, false), keyA.publicKey());
  publish({keyB.jwk("2025-02")});
  EXPECT_EQ(client().publicKey("2025-02", kStart + 60s, false), keyB.publicKey());
  EXPECT_EQ(server.fetchCount(), 2u);
  EXPECT_EQ(client().status(kStart + 61s).activeKids, std::vector<std::string>{"2025-02"});
}

// Pins the limit on fetches caused by unknown kids. The fetches happen at 0, 15 and 30 seconds,
// and once more after the clock is set back; the lookups in between are answered from what the
// client holds.
TEST_F(JWKSClientTest, UnknownKidCostsOneFetchThenNoneForFifteenSeconds) {
  publish({keyA.jwk("a")});
  const auto unknown = TicketSecurityError::unknownKeyID();
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("ghost", kStart, false); }), unknown);
  EXPECT_EQ(server.fetchCount(), 1u);
  // Within the interval, neither a plain nor a forced lookup fetches, for this kid or another.
  for (const bool force : {false, true}) {
    // The last offset is one millisecond short of the interval, so together with the lookup at 15
    // seconds below it fixes the boundary: 14.999 seconds is inside, 15 is outside.
    for (const auto at : {kStart, kStart + 14s, kStart + 14999ms}) {
      EXPECT_EQ(securityErrorOf([&] { client().publicKey("ghost", at, force); }), unknown);
      EXPECT_EQ(securityErrorOf([&] { client().publicKey("other", at, force); }), unknown);
    }
  }
  // A forced lookup of a kid the cache holds is answered from it meanwhile.
  EXPECT_EQ(client().publicKey("a", kStart + 1s, true), keyA.publicKey());
  EXPECT_EQ(server.fetchCount(), 1u);
  // The interval runs from the fetch that missed the kid; then one fetch again.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("ghost", kStart + 15s, false); }), unknown);
  // This fetch restarts the interval at 15 seconds, so the lookups at 29 seconds are 14 seconds
  // into it and must not fetch, forced or not.
  EXPECT_EQ(server.fetchCount(), 2u);
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("ghost", kStart + 29s, true); }), unknown);
  EXPECT_EQ(client().publicKey("a", kStart + 29s, true), keyA.publicKey());
  EXPECT_EQ(server.fetchCount(), 2u);
  // At 30 seconds the new interval has run out, and force now has its effect: the kid is cached
  // and unexpired, yet the client fetches.
  EXPECT_EQ(client().publicKey("a", kStart + 30s, true), keyA.publicKey());
  EXPECT_EQ(server.fetchCount(), 3u);
  // A clock set back does not stretch the interval.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("ghost", kStart, false); }), unknown);
  // The lookup just before this passed an instant 30 seconds earlier than the last fetch. A
  // negative age does not count as being inside the interval; otherwise a clock set back could
  // block fetches until it had caught up.
  EXPECT_EQ(server.fetchCount(), 4u);
  // An unknown kid is an outcome of the lookup, not of the refresh. The fetches themselves
  // succeeded, so no error is recorded.
  EXPECT_EQ(client().status(kStart + 16s).lastError, std::nullopt);
}

// The interval must not hide a key that has arrived in the meantime: a kid that was refused
// earlier is served as soon as the cached document contains it.
TEST_F(JWKSClientTest, KidIsFoundByTheFirstLookupAfterTheFetchThatBringsIt) {
  // Queued answers are handed out in order, one for each fetch: the first lacks b, the second and
  // third have it.
  server.enqueue(JWKSTestResponse::json(jwksBody({keyA.jwk("a")})));
  server.enqueue(JWKSTestResponse::json(jwksBody({keyA.jwk("a"), keyB.jwk("b")})));
  server.enqueue(JWKSTestResponse::json(jwksBody({keyA.jwk("a"), keyB.jwk("b")})));
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("b", kStart, false); }),
            TicketSecurityError::unknownKeyID());
  EXPECT_EQ(server.fetchCount(), 1u);
  // Any fetch that brings the kid serves it, here one asked for another kid.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("c", kStart + 15s, false); }),
            TicketSecurityError::unknownKeyID());
  EXPECT_EQ(server.fetchCount(), 2u);
  // Same instant as the lookup of c that fetched. Kid b was missed 15 seconds ago but is in the
  // record now, so the cache answers without another fetch.
  EXPECT_EQ(client().publicKey("b", kStart + 15s, false), keyB.publicKey());
  // Forced, and 15 seconds after the previous fetch, so this one uses up the third queued answer.
  EXPECT_EQ(client().publicKey("b", kStart + 30s, true), keyB.publicKey());
  EXPECT_EQ(server.fetchCount(), 3u);
}

// A page sending unsigned tickets with a fresh made-up kid each time.
TEST_F(JWKSClientTest, AHundredMadeUpKidsCostOneFetchPerFifteenSeconds) {
  publish({keyA.jwk("a")});
  for (int i = 0; i < 100; ++i) {
    // Steps of 149 ms put the last lookup at 99 * 149 = 14751 ms, still inside the 15 seconds.
    // Plain and forced lookups alternate, since neither may get round the limit.
    const auto at = kStart + std::chrono::milliseconds(i * 149);
    EXPECT_EQ(securityErrorOf([&] { client().publicKey(randomUUID(), at, i % 2 == 0); }),
              TicketSecurityError::unknownKeyID());
  }
  // The limit belongs to the client and not to a kid. If it were kept for each kid, a hundred
  // different ones would cost a hundred fetches.
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});
  // The published kid is served meanwhile, and the next made-up kid after the interval fetches.
  EXPECT_EQ(client().publicKey("a", kStart + 14s, false), keyA.publicKey());
  EXPECT_THROW(client().publicKey(randomUUID(), kStart + 15s, false), TicketSecurityError);
  EXPECT_EQ(server.fetchCount(), 2u);
}

// While the record lasts, an outage is no error for the caller: refresh returns normally, and a
// lookup fails only when its kid is not in the record.
TEST_F(JWKSClientTest, NetworkDownWithUnexpiredCache) {
  publish({keyA.jwk("a")}, "max-age=3600");
  client().refresh(kStart);
  takeEvents();
  server.stop();

  // The known kid is served from memory without trying the network.
  EXPECT_EQ(client().publicKey("a", kStart + 60s, false), keyA.publicKey());
  EXPECT_TRUE(takeEvents().empty());

  // The one fetch fails, is recorded and swallowed; the lookup ends with unknownKeyID.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("b", kStart + 60s, false); }),
            TicketSecurityError::unknownKeyID());
  const auto failures = takeEvents();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind, JWKSClientEvent::Kind::refreshFailed);
  // The failure leaves the record as it was: still available, and with the time of the last
  // successful refresh. The status just gains the error text.
  const auto status = client().status(kStart + 60s);
  ASSERT_TRUE(status.lastError.has_value());
  EXPECT_EQ(failures[0].message, *status.lastError);
  EXPECT_NE(*status.lastError, "jwks fetch failed");  // the transport's own description
  EXPECT_EQ(status.state, State::available);
  EXPECT_EQ(status.lastRefreshAt, kStart);

  // A forced lookup of a cached kid falls back to the unexpired cache.
  EXPECT_EQ(client().publicKey("a", kStart + 60s, true), keyA.publicKey());
  // refresh itself returns normally.
  EXPECT_NO_THROW(client().refresh(kStart + 60s));
}

// The counterpart with the record one second past its 120. Failures now reach the caller, except
// for a plain lookup of a kid the expired record still holds.
TEST_F(JWKSClientTest, NetworkDownWithExpiredCache) {
  publish({keyA.jwk("a")}, "max-age=120");
  client().refresh(kStart);
  server.stop();
  const auto later = kStart + 121s;
  takeEvents();

  // A known kid of an expired cache is fetched again; only because that fetch fails is the expired
  // key used, and the log says so.
  EXPECT_EQ(client().publicKey("a", later, false), keyA.publicKey());
  const auto seen = takeEvents();
  // The order matters: the failed fetch comes first and the use of the expired key after it, which
  // shows that the client asked the server before falling back.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, JWKSClientEvent::Kind::refreshFailed);
  EXPECT_EQ(seen[1], JWKSClientEvent::staleKeyUsed("a"));

  // The failed fetch of a moment ago answers for an unknown kid too: its failure, no new fetch.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("b", later, false); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
  EXPECT_TRUE(takeEvents().empty());
  // Force makes the difference here. The plain lookup above was given the expired key, while a
  // forced one gets the failure of the fetch.
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("a", later, true); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
  // The state is expired and not error because a record is still held. Without one, the same
  // failure gives error, as NetworkDownWithoutCache checks.
  EXPECT_EQ(client().status(later).state, State::expired);
  EXPECT_EQ(securityErrorOf([&] { client().refresh(later); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
}

// Keys do not outlive their cache: what the backend says once the cache has expired wins.
TEST_F(JWKSClientTest, ExpiredCacheIsAskedAgainEvenForAKnownKid) {
  // One second past the max-age of 120 that the cases publish.
  const auto later = kStart + 121s;
  struct Case {
    const char* name;
    std::vector<nlohmann::json> keysAfterExpiry;
    std::optional<std::vector<std::uint8_t>> expectedKey;  // nullopt: unknownKeyID
  };
  // The answers the server may give after expiry: the same key, another key under the same kid, or
  // a document without the kid. In each case the new answer decides, not the expired record.
  const std::vector<Case> cases = {
      {"still published", {keyA.jwk("a")}, keyA.publicKey()},
      {"same kid, new key", {keyB.jwk("a")}, keyB.publicKey()},
      {"withdrawn", {keyB.jwk("b")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cache file. Without removing it, the client could start from the record
    // the previous case left behind.
    std::filesystem::remove(cacheFile());
    auto fresh = makeClient(configFor(server.url()));
    publish({keyA.jwk("a")}, "max-age=120");
    fresh->refresh(kStart);
    // The server's count keeps growing over the cases, so each one measures the difference from
    // here.
    const auto fetchesBefore = server.fetchCount();
    publish(c.keysAfterExpiry, "max-age=120");
    takeEvents();

    // Before expiry nothing is fetched ...
    EXPECT_EQ(fresh->publicKey("a", kStart + 119s, false), keyA.publicKey());
    EXPECT_EQ(server.fetchCount(), fetchesBefore);
    // ... after it, one fetch decides.
    const auto error = securityErrorOf([&] {
      const auto key = fresh->publicKey("a", later, false);
      // Reached only if the lookup returns. In the withdrawn case expectedKey is empty, so a key
      // that is returned by mistake fails the comparison.
      EXPECT_EQ(key, c.expectedKey);
    });
    if (c.expectedKey) {
      EXPECT_FALSE(error.has_value());
    } else {
      EXPECT_EQ(error, TicketSecurityError::unknownKeyID());
    }
    EXPECT_EQ(server.fetchCount(), fetchesBefore + 1);
    // The fetch succeeded, so there is no ground for falling back to the expired key, not even for
    // a moment before the answer is applied.
    for (const auto& event : takeEvents()) {
      EXPECT_NE(event.kind, JWKSClientEvent::Kind::staleKeyUsed);
    }
    // A withdrawn kid is not served from the old record afterwards either.
    if (!c.expectedKey) {
      // One second after the miss the client is inside the retry interval and does not fetch. The
      // error has to come from the new record, which shows that the old one is gone.
      EXPECT_EQ(securityErrorOf([&] { fresh->publicKey("a", later + 1s, false); }),
                TicketSecurityError::unknownKeyID());
    }
  }
}

// During an outage a known kid goes on working on the expired key, but the server is left alone
// for 15 seconds after the failure.
TEST_F(JWKSClientTest, AfterAFailedFetchExpiredKeysAreUsedWithoutRetryingForFifteenSeconds) {
  publish({keyA.jwk("a")}, "max-age=120");
  client().refresh(kStart);
  server.setDefaultResponse(JWKSTestResponse::withStatus(503));
  const auto later = kStart + 200s;
  takeEvents();

  EXPECT_EQ(client().publicKey("a", later, false), keyA.publicKey());
  // One fetch for the refresh and one for the lookup that found the record expired and got the
  // 503.
  EXPECT_EQ(server.fetchCount(), 2u);
  for (const auto at : {later, later + 14s}) {
    EXPECT_EQ(client().publicKey("a", at, false), keyA.publicKey());
  }
  EXPECT_EQ(server.fetchCount(), 2u);
  // The failure is reported once, by the lookup that fetched, whereas the use of the expired key
  // is reported for each of the three lookups.
  EXPECT_EQ(takeEvents(),
            (std::vector<JWKSClientEvent>{
                JWKSClientEvent::refreshFailed("jwks fetch failed with status 503"),
                JWKSClientEvent::staleKeyUsed("a"), JWKSClientEvent::staleKeyUsed("a"),
                JWKSClientEvent::staleKeyUsed("a")}));
  // Then the backend is asked again, and once it answers the expired record is replaced.
  publish({keyB.jwk("a")}, "max-age=120");
  EXPECT_EQ(client().publicKey("a", later + 15s, false), keyB.publicKey());
  EXPECT_EQ(server.fetchCount(), 3u);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});
}

// A cache file holds the keys of one source. If it counted for another URL, keys from the old
// source would go on being accepted after the setting changed, until the record expired.
TEST_F(JWKSClientTest, CacheFileCountsOnlyForTheURLItCameFrom) {
  publish({keyA.jwk("a")}, "max-age=3600");
  client().refresh(kStart);
  const auto record = JWKSDiskCacheStore(cacheFile()).load();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->jwksURL, server.url());

  // Same file, another JWKS URL (the setting changed): the file is not used, the new URL is asked.
  JWKSTestServer other;
  other.setDefaultResponse(JWKSTestResponse::json(jwksBody({keyB.jwk("b")}), "max-age=3600"));
  auto moved = makeClient(configFor(other.url()));
  takeEvents();
  // The file on disk is unexpired but belongs to the first server's URL, so this client reports
  // the state it has with no record at all.
  EXPECT_EQ(moved->status(kStart + 1s).state, State::expired);
  EXPECT_TRUE(moved->status(kStart + 1s).activeKids.empty());
  moved->bootstrapFromDisk(kStart + 1s);
  EXPECT_EQ(securityErrorOf([&] { moved->publicKey("a", kStart + 1s, false); }),
            TicketSecurityError::unknownKeyID());
  // The lookup of a had to fetch although the file contains that very kid. The fetched document
  // then serves b from memory.
  EXPECT_EQ(other.fetchCount(), 1u);
  EXPECT_EQ(moved->publicKey("b", kStart + 1s, false), keyB.publicKey());
  for (const auto& event : takeEvents()) EXPECT_NE(event, kCacheLoaded);
  // Both clients write to the same path, so the record of the new URL has replaced the old one.
  EXPECT_EQ(JWKSDiskCacheStore(cacheFile()).load()->jwksURL, other.url());

  // A file that does not say where it came from (written by an earlier version) is not used.
  auto legacy = *JWKSDiskCacheStore(cacheFile()).load();
  // The record still contains b and is unexpired, so the missing URL is the one reason left for
  // not using it. The fetch count of 2 below shows that it was not.
  legacy.jwksURL.reset();
  JWKSDiskCacheStore(cacheFile()).save(legacy);
  auto unsure = makeClient(configFor(other.url()));
  EXPECT_EQ(unsure->status(kStart + 2s).state, State::expired);
  EXPECT_EQ(unsure->publicKey("b", kStart + 2s, false), keyB.publicKey());
  EXPECT_EQ(other.fetchCount(), 2u);
}

// With neither a record nor a network, the lookup has to throw. The state moves from expired,
// before the first attempt, to error after it.
TEST_F(JWKSClientTest, NetworkDownWithoutCache) {
  server.stop();
  EXPECT_EQ(client().status(kStart).state, State::expired);
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("a", kStart, false); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
  const auto status = client().status(kStart);
  EXPECT_EQ(status.state, State::error);
  ASSERT_TRUE(status.lastError.has_value());
  EXPECT_FALSE(status.lastError->empty());
  // The thrown error carries the general text, while the status keeps the more detailed
  // description of what went wrong.
  EXPECT_NE(*status.lastError, "jwks fetch failed");
  EXPECT_TRUE(status.activeKids.empty());
  EXPECT_EQ(status.cacheExpiresAt, std::nullopt);
  EXPECT_EQ(status.lastRefreshAt, std::nullopt);
  // A failed fetch must not leave a file behind that a later client might load.
  EXPECT_FALSE(std::filesystem::exists(cacheFile()));
}

TEST_F(JWKSClientTest, TimeoutIsATransportFailure) {
  auto config = configFor(server.url());
  // Far below the three seconds the server waits, so the client gives up first. The setting
  // accepts fractions of a second.
  config.requestTimeoutSeconds = 0.3;
  auto slowClient = makeClient(config);
  auto slow = JWKSTestResponse::json(jwksBody({keyA.jwk("a")}));
  slow.delay = 3s;
  server.setDefaultResponse(slow);
  EXPECT_EQ(securityErrorOf([&] { slowClient->publicKey("a", kStart, true); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
  EXPECT_NE(slowClient->status(kStart).lastError->find("timed out"), std::string::npos)
      << *slowClient->status(kStart).lastError;
}

// A 304 carries no keys. It confirms the ones already held, so the client keeps the document and
// gives it a new fetch time and expiry, even if the record had expired.
TEST_F(JWKSClientTest, NotModifiedRenewsTheCachedRecord) {
  publish({keyA.jwk("a")}, "max-age=120", "\"v1\"");
  client().refresh(kStart);
  takeEvents();

  auto notModified = JWKSTestResponse::withStatus(304);
  notModified.cacheControl = "max-age=900";
  server.enqueue(notModified);
  const auto later = kStart + 300s;  // the first record has expired by now
  client().refresh(later, "\"v2\"");
  EXPECT_EQ(server.lastRequest()->header("If-None-Match"), "\"v2\"");
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});

  const auto status = client().status(later);
  EXPECT_EQ(status.state, State::available);
  EXPECT_EQ(status.lastRefreshAt, later);
  // Counted from the moment of the 304 and with its own max-age of 900, not from the first fetch
  // or its 120 seconds.
  EXPECT_EQ(status.cacheExpiresAt, later + 900s);
  EXPECT_EQ(status.activeKids, std::vector<std::string>{"a"});
  const auto onDisk = JWKSDiskCacheStore(cacheFile()).load();
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->fetchedAt, later);
  EXPECT_EQ(onDisk->etag, "\"v2\"");  // the tag that was sent wins over the cached one

  // Without a tag of its own the request keeps the cached tag.
  server.enqueue(JWKSTestResponse::withStatus(304));
  client().refresh(later + 10s);
  // The stored tag is not put into the request by itself; the header is sent when the caller
  // passes a tag. The tag stays in the record all the same.
  EXPECT_EQ(server.lastRequest()->header("If-None-Match"), std::nullopt);
  EXPECT_EQ(JWKSDiskCacheStore(cacheFile()).load()->etag, "\"v2\"");
  // This 304 had no Cache-Control. The lifetime falls back to the configured 600 seconds and does
  // not carry on the 900 of the previous answer.
  EXPECT_EQ(client().status(later + 10s).cacheExpiresAt, later + 10s + 600s);  // configured TTL
}

// With no record there is nothing a 304 could confirm, so it is treated like other failing
// statuses even though the caller sent a tag.
TEST_F(JWKSClientTest, NotModifiedWithoutCacheIsAFailedFetch) {
  server.setDefaultResponse(JWKSTestResponse::withStatus(304));
  EXPECT_EQ(securityErrorOf([&] { client().refresh(kStart, "\"v1\""); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed with status 304"));
  EXPECT_EQ(client().status(kStart).lastError, "jwks fetch failed with status 304");
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{
                              JWKSClientEvent::refreshFailed("jwks fetch failed with status 304")});
}

// One unacceptable answer and the two places where it shows. For transport and decoding failures
// the thrown error is general and the recorded text more detailed; for a bad status or a refused
// key both carry the same text.
struct BadAnswer {
  const char* name;
  JWKSTestResponse response;
  TicketSecurityError thrown;
  std::optional<std::string> lastError;  // nullopt: a decoder description, not checked verbatim
};

// Runs the same answers twice: first against clients without a record, where the failure is
// thrown, then against one with an unexpired record, where it is swallowed. The order is needed,
// because the second part saves a cache file that the new clients of the first part could
// otherwise load.
TEST_F(JWKSClientTest, BadAnswersAreRefusedAndKeepTheCache) {
  const auto key = JWKSTestKey::generate();
  // Starts from a valid key and spoils one member, so a refusal can be traced to that member
  // alone. A null value removes the member, any other value replaces it: jwk("kty", "EC") is a
  // complete key with just the kty wrong.
  auto jwk = [&](const char* member, nlohmann::json value) {
    auto object = key.jwk("bad");
    if (value.is_null()) {
      object.erase(member);
    } else {
      object[member] = value;
    }
    return object;
  };
  auto body = [](std::vector<nlohmann::json> keys) {
    return JWKSTestResponse::json(jwksBody(keys));
  };
  const auto jwksFailed = TicketSecurityError::jwksUnavailable("jwks fetch failed");
  auto invalid = [](const char* message) { return TicketSecurityError::jwksCacheInvalid(message); };
  auto withStatus = [](int status) {
    const std::string text = "jwks fetch failed with status " + std::to_string(status);
    return BadAnswer{"status", JWKSTestResponse::withStatus(status, "{}"),
                     TicketSecurityError::jwksUnavailable(text), text};
  };

  // Supplies the bytes of the whole reply, for answers that no well-formed HTTP response could
  // express.
  auto rawAnswer = [](std::string bytes) {
    JWKSTestResponse response;
    response.raw = std::move(bytes);
    return response;
  };

  // The first group fails at the status, the transport or the decoding, the second at the checks
  // on a decoded document. A single bad key refuses the whole document, as the crv case with a
  // good first key shows. The truncated body announces 100 bytes and delivers 7.
  std::vector<BadAnswer> cases = {
      withStatus(404),
      withStatus(500),
      withStatus(302),
      {"204 without a document", JWKSTestResponse::withStatus(204), jwksFailed, std::nullopt},
      {"not json", JWKSTestResponse::json("<html>down</html>"), jwksFailed, std::nullopt},
      {"empty body", JWKSTestResponse::json(""), jwksFailed, std::nullopt},
      {"keys missing", JWKSTestResponse::json("{}"), jwksFailed, std::nullopt},
      {"kid missing", body({jwk("kid", nullptr)}), jwksFailed, std::nullopt},
      {"x not text", body({jwk("x", 12)}), jwksFailed, std::nullopt},
      {"not HTTP at all", rawAnswer("garbage\r\n\r\n"), jwksFailed, std::nullopt},
      {"closed without answer", rawAnswer(""), jwksFailed, std::nullopt},
      {"truncated body", rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"keys\""),
       jwksFailed, std::nullopt},
      {"deep nesting", JWKSTestResponse::json(std::string(100000, '[')), jwksFailed, std::nullopt},
      {"empty key list", body({}), invalid("jwks document is empty"), "jwks document is empty"},
      {"kty", body({jwk("kty", "EC")}), invalid("unsupported jwk kty"), "unsupported jwk kty"},
      {"crv of the second key", body({key.jwk("good"), jwk("crv", "P-256")}),
       invalid("unsupported jwk crv"), "unsupported jwk crv"},
      {"alg", body({jwk("alg", "RS256")}), invalid("unsupported jwk alg"), "unsupported jwk alg"},
      {"use", body({jwk("use", "enc")}), invalid("unsupported jwk use"), "unsupported jwk use"},
      {"kid empty", body({jwk("kid", "")}), invalid("missing jwk kid"), "missing jwk kid"},
      {"x encoding", body({jwk("x", "not base64!")}), invalid("invalid jwk x encoding"),
       "invalid jwk x encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setDefaultResponse(c.response);
    // Without a cache the failure is thrown ...
    auto fresh = makeClient(configFor(server.url()));
    EXPECT_EQ(securityErrorOf([&] { fresh->refresh(kStart); }), c.thrown);
    const auto status = fresh->status(kStart);
    EXPECT_EQ(status.state, State::error);
    ASSERT_TRUE(status.lastError.has_value());
    if (c.lastError) {
      EXPECT_EQ(*status.lastError, *c.lastError);
    }
    // Also keeps the cases apart: as no file is written, the next new client starts empty.
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
  }

  // ... and with an unexpired cache it is recorded and swallowed, the old keys stay in service.
  publish({keyA.jwk("a")}, "max-age=3600");
  client().refresh(kStart);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setDefaultResponse(c.response);
    takeEvents();
    EXPECT_NO_THROW(client().refresh(kStart + 1s));
    const auto recorded = takeEvents();
    // The refreshes share one instant, yet each records a failure of its own. The 15 second
    // interval that limits lookups does not hold back an explicit refresh.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, JWKSClientEvent::Kind::refreshFailed);
    EXPECT_EQ(client().status(kStart + 1s).lastError, recorded[0].message);
    EXPECT_EQ(client().publicKey("a", kStart + 1s, false), keyA.publicKey());
    EXPECT_EQ(client().status(kStart + 1s).activeKids, std::vector<std::string>{"a"});
  }
  // The next success clears the recorded error.
  publish({keyA.jwk("a")}, "max-age=3600");
  client().refresh(kStart + 2s);
  EXPECT_EQ(client().status(kStart + 2s).lastError, std::nullopt);
}

// Some defects pass the checks made when a document is fetched and show up when the key is asked
// for. They concern that one key, and its neighbours stay usable.
TEST_F(JWKSClientTest, KeyFailuresFoundAtLookup) {
  auto shortKey = keyA.jwk("short");
  // An Ed25519 public key has 32 bytes. These 31 are correctly encoded, so the encoding check lets
  // them through and the length check at lookup is the one that refuses them.
  shortKey["x"] = Base64URL::encode(std::vector<std::uint8_t>(31, 7));
  publish({keyB.jwk("dup"), keyA.jwk("dup"), shortKey}, "max-age=3600");
  // Two keys with the same kid: the first one is used.
  EXPECT_EQ(client().publicKey("dup", kStart, false), keyB.publicKey());
  EXPECT_EQ(securityErrorOf([&] { client().publicKey("short", kStart, false); }),
            TicketSecurityError::jwksCacheInvalid("invalid ed25519 public key length"));
  EXPECT_EQ(client().status(kStart).lastError, std::nullopt);  // not a refresh failure
  // The unusable key did not cause another fetch: its kid was found, so it doesn't count as
  // unknown.
  EXPECT_EQ(server.fetchCount(), 1u);
}

TEST_F(JWKSClientTest, CacheLifetimeFromTheResponse) {
  struct Case {
    std::optional<std::string> cacheControl;
    std::chrono::seconds lifetime;
  };
  // A max-age that can be read is raised to at least 60 seconds, so 0 and 30 both give 60. Without
  // a readable one the configured 600 applies. The match is literal: upper case, or spaces around
  // the equals sign, count as unreadable. The no-cache directive has no influence on the result.
  const std::vector<Case> cases = {
      {"max-age=3600", 3600s}, {std::nullopt, 600s},        {"max-age=0", 60s},
      {"max-age=oops", 600s},  {"public, max-age=30", 60s}, {"no-cache, max-age=7200", 7200s},
      {"MAX-AGE=3600", 600s},  {"max-age = 3600", 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheControl.value_or("<absent>"));
    publish({keyA.jwk("a")}, c.cacheControl);
    // An explicit refresh fetches even though the record of the previous case is unexpired at this
    // instant, so each case gets its own expiry.
    client().refresh(kStart);
    EXPECT_EQ(client().status(kStart).cacheExpiresAt, kStart + c.lifetime);
    EXPECT_EQ(JWKSDiskCacheStore(cacheFile()).load()->expiresAt, kStart + c.lifetime);
  }
}

// A lifetime of 1e300 seconds fits into no time point, so it has to be limited before it is added
// to the current time. The exact limit is left open here; the test asks for more than 200 years of
// 365 days.
TEST_F(JWKSClientTest, HugeLifetimeStaysRepresentable) {
  publish({keyA.jwk("a")}, "max-age=1e300");
  client().refresh(kStart);
  const auto expires = client().status(kStart).cacheExpiresAt;
  ASSERT_TRUE(expires.has_value());
  EXPECT_GT(*expires, kStart + std::chrono::hours(24 * 365 * 200));
  // The file round-trips, so a later run can still read it.
  auto reader = makeClient(configFor(server.url()));
  reader->bootstrapFromDisk(kStart);
  EXPECT_EQ(reader->status(kStart).state, State::available);
}

// The minimum of 60 seconds applies to max-age and not to the configured lifetime. With 0 the
// record expires at the very instant it was fetched, and that instant already counts as expired.
TEST_F(JWKSClientTest, NonPositiveConfiguredLifetimeGivesAnExpiredCache) {
  for (double ttl : {0.0, -5.0}) {
    SCOPED_TRACE(ttl);
    auto config = configFor(server.url());
    config.jwksCacheTTLSeconds = ttl;
    auto shortLived = makeClient(config);
    publish({keyA.jwk("a")});
    shortLived->refresh(kStart);
    EXPECT_EQ(shortLived->status(kStart).state, State::expired);
    server.setDefaultResponse(JWKSTestResponse::withStatus(503));
    // The client holds a record, but an expired one, so the failure is thrown and not swallowed.
    EXPECT_EQ(securityErrorOf([&] { shortLived->refresh(kStart); }),
              TicketSecurityError::jwksUnavailable("jwks fetch failed with status 503"));
  }
}

// Covers the ways a client takes over a saved record: an explicit bootstrap, the first lookup, and
// a file that has expired. They differ in what the status reports afterwards.
TEST_F(JWKSClientTest, SecondClientReadsTheFileOfTheFirst) {
  publish({keyA.jwk("a"), keyB.jwk("b")}, "max-age=3600", "\"v9\"");
  // The half second is there to be lost: the file keeps whole seconds, so the second client below
  // reports kStart as its last refresh.
  client().refresh(kStart + 500ms);
  ASSERT_EQ(server.fetchCount(), 1u);

  // Explicit bootstrap: the record counts as refreshed at its fetch time (seconds only on disk).
  auto second = makeClient(configFor(server.url()));
  takeEvents();
  second->bootstrapFromDisk(kStart + 10s);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kCacheLoaded});
  auto status = second->status(kStart + 10s);
  EXPECT_EQ(status.state, State::available);
  EXPECT_EQ(status.lastRefreshAt, kStart);
  EXPECT_EQ(status.activeKids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second->publicKey("b", kStart + 10s, false), keyB.publicKey());
  second->bootstrapFromDisk(kStart + 10s);  // the memory cache is filled: nothing happens
  EXPECT_TRUE(takeEvents().empty());

  // Lazy loading: the first lookup reads the file once, and the status says "cached" until a
  // fetch succeeds.
  auto third = makeClient(configFor(server.url()));
  EXPECT_EQ(third->publicKey("a", kStart + 20s, false), keyA.publicKey());
  EXPECT_EQ(third->publicKey("b", kStart + 20s, false), keyB.publicKey());
  // One event for two lookups: the first loaded the file, the second found the record in memory.
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kCacheLoaded});
  EXPECT_EQ(third->status(kStart + 20s).state, State::cached);
  EXPECT_EQ(third->status(kStart + 20s).lastRefreshAt, std::nullopt);
  EXPECT_EQ(server.fetchCount(), 1u);
  // Besides changing the state, this saves a new record that expires at 30 + 3600 seconds, and the
  // fourth client reads that one.
  third->refresh(kStart + 30s);
  EXPECT_EQ(third->status(kStart + 30s).state, State::available);

  // Bootstrap from an expired file leaves the last refresh unset.
  auto fourth = makeClient(configFor(server.url()));
  // At 30 + 7200 seconds the record saved above has been expired for an hour.
  fourth->bootstrapFromDisk(kStart + 30s + 7200s);
  EXPECT_EQ(fourth->status(kStart + 30s + 7200s).state, State::expired);
  EXPECT_EQ(fourth->status(kStart + 30s + 7200s).lastRefreshAt, std::nullopt);
}

// A damaged file must not stop the client. It is treated as if there were no record, without an
// event, and the next successful fetch replaces it.
TEST_F(JWKSClientTest, UnreadableCacheFileIsIgnored) {
  std::filesystem::create_directories(cacheFile().parent_path());
  // The stream is a temporary, so the file is written and closed by the end of this statement and
  // the client reads exactly this cut-off text.
  std::ofstream(cacheFile()) << "{\"document\":";
  publish({keyA.jwk("a")});
  client().bootstrapFromDisk(kStart);
  EXPECT_EQ(client().status(kStart).state, State::expired);
  EXPECT_EQ(client().publicKey("a", kStart, false), keyA.publicKey());
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});
  EXPECT_EQ(JWKSDiskCacheStore(cacheFile()).load()->document.keys.size(), 1u);
}

TEST_F(JWKSClientTest, CacheWriteFailure) {
  // A regular file where the store needs a folder, so saving below it has to fail.
  std::ofstream(dir / "not-a-folder") << "x";
  auto config = configFor(server.url());
  // With a lifetime the failed save is swallowed; with a record that is born expired it is not.
  for (const auto& [configuredTTL, swallowed] :
       std::vector<std::pair<double, bool>>{{3600, true}, {0, false}}) {
    SCOPED_TRACE(configuredTTL);
    config.jwksCacheTTLSeconds = configuredTTL;
    // Built by hand because makeClient would use the fixture's cache path, which can be written
    // to.
    auto unlucky = std::make_unique<JWKSClient>(
        config, JWKSDiskCacheStore(dir / "not-a-folder" / "jwks-cache.json"));
    std::vector<JWKSClientEvent> seen;
    unlucky->setEventHandler([&](const JWKSClientEvent& event) { seen.push_back(event); });
    publish({keyA.jwk("a")});
    // The new record enters memory before the save fails. With 3600 seconds it is unexpired and
    // covers the failure like any cached record. With 0 seconds it is expired at once, nothing
    // covers the failure, and it is thrown.
    const auto error = securityErrorOf([&] { unlucky->refresh(kStart + 60s); });
    if (swallowed) {
      EXPECT_FALSE(error.has_value());
    } else {
      EXPECT_EQ(error, TicketSecurityError::jwksUnavailable("jwks fetch failed"));
    }
    // The memory cache already holds the new record; the refresh is not counted as done.
    const auto status = unlucky->status(kStart + 60s);
    EXPECT_EQ(status.activeKids, std::vector<std::string>{"a"});
    EXPECT_EQ(status.lastRefreshAt, std::nullopt);
    // The failed save turns the refresh into a failed one: there is a refreshFailed event and no
    // fetched event, although the server did answer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, JWKSClientEvent::Kind::refreshFailed);
    EXPECT_EQ(status.lastError, seen[0].message);
  }
}

TEST_F(JWKSClientTest, OversizedBodyIsRefused) {
  // Blanks after a JSON document are allowed, so these two mebibytes leave the content valid and
  // the size is the only reason to refuse it.
  const std::string padding(2 * 1024 * 1024, ' ');
  server.setDefaultResponse(JWKSTestResponse::json(jwksBody({keyA.jwk("a")}) + padding));
  EXPECT_EQ(securityErrorOf([&] { client().refresh(kStart); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
  EXPECT_NE(client().status(kStart).lastError->find("exceeds"), std::string::npos);
}

// ---- transport rule ----

TEST(JWKSTransportRuleTest, PlainHttpToAnotherHostIsRefusedWithoutAFetch) {
  // 127.0.0.2 reaches this machine but is not one of the two loopback names the rule accepts.
  JWKSTestServer server("127.0.0.2");
  const auto key = JWKSTestKey::generate();
  server.setDefaultResponse(JWKSTestResponse::json(jwksBody({key.jwk("a")}), "max-age=3600"));
  test::TempDir dir;

  TicketSecurityConfig config;
  config.backendBaseURL = "https://api.velkor.example";
  config.jwksURL = server.url();
  config.allowsInsecureJWKS = false;
  JWKSClient strict(config, JWKSDiskCacheStore(dir / "jwks-cache.json"));
  std::vector<JWKSClientEvent> seen;
  strict.setEventHandler([&](const JWKSClientEvent& event) { seen.push_back(event); });
  const auto refused =
      TicketSecurityError::jwksUnavailable("insecure jwks transport is not allowed");
  // The rule is applied before a request is made. A refusal therefore counts as no fetch, emits no
  // event and leaves neither an error text nor the error state in the status.
  EXPECT_EQ(securityErrorOf([&] { strict.refresh(kStart); }), refused);
  EXPECT_EQ(securityErrorOf([&] { strict.publicKey("a", kStart, false); }), refused);
  EXPECT_EQ(server.fetchCount(), 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(strict.status(kStart).lastError, std::nullopt);
  EXPECT_EQ(strict.status(kStart).state, State::expired);

  // The upper-case scheme is the same scheme.
  auto upper = config;
  upper.jwksURL = "HTTP://127.0.0.2:" + std::to_string(server.port()) + "/";
  JWKSClient upperClient(upper, JWKSDiskCacheStore(dir / "other.json"));
  EXPECT_EQ(securityErrorOf([&] { upperClient.refresh(kStart); }), refused);
  EXPECT_EQ(server.fetchCount(), 0u);

  // With the switch on the same URL is fetched; the refusal above was the rule, not the network.
  auto relaxed = config;
  relaxed.allowsInsecureJWKS = true;
  // Uses the same cache path as the strict client on purpose. Its fetch leaves an unexpired record
  // there, which the strict client, empty until now, needs for the checks that follow.
  JWKSClient insecure(relaxed, JWKSDiskCacheStore(dir / "jwks-cache.json"));
  EXPECT_EQ(insecure.publicKey("a", kStart, false), key.publicKey());
  EXPECT_EQ(server.fetchCount(), 1u);

  // Even an unexpired cache on disk does not turn the refusal into a silent fallback.
  EXPECT_EQ(securityErrorOf([&] { strict.refresh(kStart); }), refused);
  // A lookup of a cached kid never reaches the rule while the cache lasts ...
  EXPECT_EQ(strict.publicKey("a", kStart, false), key.publicKey());
  // ... but once it has expired the refusal is no outage: the expired key is not used.
  EXPECT_EQ(securityErrorOf([&] { strict.publicKey("a", kStart + 3601s, false); }), refused);
  // Still the one fetch of the relaxed client: the strict one has not reached the server, even
  // after its record expired at 3600 seconds.
  EXPECT_EQ(server.fetchCount(), 1u);
  for (const auto& event : seen) EXPECT_NE(event.kind, JWKSClientEvent::Kind::staleKeyUsed);
}

// The rule goes by the host name in the URL. Both names lead to the same server, and the count of
// 2 shows that each client fetched for itself.
TEST(JWKSTransportRuleTest, LoopbackNamesAreAllowedOverPlainHttp) {
  JWKSTestServer server;
  const auto key = JWKSTestKey::generate();
  server.setDefaultResponse(JWKSTestResponse::json(jwksBody({key.jwk("a")})));
  test::TempDir dir;
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    TicketSecurityConfig config;
    config.jwksURL = "http://" + host + ":" + std::to_string(server.port()) + "/jwks";
    config.allowsInsecureJWKS = false;
    JWKSClient client(config, JWKSDiskCacheStore(dir / (host + ".json")));
    EXPECT_EQ(client.publicKey("a", kStart, false), key.publicKey());
  }
  EXPECT_EQ(server.fetchCount(), 2u);
}

// The transport rule refuses plain http and leaves other schemes alone. These fail in the fetch,
// so unlike a refusal they are recorded in the status.
TEST(JWKSTransportRuleTest, OtherSchemesAreLeftToTheFetchAndFail) {
  test::TempDir dir;
  // The file exists and is valid JSON, so the failure is not due to a missing file. Had it been
  // read, the error would be the one for an empty document and not the general fetch failure.
  std::ofstream(dir / "keys.json") << R"({"keys":[]})";
  for (const std::string& url :
       {"file://" + (dir / "keys.json").string(), std::string("ftp://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    TicketSecurityConfig config;
    config.jwksURL = url;
    JWKSClient client(config, JWKSDiskCacheStore(dir / "jwks-cache.json"));
    EXPECT_EQ(securityErrorOf([&] { client.refresh(kStart); }),
              TicketSecurityError::jwksUnavailable("jwks fetch failed"));
    EXPECT_TRUE(client.status(kStart).lastError.has_value());
  }
}

// ---- non-HTTP answers need a session that can produce them ----

class FixedSession : public JWKSHTTPSession {
 public:
  explicit FixedSession(JWKSHTTPResponse response) : response_(std::move(response)) {}
  // Gives the same answer whatever is requested, so a test can present a response that the server
  // fixture can't produce.
  JWKSHTTPResponse get(const JWKSHTTPRequest&) override { return response_; }

 private:
  JWKSHTTPResponse response_;
};

// Throws an int, which is not derived from std::exception. The client has to catch it all the same
// and turn it into its own error type.
class ThrowingSession : public JWKSHTTPSession {
 public:
  JWKSHTTPResponse get(const JWKSHTTPRequest&) override { throw 42; }
};

TEST(JWKSClientSessionTest, NonHTTPAndForeignFailures) {
  test::TempDir dir;
  TicketSecurityConfig config;
  // An https URL passes the transport rule, so the refresh gets as far as the injected session. No
  // connection is made.
  config.jwksURL = "https://api.velkor.example/jwks";
  JWKSHTTPResponse notHTTP;
  notHTTP.isHTTP = false;
  JWKSClient odd(config, JWKSDiskCacheStore(dir / "a.json"),
                 std::make_shared<FixedSession>(notHTTP));
  EXPECT_EQ(securityErrorOf([&] { odd.refresh(kStart); }),
            TicketSecurityError::jwksUnavailable("invalid jwks response"));
  EXPECT_EQ(odd.status(kStart).lastError, "invalid jwks response");

  JWKSClient throwing(config, JWKSDiskCacheStore(dir / "b.json"),
                      std::make_shared<ThrowingSession>());
  EXPECT_EQ(securityErrorOf([&] { throwing.publicKey("a", kStart, false); }),
            TicketSecurityError::jwksUnavailable("jwks fetch failed"));
}

// ---- concurrency ----

TEST_F(JWKSClientTest, FetchRunsOutsideTheLockAndHandlersMayCallBack) {
  publish({keyA.jwk("a")});
  // Two signals in opposite directions: arrived tells the test that the request has reached the
  // server, release lets the server answer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  server.setHandler([&, released](const test::JWKSRecordedRequest&) {
    // A promise can be set once only, so this handler is good for a single request; the test
    // expects exactly one fetch.
    arrived.set_value();
    released.wait();
    return JWKSTestResponse::json(jwksBody({keyA.jwk("a")}));
  });
  server.setDefaultResponse({});

  // A handler that calls back into the client must not deadlock.
  std::optional<JWKSClient::Status> seenFromHandler;
  // Replaces the fixture's recording handler. The variable it sets is read after lookup.get() has
  // returned, when the lookup and its event are over.
  client().setEventHandler([&](const JWKSClientEvent& event) {
    if (event.kind == JWKSClientEvent::Kind::fetched) seenFromHandler = client().status(kStart);
  });

  auto lookup =
      std::async(std::launch::async, [&] { return client().publicKey("a", kStart, false); });
  // Without this wait, status() could run before the fetch had begun and prove nothing about the
  // lock.
  arrived.get_future().wait();
  // While the fetch is parked in the server, other operations run.
  auto status = std::async(std::launch::async, [&] { return client().status(kStart); });
  // The result is kept instead of asserted at once. A failing ASSERT returns from the test, and
  // the futures of std::async then wait in their destructors for their threads, which would hang
  // as long as the answer is held back. So release comes first.
  const bool statusFinished = status.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(statusFinished) << "status() waited for the network fetch";
  EXPECT_EQ(status.get().state, State::expired);
  EXPECT_EQ(lookup.get(), keyA.publicKey());
  ASSERT_TRUE(seenFromHandler.has_value());
  EXPECT_EQ(seenFromHandler->state, State::available);
}

// Runs `lookup` on `threads` threads at once while the server holds its first answer back until
// a request has arrived, and returns each thread's outcome.
template <class Result>
std::vector<Result> atOnce(int threads, JWKSTestServer& server, JWKSTestResponse answer,
                           const std::function<Result()>& lookup) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The captures are copies because the handler stays installed after this function returns. By
  // then released is ready, so later requests are answered without delay.
  server.setHandler([answer, released](const test::JWKSRecordedRequest&) {
    released.wait();
    return answer;
  });
  // Taken before the threads start, since the loop below waits for the count to change. The lookup
  // must be one that needs a fetch, or that loop does not end.
  const std::size_t before = server.fetchCount();
  std::vector<std::future<Result>> running;
  for (int i = 0; i < threads; ++i) running.push_back(std::async(std::launch::async, lookup));
  while (server.fetchCount() == before) std::this_thread::sleep_for(1ms);
  release.set_value();
  std::vector<Result> results;
  // Waits for the threads in the order they were started; an exception that left a lookup would be
  // thrown again here. Some threads may have begun after the release, so callers must expect the
  // same result from latecomers.
  for (auto& one : running) results.push_back(one.get());
  return results;
}

// A plain lookup whose error comes back as a value, so the threads can return it and the test can
// compare it. Empty if the lookup succeeded.
std::optional<TicketSecurityError> lookupError(JWKSClient& client, const std::string& kid,
                                               Clock::TimePoint now) {
  return securityErrorOf([&] { client.publicKey(kid, now, false); });
}

TEST_F(JWKSClientTest, ManyLookupsOfAnUnknownKidMakeOneFetchPerInterval) {
  publish({keyA.jwk("a")});
  client().refresh(kStart);
  ASSERT_EQ(server.fetchCount(), 1u);
  takeEvents();
  JWKSClient& shared = client();
  const auto answer = JWKSTestResponse::json(jwksBody({keyA.jwk("a")}));
  // The type is spelled out because atOnce deduces its result type from a std::function; a bare
  // lambda would not match the parameter.
  const std::function<std::optional<TicketSecurityError>()> ghostAtStart = [&] {
    return lookupError(shared, "ghost", kStart);
  };

  // The explicit refresh at the same instant does not start the interval, so the kid is worth one
  // more fetch. The twenty lookups either wait for that fetch or come after it, and end with the
  // same error.
  for (const auto& error : atOnce(20, server, answer, ghostAtStart)) {
    EXPECT_EQ(error, TicketSecurityError::unknownKeyID());
  }
  EXPECT_EQ(server.fetchCount(), 2u);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});

  // A second wave within the interval fetches nothing.
  std::vector<std::future<std::optional<TicketSecurityError>>> wave;
  for (int i = 0; i < 20; ++i) {
    wave.push_back(std::async(std::launch::async, [&, i] {
      // Offsets from 0 to 14 seconds, so no lookup of this wave reaches the end of the interval,
      // in whatever order the threads run.
      return lookupError(shared, "ghost", kStart + 1s * (i % 15));
    }));
  }
  for (auto& one : wave) EXPECT_EQ(one.get(), TicketSecurityError::unknownKeyID());
  EXPECT_EQ(server.fetchCount(), 2u);

  // Once it has passed, one fetch again for the whole wave.
  const std::function<std::optional<TicketSecurityError>()> ghostLater = [&] {
    return lookupError(shared, "ghost", kStart + 15s);
  };
  for (const auto& error : atOnce(20, server, answer, ghostLater)) {
    EXPECT_EQ(error, TicketSecurityError::unknownKeyID());
  }
  EXPECT_EQ(server.fetchCount(), 3u);
}

TEST_F(JWKSClientTest, ConcurrentLookupsShareTheFetchThatBringsTheKey) {
  // Creates the client here, on the test's own thread, because the accessor is not locked. The
  // threads then use the reference.
  JWKSClient& shared = client();
  const std::function<std::vector<std::uint8_t>()> lookupB = [&] {
    return shared.publicKey("b", kStart, false);
  };
  const auto answer = JWKSTestResponse::json(jwksBody({keyA.jwk("a"), keyB.jwk("b")}));
  // A lookup that waited for the running fetch, or that came after it, has to look into the new
  // record before deciding to fetch; otherwise the count below would be higher than 1.
  for (const auto& key : atOnce(20, server, answer, lookupB)) EXPECT_EQ(key, keyB.publicKey());
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{kFetched});
  EXPECT_EQ(client().status(kStart).state, State::available);
}

TEST_F(JWKSClientTest, ConcurrentLookupsShareAFailedFetchAndItIsRecordedOnce) {
  JWKSClient& shared = client();
  const std::function<std::optional<TicketSecurityError>()> lookupA = [&] {
    return lookupError(shared, "a", kStart);
  };
  // Threads that start after the failure use the same instant and so are inside the retry
  // interval. They receive the stored failure, which makes the result independent of timing.
  const auto failures = atOnce(20, server, JWKSTestResponse::withStatus(503), lookupA);
  for (const auto& error : failures) {
    EXPECT_EQ(error, TicketSecurityError::jwksUnavailable("jwks fetch failed with status 503"));
  }
  // One fetch for all of them, recorded once; lookups that came after it get its failure.
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_EQ(takeEvents(), std::vector<JWKSClientEvent>{
                              JWKSClientEvent::refreshFailed("jwks fetch failed with status 503")});
}

}  // namespace
}  // namespace velkor
