// The time source of every wait with a limit (thread sleeps, semaphore and condition
// time-outs, pool shutdown), so tests can replace it with a clock they move by hand.
// Any thread may use the current clock; install another only while no timed wait runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class KClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Milliseconds = std::chrono::milliseconds;

  virtual ~KClock() = default;

  virtual TimePoint Now() const = 0;

  // Waits on cv, whose mutex the caller holds through lock, until ready() answers true
  // or the clock reaches deadline; answers ready(). Wakes of cv re-test ready().
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& ready) const = 0;

  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Milliseconds limit,
               const std::function<bool()>& ready) const {
    return WaitUntil(cv, lock, Now() + limit, ready);
  }

  // For waits that cannot sleep on a condition variable (poll() on descriptors): the
  // real milliseconds such a wait may block on its way to deadline before it looks at
  // Now() again; 0 once the deadline has passed. By default the time left on this clock.
  virtual int64_t PollMilliseconds(TimePoint deadline) const;

  // The clock waits use: the system's steady clock unless another was installed.
  static const KClock& Current();
  // Installs a clock; null brings back the system clock.
  static void SetCurrent(const KClock* clock);
};

// Sleeps for the given time on the current clock (a manual clock ends it when moved on);
// the default pause of retry loops.
void SleepOnClock(int milliseconds);
