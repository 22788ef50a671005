#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/Clock.h"

namespace velkor {

// Remembers, per ticket id, whether the ticket already produced a signature and how many signing
// attempts with it failed; refuses replays and tickets that used up their attempts. In memory
// only. Every operation, including the purge of expired entries that starts it, runs under one
// mutex, so concurrent callers see each operation as atomic.
class TicketJTIReplayStore {
 public:
  struct Entry {
    std::int64_t attempts = 0;
    bool blocked = false;
    bool consumed = false;
    Clock::TimePoint expiresAt;

    bool operator==(const Entry&) const = default;
  };

  // Limits below 1 are raised to 1.
  explicit TicketJTIReplayStore(std::int64_t attemptLimit,
                                const Clock& clock = SystemClock::shared());
  TicketJTIReplayStore(const TicketJTIReplayStore&) = delete;
  TicketJTIReplayStore& operator=(const TicketJTIReplayStore&) = delete;

  std::int64_t attemptLimit() const { return attemptLimit_; }

  // Each operation first drops every entry whose expiry is at or before `now`. The overloads
  // without `now` read the injected clock.

  // Throws agentTicketReplayed for a consumed entry, else agentTicketAttemptLimit for a blocked
  // one. Creates nothing.
  void ensureNotConsumed(const std::string& jti, Clock::TimePoint now);
  void ensureNotConsumed(const std::string& jti);

  // As ensureNotConsumed, and also agentTicketAttemptLimit once the failures reached the limit.
  // `expiresAt` is not used; it is taken for symmetry with the other sign-flow operations.
  void ensureUsableForSign(const std::string& jti, Clock::TimePoint expiresAt,
                           Clock::TimePoint now);
  void ensureUsableForSign(const std::string& jti, Clock::TimePoint expiresAt);

  // ensureUsableForSign's checks and, when they pass, one attempt reserved for the caller in the
  // same step: failures counted plus reservations outstanding never exceed the limit, so
  // concurrent signings with one ticket cannot together spend more attempts than it has. The
  // reservation lasts until recordSignFailure or a successful consumeSign settles it, or until
  // `expiresAt` passes.
  void reserveSignAttempt(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  void reserveSignAttempt(const std::string& jti, Clock::TimePoint expiresAt);

  // Reservations not yet settled for the ticket (after no purge); for tests.
  std::int64_t outstandingReservations(const std::string& jti) const;

  // Settles one reservation of the ticket, if any, then counts one failed attempt and extends the
  // entry to the later expiry. When the count reaches the limit the entry is stored blocked and
  // agentTicketAttemptLimit is thrown.
  void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  void recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt);

  // Marks the ticket consumed (keeping its attempt count, clearing a block, taking `expiresAt` as
  // the entry's expiry even when earlier) and settles one reservation. Throws agentTicketReplayed
  // when it already was consumed, settling nothing (the caller then records the failure, which
  // settles it). Returns true whenever it does not throw.
  bool consumeSign(const std::string& jti, Clock::TimePoint expiresAt, Clock::TimePoint now);
  bool consumeSign(const std::string& jti, Clock::TimePoint expiresAt);

  // Consumed entries, counted without purging: an expired one counts until the next operation.
  std::size_t consumedCount() const;

  // The stored entry as it is, without purging; for the dashboard and tests.
  std::optional<Entry> entry(const std::string& jti) const;

 private:
  struct Reservation {
    std::int64_t count = 0;
    Clock::TimePoint expiresAt;
  };

  void purgeLocked(Clock::TimePoint now);
  void settleReservationLocked(const std::string& jti);

  const std::int64_t attemptLimit_;
  const Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // Kept apart from the entries: a reservation alone is not a recorded attempt.
  std::map<std::string, Reservation> reservations_;
};

}  // namespace velkor
