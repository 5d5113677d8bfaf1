// A KClock for simulated time in one thread: every timed wait whose condition is not
// met ends at once by moving the clock to the wait's deadline, so a loop that sleeps
// runs through minutes of clock time in milliseconds. It installs itself for its
// lifetime. Meant for code that waits on one thread; waits on several threads at once
// would move the clock for each other.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/threads/KClock.h"

class SteppingClock : public KClock {
 public:
  SteppingClock();
  ~SteppingClock() override;

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) const override;

  void Advance(int64_t milliseconds) { elapsedMs_ += milliseconds; }
  // Milliseconds of clock time so far.
  int64_t Elapsed() const { return elapsedMs_.load(); }

 private:
  mutable std::atomic<int64_t> elapsedMs_{0};
};
