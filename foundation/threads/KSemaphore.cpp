#include "foundation/threads/KSemaphore.h"

#include "foundation/threads/KClock.h"

void KSemaphore::Create(int64_t initialCount) {
  std::lock_guard<std::mutex> lock(lock_);
  count_ = initialCount;
}

void KSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(lock_);
  available_.wait(lock, [this] { return count_ > 0; });
  count_--;
}

bool KSemaphore::WaitTimeout(int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(lock_);
  const auto ready = [this] { return count_ > 0; };
  if (!ready()) {
    if (milliseconds <= 0) return false;
    if (!KClock::Current().WaitFor(available_, lock, KClock::Milliseconds(milliseconds), ready)) return false;
  }
  count_--;
  return true;
}

bool KSemaphore::TryWait() {
  std::lock_guard<std::mutex> lock(lock_);
  if (count_ <= 0) return false;
  count_--;
  return true;
}

void KSemaphore::Signal(int64_t n) {
  if (n <= 0) return;
  // Notified under the lock: a waiter that takes the signal may destroy the semaphore
  // as soon as it returns, which it cannot do before the signaller has let go of it.
  std::lock_guard<std::mutex> lock(lock_);
  count_ += n;
  if (n == 1)
    available_.notify_one();
  else
    available_.notify_all();
}
