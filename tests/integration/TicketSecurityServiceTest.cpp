/*
 * Runs a ticket verification service end to end against a loopback key server, using tickets
 * signed with test keys. A request goes from the bearer header through the origin and kid checks
 * to a key lookup, the verifier and the replay store, and the tests compare the outcome with an
 * expected value. Requests are given explicit times rather than waiting, so cache age, clock skew
 * and expiry are tested to the second or tick. The server's fetch count shows whether a key came
 * from the cache or the network. Tests that change the configuration do so before the service is
 * built from it. The later tests race threads over one ticket and let the service assemble itself
 * from configuration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/ticket/TicketTime.h"
#include "core/util/Clock.h"
#include "core/util/RandomUUID.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/TempDir.h"
#include "fixtures/TicketMinter.h"
#include "fixtures/TicketSecurityErrorPrinting.h"
#include "fixtures/TicketSecurityTestSupport.h"

namespace velkor {

// Shows the outcome's kind and content when a comparison fails.
void PrintTo(const VerificationOutcome& outcome, std::ostream* out) {
  // error() gives a null pointer for a verified outcome, so the else branch may dereference
  // context().
  if (const auto* error = outcome.error()) {
    *out << "rejected(";
    PrintTo(*error, out);
    *out << ")";
  } else {
    *out << "verified(jti=" << outcome.context()->claims.jti
         << ", requestOrigin=" << outcome.context()->requestOrigin << ")";
  }
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::JWKSTestResponse;
using test::JWKSTestServer;
using test::TicketMinter;
using Error = TicketSecurityError;

constexpr std::int64_t T = 1'765'000'000;  // the tests' start, whole seconds since 1970
const Clock::TimePoint kStart = TicketTime::fromUnixSeconds(T);
// Written in the canonical form that verified contexts are compared with: lower-case scheme and
// host, no default port, no path.
const std::string kOrigin = "https://app.velkor.example";
const std::string kAction = "sign";

// Puts exactly one space after the scheme. A further space would count as the first character of
// the token, as a row of the request table shows.
std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// One service built from real parts: a JWKS client fetching from a loopback server (its cache
// file in a temporary folder), the verifier and the replay store, all reading one manual clock.
class TicketSecurityServiceTest : public ::testing::Test {
 protected:
  // Fills the configuration before any service exists. A test may still change fields in its body,
  // because the service is built on first use.
  TicketSecurityServiceTest() {
    config.backendBaseURL = "http://127.0.0.1:1";
    config.jwksURL = server.url();
    config.jwksCacheTTLSeconds = 600;
    config.requestTimeoutSeconds = 5;
    // Minted tickets expire 300 s after their start, so with this skew a ticket minted at kStart
    // is accepted up to and including kStart + 330 s.
    config.clockSkewSeconds = 30;
    config.signAttemptLimit = 5;
    // Publishes the default minter's key up front, so tests that say nothing about keys find
    // ticket-key-1 on the server.
    publish({minter});
  }

  // Reads config at the moment of the call; the attempt limit, for one, is handed to the replay
  // store here. A cacheName not used before in the test gives the service an empty disk cache, so
  // its first key lookup has to fetch.
  std::unique_ptr<TicketSecurityService> makeService(const std::string& cacheName = "jwks.json") {
    return std::make_unique<TicketSecurityService>(
        config, std::make_unique<JWKSClient>(config, JWKSDiskCacheStore(dir / cacheName)),
        AgentTicketVerifier(config, clock),
        std::make_unique<TicketJTIReplayStore>(config.signAttemptLimit, clock), clock);
  }

  // Builds the shared service on the first call and returns the same one afterwards, so cached
  // keys, consumed tickets and the last outcome carry over between calls within a test. Changes to
  // config.signAttemptLimit after that first call no longer reach the store.
  TicketSecurityService& service() {
    if (!service_) service_ = makeService();
    return *service_;
  }

  // Replaces the whole published key set instead of adding to it: publish({rotated}) withdraws the
  // default minter's key. The reference wrappers let the braces list minters without copying them,
  // since an initializer_list holds copies of its elements.
  void publish(std::initializer_list<std::reference_wrapper<const TicketMinter>> minters) {
    json keys = json::array();
    for (const TicketMinter& m : minters) keys.push_back(m.jwk());
    server.setDefaultResponse(
        JWKSTestResponse::json(json{{"keys", keys}}.dump(), std::string("max-age=600")));
  }

  // Passes the time explicitly, so a test can jump forward or back in one line. The fixture's
  // manual clock is never moved and stays at kStart.
  VerificationOutcome verifyAt(Clock::TimePoint now, const std::string& token,
                               const std::string& action = kAction,
                               const std::string& origin = kOrigin) {
    return service().verifyProtectedRequest(bearer(token), origin, action, now);
  }

  // Verifies, expecting success, and returns the context.
  VerifiedAgentTicketContext contextOf(const std::string& token, Clock::TimePoint now = kStart) {
    // Uses EXPECT because a fatal ASSERT needs a function returning void. After a failure the
    // caller goes on with an empty context.
    const auto outcome = verifyAt(now, token);
    EXPECT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
    return outcome.isVerified() ? *outcome.context() : VerifiedAgentTicketContext{};
  }

  // Members are destroyed in reverse order, so the service goes first, while the clock it reads,
  // the key server and the cache folder still exist. Keep service_ last.
  test::TempDir dir;
  JWKSTestServer server;
  ManualClock clock{kStart};
  TicketMinter minter{"ticket-key-1"};
  TicketSecurityConfig config;
  std::unique_ptr<TicketSecurityService> service_;
};

// Builds the expected value for a refusal, so tests compare whole outcomes and not just the fact
// that something was refused.
VerificationOutcome rejected(Error error) {
  return VerificationOutcome::rejected(std::move(error));
}

// ---- the verification table, request by request ----

TEST_F(TicketSecurityServiceTest, RequestChecksInOrder) {
  const std::string token = minter.mint(kStart);
  json certificatesOnlyClaims = minter.claims(kStart);
  // A genuine ticket that allows just one other action. It is refused for signing yet passes for
  // certificates, so the refusal comes from the action alone.
  certificatesOnlyClaims["actions"] = {"certificates"};
  const std::string certificatesOnly = minter.mint(minter.header(), certificatesOnlyClaims);
  json noKid = minter.header();
  noKid.erase("kid");
  json numericKid = minter.header();
  numericKid["kid"] = 7;
  json otherTyp = minter.header();
  otherTyp["typ"] = "jwt";
  // Holds the encoded header, the part before the first dot, without the dot itself.
  const std::string dot = token.substr(0, token.find('.'));
  std::string tampered = token;
  // Index dot.size() is the dot, so + 3 is the third character of the payload. Swapping in A or B
  // always changes it and keeps it within the base64url alphabet. The header stays intact, so the
  // key is found and the signature check is what refuses the ticket.
  tampered[dot.size() + 3] = tampered[dot.size() + 3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    // nullopt means the header was not sent, which differs from a header that is present but
    // blank. The table expects both to be reported as missing.
    std::optional<std::string> authorization;
    std::optional<std::string> origin;
    std::string action;
    std::optional<Error> error;  // nullopt: verified
    std::size_t fetches;         // how far the request got: a key lookup costs one fetch here
  };
  // The rows follow the order of the checks. With both headers absent the ticket is reported
  // missing, so authorization is looked at before origin. Rows with 0 fetches are refused before
  // the key lookup; rows with 1 got past the origin format and kid checks. Moving a check across
  // the lookup changes the count even where the error stays the same.
  const std::vector<Case> cases = {
      {"no headers at all", std::nullopt, std::nullopt, "sign", Error::agentTicketMissing(), 0},
      {"blank authorization", "  \n", kOrigin, "sign", Error::agentTicketMissing(), 0},
      {"scheme alone", "Bearer", kOrigin, "sign", Error::agentTicketMissing(), 0},
      {"scheme and spaces", "Bearer   ", kOrigin, "sign", Error::agentTicketMissing(), 0},
      {"basic scheme", "Basic " + token, kOrigin, "sign", Error::agentTicketMissing(), 0},
      {"tab separator", "Bearer\t" + token, kOrigin, "sign", Error::agentTicketMissing(), 0},
      {"origin absent", bearer(token), std::nullopt, "sign", Error::originMissing(), 0},
      {"origin blank", bearer(token), "   ", "sign", Error::originMissing(), 0},
      {"origin unsupported scheme", bearer(token), "ftp://app.velkor.example", "sign",
       Error::agentTicketInvalid("unsupported origin scheme"), 0},
      {"origin without scheme", bearer(token), "app.velkor.example", "sign",
       Error::agentTicketInvalid("invalid origin format"), 0},
      {"header without kid", bearer(minter.mint(noKid, minter.claims(kStart))), kOrigin, "sign",
       Error::agentTicketInvalid("kid header is required"), 0},
      {"kid not text", bearer(minter.mint(numericKid, minter.claims(kStart))), kOrigin, "sign",
       Error::agentTicketInvalid("kid header is required"), 0},
      {"header not base64url", "Bearer *." + token.substr(dot.size() + 1), kOrigin, "sign",
       Error::agentTicketInvalid("kid header is required"), 0},
      // The second space stays at the start of the token, which then has no readable header.
      {"two spaces after scheme", "Bearer  " + token, kOrigin, "sign",
       Error::agentTicketInvalid("kid header is required"), 0},
      // A readable header costs a key lookup before the structure is refused.
      {"two pieces", bearer(token.substr(0, token.rfind('.'))), kOrigin, "sign",
       Error::agentTicketInvalid("malformed agent_ticket"), 1},
      {"verifier refusal", bearer(minter.mint(otherTyp, minter.claims(kStart))), kOrigin, "sign",
       Error::agentTicketInvalid("invalid jwt typ header"), 1},
      {"tampered payload", bearer(tampered), kOrigin, "sign",
       Error::agentTicketInvalid("invalid agent_ticket signature"), 1},
      {"action not in ticket", bearer(certificatesOnly), kOrigin, "sign",
       Error::agentTicketActionDenied("action not allowed"), 1},
      {"other host", bearer(token), "https://evil.velkor.example", "sign", Error::originMismatch(),
       1},
      {"other scheme", bearer(token), "http://app.velkor.example", "sign", Error::originMismatch(),
       1},
      {"other port", bearer(token), "https://app.velkor.example:8443", "sign",
       Error::originMismatch(), 1},
      {"valid", bearer(token), kOrigin, "sign", std::nullopt, 1},
      {"scheme in any case, padded", "  bEaReR " + token + " \r\n", kOrigin, "sign", std::nullopt,
       1},
      {"origin differing in case", bearer(token), "HTTPS://App.VELKOR.example", "sign",
       std::nullopt, 1},
      {"origin with default port and path", bearer(token), "https://app.velkor.example:443/pay?x",
       "sign", std::nullopt, 1},
      {"certificates-only ticket for certificates", bearer(certificatesOnly), kOrigin,
       "certificates", std::nullopt, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The server is shared by the whole table, so a row's fetches are counted as a difference.
    const std::size_t fetchesBefore = server.fetchCount();
    // A new service with its own cache file makes each row start without keys. With a shared
    // cache, the rows expecting one fetch would find the key already there and count none.
    auto service = makeService("cache-" + std::to_string(i) + ".json");
    EXPECT_EQ(service->lastOutcome(), std::nullopt);
    const auto outcome =
        service->verifyProtectedRequest(c.authorization, c.origin, c.action, kStart);
    if (c.error) {
      EXPECT_EQ(outcome, rejected(*c.error));
      // Verifying again consumes nothing and comes to the same refusal.
      EXPECT_THROW(test::verify(*service, c.authorization, c.origin, c.action, kStart), Error);
    } else {
      ASSERT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
      EXPECT_EQ(outcome.context()->requestOrigin, kOrigin);
      EXPECT_EQ(outcome.context()->claims.kid, minter.kid());
      EXPECT_EQ(test::verify(*service, c.authorization, c.origin, c.action, kStart),
                *outcome.context());
    }
    // The dashboard sees exactly what the request got.
    EXPECT_EQ(service->lastOutcome(), outcome);
    EXPECT_EQ(test::lastVerificationResult(*service), outcome);
    // Covers both verifications of the row. The second adds no fetch, because the first either
    // cached the key or was refused before needing one.
    EXPECT_EQ(server.fetchCount() - fetchesBefore, c.fetches);
  }
}

TEST_F(TicketSecurityServiceTest, VerifiedContextCarriesClaimsAndCanonicalOrigin) {
  json claims = minter.claims(kStart);
  // Upper case, the default port and a trailing slash in the claim, with different casing in the
  // request below. Both sides must be normalized before they are compared, or this ticket would be
  // refused.
  claims["origin"] = "HTTPS://APP.velkor.example:443/";
  const auto outcome =
      verifyAt(kStart, minter.mint(minter.header(), claims), "sign", "https://App.Velkor.Example");
  ASSERT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
  const auto& context = *outcome.context();
  EXPECT_EQ(context.requestOrigin, kOrigin);
  EXPECT_EQ(context.claims.origin, kOrigin);
  EXPECT_EQ(context.claims.jti, claims["jti"].get<std::string>());
  EXPECT_EQ(context.claims.challengeID, minter.defaults().challengeID);
  EXPECT_EQ(context.claims.expiresAt, kStart + 300s);
  // Verification alone consumes nothing.
  EXPECT_EQ(service().consumedTicketCount(), 0u);
  // Minted from the same claims, this ticket carries the same jti as the first. It would be
  // refused as a replay if verifying had consumed that one.
  EXPECT_TRUE(verifyAt(kStart + 1s, minter.mint(minter.header(), claims), "sign",
                       "https://app.velkor.example")
                  .isVerified());
}

TEST_F(TicketSecurityServiceTest, ExpiredAndNotYetValidTicketsAreRefused) {
  const std::string token = minter.mint(kStart);
  // The ticket expires at kStart + 300 s and the skew adds 30 s. The bound is inclusive: 330 s
  // passes and 331 s is expired.
  EXPECT_TRUE(verifyAt(kStart + 330s, token).isVerified());
  EXPECT_EQ(verifyAt(kStart + 331s, token), rejected(Error::agentTicketExpired()));
  // 31 s before the ticket's start is one second more than the skew forgives.
  EXPECT_EQ(verifyAt(kStart - 31s, token),
            rejected(Error::agentTicketInvalid("agent_ticket not yet valid")));
  // The last outcome is that of the latest call, even though its time lies before those of the
  // calls above.
  EXPECT_EQ(service().lastOutcome(),
            rejected(Error::agentTicketInvalid("agent_ticket not yet valid")));
}

// ---- keys from the JWKS client ----

TEST_F(TicketSecurityServiceTest, RotatedKeyIsServedByTheFirstFetch) {
  // Caches ticket-key-1 and starts the fifteen-second interval at kStart, which the 14 s and 15 s
  // requests below are measured against.
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  ASSERT_EQ(server.fetchCount(), 1u);

  TicketMinter rotated{"ticket-key-2"};
  publish({rotated});
  // Kids the cache does not hold cost one fetch per fifteen seconds in total: the fetch a moment
  // ago answers for the new kid until then.
  EXPECT_EQ(verifyAt(kStart + 14s, rotated.mint(kStart)), rejected(Error::unknownKeyID()));
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_TRUE(verifyAt(kStart + 15s, rotated.mint(kStart)).isVerified());
  EXPECT_EQ(server.fetchCount(), 2u);
  // The old kid is gone: a fetched key set replaces the cached one and is not merged into it.
  EXPECT_EQ(service().status(kStart + 15s).activeKids, std::vector<std::string>{"ticket-key-2"});
}

TEST_F(TicketSecurityServiceTest, KidTheBackendDoesNotPublishCostsOneFetchPerFifteenSeconds) {
  TicketMinter stranger{"ghost-key"};
  // The forced retry finds the kid remembered as unknown and does not fetch again.
  EXPECT_EQ(verifyAt(kStart, stranger.mint(kStart)), rejected(Error::unknownKeyID()));
  EXPECT_EQ(server.fetchCount(), 1u);
  EXPECT_EQ(service().lastOutcome(), rejected(Error::unknownKeyID()));

  // Repeating the request within fifteen seconds costs no fetch at all.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(verifyAt(kStart + 14s, stranger.mint(kStart)), rejected(Error::unknownKeyID()));
  }
  EXPECT_EQ(server.fetchCount(), 1u);
  // The interval ends at exactly 15 s and starts anew with this fetch, so the next one is possible
  // at 30 s. That makes three fetches in total, at 0, 15 and 30 s.
  EXPECT_EQ(verifyAt(kStart + 15s, stranger.mint(kStart)), rejected(Error::unknownKeyID()));
  EXPECT_EQ(server.fetchCount(), 2u);

  // Once the backend publishes the kid, the next fetch brings it and the request passes.
  publish({minter, stranger});
  EXPECT_TRUE(verifyAt(kStart + 30s, stranger.mint(kStart + 30s)).isVerified());
  EXPECT_EQ(server.fetchCount(), 3u);
}

// A page sending tickets with a fresh made-up kid each time, from many connections at once.
TEST_F(TicketSecurityServiceTest, AHundredTicketsWithAHundredMadeUpKidsCostOneFetch) {
  // Does two jobs: it builds the lazily created service before the tasks below use it from many
  // threads, and it starts the fetch interval at kStart.
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  ASSERT_EQ(server.fetchCount(), 1u);
  std::vector<std::string> tickets;
  for (int i = 0; i < 100; ++i) {
    // Each pass makes a new key under a random kid. Just the signed ticket is kept, as the key is
    // never published.
    TicketMinter stranger{randomUUID()};
    tickets.push_back(stranger.mint(kStart));
  }
  std::vector<std::future<VerificationOutcome>> arriving;
  // The last request comes at 15 s + 99 * 149 ms = 29.751 s, short of the 30 s at which another
  // fetch could be due. Together the hundred requests may therefore cause one fetch.
  for (int i = 0; i < 100; ++i) {
    // Spread over the fifteen seconds after the interval opened again.
    const auto at = kStart + 15s + std::chrono::milliseconds(i * 149);
    // i and at are captured by value because they change or go out of scope before the task may
    // run. tickets is not modified any more, so sharing it by reference needs no lock.
    arriving.push_back(std::async(std::launch::async, [this, &tickets, i, at] {
      return service().verifyProtectedRequest(bearer(tickets[i]), kOrigin, kAction, at);
    }));
  }
  for (auto& outcome : arriving) EXPECT_EQ(outcome.get(), rejected(Error::unknownKeyID()));
  // One fetch from the first request and one for all hundred unknown kids.
  EXPECT_EQ(server.fetchCount(), 2u);
  // The published kid still verifies meanwhile, without a fetch.
  EXPECT_TRUE(verifyAt(kStart + 20s, minter.mint(kStart + 20s)).isVerified());
  EXPECT_EQ(server.fetchCount(), 2u);
}

TEST_F(TicketSecurityServiceTest, SameKidWithAnotherKeyFailsTheSignature) {
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  // Same kid, but a key pair of its own, so the lookup succeeds with the published key and the
  // signature does not match.
  TicketMinter impostor{minter.kid()};
  EXPECT_EQ(verifyAt(kStart, impostor.mint(kStart)),
            rejected(Error::agentTicketInvalid("invalid agent_ticket signature")));
  // A bad signature does not cause a new fetch; the cached key is taken as the right one for its
  // kid.
  EXPECT_EQ(server.fetchCount(), 1u);
}

TEST_F(TicketSecurityServiceTest, NetworkDownWithAndWithoutCache) {
  TicketMinter unpublished{"not-published"};
  struct Case {
    const char* name;
    bool primeCache;
    std::chrono::seconds later;  // past the primed cache's 600 s when above it
    const TicketMinter* ticketMinter;
    std::optional<Error> error;
    std::optional<JWKSClient::Status::State> state;
  };
  // The cached set lives 600 s. At 100 s it is still current, so a kid it lacks is unknown. At 700
  // s a missing kid proves nothing, and the failed fetch is reported instead. A kid the cache does
  // hold verifies in both cases, even though the state then reads expired.
  const std::vector<Case> cases = {
      {"unexpired cache holds the kid", true, 100s, &minter, std::nullopt,
       JWKSClient::Status::State::available},
      {"unexpired cache lacks the kid", true, 100s, &unpublished, Error::unknownKeyID(),
       JWKSClient::Status::State::available},
      {"expired cache holds the kid", true, 700s, &minter, std::nullopt,
       JWKSClient::Status::State::expired},
      {"expired cache lacks the kid", true, 700s, &unpublished,
       Error::jwksUnavailable("jwks fetch failed"), JWKSClient::Status::State::expired},
      {"no cache", false, 0s, &minter, Error::jwksUnavailable("jwks fetch failed"),
       JWKSClient::Status::State::error},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case stops its server, so each needs one of its own. The new URL must be in config
    // before makeService reads it.
    JWKSTestServer backend;
    config.jwksURL = backend.url();
    backend.setDefaultResponse(
        JWKSTestResponse::json(json{{"keys", {minter.jwk()}}}.dump(), std::string("max-age=600")));
    auto service = makeService("down-" + std::to_string(i) + ".json");
    // Priming has to happen while the backend still runs; it is the one chance for this service to
    // get a key.
    if (c.primeCache) {
      ASSERT_TRUE(
          service->verifyProtectedRequest(bearer(minter.mint(kStart)), kOrigin, kAction, kStart)
              .isVerified());
    }
    backend.stop();

    const Clock::TimePoint now = kStart + c.later;
    // Minted at the time of the request, so the ticket itself is fresh. One minted at kStart would
    // have expired by 700 s and hidden what the cache does.
    const auto outcome =
        service->verifyProtectedRequest(bearer(c.ticketMinter->mint(now)), kOrigin, kAction, now);
    if (c.error) {
      EXPECT_EQ(outcome, rejected(*c.error));
    } else {
      EXPECT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
    }
    EXPECT_EQ(service->status(now).state, c.state);
  }
}

TEST_F(TicketSecurityServiceTest, EventHandlerAndStatusComeFromTheJWKSClient) {
  std::vector<JWKSClientEvent> events;
  // The handler writes to a local vector by reference, while the service belongs to the fixture
  // and outlives it. No event may arrive once this test body has ended.
  service().setEventHandler([&](const JWKSClientEvent& event) { events.push_back(event); });
  // Before the first fetch there are no keys, and the state reads expired, not error.
  EXPECT_EQ(service().status(kStart).state, JWKSClient::Status::State::expired);
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  EXPECT_EQ(events, std::vector<JWKSClientEvent>{JWKSClientEvent::fetched()});

  const auto status = service().status();  // the injected clock's time
  EXPECT_EQ(status.state, JWKSClient::Status::State::available);
  EXPECT_EQ(status.activeKids, std::vector<std::string>{minter.kid()});
  EXPECT_EQ(status.lastRefreshAt, kStart);
  EXPECT_EQ(status.jwksURL, server.url());

  service().setEventHandler(nullptr);
  TicketMinter rotated{"ticket-key-2"};
  publish({rotated});
  // After the interval in which the first fetch answers for every kid.
  ASSERT_TRUE(verifyAt(kStart + 15s, rotated.mint(kStart)).isVerified());
  // Proves that a second fetch really took place, so the unchanged event count below shows that
  // the removed handler was not called.
  EXPECT_EQ(server.fetchCount(), 2u);
  EXPECT_EQ(events.size(), 1u);
}

// ---- replay and attempts ----

TEST_F(TicketSecurityServiceTest, ConsumedTicketIsRefusedForAsLongAsItWouldVerify) {
  const std::string token = minter.mint(kStart);
  const auto context = contextOf(token);
  const Clock::TimePoint exp = context.claims.expiresAt;
  // Follows the order of a real signing: permission first, then consumption. Both are keyed by the
  // ticket's jti, so a later request with the same token meets the record.
  service().ensureSignAllowed(context.claims.jti, exp, kStart);
  service().consumeSign(context.claims.jti, exp, kStart);
  EXPECT_EQ(service().consumedTicketCount(), 1u);

  // Up to and including exp + skew the verifier accepts the ticket, so the replay store must
  // still know it; one tick later the ticket is simply expired.
  const std::vector<std::pair<Clock::TimePoint, Error>> presentations = {
      {kStart + 1s, Error::agentTicketReplayed()},
      {exp, Error::agentTicketReplayed()},
      {exp + 29s, Error::agentTicketReplayed()},
      {exp + 30s, Error::agentTicketReplayed()},
      {exp + 30s + Clock::TimePoint::duration(1), Error::agentTicketExpired()},
  };
  // The same token is presented at increasing times. The answer changes from replayed to expired
  // with no instant between them at which it would verify.
  for (const auto& [when, expected] : presentations) {
    SCOPED_TRACE(::testing::PrintToString(expected));
    EXPECT_EQ(verifyAt(when, token), rejected(expected));
  }
  // The record expires one clock tick after the last accepted instant. For this ticket that is
  // kStart + 330 s plus one tick, so at 330 s exactly the record is still in force.
  EXPECT_EQ(service().replayExpiry(exp), exp + 30s + Clock::TimePoint::duration(1));
}

TEST_F(TicketSecurityServiceTest, SignBookkeepingAtTheLastAcceptedInstant) {
  // Every step of the sign flow at exactly exp + skew, where the ticket still verifies: the
  // consumption recorded there must be seen by the next request at that same instant.
  const std::string token = minter.mint(kStart);
  // Expiry after 300 s plus the 30 s skew, the inclusive end of the ticket's acceptance.
  const Clock::TimePoint last = kStart + 300s + 30s;
  const auto context = contextOf(token, last);
  service().ensureSignAllowed(context.claims.jti, context.claims.expiresAt, last);
  service().consumeSign(context.claims.jti, context.claims.expiresAt, last);
  EXPECT_EQ(verifyAt(last, token), rejected(Error::agentTicketReplayed()));
  EXPECT_THROW(service().ensureSignAllowed(context.claims.jti, context.claims.expiresAt, last),
               Error);
  // EXPECT_THROW checks the type alone; catching the error by hand lets the test compare which
  // refusal it was.
  try {
    service().consumeSign(context.claims.jti, context.claims.expiresAt, last);
    ADD_FAILURE() << "second consumption accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error, Error::agentTicketReplayed());
  }
  // The refused second consumption leaves no further record.
  EXPECT_EQ(service().consumedTicketCount(), 1u);
}

TEST_F(TicketSecurityServiceTest, AttemptLimitBlocksTheTicket) {
  // Must come before the first use of service(), which passes the limit to the replay store.
  config.signAttemptLimit = 3;
  const std::string token = minter.mint(kStart);
  const auto context = contextOf(token);
  const auto& jti = context.claims.jti;
  const auto exp = context.claims.expiresAt;
  service().ensureSignAllowed(jti, exp, kStart);
  service().recordSignFailure(jti, exp, kStart);
  service().recordSignFailure(jti, exp, kStart + 1s);
  // The failure that reaches the limit is itself reported by an exception. With a limit of 3, the
  // first two calls return normally and the third throws, so callers have to expect an error from
  // recording a failure.
  try {
    service().recordSignFailure(jti, exp, kStart + 2s);
    ADD_FAILURE() << "third failure did not reach the limit";
  } catch (const Error& error) {
    EXPECT_EQ(error, Error::agentTicketAttemptLimit());
  }
  EXPECT_EQ(verifyAt(kStart + 3s, token), rejected(Error::agentTicketAttemptLimit()));
  EXPECT_THROW(service().ensureSignAllowed(jti, exp, kStart + 3s), Error);
  // The failures are remembered as long as a consumption would be.
  EXPECT_EQ(service().replayStore().entry(jti)->expiresAt, service().replayExpiry(exp));
  // At the last instant the ticket could verify, the block still stands, so waiting does not win
  // back any attempts.
  EXPECT_EQ(verifyAt(exp + 30s, token), rejected(Error::agentTicketAttemptLimit()));
}

// ---- threads ----

TEST_F(TicketSecurityServiceTest, ManyThreadsSigningWithOneTicketConsumeItOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  // The key is cached first: concurrent lookups of an unknown key would each fetch.
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  for (int round = 0; round < kRounds; ++round) {
    const std::string token = minter.mint(kStart);
    // Holds the threads until all eight have arrived, so that they really compete for the ticket.
    std::latch start(kThreads);
    std::atomic<int> consumed{0};
    std::atomic<int> refusedAsReplay{0};
    std::atomic<int> refusedAtLimit{0};  // every attempt left was reserved by the others
    std::atomic<int> allowed{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Captures the round's locals by reference, which is valid because the threads are joined
      // before the round ends.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        const auto outcome =
            service().verifyProtectedRequest(bearer(token), kOrigin, kAction, kStart);
        // A thread arriving late may already find the ticket consumed here. Attempts merely
        // reserved by others must not refuse it at this stage: a limit error would count as other
        // and fail the round.
        if (const Error* error = outcome.error()) {
          (*error == Error::agentTicketReplayed() ? refusedAsReplay : other)++;
          return;
        }
        const auto& claims = outcome.context()->claims;
        try {
          // Compares the ticket with its own challenge and purpose, so it passes and the outcome
          // depends on the replay store alone.
          TicketSecurityService::validateSignBindings(*outcome.context(), claims.challengeID,
                                                      claims.purpose);
          // Reserves one of the five attempts. If five of the eight threads hold one at once, the
          // other three are refused at the limit; one of the five then consumes the ticket and
          // four are refused as replays.
          service().ensureSignAllowed(claims.jti, claims.expiresAt, kStart);
          allowed++;
          service().consumeSign(claims.jti, claims.expiresAt, kStart);
          consumed++;
        } catch (const Error& error) {
          (error == Error::agentTicketReplayed()       ? refusedAsReplay
           : error == Error::agentTicketAttemptLimit() ? refusedAtLimit
                                                       : other)++;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(consumed.load(), 1) << "round " << round;
    // Which refusal a thread gets depends on timing, so just the sum is fixed: one signing and
    // seven refusals.
    EXPECT_EQ(refusedAsReplay.load() + refusedAtLimit.load(), kThreads - 1) << "round " << round;
    EXPECT_LE(allowed.load(), config.signAttemptLimit) << "round " << round;
    EXPECT_EQ(other.load(), 0) << "round " << round;
  }
  EXPECT_EQ(service().consumedTicketCount(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(server.fetchCount(), 1u);
}

// Signings with one ticket that all fail: however they interleave, the ticket buys exactly
// signAttemptLimit PIN tries, never more.
TEST_F(TicketSecurityServiceTest, ConcurrentFailingSigningsGetNoMoreThanTheAttemptLimit) {
  constexpr int kThreads = 12;
  // Well below the number of threads, so most of them have to be turned away in every round.
  config.signAttemptLimit = 3;
  ASSERT_TRUE(verifyAt(kStart, minter.mint(kStart)).isVerified());
  for (int round = 0; round < 10; ++round) {
    // Attempts are counted per ticket, so a new round needs a new one to start from zero.
    const std::string token = minter.mint(kStart);
    const auto context = contextOf(token);
    std::latch start(kThreads);
    std::atomic<int> tries{0};
    std::atomic<int> refusedAtLimit{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          // Permission and reservation have to be one atomic step. If threads could check first
          // and count later, all twelve might pass before the first failure was recorded.
          service().ensureSignAllowed(context.claims.jti, context.claims.expiresAt, kStart);
        } catch (const Error& error) {
          EXPECT_EQ(error, Error::agentTicketAttemptLimit());
          refusedAtLimit++;
          return;
        }
        tries++;  // the PIN try a signing would make here fails
        try {
          // Turns this thread's reservation into a recorded failure. The place is not given back,
          // so no waiting thread can take it.
          service().recordSignFailure(context.claims.jti, context.claims.expiresAt, kStart);
        } catch (const Error&) {
          // the failure that reaches the limit is refused as the handler expects
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Three threads get a try and nine are refused, in whatever order they run.
    EXPECT_EQ(tries.load(), 3) << "round " << round;
    EXPECT_EQ(refusedAtLimit.load(), kThreads - 3) << "round " << round;
    EXPECT_EQ(service().replayStore().entry(context.claims.jti)->attempts, 3);
    // No reservation may be left over, or the ticket would appear to have attempts still in
    // progress.
    EXPECT_EQ(service().replayStore().outstandingReservations(context.claims.jti), 0);
  }
}

TEST_F(TicketSecurityServiceTest, FetchInProgressBlocksNoOtherCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string body = json{{"keys", {minter.jwk()}}}.dump();
  // Keeps the backend's answer back until the test releases it. The locals it captures by
  // reference have to stay alive until the slow request is done.
  server.setHandler([&](const test::JWKSRecordedRequest&) {
    released.wait();
    return JWKSTestResponse::json(body, std::string("max-age=600"));
  });

  const std::string token = minter.mint(kStart);
  service();  // built here: the lazy accessor is not for concurrent first use
  // Until the promise is set, the checks below use EXPECT. An ASSERT would leave the test early,
  // and the destructor of this future would then wait for a request whose answer is still held
  // back.
  auto slow = std::async(std::launch::async, [&] { return verifyAt(kStart, token); });
  while (server.fetchCount() == 0) std::this_thread::sleep_for(1ms);

  // While that request waits for the backend, the service answers everyone else.
  EXPECT_EQ(service().verifyProtectedRequest(std::nullopt, std::nullopt, kAction, kStart),
            rejected(Error::agentTicketMissing()));
  // The slow request has no outcome yet, so the quick refusal is the latest one.
  EXPECT_EQ(service().lastOutcome(), rejected(Error::agentTicketMissing()));
  EXPECT_EQ(service().consumedTicketCount(), 0u);
  // Reading the status returns at once and still shows no usable keys.
  EXPECT_EQ(service().status(kStart).state, JWKSClient::Status::State::expired);

  release.set_value();
  const auto outcome = slow.get();
  EXPECT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
  // The verification that finished last is the one remembered.
  EXPECT_EQ(service().lastOutcome(), outcome);
}

// ---- the service as the runtime builds it ----

TEST_F(TicketSecurityServiceTest, ConfigurationBuildsEveryPart) {
  // Both variables are set before the service is built, so its cache file lands in the temporary
  // folder rather than in the user's own data.
  test::ScopedEnv home("HOME", (dir / "home").c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  // With a limit of 1 the first recorded failure already reaches it, which is why the single
  // recordSignFailure below throws.
  config.signAttemptLimit = 1;
  TicketSecurityService built(config, clock);
  EXPECT_EQ(built.config(), config);
  EXPECT_EQ(built.replayStore().attemptLimit(), 1);

  const std::string token = minter.mint(kStart);
  // No time is passed here or in the calls below, so they rely on the injected clock, which stands
  // at kStart.
  const auto outcome = built.verifyProtectedRequest(bearer(token), kOrigin, kAction);
  ASSERT_TRUE(outcome.isVerified()) << ::testing::PrintToString(outcome);
  // The file exists because verifying fetched the key set and stored it beneath XDG_DATA_HOME.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "VelkorAgent" / "jwks-cache.json"));

  const auto& claims = outcome.context()->claims;
  EXPECT_THROW(built.recordSignFailure(claims.jti, claims.expiresAt), Error);
  EXPECT_EQ(built.verifyProtectedRequest(bearer(token), kOrigin, kAction),
            rejected(Error::agentTicketAttemptLimit()));
}

}  // namespace
}  // namespace velkor
