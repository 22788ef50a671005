#include "core/ticket/TicketTime.h"

#include <chrono>
#include <cmath>

namespace velkor::TicketTime {

namespace {

using Duration = Clock::TimePoint::duration;
using Rep = Duration::rep;

// Nanoseconds (or whatever the clock ticks in) as a long double, clamped to the clock's range.
Clock::TimePoint clampTicks(long double ticks) {
  constexpr auto minTicks = static_cast<long double>(Duration::min().count());
  constexpr auto maxTicks = static_cast<long double>(Duration::max().count());
  if (ticks <= minTicks) return Clock::TimePoint(Duration::min());
  if (ticks >= maxTicks) return Clock::TimePoint(Duration::max());
  return Clock::TimePoint(Duration(static_cast<Rep>(ticks)));
}

constexpr long double ticksPerSecond = static_cast<long double>(Duration::period::den) /
                                       static_cast<long double>(Duration::period::num);

}  // namespace

Clock::TimePoint fromUnixSeconds(std::int64_t seconds) {
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds > limit) return Clock::TimePoint(Duration::max());
  if (seconds < -limit) return Clock::TimePoint(Duration::min());
  return Clock::TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)));
}

Clock::TimePoint addSeconds(Clock::TimePoint time, double seconds) {
  if (std::isnan(seconds) || seconds == 0) return time;
  if (std::isinf(seconds)) {
    return Clock::TimePoint(seconds > 0 ? Duration::max() : Duration::min());
  }
  // Whole and fractional parts apart, so that whole seconds stay exact for any base time.
  double whole = 0;
  double fraction = std::modf(seconds, &whole);
  long double ticks = static_cast<long double>(time.time_since_epoch().count()) +
                      static_cast<long double>(whole) * ticksPerSecond +
                      std::roundl(static_cast<long double>(fraction) * ticksPerSecond);
  return clampTicks(ticks);
}

}  // namespace velkor::TicketTime
