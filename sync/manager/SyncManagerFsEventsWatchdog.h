// SyncManagerFsEventsWatchdog: polls the sync folders of one online disk every 2 s and,
// when one that was unavailable (its volume unmounted, the folder missing) is back,
// restarts the disk's file-system monitor and queues a full sync of the disk.
//
// Its pause runs on the steady clock, not on KClock: it is the sync manager's second
// thread, and tests that drive the manager's loop by a manual clock count that loop's
// waits alone; tests shorten the pause with SetInterval instead.
//
// Threads: made, started, stopped and destroyed by its SyncManager (Start and Stop of the
// manager); the body runs on "SyncManagerFsEventsWatchdog" and calls the manager's
// RestartFileSystemMonitor and QueueFullSync, which take their own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/threads/AsyncThread.h"

class ISyncBucket;
class SyncManager;

class SyncManagerFsEventsWatchdog : public AsyncThread {
 public:
  static constexpr int kCheckIntervalMs = 2000;

  // Neither is owned; both are required ("xAssertFailed" "NULL != syncManager",
  // "NULL != bucketManager").
  SyncManagerFsEventsWatchdog(SyncManager* syncManager, ISyncBucket* bucketManager);
  ~SyncManagerFsEventsWatchdog() override;

  // The pause between passes; set while the thread is not running.
  void SetInterval(int milliseconds) { intervalMs_.store(milliseconds, std::memory_order_release); }
  // Ends the pause at once.
  void RequestStop() override;

  // Passes finished since the thread last started (tests wait on it).
  int Passes() const { return passes_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  SyncManager* const syncManager_;
  ISyncBucket* const bucketManager_;
  std::atomic<int> passes_{0};
  std::atomic<int> intervalMs_{kCheckIntervalMs};
  std::mutex waitLock_;
  std::condition_variable wake_;
};
