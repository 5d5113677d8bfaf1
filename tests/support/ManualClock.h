// A KClock that moves only when a test advances it. While installed (it installs itself
// for its lifetime), timed waits end when Advance carries it past their deadline or when
// what they wait for happens. Any thread may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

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
  // Timed waits in progress on the thread.
  int WaitersOn(std::thread::id thread) const;
  // Timed waits that have ended so far (counted once the waiter has left the count of
  // waits in progress).
  int64_t FinishedWaits() const { return finished_.load(); }
  // Blocks until at least n timed waits are in progress; false when that never happened
  // (the wait gives up only at the hang guard of Eventually).
  bool AwaitWaiters(int n) const;
  // Blocks until every timed wait in progress has compared the clock, as last advanced,
  // with its deadline: each has then either ended (FinishedWaits counts it) or gone on
  // waiting. After Advance, this is the point where a wait that should not end yet can be
  // seen still waiting. False when that never happened (the hang guard of Eventually).
  bool AwaitSettled() const;
  // PollMilliseconds calls so far: a loop that polls with it has gone round once per call.
  int64_t Polls() const { return polls_.load(); }
  // Milliseconds advanced so far.
  int64_t Elapsed() const;

 private:
  mutable std::mutex lock_;
  int64_t elapsedMs_ = 0;       // guarded by lock_
  int64_t advances_ = 0;        // guarded by lock_; Advance calls so far
  bool retired_ = false;        // guarded by lock_; set by the destructor: waits in progress end
  mutable int inProgress_ = 0;  // guarded by lock_; timed waits in progress
  mutable int unsettled_ = 0;   // guarded by lock_; of those, waits yet to look at the clock since its last advance
  mutable std::multiset<std::thread::id> waiting_;  // guarded by lock_; the threads of the waits in progress
  mutable std::atomic<int> waiters_{0};
  mutable std::atomic<int64_t> finished_{0};
  mutable std::atomic<int64_t> polls_{0};
};
