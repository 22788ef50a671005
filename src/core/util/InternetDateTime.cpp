#include "core/util/InternetDateTime.h"

#include <chrono>
#include <cstdio>
#include <string_view>

namespace velkor {

namespace {

bool parseDigits(std::string_view text, std::size_t offset, std::size_t count, int& out) {
  if (offset + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string internetDateTime(Clock::TimePoint time) {
  return internetDateTime(std::chrono::floor<std::chrono::seconds>(time));
}

std::string internetDateTime(std::chrono::sys_seconds seconds) {
  using namespace std::chrono;
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<Clock::TimePoint> parseInternetDateTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20) return std::nullopt;
  if (!parseDigits(text, 0, 4, year) || text[4] != '-' || !parseDigits(text, 5, 2, month) ||
      text[7] != '-' || !parseDigits(text, 8, 2, day) || text[10] != 'T' ||
      !parseDigits(text, 11, 2, hour) || text[13] != ':' || !parseDigits(text, 14, 2, minute) ||
      text[16] != ':' || !parseDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int offsetHours = 0, offsetMins = 0;
    if (!parseDigits(zone, 1, 2, offsetHours) || !parseDigits(zone, 4, 2, offsetMins) ||
        offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes = (offsetHours * 60 + offsetMins) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_seconds value = sys_days(ymd) + hours(hour) + minutes(minute) +
                            std::chrono::seconds(second) - minutes(offsetMinutes);
  // The clock counts in a unit finer than seconds; refuse dates it cannot represent.
  const auto limit = floor<std::chrono::seconds>(Clock::TimePoint::max()).time_since_epoch();
  const auto lowest = ceil<std::chrono::seconds>(Clock::TimePoint::min()).time_since_epoch();
  if (value.time_since_epoch() > limit || value.time_since_epoch() < lowest) return std::nullopt;
  return time_point_cast<Clock::TimePoint::duration>(value);
}

}  // namespace velkor
