/*
 * Start sets a deadline on the clock and Arm sets the toolkit timer. Each wake while running
 * either arms again, because the deadline is still ahead, or fires Notify.
 */
#include "monitor/ui/ClockTimer.h"

#include <algorithm>

ClockTimer::ClockTimer() : waker_(*this) {}

ClockTimer::~ClockTimer() { waker_.Stop(); }

void ClockTimer::Start(int milliseconds, bool oneShot) {
  interval_ = milliseconds;
  oneShot_ = oneShot;
  running_ = true;
  deadline_ = KClock::Current().Now() + KClock::Milliseconds(milliseconds);
  Arm();
}

void ClockTimer::Stop() {
  running_ = false;
  waker_.Stop();
}

void ClockTimer::Arm() {
  const int64_t wait = KClock::Current().PollMilliseconds(deadline_);
  // Long waits are cut up: 150000 ms first sleeps 60000, and OnWake then arms for the rest.
  waker_.StartOnce(static_cast<int>(std::clamp<int64_t>(wait, 1, 60000)));
}

void ClockTimer::OnWake() {
  if (!running_) return;
  if (KClock::Current().Now() < deadline_) {
    Arm();
    return;
  }
  if (oneShot_) {
    running_ = false;
  } else {
    // Counted from the old deadline, not from now, so late wakes do not add up.
    deadline_ += KClock::Milliseconds(interval_);
  }
  const KClock::TimePoint fired = deadline_;
  Notify();
  // Notify may have stopped or restarted the timer; a restart armed it already.
  if (running_ && deadline_ == fired) Arm();
}
