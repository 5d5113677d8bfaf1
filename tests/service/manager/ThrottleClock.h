// The process's password throttle on a clock the test moves by hand, emptied before and
// after. Header-only; one at a time, on the test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "service/manager/PasswordThrottle.h"

class ThrottleClock {
 public:
  ThrottleClock() {
    PasswordThrottle& throttle = PasswordThrottle::Shared();
    throttle.Reset();
    throttle.SetTimeSource([this] { return KClock::TimePoint() + std::chrono::milliseconds(ms_.load()); });
  }
  ~ThrottleClock() {
    PasswordThrottle& throttle = PasswordThrottle::Shared();
    throttle.SetTimeSource({});
    throttle.Reset();
  }
  ThrottleClock(const ThrottleClock&) = delete;
  ThrottleClock& operator=(const ThrottleClock&) = delete;

  void Advance(int64_t milliseconds) { ms_ += milliseconds; }

 private:
  std::atomic<int64_t> ms_{int64_t(1) << 30};  // about twelve days on
};
