// KSemaphore: a counting semaphore. Any thread may signal and wait; a thread whose Wait
// took the last signal may destroy it at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class KSemaphore {
 public:
  explicit KSemaphore(int64_t initialCount = 0) : count_(initialCount) {}
  KSemaphore(const KSemaphore&) = delete;
  KSemaphore& operator=(const KSemaphore&) = delete;

  // Sets the count, dropping signals not yet taken. Only while nobody waits.
  void Create(int64_t initialCount);
  // Drops the signals not yet taken. Only while nobody waits.
  void Release() { Create(0); }

  // Waits for a signal without limit.
  void Wait();
  // Waits for a signal for at most the given milliseconds (KClock); true when taken.
  bool WaitTimeout(int64_t milliseconds);
  // Takes a signal only when one is there; true when taken.
  bool TryWait();
  // Signals n times (nothing for n of 0 or less).
  void Signal(int64_t n = 1);

 private:
  std::mutex lock_;
  std::condition_variable available_;
  int64_t count_;  // guarded by lock_
};
