// What one hand-off to a route worker and the way back cost on this machine, as a function of how
// long the worker had been idle: the asio::post to a one-thread pool that a request's hand-off
// makes, with a promise for the way back, timed after idle gaps from none to 5 ms, once while the
// caller keeps its own core busy through the gap and once while it sleeps too. Back to back the
// worker is still awake; on a virtual machine whose idle virtual CPUs halt, a worker idle for
// longer than the host polls before halting takes a trip through the host to wake, and a signing
// through the API, whose hops follow 4 ms of token work, pays that on each of them.
//
// Usage: velkor-bench-wake-after-idle [hand-offs-per-gap]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkor::bench::median;

// Median microseconds of a hand-off and back after `gap` of idleness; the measuring thread spins
// through the gap when `busy`, else it sleeps through it too.
double handOffAfter(asio::thread_pool& pool, std::chrono::microseconds gap, bool busy, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    if (busy) {
      const auto until = Clock::now() + gap;
      while (Clock::now() < until) {
      }
    } else if (gap.count() > 0) {
      std::this_thread::sleep_for(gap);
    }
    const auto start = Clock::now();
    std::promise<void> done;
    auto back = done.get_future();
    asio::post(pool, [&done] { done.set_value(); });
    back.wait();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(std::move(times));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(11, std::atoi(argv[1])) : 201;
  asio::thread_pool pool(1);
  handOffAfter(pool, std::chrono::microseconds(0), true, count);  // warm-up
  double backToBack = 0;
  double afterFiveMilliseconds = 0;
  std::printf("worker idle before   hand-off and back (median of %d)\n", count);
  for (const int gap : {0, 50, 100, 200, 300, 500, 1000, 5000}) {
    const double busy = handOffAfter(pool, std::chrono::microseconds(gap), true, count);
    const double asleep = handOffAfter(pool, std::chrono::microseconds(gap), false, count);
    std::printf("%6d us             %7.1f us while the caller works, %7.1f us after it slept\n",
                gap, busy, asleep);
    if (gap == 0) backToBack = busy;
    if (gap == 5000) afterFiveMilliseconds = busy;
  }
  std::printf("RESULT name=hand_off_after_5ms_idle ours=%.1f peer=%.1f unit=us ratio=%.3f\n",
              afterFiveMilliseconds, backToBack, afterFiveMilliseconds / backToBack);
  return 0;
}
