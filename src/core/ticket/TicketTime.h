#pragma once

#include <cstdint>

#include "core/util/Clock.h"

// Conversions between ticket times (whole seconds since 1970, any 64-bit value a backend may
// sign) and clock time points, which cover only a few centuries. They clamp instead of
// overflowing, so that no ticket value can wrap a comparison around.
namespace velkor::TicketTime {

Clock::TimePoint fromUnixSeconds(std::int64_t seconds);

// `time` moved by `seconds` (fractions kept), clamped to the clock's range; NaN moves nothing.
Clock::TimePoint addSeconds(Clock::TimePoint time, double seconds);

}  // namespace velkor::TicketTime
