// CloudSyncFsEventsMonitor: the remote change monitor. It observes the change events of
// every started online disk (those of changes made through this service and those that
// change notices from other computers post) and turns each that touches a sync folder's
// online-disk side into SyncFileSystemEvents with side remote, one per sync folder that
// covers it, for its observers (the disk manager routes them through its
// RemoteChangeQueue to the disk's sync manager). Its thread is never started.
//
// Threads: WatchBucket, UnwatchBucket and Stop come with the disk manager's mutex held;
// OnFileChangeEvent (Notify) comes from whatever thread changed the disk, under that
// disk's observer lock, and holds the monitor mutex while it notifies, so observers only
// queue. A disk is subscribed and unsubscribed outside the monitor mutex (the disk's
// observer lock is taken before the monitor mutex, never after it).
#pragma once

#include <memory>
#include <vector>

#include "disk/vocabulary/FileChangeEvent.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/SyncFsEventsMonitor.h"

class BucketManager;

// One watched sync folder: its disk and its two roots, each without one trailing '/'.
struct CloudSyncFsEventsWatchFolder : KestrelListNode<> {
  int bucketID = 0;
  CStr localRoot;   // the folder's directoryName
  CStr remoteRoot;  // its basePath
  CStr directoryName;  // as configured, for MapEntryToSyncPath
  CStr basePath;
};

class CloudSyncFsEventsMonitor : public SyncFsEventsMonitor, public IObserver<FileChangeEvent, int> {
 public:
  // diskManager is not owned and may be null.
  explicit CloudSyncFsEventsMonitor(KestrelDiskManager* diskManager);
  // Stop.
  ~CloudSyncFsEventsMonitor() override;

  // One watched folder per sync folder of the disk's current settings (no duplicate
  // check), then the disk's change events with cookie = its bucketID. A null disk is
  // "xAssertFailed" "bucket != NULL".
  void WatchBucket(BucketManager* bucket);
  // Forgets the disk's watched folders and unsubscribes from it; once this returns, no
  // event of the disk is turned into sync events. A null disk as WatchBucket.
  void UnwatchBucket(BucketManager* bucket);
  // The folders alone, for a disk whose change events reach OnFileChangeEvent by other
  // means (tests); null as WatchBucket.
  void WatchBucket(ISyncBucket* bucket) override;
  void UnwatchBucket(ISyncBucket* bucket) override;
  // Unsubscribes from every disk and forgets every watched folder.
  void Stop() override;

  // A disk's change (cookie: its bucket id), taken over.
  void Notify(int cookie, std::unique_ptr<FileChangeEvent> event) override;
  void OnFileChangeEvent(int cookie, std::unique_ptr<FileChangeEvent> event);

  // Watched folders now (tests).
  int WatchedCount();

 protected:
  void Run() override {}

 private:
  void AddFolders(int bucketID, const BucketConfig& config);
  void RemoveFolders(int bucketID);
  // The event for one folder, or null when the paths cannot be mapped into it.
  void Emit(const CloudSyncFsEventsWatchFolder& folder, const FileChangeEvent& change);

  KestrelList<CloudSyncFsEventsWatchFolder, KFastMutex, 0> folders_;  // guarded by the monitor mutex
  KFastMutex subscriptionLock_;
  std::vector<BucketManager*> subscribed_;  // guarded by subscriptionLock_
};
