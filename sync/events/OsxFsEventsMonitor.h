// OsxFsEventsMonitor: the local event source of one online disk's sync manager. It
// watches the disk's local sync folders with everything below them and reports each
// folder whose entries changed as one folder event (kind folder, type modified, side
// local, with the folder's online-disk path) per window of 1.0 s, however many changes the
// window saw. Names that sync never copies (the state database and its side files, the
// transfer temporaries, SyncUtil's other names) raise nothing, so a sync run's own
// bookkeeping never queues the next run. A lost-events notice, or a sync folder the
// system's watch limit left partly unwatched, turns into a rescan event for the folder
// (rescan true); a partly watched folder is rescanned again every "syncRescanInterval"
// seconds of its disk's configuration root until it is watched whole.
//
// On this platform the notices come from inotify (OsxFsEventsMonitor_inotify.cpp).
//
// Threads: WatchBucket, UnwatchBucket and Stop may come from any thread but the monitor's
// own, and not while holding the monitor mutex (they are serialised among themselves and
// take that mutex while they change the watched set; Stop joins the thread without it).
// The thread "SyncFsEventsMonitor" runs while a folder is watched; observers are called on
// it without the monitor mutex and may call FindWatchFolder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/KestrelHash.h"
#include "sync/events/SyncFsEventsMonitor.h"

class OsxFsEventsMonitor : public SyncFsEventsMonitor {
 public:
  // One watched sync folder, keyed by its local root.
  struct WatchFolder : KestrelListNode<1> {
    CStr localRoot;   // the folder's directoryName without one trailing "/"
    CStr remoteRoot;  // its basePath without one trailing "/"
    int bucketID = 0;
    int rescanInterval = 300;  // seconds between rescans while partly watched
    const CStr& GetHashKey() const { return localRoot; }
  };

  // Changes seen within this long of the first one are reported together.
  static constexpr int kWindowMilliseconds = 1000;

  // An empty table; nothing is watched and the thread is not started.
  explicit OsxFsEventsMonitor(KestrelDiskManager* diskManager);
  ~OsxFsEventsMonitor() override;

  // Inserts every sync folder of the disk's settings, in syncConfig order, that no
  // watched folder holds already (FindWatchFolder), with the disk's bucketID and the
  // root's syncRescanInterval, and starts watching it: one watch per folder below it,
  // reporting nothing for what is there already. When the limit of watches stops that,
  // the folder is rescanned as described above and one line naming the limit is logged.
  // When something was inserted and the monitor was idle, its thread starts.
  void WatchBucket(ISyncBucket* bucket) override;
  // For every sync folder of the disk that FindWatchFolder finds, removes the watched
  // folder keyed exactly by it (nothing when only an enclosing one matched) with the
  // watches that no other watched folder needs. Removing the last one stops the monitor.
  void UnwatchBucket(ISyncBucket* bucket) override;
  // Ends the thread (joined without the monitor mutex) and every watch; pending changes
  // are dropped. The table stays: a later WatchBucket that inserts a folder watches them
  // all again.
  void Stop() override;
  // Also wakes the thread from its wait for notices.
  void RequestStop() override;

  // The watched folder whose local root is the path or one of the folders above it, in
  // whole path components ("/a/Sync" holds "/a/Sync/x", not "/a/Sync2"); the outermost
  // one when several do, so a sync folder inside another counts as the enclosing one.
  // Null when none. Takes the monitor mutex; the entry lives until its folder is unwatched.
  WatchFolder* FindWatchFolder(const char* path);

  // For tests. Called on the monitor's thread, without the monitor mutex, each time
  // before it reads notices: a hook that blocks holds the reader while the kernel's queue
  // fills. Null removes it.
  void SetReadHook(std::function<void()> hook);
  // True when every notice the kernel has queued so far has been handled (a change made
  // before the call is then pending or reported).
  bool NoticesHandled();

 protected:
  void Run() override;

 private:
  struct Watcher;  // the kernel side: watches, their folders, pending changes
  using FolderTable = KestrelHash<WatchFolder, const CStr&, const CStr&, 100>;

  WatchFolder* FindWatchFolderLocked(const char* path);
  // Ends the thread, then the watches.
  void StopWatching();

  std::mutex lifecycle_;                               // serialises WatchBucket, UnwatchBucket and Stop
  FolderTable folders_{HashCStrKey, CompareCStrKeys};  // guarded by the monitor mutex
  std::unique_ptr<Watcher> watcher_;                   // guarded by the monitor mutex
  std::function<void()> readHook_;                     // guarded by the monitor mutex
};
