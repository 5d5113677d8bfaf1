// KThreadPool: a pool of named threads fed through one count of signals; a signal wakes
// a waiting thread only when one waits, after letting go of the count's mutex, so the
// woken thread does not block on it again. The owner keeps its units of work in a
// structure of its own and posts one signal per unit; each pool thread runs the entry,
// which loops on WaitForWork. Post and WaitForWork may be called from any thread; Start,
// Shutdown and the destructor by the owner only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/threads/KestrelThread.h"

class KThreadPool {
 public:
  explicit KThreadPool(const char* name);
  // Shuts the pool down without a limit and waits until every thread has ended.
  ~KThreadPool();
  KThreadPool(const KThreadPool&) = delete;
  KThreadPool& operator=(const KThreadPool&) = delete;

  // Stores the entry, its argument and the maximum, then starts the initial threads.
  // Threads of an earlier run are waited for first. Answers the last SpawnThread result.
  int Start(int initialThreads, int maxThreads, KThreadEntry entry, void* argument);
  // Starts one more thread: answers the new thread count, or the negated error number
  // when the thread could not be created (then nothing is counted).
  int SpawnThread();
  // One unit of work: starts a thread first when no idle thread is left for it (idle
  // threads already woken for earlier units do not count) and fewer than the maximum
  // run, then signals once.
  void Post();
  // Called by a pool thread before each unit of work: waits for a signal; false when
  // the pool is shutting down (the thread must end; it is no longer counted).
  bool WaitForWork();
  // Marks the pool shutting down, wakes every thread and waits until all have left
  // WaitForWork, or until the limit (milliseconds, KClock; 0: none) has passed. Both
  // counts read 0 afterwards. Work posted and not yet taken is abandoned.
  void Shutdown(int64_t milliseconds);

  int64_t IdleCount() const { return idle_.load(std::memory_order_acquire); }
  int64_t ThreadCount() const { return threads_.load(std::memory_order_acquire); }

 private:
  // Creates one pool thread and keeps its handle; answers pthread_create's result.
  int CreatePoolThread();
  // Wakes and joins every thread started so far.
  void JoinAll();
  void Signal(int64_t n);

  // The pool outlives every thread that waits on these (the destructor joins them), so
  // a signal may notify after unlocking.
  std::mutex workLock_;
  std::condition_variable workReady_;
  int64_t work_ = 0;         // guarded by workLock_: signals not yet taken
  int64_t workWaiters_ = 0;  // guarded by workLock_
  KThreadEntry entry_ = nullptr;
  int maxThreads_ = 0;
  std::atomic<int64_t> idle_{0};
  std::atomic<int64_t> threads_{0};
  std::atomic<int64_t> signalled_{0};  // units posted and not yet taken by a thread
  void* argument_ = nullptr;
  std::atomic<bool> shuttingDown_{false};
  CStr name_;

  std::mutex lock_;
  std::condition_variable threadLeft_;
  std::vector<pthread_t> handles_;  // guarded by lock_; joined by Shutdown, Start, destructor
};
