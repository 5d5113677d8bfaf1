// A KClock that moves only when a test advances it. While installed (it installs itself
// for its lifetime), timed waits end when Advance carries it past their deadline or when
// what they wait for happens. Any thread may use it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/threads/KClock.h"

class ManualClock : public KClock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) const override;
  // 1 ms until the deadline is reached (a moved clock is seen within a millisecond), then 0.
  int64_t PollMilliseconds(TimePoint deadline) const override;

  void Advance(int64_t milliseconds);
  // Timed waits in progress.
  int Waiters() const { return waiters_.load(); }
  // Timed waits that have ended so far (counted once the waiter has left the count of
  // waits in progress).
  int64_t FinishedWaits() const { return finished_.load(); }
  // Blocks (in real time, at most 10 s) until at least n timed waits are in progress;
  // false when that never happened.
  bool AwaitWaiters(int n) const;
  // Milliseconds advanced so far.
  int64_t Elapsed() const;

 private:
  mutable std::mutex lock_;
  int64_t elapsedMs_ = 0;  // guarded by lock_
  mutable std::atomic<int> waiters_{0};
  mutable std::atomic<int64_t> finished_{0};
};
