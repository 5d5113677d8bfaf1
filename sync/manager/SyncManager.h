// SyncManager: the folder-sync engine of one online disk. It keeps a queue of sync
// operations for the disk's sync folders, fills it from full syncs the service asks for,
// from its own local file-system monitor and from remote-change events the service routes
// to it, coalesces events that would only repeat work, and runs the queued operations one
// at a time, each as one SyncJob, on its thread "SyncManager". It also resets a folder's
// state database when the folder stops being synced.
//
// Threads: Start, Stop, Reconfigure and the destructor come from the per-disk manager's
// caller with the disk manager's mutex held; Cancel, CancelOperation, IsRunning, the
// reports, EnableSync, DisableSync, ResyncAll and QueueFullSync may come from any thread;
// events arrive on the monitors' threads; the loop and the sync job run on the manager's
// own thread, which is the only caller of the SyncJobHost operations and of
// WaitUntilOnline. The manager mutex guards the current operation and is never held while
// a job runs; the queue has its own recursive mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "backup/engine/ManagerTask.h"
#include "config/BucketConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/events/SyncFileSystemEvent.h"
#include "sync/events/SyncFsEventsMonitor.h"
#include "sync/job/SyncJob.h"

class KestrelDiskBase;
class OsxFsEventsMonitor;
class SyncManagerFsEventsWatchdog;

// What the sync manager needs of the per-disk manager that owns it (and, through it, of
// the disk manager). Called from the manager's threads without the manager mutex.
class ISyncManagerOwner : public ISyncBucket {
 public:
  // Drops the disk's cached listing and cached files of an online-disk folder.
  virtual void AnnounceRemoteFolderChanged(const char* remotePath) = 0;
  // The sync state of a local folder changed: folders were added or removed, or a
  // transfer began or ended below it.
  virtual void SyncFoldersChanged(const char* localFolder) = 0;
};

class SyncManager : public ManagerTask,
                    public AsyncThread,
                    public IObserver<SyncFileSystemEvent, int>,
                    public SyncJobHost {
 public:
  // The loop's waits: before the first look at the queue, between looks while the queue
  // holds work and while it is empty; the pause after a run before equal queued events
  // are dropped; the interval of the online checks of WaitUntilOnline.
  static constexpr int kStartDelayMs = 30000;
  static constexpr int kBusyPollMs = 5000;
  static constexpr int kIdlePollMs = 30000;
  static constexpr int kAfterRunPauseMs = 1000;
  static constexpr int kOnlineCheckMs = 1000;

  // Neither argument is owned; both are required ("xAssertFailed" "NULL != bucketManager",
  // "NULL != kestrelDisk"). The disk is the per-disk manager's format object (not its
  // write-back wrapper). The manager is stopped and enabled; its operation id is drawn.
  SyncManager(ISyncManagerOwner* bucketManager, KestrelDiskBase* kestrelDisk);
  // Stop, then the watchdog and the file-system monitor go.
  ~SyncManager() override;

  // ---- life cycle

  // Takes the enabled flag from the configuration root's enableSync, clears the abort
  // flag, starts the thread (no effect while it runs), marks the sync folders, watches
  // them with the file-system monitor and starts the watchdog.
  void Start();
  // Stops the watchdog and the monitor's watches, cancels a running job and joins the
  // thread, destroys every queued operation and unmarks the folders. The manager stays
  // disabled until the next Start.
  void Stop() override;
  // Between Stop and Start, with the disk's previous and new settings: folders that are
  // gone lose their state database and their queued work; a folder that stays gets a full
  // sync; a new one gets its online-disk folder when missing and a full sync marked new.
  // A previous configuration without root is "xAssertFailed" "oldConfig->globalConfig".
  void Reconfigure(const BucketConfig& oldConfig, const BucketConfig& newConfig);

  // ---- work

  // Clears the abort flag and queues a full sync of every sync folder, in order.
  void QueueFullSync(bool newFolder);
  // Enables the manager, then ResyncAll.
  void EnableSync();
  // Cancels a running job; drops every sync folder's cached listing; QueueFullSync(false).
  void ResyncAll();
  // Disables the manager and cancels a running job; the loop then discards one queued
  // operation per pass.
  void DisableSync();
  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
  // With id -1 or this manager's operation id and an operation running: Cancel, true.
  // Otherwise false.
  bool CancelOperation(int64_t operationID);
  // Unwatches and watches the disk's folders again; a failure is logged.
  void RestartFileSystemMonitor();

  // A change of the disk (cookie ignored): queued for the sync folder whose online-disk
  // folder holds the event's remote path, in whole path components; dropped when none does.
  void Notify(int cookie, std::unique_ptr<SyncFileSystemEvent> event) override;
  void OnSyncFileSystemEvent(int cookie, std::unique_ptr<SyncFileSystemEvent> event);

  // While an operation runs and the service is offline (the disk's online check, else the
  // process's), checks once a second until it is online, the abort flag is set or the
  // thread is asked to stop (WaitUntilOnline; a cancel or stop ends it at once). True
  // when the run is to stop.
  bool WaitUntilOnline() override;

  // ---- ManagerTask

  // Cancels the running operation and sets the abort flag; does not wait.
  void Cancel() override;
  // An operation is running.
  bool IsRunning() override;
  // One entry for the running operation.
  void FillOperationReport(OperationReport& report) override;
  // This manager's operation id (also while idle).
  int64_t GetOperationID() override { return operationID_; }
  int GetTaskType() override { return kTaskTypeSyncManager; }

  // ---- AsyncThread

  // Cancels a running operation, sets the abort flag, disables the manager, then asks
  // the thread to stop.
  void RequestStop() override;

  // ---- SyncJobHost (the running job, on the manager's thread)

  const std::atomic<bool>& AbortFlag() const override { return abort_; }
  const char* CacheDirectory() const override { return cacheDirectory_.c_str(); }
  void ResetSyncFolderDatabase(const char* localRoot) override { ResetSyncFolderDatabaseFiles(localRoot); }
  void DeleteSyncDatabaseSideFiles(const char* localRoot) override { DeleteDatabaseSideFiles(localRoot); }
  void SyncFoldersChanged(const char* localFolder) override;
  void Pause(int seconds) override;

  // ---- a folder's sync state

  // Both work with the folder owner's ids only (SyncJob::FolderOwner): a link planted in
  // or at the folder reaches nothing its owner could not.
  // Deletes the three side files of the folder's ".sync.db", ignoring failures.
  static void DeleteDatabaseSideFiles(const char* localRoot);
  // Deletes the side files and the database (anything but a plain file there only as
  // itself, a link never followed). A database that another process holds (or
  // that cannot be deleted) is emptied instead and marked DELETE_ASAP=1, which the next
  // sync job of the folder removes. Failures are logged, never passed on.
  static void ResetSyncFolderDatabaseFiles(const char* localRoot);
  // ResetSyncFolderDatabaseFiles for every sync folder of the configuration.
  static void ResetBucketSyncFolders(const BucketConfig& config);

  // ---- for the owner and tests

  // Calls visit for every queued operation, in queue order, under the queue's lock.
  void ForEachQueued(const std::function<void(const QueuedSyncOperation&)>& visit);
  int QueuedCount() const { return queue_.Count(); }
  KestrelDiskBase* Disk() const { return disk_; }
  SyncManagerFsEventsWatchdog* Watchdog() const { return watchdog_.get(); }

 protected:
  // The thread body.
  void Run() override;
  // One pass of the loop after its wait: takes the first queued operation and runs it,
  // or, while the manager is disabled, destroys it unrun. The thread's own (tests call it
  // in its place).
  void RunNext();
  // Runs one operation: a SyncJob for it and this manager. Failures propagate to the loop,
  // which logs them. Tests replace it.
  virtual void RunOperation(QueuedSyncOperation& operation);

 private:
  class Queue : public KestrelList<QueuedSyncOperation, KFastMutex, 0> {
   public:
    KFastMutex& Lock() { return this->lock_; }
  };

  // Queues the event for the folder (the event's folder and, for a move across folders,
  // the destination folder), coalescing with the end of the queue.
  void QueueEvent(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event);
  // With the queue lock held: appends unless the event repeats the queue's end.
  void AppendCoalesced(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event);
  void Append(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event, bool newFolder);
  // Destroys every queued operation with an event equal to the given one.
  void RemoveEqualEvents(const SyncFileSystemEvent& event);
  // Destroys every queued operation of the local folder.
  void RemoveFolderOperations(const char* localFolder);
  void SetFolderIcons(bool on);
  void SetFolderIcon(const char* localFolder, bool on);

  ISyncManagerOwner* const bucketManager_;
  KestrelDiskBase* const disk_;
  QueuedSyncOperation* current_ = nullptr;  // guarded by lock_
  KFastMutex lock_;                         // the manager mutex
  Queue queue_;                             // owns its operations
  std::unique_ptr<OsxFsEventsMonitor> monitor_;
  // The watchdog that queues a full sync when a sync folder's volume comes back; made by
  // the constructor, started and stopped with the manager.
  std::unique_ptr<SyncManagerFsEventsWatchdog> watchdog_;
  const int64_t operationID_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> enabled_{true};
  CStr cacheDirectory_;  // the manager thread's, set before each job
};
