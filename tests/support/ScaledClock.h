// A KClock whose time runs a fixed factor faster than real time, for tests that let
// background threads run their timed loops for real but in less time. It installs
// itself for its lifetime. Any thread may use it.
#pragma once

#include <chrono>

#include "foundation/threads/KClock.h"

class ScaledClock : public KClock {
 public:
  explicit ScaledClock(int factor);
  ~ScaledClock() override;

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) const override;

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point start_;
};
