// QueuedSyncOperation: one sync of one sync folder. The sync manager makes it, keeps it in
// its queue (the links) and hands it to one sync job, whose downloads run through a
// restore task. It carries its own copy of the folder's settings, the event that caused
// it, its cancel flag and the counters that operation reports read while the job runs.
//
// Threads: the sync manager's threads make, queue and destroy it; the job's thread writes
// the counters; the threads that serve the service link read them through the three
// reading operations; Cancel may come from any thread and is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/BackupDirectoryConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/OnlineWait.h"
#include "sync/events/SyncFileSystemEvent.h"

class KestrelDiskBase;

class QueuedSyncOperation : public KestrelListNode<1> {
 public:
  // folder is copied with its modified flags, so a later change of the configuration
  // alters no queued or running operation. The disk is not owned; event is null for a
  // full sync of the folder. queueTime is in seconds since 1970. Counters start at 0 and
  // the cancel flag is clear.
  QueuedSyncOperation(const BackupDirectoryConfig& folder, KestrelDiskBase* disk,
                      std::unique_ptr<SyncFileSystemEvent> event, bool newFolder, int64_t queueTime);
  virtual ~QueuedSyncOperation();
  QueuedSyncOperation(const QueuedSyncOperation&) = delete;
  QueuedSyncOperation& operator=(const QueuedSyncOperation&) = delete;

  // The bytes planned for the run.
  virtual int64_t GetMaxProgress();
  // The bytes transferred so far: downloaded plus uploaded.
  virtual int64_t GetProgress();
  // Seconds since the operation was queued (GetCurrentTime), held to 32 bits.
  virtual int32_t GetElapsedTime();

  const BackupDirectoryConfig& Folder() const { return folder_; }
  KestrelDiskBase* Disk() const { return disk_; }
  int GetOperationType() const { return operationType_; }
  // The event that caused the operation; null for a full sync.
  const SyncFileSystemEvent* Event() const { return event_.get(); }
  // The job starts the folder's state database afresh.
  bool IsNewFolder() const { return newFolder_; }
  int64_t QueueTime() const { return queueTime_; }

  // Asks the running job, its local search and its download run to stop; a wait of the
  // run for the network ends at once.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    WakeStoppableWaits();
  }
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The flag itself, for long operations that look at it between their steps.
  const std::atomic<bool>& CancelFlag() const { return cancelled_; }

  // The counters, each under the operation's mutex.
  void AddBytesDownloaded(int64_t bytes);
  void AddBytesUploaded(int64_t bytes);
  void AddMaxProgress(int64_t bytes);
  void SetPendingActions(int count);
  int64_t BytesDownloaded();
  int64_t BytesUploaded();
  int PendingActions();

 private:
  const BackupDirectoryConfig folder_;
  KestrelDiskBase* const disk_;
  const int operationType_ = SyncFiles;
  const std::unique_ptr<SyncFileSystemEvent> event_;
  std::atomic<bool> cancelled_{false};
  const bool newFolder_;
  const int64_t queueTime_;
  KFastMutex countersLock_;
  int64_t bytesDownloaded_ = 0;  // guarded by countersLock_
  int64_t bytesUploaded_ = 0;    // guarded by countersLock_
  int pendingActions_ = 0;       // guarded by countersLock_
  int64_t maxProgress_ = 0;      // guarded by countersLock_
};
