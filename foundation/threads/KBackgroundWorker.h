// KBackgroundWorker: a queue-fed worker thread that processes heap jobs one at a time,
// in the order queued. AddJob may be called from any thread; Pause and Resume come in
// pairs from one thread; the owner starts the worker (Start) and destroys it.
//
// Job derives from KestrelListNode<> (link index 0). Subclasses implement ProcessJob and
// call Stop() in their own destructor, so no job runs on a half-destroyed object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KCondition.h"
#include "foundation/threads/KSemaphore.h"

template <class Job>
class KBackgroundWorker : public AsyncThread {
 public:
  explicit KBackgroundWorker(const char* name) : AsyncThread(name) {}

  // Stops and joins the thread, then deletes the jobs still queued.
  ~KBackgroundWorker() override {
    Stop();
    queue_.RemoveAll(true);
  }

  // Queues a job; the worker owns it from now on. While another thread has paused the
  // worker, waits for its Resume (or a stop request).
  void AddJob(Job* job) {
    std::unique_lock<std::mutex> lock(pauseLock_);
    if (PausedByOtherThread() && !StopRequested()) {
      heldAdds_++;
      unpaused_.wait(lock, [this] { return !PausedByOtherThread() || StopRequested(); });
      heldAdds_--;
    }
    queue_.AddTail(job);
    jobCount_.Signal();
  }

  // Holds off other threads' AddJob until Resume, then waits until every job queued so
  // far has been processed: true when the worker reported its queue empty (at once when
  // the thread is not running), false when the given whole seconds (KClock; 0: no
  // limit) ran out or a stop was requested, a job still running or not. The worker
  // stays paused either way.
  bool Pause(int seconds) {
    {
      std::unique_lock<std::mutex> lock(pauseLock_);
      unpaused_.wait(lock, [this] { return !PausedByOtherThread(); });
      pauseDepth_++;
      pausedBy_ = std::this_thread::get_id();
    }
    if (!IsRunning()) return true;
    KScopedLockT<KCondition> idleLock(idle_);
    idleReported_ = false;
    // Every job queued before this signal is taken before it.
    jobCount_.Signal();
    // A stop ends the wait too: the loop then leaves without reporting its queue.
    waitingPauses_++;
    idle_.Wait(seconds, [this] { return idleReported_ || StopRequested(); });
    waitingPauses_--;
    return idleReported_;
  }

  // Ends the pause of the calling thread; a thread that has not paused changes nothing.
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(pauseLock_);
      if (pauseDepth_ == 0 || pausedBy_ != std::this_thread::get_id()) return;
      pauseDepth_--;
    }
    unpaused_.notify_all();
  }

  // Also wakes the loop, a waiting Pause and waiting AddJob calls.
  void RequestStop() override {
    AsyncThread::RequestStop();
    {
      std::lock_guard<std::mutex> lock(pauseLock_);
      unpaused_.notify_all();
    }
    {
      KScopedLockT<KCondition> idleLock(idle_);
      idle_.Signal();
    }
    jobCount_.Signal();
  }

  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
  int QueuedJobs() const { return queue_.Count(); }
  // For tests that wait for a thread to be held: AddJob calls waiting for another
  // thread's Resume, and Pause calls waiting for the queue to be processed.
  int HeldAdds() const { return heldAdds_.load(); }
  int WaitingPauses() const { return waitingPauses_.load(); }

 protected:
  // One job, on the worker's thread. Exceptions are dropped; the job is deleted after.
  virtual void ProcessJob(Job* job) = 0;

  void Run() override {
    if (StopRequested()) return;
    do {
      jobCount_.Wait();
      if (StopRequested()) break;
      Job* job;
      {
        // Finding the queue empty and reporting it are one step for Pause.
        KScopedLockT<KCondition> idleLock(idle_);
        job = queue_.PopFirst();
        if (!job) {
          idleReported_ = true;
          idle_.Signal();
          continue;
        }
      }
      busy_.store(true, std::memory_order_release);
      try {
        ProcessJob(job);
      } catch (...) {
      }
      delete job;
      busy_.store(false, std::memory_order_release);
    } while (!StopRequested());
  }

 private:
  // With pauseLock_ held.
  bool PausedByOtherThread() const { return pauseDepth_ > 0 && pausedBy_ != std::this_thread::get_id(); }

  KestrelList<Job, KFastMutex, 0> queue_;
  KSemaphore jobCount_;  // one signal per queued job, plus one per Pause and stop
  std::mutex pauseLock_;
  std::condition_variable unpaused_;
  int pauseDepth_ = 0;        // guarded by pauseLock_
  std::thread::id pausedBy_;  // guarded by pauseLock_
  std::atomic<bool> busy_{false};
  std::atomic<int> heldAdds_{0};
  std::atomic<int> waitingPauses_{0};
  KCondition idle_;
  bool idleReported_ = false;  // guarded by idle_
};
