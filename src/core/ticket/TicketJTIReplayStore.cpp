#include "core/ticket/TicketJTIReplayStore.h"

#include <algorithm>
#include <limits>

#include "core/ticket/TicketSecurityError.h"

namespace velkor {

TicketJTIReplayStore::TicketJTIReplayStore(std::int64_t attemptLimit, const Clock& clock)
    : attemptLimit_(std::max<std::int64_t>(attemptLimit, 1)), clock_(&clock) {}

void TicketJTIReplayStore::purgeLocked(Clock::TimePoint now) {
  std::erase_if(entries_, [now](const auto& item) { return item.second.expiresAt <= now; });
  std::erase_if(reservations_, [now](const auto& item) { return item.second.expiresAt <= now; });
}

void TicketJTIReplayStore::settleReservationLocked(const std::string& jti) {
  auto it = reservations_.find(jti);
  if (it == reservations_.end()) return;
  if (--it->second.count <= 0) reservations_.erase(it);
}

void TicketJTIReplayStore::ensureNotConsumed(const std::string& jti, Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  purgeLocked(now);
  auto it = entries_.find(jti);
  if (it == entries_.end()) return;
  if (it->second.consumed) throw TicketSecurityError::agentTicketReplayed();
  if (it->second.blocked) throw TicketSecurityError::agentTicketAttemptLimit();
}

void TicketJTIReplayStore::ensureUsableForSign(const std::string& jti, Clock::TimePoint,
                                               Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  purgeLocked(now);
  auto it = entries_.find(jti);
  if (it == entries_.end()) return;
  if (it->second.consumed) throw TicketSecurityError::agentTicketReplayed();
  if (it->second.blocked || it->second.attempts >= attemptLimit_) {
    throw TicketSecurityError::agentTicketAttemptLimit();
  }
}

void TicketJTIReplayStore::reserveSignAttempt(const std::string& jti, Clock::TimePoint expiresAt,
                                              Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  purgeLocked(now);
  const auto reservation = reservations_.find(jti);
  const std::int64_t reserved = reservation == reservations_.end() ? 0 : reservation->second.count;
  if (auto it = entries_.find(jti); it != entries_.end()) {
    if (it->second.consumed) throw TicketSecurityError::agentTicketReplayed();
    if (it->second.blocked || it->second.attempts >= attemptLimit_ - reserved) {
      throw TicketSecurityError::agentTicketAttemptLimit();
    }
  } else if (reserved >= attemptLimit_) {
    throw TicketSecurityError::agentTicketAttemptLimit();
  }
  Reservation& held = reservations_[jti];
  held.count = reserved + 1;
  held.expiresAt = std::max(held.expiresAt, expiresAt);
}

std::int64_t TicketJTIReplayStore::outstandingReservations(const std::string& jti) const {
  std::lock_guard lock(mutex_);
  auto it = reservations_.find(jti);
  return it == reservations_.end() ? 0 : it->second.count;
}

void TicketJTIReplayStore::recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt,
                                             Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  purgeLocked(now);
  settleReservationLocked(jti);
  auto [it, inserted] = entries_.try_emplace(jti, Entry{.expiresAt = expiresAt});
  Entry& entry = it->second;
  entry.expiresAt = std::max(entry.expiresAt, expiresAt);
  if (entry.attempts < std::numeric_limits<std::int64_t>::max()) ++entry.attempts;
  if (entry.attempts < attemptLimit_) return;
  // Stored blocked before the refusal, so later checks refuse the ticket too.
  entry.blocked = true;
  throw TicketSecurityError::agentTicketAttemptLimit();
}

bool TicketJTIReplayStore::consumeSign(const std::string& jti, Clock::TimePoint expiresAt,
                                       Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  purgeLocked(now);
  auto it = entries_.find(jti);
  std::int64_t attempts = 0;
  if (it != entries_.end()) {
    if (it->second.consumed) throw TicketSecurityError::agentTicketReplayed();
    attempts = it->second.attempts;
  }
  entries_.insert_or_assign(
      jti, Entry{.attempts = attempts, .blocked = false, .consumed = true, .expiresAt = expiresAt});
  settleReservationLocked(jti);
  return true;
}

std::size_t TicketJTIReplayStore::consumedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const auto& item) { return item.second.consumed; }));
}

std::optional<TicketJTIReplayStore::Entry> TicketJTIReplayStore::entry(
    const std::string& jti) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(jti);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TicketJTIReplayStore::ensureNotConsumed(const std::string& jti) {
  ensureNotConsumed(jti, clock_->now());
}
void TicketJTIReplayStore::ensureUsableForSign(const std::string& jti, Clock::TimePoint expiresAt) {
  ensureUsableForSign(jti, expiresAt, clock_->now());
}
void TicketJTIReplayStore::reserveSignAttempt(const std::string& jti, Clock::TimePoint expiresAt) {
  reserveSignAttempt(jti, expiresAt, clock_->now());
}
void TicketJTIReplayStore::recordSignFailure(const std::string& jti, Clock::TimePoint expiresAt) {
  recordSignFailure(jti, expiresAt, clock_->now());
}
bool TicketJTIReplayStore::consumeSign(const std::string& jti, Clock::TimePoint expiresAt) {
  return consumeSign(jti, expiresAt, clock_->now());
}

}  // namespace velkor
