#include "foundation/threads/OnlineWait.h"

#include <condition_variable>
#include <mutex>

#include "foundation/threads/KClock.h"

namespace {

// Kept to the end of the program: threads may still be stopped while it exits.
std::mutex& WakeLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::condition_variable& WakeSignal() {
  static auto* signal = new std::condition_variable;
  return *signal;
}

}  // namespace

void WakeStoppableWaits() {
  // Taken and let go, so that a pause between its test and its wait cannot miss the wake.
  { std::lock_guard<std::mutex> lock(WakeLock()); }
  WakeSignal().notify_all();
}

bool PauseUnlessStopped(int milliseconds, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(WakeLock());
  if (stopped()) return true;
  if (milliseconds <= 0) return false;
  return KClock::Current().WaitFor(WakeSignal(), lock, KClock::Milliseconds(milliseconds), stopped);
}

OnlineWaitEnd WaitUntilOnline(const OnlineWait& wait) {
  if (wait.online(!wait.probeFirst)) return OnlineWaitEnd::kOnline;
  while (!wait.stopped()) {
    if (wait.pause)
      wait.pause(wait.pollMs);
    else
      PauseUnlessStopped(wait.pollMs, wait.stopped);
    if (wait.stopped()) break;
    if (wait.online(true)) return OnlineWaitEnd::kBackOnline;
  }
  return OnlineWaitEnd::kStopped;
}
