/*
 * Turns changes on an online disk into sync events for the sync folders that mirror them. A change
 * arrives at Notify, is dropped if it concerns a transfer temp name, is matched by bucket id
 * against the watched folders, and Emit then maps its remote paths to local ones and notifies the
 * observers. Watching a disk fills the folder list before subscribing, and unwatching empties it
 * before unsubscribing. The monitor mutex guards the folder list and subscriptionLock_ the list of
 * subscribed disks; the methods here release one before they take the other.
 */
#include "service/remote/CloudSyncFsEventsMonitor.h"

#include <algorithm>
#include <string_view>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "service/bucket/BucketManager.h"
#include "sync/rules/SyncUtil.h"

namespace {

CStr WithoutOneTrailingSlash(const CStr& path) {
  // A root of "/" becomes the empty string, which IsUnder then treats as a prefix of every
  // absolute path. One slash goes at most: "/a//" becomes "/a/".
  if (path.EndsWith('/')) return path.Left(path.Length() - 1);
  return path;
}

// The path is the root or lies below it, in whole components.
bool IsUnder(const CStr& path, const CStr& root) {
  const std::string_view p = path.View();
  const std::string_view r = root.View();
  // A bare prefix test is not enough: with root "/docs", "/docs2/x" shares the prefix but has '2'
  // at index 5, while "/docs/x" has '/' there. The length comparison comes first so that
  // p[r.size()] is not read when both are equally long.
  if (p.substr(0, r.size()) != r) return false;
  return p.size() == r.size() || p[r.size()] == '/';
}

// The local path of an online-disk path inside the folder (throws when it would leave it).
CStr LocalPathOf(const CStr& remotePath, const CloudSyncFsEventsWatchFolder& folder) {
  // The root itself arrives without the trailing '/' that basePath may carry, so it is answered
  // from localRoot and not mapped as an entry below basePath.
  if (remotePath == folder.remoteRoot) return folder.localRoot;
  DirectoryEntry entry;
  entry.SetPath(remotePath.c_str());
  return MapEntryToSyncPath(entry, folder.directoryName.c_str(), folder.basePath.c_str());
}

}  // namespace

CloudSyncFsEventsMonitor::CloudSyncFsEventsMonitor(KestrelDiskManager* diskManager)
    : SyncFsEventsMonitor(diskManager) {}

// Subscribed disks hold a pointer to this object, so it has to unsubscribe while its members still
// exist.
CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor() { Stop(); }

void CloudSyncFsEventsMonitor::AddFolders(int bucketID, const BucketConfig& config) {
  KScopedLock lock(*this);
  for (const BackupDirectoryConfig* sync : config.syncConfig) {
    auto* folder = new CloudSyncFsEventsWatchFolder;
    folder->bucketID = bucketID;
    folder->directoryName = sync->directoryName.value;
    folder->basePath = sync->basePath.value;
    folder->localRoot = WithoutOneTrailingSlash(folder->directoryName);
    folder->remoteRoot = WithoutOneTrailingSlash(folder->basePath);
    folders_.AddTail(folder);
  }
}

void CloudSyncFsEventsMonitor::RemoveFolders(int bucketID) {
  KScopedLock lock(*this);
  for (CloudSyncFsEventsWatchFolder* folder = folders_.First(); folder;) {
    // Taken before the delete, because the links to the neighbours live in the node itself.
    CloudSyncFsEventsWatchFolder* next = folders_.Next(folder);
    if (folder->bucketID == bucketID) {
      folders_.Remove(folder);
      delete folder;
    }
    folder = next;
  }
}

void CloudSyncFsEventsMonitor::WatchBucket(ISyncBucket* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket != NULL");
  const BucketConfig* config = bucket->GetBucketConfig();
  if (config) AddFolders(config->bucketID.value, *config);
}

void CloudSyncFsEventsMonitor::UnwatchBucket(ISyncBucket* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket != NULL");
  const BucketConfig* config = bucket->GetBucketConfig();
  if (config) RemoveFolders(config->bucketID.value);
}

void CloudSyncFsEventsMonitor::WatchBucket(BucketManager* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket != NULL");
  const BucketConfig* config = bucket->Config();
  if (!config) return;
  AddFolders(config->bucketID.value, *config);
  // The count covers the folders of all disks, so a disk without sync folders is still subscribed
  // when another disk has some; its events then match no folder in OnFileChangeEvent.
  if (WatchedCount() == 0) return;
  // Outside the monitor mutex: the disk notifies under its observer lock, then takes ours.
  KScopedLock lock(subscriptionLock_);
  bucket->AddFileChangeObserver(this);
  // One entry per disk, however often it is watched, so that the single erase in UnwatchBucket
  // forgets it completely.
  if (std::find(subscribed_.begin(), subscribed_.end(), bucket) == subscribed_.end()) subscribed_.push_back(bucket);
}

void CloudSyncFsEventsMonitor::UnwatchBucket(BucketManager* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket != NULL");
  // The folders go first: an event that arrives before RemoveObserver finds nothing left to match.
  // A disk without a configuration is still unsubscribed below.
  if (const BucketConfig* config = bucket->Config()) RemoveFolders(config->bucketID.value);
  KScopedLock lock(subscriptionLock_);
  auto it = std::find(subscribed_.begin(), subscribed_.end(), bucket);
  if (it == subscribed_.end()) return;
  subscribed_.erase(it);
  // Waits for a notification of this disk that is running on another thread.
  bucket->RemoveObserver(this);
}

void CloudSyncFsEventsMonitor::Stop() {
  if (IsRunning()) AsyncThread::Stop();
  {
    KScopedLock lock(subscriptionLock_);
    // The monitor mutex must not be held here: RemoveObserver waits for a running notification,
    // and that one may itself be waiting for the monitor mutex in OnFileChangeEvent.
    for (BucketManager* bucket : subscribed_) bucket->RemoveObserver(this);
    subscribed_.clear();
  }
  KScopedLock lock(*this);
  folders_.RemoveAll(true);
}

int CloudSyncFsEventsMonitor::WatchedCount() {
  KScopedLock lock(*this);
  return folders_.Count();
}

void CloudSyncFsEventsMonitor::Notify(int cookie, std::unique_ptr<FileChangeEvent> event) {
  OnFileChangeEvent(cookie, std::move(event));
}

void CloudSyncFsEventsMonitor::OnFileChangeEvent(int cookie, std::unique_ptr<FileChangeEvent> event) {
  if (!event) return;
  const bool moved = event->change == kChangeMoved;
  // A move names its source in oldPath and its destination in path.
  const CStr& source = moved && !event->oldPath.IsEmpty() ? event->oldPath : event->path;
  // Judged by the source name, so a move away from a temp name is dropped as a whole, even when
  // its destination has an ordinary name.
  if (SyncUtil::IsTransferTempName(source.c_str())) return;
  KScopedLock lock(*this);
  for (CloudSyncFsEventsWatchFolder* folder = folders_.First(); folder; folder = folders_.Next(folder)) {
    if (folder->bucketID != cookie) continue;
    Emit(*folder, *event);
  }
}

// With remoteRoot "/docs", a move from /docs/a to /docs/b gives one event with a destination;
// /docs/a to /other/a gives type 4 without one; /other/a to /docs/a gives type 2 with the
// destination as its path. A change that touches neither side of the root gives no event.
void CloudSyncFsEventsMonitor::Emit(const CloudSyncFsEventsWatchFolder& folder, const FileChangeEvent& change) {
  const bool moved = change.change == kChangeMoved;
  const CStr& source = moved && !change.oldPath.IsEmpty() ? change.oldPath : change.path;
  const CStr& destination = change.path;
  const char* local = folder.localRoot.c_str();
  const char* remote = folder.remoteRoot.c_str();
  // Caught per folder, so that a path that cannot be mapped into one folder does not keep the loop
  // in OnFileChangeEvent from reaching the next.
  try {
    SyncFileSystemEvent event;
    if (IsUnder(source, folder.remoteRoot)) {
      event = SyncFileSystemEvent(folder.bucketID, change.change == kChangeChanged, change.kind, change.change,
                                  source.c_str(), kSyncSideRemote, local, remote);
      event.localPath = LocalPathOf(source, folder);
      if (moved) {
        if (IsUnder(destination, folder.remoteRoot)) {
          event.SetDestination(destination.c_str(), kSyncSideRemote, local, remote);
          event.destLocalPath = LocalPathOf(destination, folder);
        } else {
          event.type = 4;
        }
      }
    } else if (moved && IsUnder(destination, folder.remoteRoot)) {
      event = SyncFileSystemEvent(folder.bucketID, false, change.kind, 2, destination.c_str(), kSyncSideRemote, local,
                                  remote);
      event.localPath = LocalPathOf(destination, folder);
    } else {
      return;
    }
    NotifyObservers(event);
  } catch (KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Sync: Remote change not passed on to the sync folder %s", folder.localRoot);
  }
}
