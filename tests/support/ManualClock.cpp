#include "tests/support/ManualClock.h"

#include <thread>

#include "tests/support/Eventually.h"

ManualClock::ManualClock() { KClock::SetCurrent(this); }

// A thread of the code under test may still be in a timed wait when the test ends: the
// clock is uninstalled, its waits end as if their deadline had come (the waiter's next wait
// is on the clock installed then), and only once none is left is the clock destroyed.
ManualClock::~ManualClock() {
  KClock::SetCurrent(nullptr);
  std::unique_lock<std::mutex> guard(lock_);
  retired_ = true;
  while (inProgress_ > 0) {
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard.lock();
  }
}

KClock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(lock_);
  return TimePoint() + Milliseconds(elapsedMs_);
}

bool ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) const {
  int64_t seen;  // the Advance count when this wait last looked at the clock
  {
    std::lock_guard<std::mutex> guard(lock_);
    seen = advances_ - 1;  // a new wait counts as unsettled until its first look
    inProgress_++;
    unsettled_++;
    waiting_.insert(std::this_thread::get_id());
  }
  waiters_++;
  // The waiter cannot know when the test moves the clock, so it looks again every
  // millisecond of real time as well as on every wake of cv.
  bool result;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    TimePoint now;
    {
      std::lock_guard<std::mutex> guard(lock_);
      now = retired_ ? deadline : TimePoint() + Milliseconds(elapsedMs_);
      if (seen != advances_) {
        seen = advances_;
        unsettled_--;
      }
    }
    if (now >= deadline) {
      result = false;
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  {
    // The last use of the clock by this wait: the destructor waits for it.
    std::lock_guard<std::mutex> guard(lock_);
    waiters_--;
    finished_++;
    if (seen != advances_) unsettled_--;
    inProgress_--;
    waiting_.erase(waiting_.find(std::this_thread::get_id()));
  }
  return result;
}

int64_t ManualClock::PollMilliseconds(TimePoint deadline) const {
  polls_++;
  return Now() >= deadline ? 0 : 1;
}

void ManualClock::Advance(int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(lock_);
  elapsedMs_ += milliseconds;
  advances_++;
  unsettled_ = inProgress_;
}

bool ManualClock::AwaitWaiters(int n) const {
  return Eventually([&] { return waiters_.load() >= n; });
}

int ManualClock::WaitersOn(std::thread::id thread) const {
  std::lock_guard<std::mutex> guard(lock_);
  return int(waiting_.count(thread));
}

bool ManualClock::AwaitSettled() const {
  return Eventually([&] {
    std::lock_guard<std::mutex> guard(lock_);
    return unsettled_ == 0;
  });
}

int64_t ManualClock::Elapsed() const {
  std::lock_guard<std::mutex> lock(lock_);
  return elapsedMs_;
}
