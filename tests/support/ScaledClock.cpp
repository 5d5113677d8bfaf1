#include "tests/support/ScaledClock.h"

ScaledClock::ScaledClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {
  KClock::SetCurrent(this);
}

ScaledClock::~ScaledClock() { KClock::SetCurrent(nullptr); }

KClock::TimePoint ScaledClock::Now() const {
  return TimePoint() + std::chrono::duration_cast<Milliseconds>((std::chrono::steady_clock::now() - start_) * factor_);
}

bool ScaledClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) const {
  while (!ready()) {
    const TimePoint now = Now();
    if (now >= deadline) return false;
    cv.wait_for(lock, (deadline - now) / factor_ + std::chrono::milliseconds(1));
  }
  return true;
}
