/*
 * Turns file-system events and full-sync requests into queued folder operations, and a polling
 * thread runs these one after another through SyncJob. QueueEvent reduces each event to a change
 * of its parent folder, AppendCoalesced compares it with the queue's tail, and RunNext pops, runs
 * and destroys one operation per pass. Other threads reach the running operation only through
 * current_ under lock_, while abort_ and enabled_ are atomics that the loop and the job can read
 * without that lock. Reconfigure belongs between Stop and Start. The static functions near the end
 * remove or empty a folder's state database.
 */
#include "sync/manager/SyncManager.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/db/BaseDB.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/OsxFsEventsMonitor.h"
#include "sync/manager/SyncManagerFsEventsWatchdog.h"
#include "sync/state/SyncDB.h"

namespace {

// Returns its argument so the check can sit inside a constructor initializer. The expression text
// goes through "%s", so a percent sign in it is not read as a format.
template <class T>
T* Required(T* p, const char* expression) {
  if (!p) KD_THROW(xAssertFailed, "%s", expression);
  return p;
}

// A root as events carry it: the setting with one trailing '/' removed ("" for "/").
CStr WithoutOneTrailingSlash(const CStr& path) {
  // Only one slash goes: "/Sync/" gives "/Sync", but "/a//" gives "/a/". An empty setting stays
  // empty.
  if (!path.IsEmpty() && path.c_str()[path.Length() - 1] == '/') return path.Left(path.Length() - 1);
  return path;
}

// The part of the path before its last '/' ("" when it has none).
CStr BeforeLastSlash(const CStr& path) {
  const char* text = path.c_str();
  // In "/Sync/a/b" the last slash is at offset 7, so the result is the first 7 characters,
  // "/Sync/a". For "/Sync" the offset is 0 and the result is empty, the same answer as for a text
  // without a slash.
  const char* slash = std::strrchr(text, '/');
  return slash ? path.Left(unsigned(slash - text)) : CStr();
}

// Accepts null, which is what the tail of an empty queue gives. A full sync carries no event and
// so never matches, which keeps it out of all coalescing and duplicate removal.
bool SameEvent(const QueuedSyncOperation* operation, const SyncFileSystemEvent& event) {
  return operation && operation->Event() && *operation->Event() == event;
}

// The sync folder's icon and its busy mark: nothing to draw on this platform.
void LogFolderMark(const char* what, const char* folder, bool on) {
  KD_LOG(LEVEL_VERBOSE, "Sync folder %s %s: %s", what, on ? "on" : "off", folder);
}

}  // namespace

SyncManager::SyncManager(ISyncManagerOwner* bucketManager, KestrelDiskBase* kestrelDisk)
    : AsyncThread("SyncManager"),
      bucketManager_((Required(kestrelDisk, "NULL != kestrelDisk"), Required(bucketManager, "NULL != bucketManager"))),
      disk_(kestrelDisk),
      monitor_(std::make_unique<OsxFsEventsMonitor>(nullptr)),
      operationID_(AllocateOperationID()) {
  // Made in the body, not in the initializer list, because it receives this: by now every member,
  // including those declared after it, has been constructed.
  watchdog_ = std::make_unique<SyncManagerFsEventsWatchdog>(this, bucketManager_);
  monitor_->AddObserver(this, 0);
}

SyncManager::~SyncManager() {
  Stop();
  watchdog_.reset();
  // The observer is detached before the monitor is destroyed, and the queue is emptied only after
  // both steps, so that last sweep also takes what the monitor delivered in between.
  monitor_->RemoveObserver(this);
  monitor_.reset();
  queue_.RemoveAll(true);  // events that arrived after the stop
}

// ---- life cycle

void SyncManager::Start() {
  {
    KScopedLock lock(lock_);
    const BucketConfig* config = bucketManager_->GetBucketConfig();
    // Without a configuration or its root there is no setting to read, and the manager counts as
    // enabled.
    enabled_.store(!config || !config->globalConfig || config->globalConfig->enableSync.value,
                   std::memory_order_release);
    abort_.store(false, std::memory_order_release);
    current_ = nullptr;
  }
  AsyncThread::Start();
  SetFolderIcons(true);
  // A failure to watch is only reported. The thread is already running by then, so full syncs
  // queued by request are still carried out.
  try {
    monitor_->WatchBucket(bucketManager_);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  if (watchdog_) watchdog_->Start();
}

void SyncManager::Stop() {
  // The sources of new work, watchdog and monitor, are shut down before the thread, so little can
  // be queued behind it while it ends.
  if (watchdog_) watchdog_->Stop();
  try {
    monitor_->UnwatchBucket(bucketManager_);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  // The qualified name is needed: Stop is overridden here, and a plain call would recurse.
  AsyncThread::Stop();
  // Emptied after the thread has ended, so the loop no longer takes operations from the queue.
  // enabled_ is left as it is, while the abort flag and current_ are reset below.
  queue_.RemoveAll(true);
  SetFolderIcons(false);
  KScopedLock lock(lock_);
  abort_.store(false, std::memory_order_release);
  current_ = nullptr;
}

void SyncManager::RequestStop() {
  {
    KScopedLock lock(lock_);
    if (current_) current_->Cancel();
    abort_.store(true, std::memory_order_release);
    enabled_.store(false, std::memory_order_release);
  }
  AsyncThread::RequestStop();
}

void SyncManager::Reconfigure(const BucketConfig& oldConfig, const BucketConfig& newConfig) {
  if (!oldConfig.globalConfig) KD_THROW(xAssertFailed, "oldConfig->globalConfig");
  {
    KScopedLock lock(lock_);
    enabled_.store(oldConfig.globalConfig->enableSync.value, std::memory_order_release);
  }
  // Folders are matched by the exact text of their local name, so "/Users/x/Sync" and
  // "/Users/x/Sync/" count as two different folders: one gone, one new.
  auto has = [](const BucketConfig& config, const CStr& localFolder) {
    for (const BackupDirectoryConfig* folder : config.syncConfig)
      if (folder->directoryName.value == localFolder) return true;
    return false;
  };
  for (const BackupDirectoryConfig* folder : oldConfig.syncConfig) {
    const CStr& local = folder->directoryName.value;
    if (has(newConfig, local)) continue;
    ResetSyncFolderDatabaseFiles(local.c_str());
    SetFolderIcon(local.c_str(), false);
    bucketManager_->SyncFoldersChanged(local.c_str());
    RemoveFolderOperations(local.c_str());
  }
  for (const BackupDirectoryConfig* folder : newConfig.syncConfig) {
    const CStr& local = folder->directoryName.value;
    if (has(oldConfig, local)) {
      Append(*folder, nullptr, false);
      continue;
    }
    // The job makes a missing remote folder too; a failure here only delays it.
    const CStr remote = WithoutOneTrailingSlash(folder->basePath.value);
    try {
      // An empty name here stands for the disk's root, which needs no creating. For the setting
      // "/Docs/" the folder tested and created is "/Docs".
      if (!remote.IsEmpty() && !PathExists(*disk_, remote.c_str())) CreateDiskDirectoryTree(*disk_, remote.c_str(), 0);
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
    }
    SetFolderIcon(local.c_str(), true);
    Append(*folder, nullptr, true);
  }
  KD_LOG(3, "Reconfigured sync folders on bucket %s", newConfig.bucketName.value);
}

// ---- work

void SyncManager::QueueFullSync(bool newFolder) {
  abort_.store(false, std::memory_order_release);
  const BucketConfig* config = bucketManager_->GetBucketConfig();
  // No configuration means no folders to sync; the abort flag has been cleared even so.
  if (!config) return;
  for (const BackupDirectoryConfig* folder : config->syncConfig) Append(*folder, nullptr, newFolder);
  KD_LOG(3, "Syncing bucket %s", config->bucketName.value);
}

void SyncManager::EnableSync() {
  {
    // Enabling must come before the queueing in ResyncAll, because RunNext destroys whatever it
    // pops while the flag is off.
    KScopedLock lock(lock_);
    enabled_.store(true, std::memory_order_release);
  }
  ResyncAll();
}

void SyncManager::ResyncAll() {
  // Cancel must precede QueueFullSync, which clears the shared abort flag again; in the other
  // order the flag would stay set for the newly queued work. Operations already in the queue are
  // kept.
  Cancel();
  if (const BucketConfig* config = bucketManager_->GetBucketConfig()) {
    for (const BackupDirectoryConfig* folder : config->syncConfig) {
      const CStr remote = WithoutOneTrailingSlash(folder->basePath.value);
      // The disk's root is announced as "/", since stripping the slash leaves an empty name for
      // it.
      bucketManager_->AnnounceRemoteFolderChanged(remote.IsEmpty() ? "/" : remote.c_str());
    }
  }
  QueueFullSync(false);
}

void SyncManager::DisableSync() {
  {
    // The flag goes down before the cancel. The other way round, the loop could finish the
    // cancelled operation and start the next one while still enabled.
    KScopedLock lock(lock_);
    enabled_.store(false, std::memory_order_release);
  }
  Cancel();
}

bool SyncManager::CancelOperation(int64_t operationID) {
  KScopedLock lock(lock_);
  // The id is constant for the manager's lifetime and not drawn per operation, so it selects
  // whichever operation is running at the moment.
  if ((operationID != -1 && operationID != operationID_) || !current_) return false;
  abort_.store(true, std::memory_order_release);
  current_->Cancel();  // after the flag: its wake ends WaitUntilOnline
  return true;
}

void SyncManager::RestartFileSystemMonitor() {
  try {
    monitor_->UnwatchBucket(bucketManager_);
    monitor_->WatchBucket(bucketManager_);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void SyncManager::Notify(int cookie, std::unique_ptr<SyncFileSystemEvent> event) {
  OnSyncFileSystemEvent(cookie, std::move(event));
}

void SyncManager::OnSyncFileSystemEvent(int, std::unique_ptr<SyncFileSystemEvent> event) {
  // An event is owned here until a folder takes it; on each early return, and when no folder
  // matches, it is destroyed.
  if (!event) return;
  const BucketConfig* config = bucketManager_->GetBucketConfig();
  if (!config) return;
  // Whole path components: "/Sync" holds "/Sync/a", not "/Sync2/a".
  for (const BackupDirectoryConfig* folder : config->syncConfig) {
    // Folders are tried in configuration order and the first match takes the event, so of two
    // nested sync folders only the one listed earlier gets it. Local events are matched by their
    // remote path too.
    const CStr remoteRoot = WithoutOneTrailingSlash(folder->basePath.value);
    if (IsSubPath(remoteRoot.c_str(), event->remotePath.c_str(), '/')) {
      QueueEvent(*folder, std::move(event));
      return;
    }
  }
}

void SyncManager::QueueEvent(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event) {
  try {
    abort_.store(false, std::memory_order_release);
    std::unique_ptr<SyncFileSystemEvent> second;
    // Only a plain "folder changed" event passes unaltered. Anything else, such as a created file
    // or a deleted folder, becomes a change of the folder that contains it.
    if (event->fse != fseFolder || event->type != kChangeChanged) {
      const CStr localRoot = WithoutOneTrailingSlash(folder.directoryName.value);
      const CStr remoteRoot = WithoutOneTrailingSlash(folder.basePath.value);
      // An event on the sync folder itself keeps the root as its target, since the parent of the
      // root lies outside the synced tree.
      const CStr localParent = event->localPath == localRoot ? localRoot : BeforeLastSlash(event->localPath);
      const CStr remoteParent = event->remotePath == remoteRoot ? remoteRoot : BeforeLastSlash(event->remotePath);
      // Thrown for a path without a parent, such as "/x"; the catch below reports it and the event
      // is dropped. An empty remote parent is allowed: "/a" in a sync folder set to "/" gives one.
      if (localParent.IsEmpty()) KD_THROW(xAssertFailed, "!localParentFolder.IsEmpty()");
      if (event->type == kChangeMoved) {
        const bool local = event->side == kSyncSideLocal;
        // Example with local root "/L": moving "/L/a/x" to "/L/b/x" makes this "/L/b" while
        // localParent is "/L/a", so both folders get queued. A rename inside "/L/a" gives equal
        // parents and one event; a move to "/M/x" leaves the root and queues only "/L/a".
        const CStr destination = BeforeLastSlash(local ? event->destLocalPath : event->destRemotePath);
        const CStr& sideRoot = local ? localRoot : remoteRoot;
        if (destination != (local ? localParent : remoteParent) &&
            IsSubPath(sideRoot.c_str(), destination.c_str(), '/'))
          second = std::make_unique<SyncFileSystemEvent>(event->bucketID, event->rescan, fseFolder, kChangeChanged,
                                                         destination.c_str(), event->side, localRoot.c_str(),
                                                         remoteRoot.c_str());
      }
      // The fields are overwritten only now because the move case above still reads the type and
      // destination paths. Bucket, side and rescan keep their values.
      event->localPath = localParent;
      event->remotePath = remoteParent;
      event->destLocalPath = CStr();
      event->destRemotePath = CStr();
      event->fse = fseFolder;
      event->type = kChangeChanged;
    }
    if (second && *second == *event) second.reset();
    {
      // Held across both the look at the queue's tail and the append, so no other thread can
      // change the tail in between. AddTail works under this lock as well, which relies on the
      // mutex being recursive.
      KScopedLock lock(queue_.Lock());
      AppendCoalesced(folder, std::move(event));
    }
    if (second) Append(folder, std::move(second), false);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void SyncManager::AppendCoalesced(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event) {
  QueuedSyncOperation* last = queue_.Last();
  if (SameEvent(last, *event)) return;
  // At least three entries guarantee that before and third exist. A full sync among them has no
  // event and breaks the pattern.
  if (queue_.Count() > 2) {
    // A queue ending in A, B, A that receives B ends in A, B.
    QueuedSyncOperation* before = Queue::Prev(last);
    QueuedSyncOperation* third = Queue::Prev(before);
    if (last->Event() && before->Event() && third->Event() && *event == *before->Event() &&
        *last->Event() == *third->Event()) {
      // In that example last is the second A and before is B. Removing last brings the older B to
      // the end, and it then stands for the new event, which is destroyed on return.
      queue_.Remove(last);
      delete last;
      return;
    }
  }
  Append(folder, std::move(event), false);
}

// A null event makes the operation a full sync of the folder. The queue owns the new object until
// it is popped or removed.
void SyncManager::Append(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event,
                         bool newFolder) {
  queue_.AddTail(new QueuedSyncOperation(folder, disk_, std::move(event), newFolder, GetCurrentTime()));
}

void SyncManager::RemoveEqualEvents(const SyncFileSystemEvent& event) {
  KScopedLock lock(queue_.Lock());
  for (QueuedSyncOperation* operation = queue_.First(); operation;) {
    // The successor is fetched first, because the operation may be deleted before the loop moves
    // on.
    QueuedSyncOperation* next = Queue::Next(operation);
    if (SameEvent(operation, event)) {
      queue_.Remove(operation);
      delete operation;
    }
    operation = next;
  }
}

void SyncManager::RemoveFolderOperations(const char* localFolder) {
  KScopedLock lock(queue_.Lock());
  for (QueuedSyncOperation* operation = queue_.First(); operation;) {
    QueuedSyncOperation* next = Queue::Next(operation);
    // Compares the folder and not the event, so full syncs of that folder are removed along with
    // its event operations.
    if (operation->Folder().directoryName.value == localFolder) {
      queue_.Remove(operation);
      delete operation;
    }
    operation = next;
  }
}

void SyncManager::ForEachQueued(const std::function<void(const QueuedSyncOperation&)>& visit) {
  // The lock keeps the loop from popping and destroying an operation during the visit. The visitor
  // must not keep a reference past its call.
  KScopedLock lock(queue_.Lock());
  for (const QueuedSyncOperation* operation = queue_.First(); operation; operation = Queue::Next(operation))
    visit(*operation);
}

// ---- the thread

void SyncManager::Run() {
  Sleep(kStartDelayMs);
  while (!StopRequested()) {
    // The wait is chosen from the queue's length as it begins: 5 s with work left, 30 s when
    // empty. An operation queued early in an idle wait can therefore sit for nearly 30 s.
    Sleep(queue_.Count() > 0 ? kBusyPollMs : kIdlePollMs);
    // Checked again after the wait, so that a stop requested during it does not start another
    // operation.
    if (StopRequested()) break;
    RunNext();
  }
}

void SyncManager::RunNext() {
  std::unique_ptr<QueuedSyncOperation> operation(queue_.PopFirst());
  if (!operation || !enabled_.load(std::memory_order_acquire)) return;  // a disabled manager drains its queue
  {
    KScopedLock lock(lock_);
    current_ = operation.get();
  }
  const CStr& local = operation->Folder().directoryName.value;
  const CStr& remote = operation->Folder().basePath.value;
  // Refreshed before each job, on the thread that reads it. If the configuration has gone, the
  // previous directory stays in use.
  if (const BucketConfig* config = bucketManager_->GetBucketConfig(); config && config->globalConfig)
    cacheDirectory_ = config->globalConfig->cacheDirectory.value;
  LogFolderMark("activity", local.c_str(), true);
  try {
    RunOperation(*operation);
  } catch (const KDException& e) {
    // An absent volume is an expected state and gets a plain log line; other failures are reported
    // as warnings. Either way the exception ends here, the loop goes on and this operation is not
    // queued again.
    if (e.FindCode(xDriveNotFound)) {
      KD_LOG(3, "Failed to sync between \"%s\" and \"%s\" - Parent drive or volume is not available.", local, remote);
    } else {
      KD_REPORT(2, kReportWarning, e, "Failed to sync between \"%s\" and \"%s\"", local, remote);
    }
  }
  LogFolderMark("activity", local.c_str(), false);
  // With actions pending or after a cancel the folder may not be fully synced, so equal events
  // stay queued and will run it again.
  if (operation->PendingActions() == 0 && !operation->IsCancelled()) {
    const SyncFileSystemEvent* event = operation->Event();
    // Every queued event is a folder event; a file event would need no pause.
    if (!event || event->fse == fseFolder) Sleep(kAfterRunPauseMs);
    if (event) RemoveEqualEvents(*event);
  }
  // current_ is cleared while the operation still exists. Locals go in reverse order, so the lock
  // is released first and the operation destroyed afterwards; a thread that sees current_ under
  // the lock always has a live object.
  KScopedLock lock(lock_);
  current_ = nullptr;
}

void SyncManager::RunOperation(QueuedSyncOperation& operation) {
  SyncJob job(operation, *this);
  job.Run();
}

// ---- ManagerTask

void SyncManager::Cancel() {
  KScopedLock lock(lock_);
  // When nothing runs, the abort flag stays untouched, so an idle cancel cannot stop the next
  // operation.
  if (!current_) return;
  abort_.store(true, std::memory_order_release);
  current_->Cancel();  // after the flag: its wake ends WaitUntilOnline
}

bool SyncManager::IsRunning() {
  KScopedLock lock(lock_);
  return current_ != nullptr;
}

void SyncManager::FillOperationReport(OperationReport& report) {
  // Holding the lock through all three progress calls keeps the operation from being destroyed
  // between them.
  KScopedLock lock(lock_);
  if (!current_) return;
  report.AddEntry(SyncFiles, int(operationID_), "", current_->GetMaxProgress(), current_->GetElapsedTime(),
                  current_->GetProgress());
}

// ---- services of the running job

bool SyncManager::WaitUntilOnline() {
  {
    KScopedLock lock(lock_);
    // Without a running operation there is nothing to wait for, and the answer is just the abort
    // flag.
    if (!current_) return abort_.load(std::memory_order_acquire);
  }
  KestrelOnlineCheck* online = disk_->OnlineCheck();
  if (!online) online = &KestrelOnlineCheck::Global();
  // A stop request ends the wait too: an event queued meanwhile may have cleared the abort
  // flag, and Stop waits for this run. Both wake the wait at once.
  OnlineWait offline;
  offline.online = [online](bool allowCached) { return online->IsOnline(allowCached); };
  offline.stopped = [this] { return abort_.load(std::memory_order_acquire) || StopRequested(); };
  offline.pollMs = kOnlineCheckMs;
  ::WaitUntilOnline(offline);
  // Evaluated anew after the wait: even if the service came online, a cancel or stop that arrived
  // meanwhile makes the result true.
  return offline.stopped();
}

void SyncManager::SyncFoldersChanged(const char* localFolder) { bucketManager_->SyncFoldersChanged(localFolder); }

void SyncManager::Pause(int seconds) { Sleep(seconds * 1000); }

// ---- a folder's sync state

void SyncManager::DeleteDatabaseSideFiles(const char* localRoot) {
  // The folder is its owner's: only the owner's rights are used in it.
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  SyncJob::FolderOwner(localRoot, uid, gid);
  try {
    ScopedFsIdentity asOwner(uid, gid);
    const std::string path = std::string(localRoot) + "/" + SyncDB::kFileName;
    // These are SQLite's companion files, named by appending to the full database name: ".sync.db"
    // has ".sync.db-wal".
    for (const char* suffix : {"-journal", "-shm", "-wal"}) RemoveFile((path + suffix).c_str());
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void SyncManager::ResetSyncFolderDatabaseFiles(const char* localRoot) {
  try {
    DeleteDatabaseSideFiles(localRoot);
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    SyncJob::FolderOwner(localRoot, uid, gid);
    ScopedFsIdentity asOwner(uid, gid);
    const std::string path = std::string(localRoot) + "/" + SyncDB::kFileName;
    struct stat st;
    // lstat describes a link itself instead of its target. If it fails, typically because there is
    // no database, nothing is left to do.
    if (lstat(path.c_str(), &st) != 0) return;
    // Anything but the folder's own database file (a link above all) is only removed.
    if (!S_ISREG(st.st_mode)) {
      RemoveFile(path.c_str());
      return;
    }
    // A database another connection is using stays, emptied, for that connection's sake.
    if (!BaseDB::IsLockedElsewhere(path.c_str()) && RemoveFile(path.c_str()) == 0) return;
    SyncDB db;
    try {
      db.Open(path.c_str());
    } catch (const KDException& e) {
      const CStr message = CStr::Format("Unable to open sync database: %s", path.c_str());
      // The wrapper adds the path and keeps the original error as its inner exception. The outer
      // catch then reports it, so callers never see it.
      KD_THROW_INNER(xDatabaseCantOpen, &e, message.c_str());
    }
    db.Clear();
    db.SetMeta("DELETE_ASAP", "1");
    db.Close();
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void SyncManager::ResetBucketSyncFolders(const BucketConfig& config) {
  for (const BackupDirectoryConfig* folder : config.syncConfig)
    ResetSyncFolderDatabaseFiles(folder->directoryName.value.c_str());
}

// ---- marks of the sync folders

void SyncManager::SetFolderIcons(bool on) {
  // The same folder list serves marking in Start and unmarking in Stop; without a configuration
  // neither does anything.
  if (const BucketConfig* config = bucketManager_->GetBucketConfig())
    for (const BackupDirectoryConfig* folder : config->syncConfig)
      SetFolderIcon(folder->directoryName.value.c_str(), on);
}

void SyncManager::SetFolderIcon(const char* localFolder, bool on) {
  GenerateSyncFolderIcon(localFolder, on);
  LogFolderMark("icon", localFolder, on);
}
