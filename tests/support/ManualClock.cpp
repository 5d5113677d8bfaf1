#include "tests/support/ManualClock.h"

#include <thread>

ManualClock::ManualClock() { KClock::SetCurrent(this); }

ManualClock::~ManualClock() { KClock::SetCurrent(nullptr); }

KClock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(lock_);
  return TimePoint() + Milliseconds(elapsedMs_);
}

bool ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) const {
  waiters_++;
  // The waiter cannot know when the test moves the clock, so it looks again every
  // millisecond of real time as well as on every wake of cv.
  bool result;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (Now() >= deadline) {
      result = false;
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  waiters_--;
  finished_++;
  return result;
}

int64_t ManualClock::PollMilliseconds(TimePoint deadline) const { return Now() >= deadline ? 0 : 1; }

void ManualClock::Advance(int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(lock_);
  elapsedMs_ += milliseconds;
}

bool ManualClock::AwaitWaiters(int n) const {
  for (int i = 0; i < 10000; i++) {
    if (waiters_.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int64_t ManualClock::Elapsed() const {
  std::lock_guard<std::mutex> lock(lock_);
  return elapsedMs_;
}
