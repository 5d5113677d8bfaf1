// SyncManagerFsEventsWatchdog: polls the sync folders of one online disk every 2 s and,
// when one that was unavailable (its volume unmounted, the folder missing) is back,
// restarts the disk's file-system monitor and queues a full sync of the disk.
//
// Threads: made, started, stopped and destroyed by its SyncManager (Start and Stop of the
// manager); the body runs on "SyncManagerFsEventsWatchdog" and calls the manager's
// RestartFileSystemMonitor and QueueFullSync, which take their own locks.
#pragma once

#include <atomic>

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

  // Passes finished since the thread last started (tests wait on it).
  int Passes() const { return passes_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  SyncManager* const syncManager_;
  ISyncBucket* const bucketManager_;
  std::atomic<int> passes_{0};
};
