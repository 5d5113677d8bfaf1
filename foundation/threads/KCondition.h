// KCondition: a plain mutex with a condition variable. The owner signals with the mutex
// held; waiters hold it around Wait. Any thread may use it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/threads/KClock.h"

class KCondition {
 public:
  KCondition() = default;
  KCondition(const KCondition&) = delete;
  KCondition& operator=(const KCondition&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  // Wakes one waiter; the caller holds the mutex.
  void Signal() { condition_.notify_one(); }

  // With the mutex held by the caller: waits until done() answers true, for at most the
  // given whole seconds (KClock) when positive and without limit for 0 or less; answers
  // done(). The mutex is held again on return.
  template <class Done>
  bool Wait(int seconds, Done done) {
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    bool result;
    if (seconds > 0) {
      result = KClock::Current().WaitFor(condition_, lock, std::chrono::seconds(seconds), done);
    } else {
      condition_.wait(lock, done);
      result = true;
    }
    lock.release();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
};
