#pragma once

#include <string>

#include "core/util/Clock.h"

namespace velkor {

// "2026-03-01T09:05:00Z": UTC, whole seconds (cut toward the earlier second), four-digit year.
std::string internetDateTime(Clock::TimePoint time);

}  // namespace velkor
