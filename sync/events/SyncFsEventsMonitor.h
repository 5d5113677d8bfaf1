// SyncFsEventsMonitor: the common base of folder sync's event sources, the local monitor
// (OsxFsEventsMonitor) and the remote change monitor. A source watches the sync folders
// of the per-disk managers it is given and hands every change it sees to its observers as
// a SyncFileSystemEvent (each observer receives its own copy, on the source's thread).
//
// Threads: WatchBucket, UnwatchBucket and Stop come from the service's threads and the
// sync-folder watchdog and hold the monitor mutex while they change what is watched;
// observers are called on the source's own thread "SyncFsEventsMonitor".
#pragma once

#include "config/BucketConfig.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/SyncFileSystemEvent.h"

class KestrelDiskManager;

// What the event sources need of a per-disk manager: the disk's settings as they are now
// (read at every use, so a reconfiguration is seen at once).
class ISyncBucket {
 public:
  virtual ~ISyncBucket() = default;
  virtual BucketConfig* GetBucketConfig() = 0;
};

class SyncFsEventsMonitor : public AsyncThread, public KFastMutex, public KObservable<SyncFileSystemEvent, int, 0> {
 public:
  // The disk manager is not owned (null where a source has no use for it).
  explicit SyncFsEventsMonitor(KestrelDiskManager* diskManager);
  // Stops the thread; subclasses stop their sources in their own destructors first.
  ~SyncFsEventsMonitor() override;

  // Starts watching the sync folders of the disk. A null bucket is "xAssertFailed"
  // "bucket != NULL".
  virtual void WatchBucket(ISyncBucket* bucket) = 0;
  // Stops watching the sync folders of the disk, as WatchBucket.
  virtual void UnwatchBucket(ISyncBucket* bucket) = 0;
  // Ends the source's notices and its thread; once it returns no observer is called.
  virtual void Stop() = 0;

  KestrelDiskManager* DiskManager() const { return diskManager_; }

 private:
  KestrelDiskManager* const diskManager_;
};
