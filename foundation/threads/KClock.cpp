/*
 * Supplies the clock behind timed waits: a steady-clock default and an atomic pointer that can put
 * another in its place.
 */
#include "foundation/threads/KClock.h"

#include <atomic>

namespace {

class SteadyClock final : public KClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
};

const SteadyClock g_steadyClock;
std::atomic<const KClock*> g_currentClock{nullptr};

}  // namespace

int64_t KClock::PollMilliseconds(TimePoint deadline) const {
  const auto left = deadline - Now();
  if (left <= TimePoint::duration::zero()) return 0;
  // Rounds up, so 0.4 ms left gives 1; a 0 would claim that the deadline had passed.
  return std::chrono::ceil<Milliseconds>(left).count();
}

const KClock& KClock::Current() {
  const KClock* clock = g_currentClock.load(std::memory_order_acquire);
  return clock ? *clock : g_steadyClock;
}

void KClock::SetCurrent(const KClock* clock) { g_currentClock.store(clock, std::memory_order_release); }

void SleepOnClock(int milliseconds) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  // Nothing notifies cv and the condition stays false, so only the deadline ends the wait and a
  // spurious wake cannot shorten it.
  KClock::Current().WaitFor(cv, lock, KClock::Milliseconds(milliseconds), [] { return false; });
}
