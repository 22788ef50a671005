/*
 * Pins down how the store of ticket ids counts failed signings, reserves attempts, blocks a ticket
 * at its limit and lets it be consumed once until its expiry. Most tests pass the time explicitly,
 * counted from T0, so no result depends on the real clock; others inject a ManualClock. Refusals
 * arrive as TicketSecurityError exceptions, which securityErrorOf turns into optional values that
 * can be compared, with nullopt for a call that went through. The concurrent tests release their
 * threads together through a barrier and then compare exact totals, so one lost or doubled update
 * shows up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/AgentTicketVerifier.h"
#include "core/ticket/TicketJTIReplayStore.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/ticket/TicketTime.h"
#include "fixtures/TicketMinter.h"
#include "fixtures/TicketSecurityErrorPrinting.h"

namespace velkor {
namespace {

using std::chrono::seconds;
using Entry = TicketJTIReplayStore::Entry;

// A fixed instant: expiries and purges then depend on the arguments alone, and a test gives the
// same result on any day.
const Clock::TimePoint T0 = TicketTime::fromUnixSeconds(1'765'000'000);

using test::securityErrorOf;

const auto replayed = TicketSecurityError::agentTicketReplayed();
const auto attemptLimit = TicketSecurityError::agentTicketAttemptLimit();

// With a limit of 5, failures one to four pass and leave the ticket usable. The fifth is stored
// first and then refused, so the caller that records it already learns that the ticket is blocked.
TEST(TicketJTIReplayStoreTest, FailuresBlockTheTicketAtTheLimit) {
  TicketJTIReplayStore store(5);
  const auto exp = T0 + seconds(300);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), std::nullopt) << i;
    EXPECT_EQ(securityErrorOf([&] { store.ensureUsableForSign("t", exp, T0); }), std::nullopt) << i;
  }
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), attemptLimit);
  // Members left out of the designated initialisers take their defaults, so this comparison also
  // states that the ticket is not consumed.
  EXPECT_EQ(store.entry("t"), (Entry{.attempts = 5, .blocked = true, .expiresAt = exp}));
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t", T0); }), attemptLimit);
  EXPECT_EQ(securityErrorOf([&] { store.ensureUsableForSign("t", exp, T0); }), attemptLimit);
  // Further failures keep counting and keep refusing.
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), attemptLimit);
  EXPECT_EQ(store.entry("t")->attempts, 6);
  // Another ticket is unaffected.
  EXPECT_EQ(securityErrorOf([&] { store.ensureUsableForSign("u", exp, T0); }), std::nullopt);
}

// Zero and negative limits are raised to one, so a bad setting still leaves a ticket one attempt
// instead of none. The smallest 64-bit value is included because arithmetic on it, such as
// negation, would overflow.
TEST(TicketJTIReplayStoreTest, LimitsBelowOneBecomeOne) {
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-3},
                             std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(limit);
    TicketJTIReplayStore store(limit);
    EXPECT_EQ(store.attemptLimit(), 1);
    EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", T0 + seconds(60), T0); }),
              attemptLimit);
    EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t", T0); }), attemptLimit);
  }
}

TEST(TicketJTIReplayStoreTest, ConsumesOnceAndRefusesReplays) {
  TicketJTIReplayStore store(5);
  const auto exp = T0 + seconds(300);
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), std::nullopt);
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), std::nullopt);
  EXPECT_TRUE(store.consumeSign("t", exp, T0));
  // Consumption keeps the failures counted so far: two failures, then the consumption, leave
  // attempts at 2.
  EXPECT_EQ(store.entry("t"), (Entry{.attempts = 2, .consumed = true, .expiresAt = exp}));
  EXPECT_EQ(store.consumedCount(), 1u);

  // The refused second consumption changes nothing: the count of consumed tickets below stays at
  // one.
  EXPECT_EQ(securityErrorOf([&] { store.consumeSign("t", exp, T0 + seconds(1)); }), replayed);
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t", T0); }), replayed);
  EXPECT_EQ(securityErrorOf([&] { store.ensureUsableForSign("t", exp, T0); }), replayed);
  EXPECT_EQ(store.consumedCount(), 1u);
  // A failure after consumption still counts, and the ticket stays a replay.
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), std::nullopt);
  EXPECT_EQ(store.entry("t")->attempts, 3);
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t", T0); }), replayed);
}

// consumeSign succeeds on a blocked ticket, because the block answers later checks and not a
// signing that has already gone through. The expiry is replaced as well: 600 seconds from the
// failure become 60, whereas recordSignFailure would have kept the later of the two.
TEST(TicketJTIReplayStoreTest, ConsumptionClearsABlockAndTakesTheGivenExpiry) {
  TicketJTIReplayStore store(1);
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", T0 + seconds(600), T0); }),
            attemptLimit);
  EXPECT_TRUE(store.consumeSign("t", T0 + seconds(60), T0));
  EXPECT_EQ(
      store.entry("t"),
      (Entry{.attempts = 1, .blocked = false, .consumed = true, .expiresAt = T0 + seconds(60)}));
}

// The two checks only read. If they created entries, merely asking about unknown ids would fill
// the store.
TEST(TicketJTIReplayStoreTest, ChecksCreateNoEntries) {
  TicketJTIReplayStore store(5);
  store.ensureNotConsumed("t", T0);
  store.ensureUsableForSign("t", T0 + seconds(60), T0);
  EXPECT_EQ(store.entry("t"), std::nullopt);
}

// The expiry can move later but not earlier: 100, then 200, then 50 seconds leaves 200. A failure
// carrying a shorter expiry therefore cannot make the store forget the ticket, and its count,
// sooner.
TEST(TicketJTIReplayStoreTest, FailuresKeepTheLaterExpiry) {
  TicketJTIReplayStore store(5);
  store.recordSignFailure("t", T0 + seconds(100), T0);
  store.recordSignFailure("t", T0 + seconds(200), T0);
  EXPECT_EQ(store.entry("t")->expiresAt, T0 + seconds(200));
  store.recordSignFailure("t", T0 + seconds(50), T0);
  EXPECT_EQ(store.entry("t")->expiresAt, T0 + seconds(200));
  EXPECT_EQ(store.entry("t")->attempts, 3);
}

// An entry lives while its expiry is strictly later than now, and the purge happens as part of a
// call that carries a time. entry() and consumedCount() take no time and purge nothing, so they
// can still show an expired entry until the next such call.
TEST(TicketJTIReplayStoreTest, PurgesEntriesAtTheirExpiry) {
  TicketJTIReplayStore store(5);
  const auto exp = T0 + seconds(60);
  store.consumeSign("a", exp, T0);
  store.consumeSign("b", exp + seconds(10), T0);
  // Kept while the expiry is strictly later than now.
  EXPECT_EQ(
      securityErrorOf([&] { store.ensureNotConsumed("a", exp - std::chrono::nanoseconds(1)); }),
      replayed);
  // Expired but not yet purged: still counted.
  EXPECT_EQ(store.consumedCount(), 2u);
  EXPECT_TRUE(store.entry("a"));
  // Any operation at the expiry purges it, whichever ticket it concerns.
  store.ensureNotConsumed("other", exp);
  EXPECT_EQ(store.entry("a"), std::nullopt);
  EXPECT_EQ(store.consumedCount(), 1u);
  // A forgotten ticket id can be consumed afresh.
  EXPECT_TRUE(store.consumeSign("a", exp + seconds(60), exp));
  // A blocked entry is forgotten the same way.
  TicketJTIReplayStore strict(1);
  EXPECT_EQ(securityErrorOf([&] { strict.recordSignFailure("t", exp, T0); }), attemptLimit);
  EXPECT_EQ(securityErrorOf([&] { strict.ensureUsableForSign("t", exp, exp); }), std::nullopt);
}

// After 29 of 30 seconds the ticket is still a replay; at 30 the expiry equals now, the entry is
// purged by the check itself and the count drops to zero.
TEST(TicketJTIReplayStoreTest, OverloadsWithoutTimeReadTheInjectedClock) {
  ManualClock clock(T0);
  TicketJTIReplayStore store(5, clock);
  const auto exp = T0 + seconds(30);
  store.consumeSign("t", exp);
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t"); }), replayed);
  clock.advance(seconds(29));
  EXPECT_EQ(securityErrorOf([&] { store.ensureUsableForSign("t", exp); }), replayed);
  clock.advance(seconds(1));
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t"); }), std::nullopt);
  EXPECT_EQ(store.consumedCount(), 0u);
  store.recordSignFailure("t", clock.now() + seconds(30));
  EXPECT_EQ(store.entry("t")->attempts, 1);
}

// The ticket service remembers a consumed ticket until exp plus the clock skew, exactly as long
// as the verifier still accepts it.
TEST(TicketJTIReplayStoreTest, ConsumedTicketIsAReplayWithinTheSkewAndForgottenAfter) {
  TicketSecurityConfig config;  // skew 30 s
  ManualClock clock(T0);
  AgentTicketVerifier verifier(config, clock);
  TicketJTIReplayStore store(config.signAttemptLimit, clock);
  test::TicketMinter minter;
  const std::string token = minter.mint(T0);  // exp = T0 + 300

  AgentTicketClaims claims = verifier.verify(token, minter.publicKey(), minter.kid());
  // With exp at T0 + 300 and a skew of 30 seconds, the store has to remember the id until T0 +
  // 330. Using exp alone would leave 30 seconds in which the verifier accepts a ticket that the
  // store has forgotten.
  const auto rememberedUntil = TicketTime::addSeconds(claims.expiresAt, config.clockSkewSeconds);
  store.ensureNotConsumed(claims.jti);
  EXPECT_TRUE(store.consumeSign(claims.jti, rememberedUntil));

  for (auto when : {T0 + seconds(1), claims.expiresAt, claims.expiresAt + seconds(29)}) {
    clock.set(when);
    EXPECT_NO_THROW(verifier.verify(token, minter.publicKey(), minter.kid()));
    EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed(claims.jti); }), replayed);
  }
  // Past exp + skew the verifier refuses the ticket as expired and the store has let it go.
  clock.set(claims.expiresAt + seconds(30) + std::chrono::nanoseconds(1));
  EXPECT_EQ(securityErrorOf([&] { verifier.verify(token, minter.publicKey(), minter.kid()); }),
            TicketSecurityError::agentTicketExpired());
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed(claims.jti); }), std::nullopt);
  EXPECT_EQ(store.entry(claims.jti), std::nullopt);
  EXPECT_EQ(store.consumedCount(), 0u);
}

// Each round sets 16 threads on one fresh id: exactly one may consume it and the other 15 must see
// a replay. A thread can be refused by the check or, when it passes the check before the winner
// consumes, by consumeSign itself, so consumeSign has to test and mark in one step.
TEST(TicketJTIReplayStoreTest, ConcurrentConsumptionsOfOneTicketSucceedOnce) {
  TicketJTIReplayStore store(5);
  constexpr int threads = 16;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const std::string jti = "ticket-" + std::to_string(round);
    std::atomic<int> consumed{0};
    std::atomic<int> refused{0};
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        try {
          store.ensureNotConsumed(jti, T0);
          if (store.consumeSign(jti, T0 + seconds(300), T0)) ++consumed;
        } catch (const TicketSecurityError& error) {
          // Any other error is left uncounted, so the total below falls short and exposes it.
          if (error == replayed) ++refused;
        }
      });
    }
    // Join before asserting: ASSERT returns from the test, and destroying a vector of joinable
    // threads would end the process.
    for (auto& worker : workers) worker.join();
    ASSERT_EQ(consumed.load(), 1) << round;
    ASSERT_EQ(refused.load(), threads - 1) << round;
  }
  EXPECT_EQ(store.consumedCount(), static_cast<std::size_t>(rounds));
}

TEST(TicketJTIReplayStoreTest, ConcurrentFailuresLoseNoCount) {
  TicketJTIReplayStore store(5);
  constexpr int threads = 8;
  constexpr int perThread = 200;
  std::atomic<int> refusals{0};
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < perThread; ++n) {
        try {
          store.recordSignFailure("t", T0 + seconds(300), T0);
        } catch (const TicketSecurityError&) {
          ++refusals;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // All 8 × 200 = 1600 failures must be counted, although those from the fifth on throw: the count
  // goes up before the refusal.
  EXPECT_EQ(store.entry("t")->attempts, threads * perThread);
  // Exactly the failures from the fifth on were refused.
  EXPECT_EQ(refusals.load(), threads * perThread - 4);
}

// The attempt check reserves the attempt in the same step, so callers that check at the same time
// cannot together get more attempts than the ticket has left.
TEST(TicketJTIReplayStoreTest, ConcurrentChecksReserveAtMostTheAttemptsLeft) {
  constexpr int threads = 16;
  constexpr int rounds = 20;
  for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{3}, std::int64_t{5}}) {
    TicketJTIReplayStore store(limit);
    for (int round = 0; round < rounds; ++round) {
      const std::string jti = "ticket-" + std::to_string(round);
      const auto exp = T0 + seconds(300);
      // The remainder keeps the earlier failures below the limit, so recording them does not
      // throw. Limit 3 in round 4 gives one used attempt, so 2 of the 16 threads may pass and 14
      // are refused.
      std::int64_t used = round % limit;  // failures already counted before the burst
      for (std::int64_t i = 0; i < used; ++i) store.recordSignFailure(jti, exp, T0);
      std::atomic<int> passed{0};
      std::atomic<int> refused{0};
      std::barrier start(threads);
      std::vector<std::thread> workers;
      for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
          start.arrive_and_wait();
          const auto error = securityErrorOf([&] { store.reserveSignAttempt(jti, exp, T0); });
          (error ? refused : passed)++;
          if (error && *error != attemptLimit) ADD_FAILURE() << "unexpected refusal";
        });
      }
      for (auto& worker : workers) worker.join();
      ASSERT_EQ(passed.load(), limit - used) << "limit " << limit << " round " << round;
      ASSERT_EQ(refused.load(), threads - (limit - used));
      EXPECT_EQ(store.outstandingReservations(jti), limit - used);
    }
  }
}

// Recorded failures and outstanding reservations together use up the limit. Each reservation is
// settled by recordSignFailure, which turns it into a counted attempt, or by a successful
// consumeSign; a caller that does neither holds its place until the expiry.
TEST(TicketJTIReplayStoreTest, ReservationsAreSettledByTheOutcome) {
  TicketJTIReplayStore store(3);
  const auto exp = T0 + seconds(300);
  store.reserveSignAttempt("t", exp, T0);
  store.reserveSignAttempt("t", exp, T0);
  store.reserveSignAttempt("t", exp, T0);
  EXPECT_EQ(securityErrorOf([&] { store.reserveSignAttempt("t", exp, T0); }), attemptLimit);
  // A reservation alone is no recorded attempt.
  EXPECT_EQ(store.entry("t"), std::nullopt);
  EXPECT_EQ(securityErrorOf([&] { store.ensureNotConsumed("t", T0); }), std::nullopt);

  // A failure turns one reservation into a counted attempt: still no room.
  EXPECT_EQ(securityErrorOf([&] { store.recordSignFailure("t", exp, T0); }), std::nullopt);
  // One counted failure plus two reservations still make three, so the next reservation is
  // refused.
  EXPECT_EQ(store.outstandingReservations("t"), 2);
  EXPECT_EQ(securityErrorOf([&] { store.reserveSignAttempt("t", exp, T0); }), attemptLimit);

  // A success settles its reservation and consumes the ticket; the one still outstanding ends in
  // a replay refusal, after which the caller records the failure.
  EXPECT_TRUE(store.consumeSign("t", exp, T0));
  EXPECT_EQ(store.outstandingReservations("t"), 1);
  EXPECT_EQ(securityErrorOf([&] { store.consumeSign("t", exp, T0); }), replayed);
  EXPECT_EQ(store.outstandingReservations("t"), 1) << "a refused consumption settles nothing";
  store.recordSignFailure("t", exp, T0);
  EXPECT_EQ(store.outstandingReservations("t"), 0);
  EXPECT_EQ(securityErrorOf([&] { store.reserveSignAttempt("t", exp, T0); }), replayed);

  // Sequential signings that fail one after the other get exactly the limit.
  int attempts = 0;
  // Each pass reserves and then fails, so the count grows by one and the loop ends when the limit
  // of 3 refuses the fourth reservation.
  while (!securityErrorOf([&] { store.reserveSignAttempt("u", exp, T0); })) {
    ++attempts;
    securityErrorOf([&] { store.recordSignFailure("u", exp, T0); });
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(store.entry("u")->attempts, 3);
  EXPECT_TRUE(store.entry("u")->blocked);

  // A reservation never settled (a caller that vanished) ends with the ticket's expiry.
  store.reserveSignAttempt("v", exp, T0);
  store.reserveSignAttempt("v", exp, T0);
  store.reserveSignAttempt("v", exp, T0);
  EXPECT_EQ(securityErrorOf([&] { store.reserveSignAttempt("v", exp, T0); }), attemptLimit);
  // At now == exp the three abandoned reservations are dropped before the new one is taken, which
  // leaves exactly one.
  EXPECT_EQ(securityErrorOf([&] { store.reserveSignAttempt("v", exp + seconds(60), exp); }),
            std::nullopt);
  EXPECT_EQ(store.outstandingReservations("v"), 1);
}

}  // namespace
}  // namespace velkor
