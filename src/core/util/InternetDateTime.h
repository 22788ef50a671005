#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/Clock.h"

namespace velkor {

// "2026-03-01T09:05:00Z": UTC, whole seconds (cut toward the earlier second), four-digit year.
std::string internetDateTime(Clock::TimePoint time);
std::string internetDateTime(std::chrono::sys_seconds time);

// Internet date-time with "Z" or a numeric offset ("+03:00") and no fraction; nothing when
// malformed or outside the clock's range.
std::optional<Clock::TimePoint> parseInternetDateTime(std::string_view text);

}  // namespace velkor
