// The local event source over inotify: one watch per folder, added below every sync
// folder when it is watched and below every folder created or moved in later, dropped
// when the kernel reports IN_IGNORED. The thread waits in poll() for notices and for the
// wake-up descriptor, at most until the current window ends on the injectable clock.
#include <errno.h>
#include <sys/inotify.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KFileFinderCallbacks.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelFileWatch.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/threads/KClock.h"
#include "sync/events/OsxFsEventsMonitor.h"
#include "sync/rules/SyncUtil.h"

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;

CStr WithoutTrailingSlash(const CStr& path) {
  CStr result = path;
  if (result.Last() == '/') result.Truncate(result.Length() - 1);
  return result;
}

// Whether path is folder or lies below it.
bool IsInFolder(const std::string& folder, const std::string& path) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether a notice about an entry of a watched folder concerns a name sync never copies.
bool IsIgnoredEntry(const CStr& name, bool folder) {
  return folder ? SyncUtil::IsIgnoredFolderName(name.c_str())
                : SyncUtil::IsIgnoredFileName(name.c_str()) || SyncUtil::IsTransferTempName(name.c_str());
}

KClock::TimePoint Now() { return KClock::Current().Now(); }

}  // namespace

// Everything on the kernel's side of one monitor. Used under the monitor mutex only.
struct OsxFsEventsMonitor::Watcher {
  // A folder whose entries changed in the current window.
  struct Change {
    std::string folder;
    bool rescan;
  };

  explicit Watcher(OsxFsEventsMonitor& owner) : monitor(owner) {}

  // Watches folder and every folder below it (folders sync never walks left out), a
  // folder before its entries are listed so that nothing created meanwhile is missed.
  // With report, every folder watched counts as changed: its entries were made before
  // its watch. The limit of watches leaves the sync folder root partly watched.
  // Answers whether every folder is watched (a folder that has gone meanwhile counts).
  bool WatchTree(const std::string& root, const std::string& folder, bool report);
  // Forgets the watches of folder and of everything below it, ending them in the kernel
  // with end (they are gone already after a move out of every watched folder's reach).
  void ForgetTree(const std::string& folder, bool end);
  // The folders of folder's subtree follow it to its new path.
  void MoveTree(const std::string& from, const std::string& to);
  // Records a change of folder's entries for the current window (opening one when none is
  // open). With rescan, folder is a sync folder's root, compared with its whole subtree:
  // other changes below it are dropped as covered.
  void Changed(const std::string& folder, bool rescan);
  void Handle(const std::vector<KestrelWatchNotice>& notices);
  // The events of a window that has ended, and the rescans of partly watched sync folders
  // that are due.
  void CollectDue(std::vector<SyncFileSystemEvent>& events);
  // Milliseconds the thread may wait for notices: until the window ends or a rescan is
  // due; -1 when nothing is.
  int WaitMilliseconds() const;
  // The limit of watches (or a walk that could not go on) left a sync folder partly
  // watched: it is rescanned now and every rescan interval, and the first time one line
  // says so.
  void PartlyWatched(const std::string& root, bool limitReached);

  OsxFsEventsMonitor& monitor;
  KestrelFileWatch queue;
  std::unordered_map<int, std::string> folderOf;  // watch -> folder
  std::map<std::string, int> watchOf;             // folder -> watch; a subtree is one range
  // Folders moved away in the batch being handled, by move cookie, until the other half
  // of the move shows where they went.
  std::unordered_map<uint32_t, std::string> movedAway;
  std::vector<Change> changes;                // in order of first change
  std::unordered_set<std::string> changed;    // the folders of changes
  std::unordered_set<std::string> rescanned;  // the roots of changes with rescan
  KClock::TimePoint windowEnd{};
  // Sync folder roots left partly watched, with their next rescan.
  std::map<std::string, KClock::TimePoint> partlyWatched;
};

namespace {

// Adds a watch on every subfolder before the walk lists it; stops the walk once the
// limit of watches is reached.
class WatchingWalk : public KFileFinderCallbacks {
 public:
  // add answers whether the folder is watched now.
  WatchingWalk(std::function<bool(const std::string& folder)> add, const bool& limitReached)
      : add_(std::move(add)), limitReached_(limitReached) {}

  void FileFound(const CStr&, const KFoundFile&, bool&) override {}
  void DirectoryFound(const CStr&, const KFoundFile&, bool&) override {}
  bool ShouldDescend(const CStr& folder, const KFoundFile& entry, bool& stop) override {
    if (SyncUtil::IsIgnoredFolderName(entry.fileName)) return false;
    std::string path(folder.View());
    path += '/';
    path += entry.fileName;
    if (add_(path)) return true;
    stop = limitReached_;
    return false;
  }

 private:
  std::function<bool(const std::string& folder)> add_;
  const bool& limitReached_;
};

}  // namespace

bool OsxFsEventsMonitor::Watcher::WatchTree(const std::string& root, const std::string& folder, bool report) {
  bool limitReached = false;
  auto add = [&](const std::string& path) {
    const int watch = queue.AddWatch(path.c_str(), kWatchMask);
    if (watch < 0) {
      limitReached = watch == -ENOSPC;
      return false;
    }
    auto known = folderOf.find(watch);
    if (known != folderOf.end() && known->second != path) {
      // A folder watched already under another path: moved while its move was not seen.
      MoveTree(known->second, path);
    }
    folderOf[watch] = path;
    watchOf[path] = watch;
    if (report) Changed(path, false);
    return true;
  };
  if (add(folder)) {
    WatchingWalk walk(add, limitReached);
    try {
      KFileFinder finder;
      finder.Walk(walk, folder.c_str(), true, false, false, false);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Unable to watch every folder of %s", root.c_str());
      PartlyWatched(root, false);
      return false;
    }
  }
  if (!limitReached) return true;
  PartlyWatched(root, true);
  return false;
}

void OsxFsEventsMonitor::Watcher::ForgetTree(const std::string& folder, bool end) {
  std::vector<std::string> gone;
  if (watchOf.count(folder)) gone.push_back(folder);
  for (auto it = watchOf.lower_bound(folder + '/'); it != watchOf.end() && IsInFolder(folder, it->first); ++it)
    gone.push_back(it->first);
  for (const std::string& path : gone) {
    const int watch = watchOf[path];
    if (end) queue.RemoveWatch(watch);
    folderOf.erase(watch);
    watchOf.erase(path);
  }
}

void OsxFsEventsMonitor::Watcher::MoveTree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  if (auto it = watchOf.find(from); it != watchOf.end()) moved.emplace_back(it->first, it->second);
  for (auto it = watchOf.lower_bound(from + '/'); it != watchOf.end() && IsInFolder(from, it->first); ++it)
    moved.emplace_back(it->first, it->second);
  for (const auto& [path, watch] : moved) watchOf.erase(path);
  for (const auto& [path, watch] : moved) {
    const std::string renamed = to + path.substr(from.size());
    watchOf[renamed] = watch;
    folderOf[watch] = renamed;
  }
  // Changes seen under the old path are changes of the folders at their new path.
  bool any = false;
  for (Change& change : changes) {
    if (!IsInFolder(from, change.folder)) continue;
    change.folder = to + change.folder.substr(from.size());
    any = true;
  }
  if (!any) return;
  changed.clear();
  std::erase_if(changes, [&](const Change& change) { return !changed.insert(change.folder).second; });
}

void OsxFsEventsMonitor::Watcher::Changed(const std::string& folder, bool rescan) {
  const WatchFolder* root = monitor.FindWatchFolderLocked(folder.c_str());
  if (!root) return;
  const std::string rootPath(root->localRoot.View());
  if (changes.empty()) windowEnd = Now() + KClock::Milliseconds(kWindowMilliseconds);
  if (rescanned.count(rootPath)) return;  // the whole sync folder is compared anyway
  if (!rescan) {
    if (changed.insert(folder).second) changes.push_back({folder, false});
    return;
  }
  std::erase_if(changes, [&](const Change& change) {
    if (!IsInFolder(rootPath, change.folder)) return false;
    changed.erase(change.folder);
    return true;
  });
  changes.push_back({rootPath, true});
  changed.insert(rootPath);
  rescanned.insert(rootPath);
}

void OsxFsEventsMonitor::Watcher::PartlyWatched(const std::string& root, bool limitReached) {
  auto [it, first] = partlyWatched.try_emplace(root);
  const WatchFolder* folder = monitor.FindWatchFolderLocked(root.c_str());
  const int interval = folder ? std::max(1, folder->rescanInterval) : 300;
  it->second = Now() + std::chrono::seconds(interval);
  if (first && limitReached)
    KD_LOG(3,
           "Not every folder of %s can be watched: the limit of watches (fs.inotify.max_user_watches, "
           "/proc/sys/fs/inotify/max_user_watches) is reached. The folder is rescanned every %d seconds "
           "until it can be watched whole.",
           root.c_str(), interval);
  Changed(root, true);
}

void OsxFsEventsMonitor::Watcher::Handle(const std::vector<KestrelWatchNotice>& notices) {
  for (const KestrelWatchNotice& notice : notices) {
    if (notice.mask & IN_Q_OVERFLOW) {
      // Lost notices name no folder: every sync folder is compared whole, and watched
      // again, since folders made meanwhile may have no watch.
      KD_LOG(3, "REALLY BAD NEWS! The kernel dropped events. Forcing a full rescan.");
      std::vector<std::string> roots;
      int bucket;
      WatchFolder* next;
      for (WatchFolder* f = monitor.folders_.GetFirst(next, bucket); f; f = monitor.folders_.GetNext(next, bucket))
        roots.emplace_back(f->localRoot.View());
      for (const std::string& root : roots) {
        WatchTree(root, root, false);
        Changed(root, true);
      }
      continue;
    }
    auto known = folderOf.find(notice.watch);
    if (known == folderOf.end()) continue;
    if (notice.mask & IN_IGNORED) {
      // The folder's path may belong to a newer watch by now (a folder put in its place).
      if (auto it = watchOf.find(known->second); it != watchOf.end() && it->second == notice.watch) watchOf.erase(it);
      folderOf.erase(known);
      continue;
    }
    if (notice.name.IsEmpty()) continue;  // about the watched folder itself: its parent reports it
    const bool isFolder = notice.mask & IN_ISDIR;
    if (IsIgnoredEntry(notice.name, isFolder)) continue;
    const std::string folder = known->second;
    const std::string path = folder + '/' + std::string(notice.name.View());
    Changed(folder, false);
    if (!isFolder) continue;
    if (notice.mask & IN_MOVED_FROM) {
      movedAway[notice.cookie] = path;
    } else if (notice.mask & IN_MOVED_TO) {
      auto from = movedAway.find(notice.cookie);
      if (from != movedAway.end()) {
        MoveTree(from->second, path);
        movedAway.erase(from);
      } else if (const WatchFolder* root = monitor.FindWatchFolderLocked(path.c_str())) {
        WatchTree(std::string(root->localRoot.View()), path, true);
      }
    } else if (notice.mask & IN_CREATE) {
      if (const WatchFolder* root = monitor.FindWatchFolderLocked(path.c_str()))
        WatchTree(std::string(root->localRoot.View()), path, true);
    }
  }
  // Folders moved out of every watched folder: their watches would go on reporting.
  for (const auto& [cookie, path] : movedAway) ForgetTree(path, true);
  movedAway.clear();
}

void OsxFsEventsMonitor::Watcher::CollectDue(std::vector<SyncFileSystemEvent>& events) {
  const KClock::TimePoint now = Now();
  std::vector<std::string> due;
  for (const auto& [root, when] : partlyWatched)
    if (now >= when) due.push_back(root);
  for (const std::string& root : due) {
    // Watches may have been freed meanwhile. A walk that reaches the limit again keeps
    // the folder partly watched, rescans it and sets its next rescan.
    if (WatchTree(root, root, false)) {
      partlyWatched.erase(root);
      Changed(root, true);
    }
  }
  if (changes.empty() || now < windowEnd) return;
  for (const Change& change : changes) {
    const WatchFolder* root = monitor.FindWatchFolderLocked(change.folder.c_str());
    if (!root) continue;  // no longer watched
    events.emplace_back(root->bucketID, change.rescan, fseFolder, kChangeChanged, change.folder.c_str(), kSyncSideLocal,
                        root->localRoot.c_str(), root->remoteRoot.c_str());
  }
  changes.clear();
  changed.clear();
  rescanned.clear();
}

int OsxFsEventsMonitor::Watcher::WaitMilliseconds() const {
  bool any = !changes.empty();
  KClock::TimePoint deadline = windowEnd;
  for (const auto& [root, when] : partlyWatched) {
    if (!any || when < deadline) deadline = when;
    any = true;
  }
  if (!any) return -1;
  return int(std::min<int64_t>(KClock::Current().PollMilliseconds(deadline), INT_MAX));
}

OsxFsEventsMonitor::OsxFsEventsMonitor(KestrelDiskManager* diskManager) : SyncFsEventsMonitor(diskManager) {}

OsxFsEventsMonitor::~OsxFsEventsMonitor() {
  Stop();
  KScopedLock lock(*this);
  folders_.RemoveAll(true);
}

OsxFsEventsMonitor::WatchFolder* OsxFsEventsMonitor::FindWatchFolder(const char* path) {
  KScopedLock lock(*this);
  return FindWatchFolderLocked(path);
}

OsxFsEventsMonitor::WatchFolder* OsxFsEventsMonitor::FindWatchFolderLocked(const char* path) {
  if (!path || folders_.Count() == 0) return nullptr;
  // Every folder above the path and the path itself, shortest first.
  const CStr whole(path);
  for (unsigned end = 1; end <= whole.Length(); end++) {
    if (end < whole.Length() && whole[end] != '/') continue;
    if (WatchFolder* folder = folders_.Lookup(whole.Left(end))) return folder;
  }
  return nullptr;
}

void OsxFsEventsMonitor::WatchBucket(ISyncBucket* bucket) {
  KD_ASSERT_TEXT(bucket, "bucket != NULL");
  std::lock_guard<std::mutex> serial(lifecycle_);
  BucketConfig* config = bucket->GetBucketConfig();
  if (!config) return;
  const int interval = config->globalConfig ? config->globalConfig->syncRescanInterval.value : 300;
  bool start = false;
  {
    KScopedLock lock(*this);
    std::vector<std::string> inserted;
    for (const BackupDirectoryConfig* folder : config->syncConfig) {
      const CStr localRoot = WithoutTrailingSlash(folder->directoryName.value);
      if (localRoot.IsEmpty() || FindWatchFolderLocked(localRoot.c_str())) continue;
      auto* watched = new WatchFolder;
      watched->localRoot = localRoot;
      watched->remoteRoot = WithoutTrailingSlash(folder->basePath.value);
      watched->bucketID = config->bucketID.value;
      watched->rescanInterval = std::max(1, interval);
      folders_.Insert(watched);
      inserted.emplace_back(localRoot.View());
    }
    if (inserted.empty()) return;
    if (!watcher_) {
      try {
        watcher_ = std::make_unique<Watcher>(*this);
      } catch (const KDException& e) {
        KD_REPORT(3, kReportError, e, "ERROR: Unable to watch the sync folders");
        return;
      }
      // After a Stop every watched folder needs its watches again; the new ones first,
      // in their settings' order.
      int b;
      WatchFolder* next;
      for (WatchFolder* f = folders_.GetFirst(next, b); f; f = folders_.GetNext(next, b)) {
        std::string root(f->localRoot.View());
        if (std::find(inserted.begin(), inserted.end(), root) == inserted.end()) inserted.push_back(std::move(root));
      }
    }
    for (const std::string& root : inserted) watcher_->WatchTree(root, root, false);
    start = !IsRunning();
    if (!start) watcher_->queue.Wake();  // its wait may now end sooner
  }
  if (!start) return;
  try {
    Start();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to start watching the sync folders.");
  }
}

void OsxFsEventsMonitor::UnwatchBucket(ISyncBucket* bucket) {
  KD_ASSERT_TEXT(bucket, "bucket != NULL");
  std::lock_guard<std::mutex> serial(lifecycle_);
  BucketConfig* config = bucket->GetBucketConfig();
  if (!config) return;
  {
    KScopedLock lock(*this);
    std::vector<std::string> removed;
    for (const BackupDirectoryConfig* folder : config->syncConfig) {
      const CStr localRoot = WithoutTrailingSlash(folder->directoryName.value);
      if (localRoot.IsEmpty() || !FindWatchFolderLocked(localRoot.c_str())) continue;
      if (WatchFolder* exact = folders_.Lookup(localRoot)) {
        folders_.Remove(exact);
        delete exact;
        removed.emplace_back(localRoot.View());
      }
    }
    if (removed.empty()) return;
    if (folders_.Count() > 0) {
      if (watcher_) {
        for (const std::string& root : removed) {
          watcher_->partlyWatched.erase(root);
          // Folders an enclosing watched folder still holds keep their watches.
          std::vector<std::string> orphans;
          for (auto it = watcher_->watchOf.lower_bound(root); it != watcher_->watchOf.end(); ++it) {
            if (!IsInFolder(root, it->first)) {
              if (it->first.compare(0, root.size(), root) != 0) break;
              continue;  // a sibling whose name begins with the root's
            }
            if (!FindWatchFolderLocked(it->first.c_str())) orphans.push_back(it->first);
          }
          for (const std::string& folder : orphans) {
            auto it = watcher_->watchOf.find(folder);
            watcher_->queue.RemoveWatch(it->second);
            watcher_->folderOf.erase(it->second);
            watcher_->watchOf.erase(it);
          }
        }
      }
      return;
    }
  }
  StopWatching();
}

void OsxFsEventsMonitor::Stop() {
  std::lock_guard<std::mutex> serial(lifecycle_);
  StopWatching();
}

void OsxFsEventsMonitor::StopWatching() {
  AsyncThread::Stop();  // without the monitor mutex, which the thread takes
  KScopedLock lock(*this);
  watcher_.reset();
}

void OsxFsEventsMonitor::RequestStop() {
  AsyncThread::RequestStop();
  KScopedLock lock(*this);
  if (watcher_) watcher_->queue.Wake();
}

void OsxFsEventsMonitor::SetReadHook(std::function<void()> hook) {
  KScopedLock lock(*this);
  readHook_ = std::move(hook);
}

bool OsxFsEventsMonitor::NoticesHandled() {
  KScopedLock lock(*this);
  return !watcher_ || watcher_->queue.QueuedBytes() == 0;
}

void OsxFsEventsMonitor::Run() {
  Watcher* watcher;
  {
    KScopedLock lock(*this);
    watcher = watcher_.get();
  }
  if (!watcher) return;
  std::vector<KestrelWatchNotice> notices;
  std::vector<SyncFileSystemEvent> due;
  while (!StopRequested()) {
    int wait;
    {
      KScopedLock lock(*this);
      wait = watcher->WaitMilliseconds();
    }
    const int ready = watcher->queue.Wait(wait);
    if (StopRequested()) break;
    if (ready & KestrelFileWatch::kNotices) {
      std::function<void()> hook;
      {
        KScopedLock lock(*this);
        hook = readHook_;
      }
      if (hook) hook();
      if (StopRequested()) break;
      KScopedLock lock(*this);
      notices.clear();
      watcher->queue.Read(notices);
      watcher->Handle(notices);
    }
    {
      KScopedLock lock(*this);
      watcher->CollectDue(due);
    }
    for (const SyncFileSystemEvent& event : due) NotifyObservers(event);
    due.clear();
  }
}
