#include "tests/support/SteppingClock.h"

SteppingClock::SteppingClock() { KClock::SetCurrent(this); }

SteppingClock::~SteppingClock() { KClock::SetCurrent(nullptr); }

KClock::TimePoint SteppingClock::Now() const { return TimePoint() + Milliseconds(elapsedMs_.load()); }

bool SteppingClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline,
                              const std::function<bool()>& ready) const {
  if (ready()) return true;
  const int64_t target = std::chrono::duration_cast<Milliseconds>(deadline - TimePoint()).count();
  int64_t now = elapsedMs_.load();
  while (now < target && !elapsedMs_.compare_exchange_weak(now, target)) {
  }
  return ready();
}
