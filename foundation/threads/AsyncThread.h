// AsyncThread: a named thread with a start, a polled stop request and a join. The owner
// calls Start, Stop, Join and the destructor from one thread; RequestStop may come from
// any thread; Run, Sleep and StopRequested belong to the object's own thread.
//
// Every subclass calls Stop() in its own destructor: once it has run, Run's object is
// gone, and the base destructor can only join.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/base/CStr.h"

class AsyncThread {
 public:
  explicit AsyncThread(const char* name);
  virtual ~AsyncThread();
  AsyncThread(const AsyncThread&) = delete;
  AsyncThread& operator=(const AsyncThread&) = delete;

  // Starts the thread unless it is running; a thread whose body has returned is joined
  // first. raisePriority asks for 2 above the default priority where the scheduling
  // policy has room for it. Throws "xFailed" when no thread can be created.
  void Start(bool raisePriority = false);
  // Sets the stop request and wakes Sleep and the stoppable waits (OnlineWait.h);
  // overrides also wake what their body waits on.
  virtual void RequestStop();
  // RequestStop (virtually), then joins the thread.
  void Stop();
  // Joins the thread without asking it to stop.
  void Join();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  const CStr& Name() const { return name_; }

 protected:
  // The thread body. It polls StopRequested (or is woken by an overriding RequestStop).
  virtual void Run() = 0;

  // Sleeps whole steps of 250 ms until at least the given milliseconds have passed (a
  // request of 1 ms sleeps 250 ms); returns early once a stop is requested, and at once
  // for 0 or less or when a stop is already requested. Time comes from KClock.
  void Sleep(int milliseconds);

 private:
  static intptr_t ThreadMain(void* self);
  void WakeSleep();

  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> joinable_{false};
  pthread_t thread_{};
  CStr name_;
  std::mutex sleepLock_;  // pairs stop requests with sleepers
  std::condition_variable sleepWake_;
};
