#pragma once

#include <atomic>
#include <chrono>

namespace velkor {

// Every time-dependent rule (ticket times, JWKS lifetimes, replay expiry, certificate validity)
// reads one injected clock so that tests can move time.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& shared() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that only moves when told to; for tests and benchmarks.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::system_clock::now())
      : ticks_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(TimePoint::duration(ticks_.load())); }
  void set(TimePoint value) { ticks_ = value.time_since_epoch().count(); }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    ticks_ += std::chrono::duration_cast<TimePoint::duration>(by).count();
  }

 private:
  std::atomic<TimePoint::rep> ticks_;
};

}  // namespace velkor
