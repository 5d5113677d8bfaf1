/*
 * Works through one list of restores or sync downloads: local entries are fetched into a temporary
 * file that is then renamed into place, the others are copied within the online disk. Start runs
 * the list on a thread of its own and RunWith on the caller's thread for a sync run; both lead to
 * Run, which first looks up the sizes and then handles the entries in order. operationType_ marks
 * a started task as busy until Run sets it idle, which is what Stop waits for. A stop reason or
 * the sync run's cancel flag ends the work between entries or in the middle of a transfer.
 */
#include "sync/job/RestoreTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelFailureGroups.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUnicode.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KestrelThread.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "sync/rules/SyncConflictCopies.h"
#include "sync/rules/SyncUtil.h"

namespace {

constexpr int kTaskRestore = Restore;
constexpr int kTaskIdle = None;
// The longest name a folder entry may have.
constexpr size_t kMaxNameLength = 255;

// "text" + the path between double quotes.
CStr Quoted(const char* text, const std::string& path) { return CStr::Format("%s\"%s\"", text, path.c_str()); }

// A folder text without its trailing separators ("/" stays "/").
std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A remote folder of a list ("/Docs/") as the disk names it ("/Docs"; the root "").
std::string DiskFolder(const CStr& folder) {
  std::string path(folder.View());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Parses "uid:gid" (empty parts dropped): exactly two decimal numbers.
void ParseOwner(const CStr& text, uid_t& uid, gid_t& gid) {
  std::vector<std::string> parts;
  std::string part;
  // "501:20" gives the parts "501" and "20", and so does ":501::20:"; "501" alone gives one part
  // and fails the count below.
  for (const char c : text.View()) {
    if (c != ':') {
      part += c;
      continue;
    }
    if (!part.empty()) parts.push_back(part);
    part.clear();
  }
  if (!part.empty()) parts.push_back(part);
  KD_ASSERT_TEXT(parts.size() == 2, "ownerStrings->Count() == 2");
  long long ids[2];
  for (int i = 0; i < 2; i++) {
    // -1 leaves the owner as it is.
    const std::string& p = parts[i];
    // p[0] exists because empty parts were dropped above. digits is the index where the digits
    // must begin: 1 after a minus sign, else 0.
    const size_t digits = p[0] == '-' ? 1 : 0;
    // A lone "-" is refused by the first test. The limit of 11 characters keeps strtoll far from
    // overflow and still admits the largest value, 4294967295, which has 10.
    if (p.size() == digits || p.size() > 11 || p.find_first_not_of("0123456789", digits) != std::string::npos)
      KD_THROW(xAssertFailed, "The default owner \"%s\" is not two numbers", text);
    ids[i] = std::strtoll(p.c_str(), nullptr, 10);
    // Refuses what has the right form but not the right range: "-2" and "4294967296" both get this
    // far.
    if (ids[i] < -1 || ids[i] > 0xffffffffLL)
      KD_THROW(xAssertFailed, "The default owner \"%s\" is not two numbers", text);
  }
  uid = uid_t(ids[0]);
  gid = gid_t(ids[1]);
}

// Keeps the folder's entry name under its first free conflict name, as a second link made
// in the open folder (never replacing anything there), so the download renamed over name
// leaves the user's file whole; the conflict name. Where the folder takes no second link,
// a rename that never replaces. Throws xFileRenameFailed.
std::string KeepAsConflict(KRestoreFolder& folder, const std::string& name) {
  // Numbers are tried upwards from 1 until one is free; any error other than a taken name ends the
  // search with the exception.
  for (int n = 1;; n++) {
    const std::string candidate(SyncUtil::MakeConflictName(name.c_str(), n).c_str());
    if (folder.KindOf(candidate.c_str()) != KRestoreFolder::Kind::kNone) continue;
    const int linked = folder.Link(folder.PathOf(name.c_str()).c_str(), candidate.c_str());
    // name still stands here as the first link to the same file, so the caller's rename over it
    // takes away that link and leaves the content under the conflict name.
    if (linked == 0) return candidate;
    // Something took the candidate after the check above, so the next number is tried.
    if (linked == EEXIST) continue;
    const int moved = folder.RenameNoReplace(name.c_str(), candidate.c_str());
    // On this path name itself is gone, and until the caller's rename the folder has no entry of
    // that name.
    if (moved == 0) return candidate;
    if (moved == EEXIST) continue;
    KD_THROW(xFileRenameFailed, "%s to %s: %s (%d)", folder.PathOf(name.c_str()), candidate.c_str(),
             SystemErrorText(moved), moved);
  }
}

// What stands at name as the download's sync job compares it: present, size, time, inode.
// Anything but a plain file has size -1.
void LocalState(KRestoreFolder& folder, const char* name, bool& present, int64_t& size, int64_t& time,
                uint64_t& inode) {
  // These values stand for "nothing there". A file that exists but cannot be opened is left
  // present with size -1, as something that is not a plain file is.
  present = false;
  size = -1;
  time = 0;
  inode = 0;
  const KRestoreFolder::Kind kind = folder.KindOf(name);
  if (kind == KRestoreFolder::Kind::kNone) return;
  present = true;
  if (kind != KRestoreFolder::Kind::kFile) return;
  // O_NONBLOCK keeps the open from hanging if a pipe took the name after the check, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = folder.OpenEntry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  // Read from the open descriptor, so size, time and inode belong to one and the same file even if
  // the name is given to another meanwhile.
  if (fstat(fd, &st) == 0) {
    size = int64_t(st.st_size);
    time = int64_t(st.st_mtime);
    inode = uint64_t(st.st_ino);
  }
  KRestoreFolder::CloseFile(fd, false);
}

}  // namespace

// What one run works with.
struct RestoreTask::Settings {
  // Repeats after the first try, so 6 allows seven tries. This value holds when the disk has no
  // configuration to take it from.
  int retryCount = 6;
  CStr bucketName;
  IKDActivityLog* logger = nullptr;
  // Stays 0 in a sync run or without a logger, where no history entry is opened.
  int64_t runID = 0;
  // The list's defaultOwner.
  bool ownerValid = false;
  // Kept when the owner text cannot be parsed, and reported for the entries that need an owner.
  KDException ownerError;
  // ParseOwner assigns both ids after both have passed its checks, so a bad text leaves the pair
  // at -1.
  uid_t ownerUid = uid_t(-1);
  gid_t ownerGid = gid_t(-1);
  // The sync run's local folder (no trailing '/'), below which its downloads stay; ""
  // outside a sync run.
  std::string syncRoot;
  // A restore's failed files, one row and one journal line per cause.
  KestrelFailureGroups failures{"restore", "file", "files", kReportError};
};

// The open local folder of a download and the name of its target.
class RestoreTask::LocalTarget {
 public:
  KRestoreFolder folder;
  std::string name;
};

// base_ is null when the disk is not a KestrelDiskBase; the run then does without its
// configuration and logger and uses the global online check.
RestoreTask::RestoreTask(KestrelDiskAPI& disk)
    : disk_(disk),
      base_(dynamic_cast<KestrelDiskBase*>(&disk)),
      operationType_(kTaskIdle),
      operationID_(AllocateOperationID()) {}

// Stop returns once the type is idle, but the thread still has its last instructions to run on
// this object, so it is joined before the members go away.
RestoreTask::~RestoreTask() {
  Stop();
  std::lock_guard<std::mutex> lock(threadLock_);
  if (threadStarted_) pthread_join(thread_, nullptr);
  threadStarted_ = false;
}

// ---- state

void RestoreTask::SetOperationType(int type) {
  operationType_.store(type);
  // Each change of type takes a new operation ID, so what follows a run does not carry that run's
  // ID.
  operationID_.store(AllocateOperationID());
  std::lock_guard<std::mutex> lock(stateLock_);
  stateChanged_.notify_all();
}

void RestoreTask::SetStopReason(int reason) {
  {
    // The reason is stored under the lock so that WaitForStop cannot test it, miss the notice and
    // sleep through its whole pause.
    std::lock_guard<std::mutex> lock(stateLock_);
    stopReason_.store(reason);
    stateChanged_.notify_all();
  }
  if (reason != kStopNone) WakeStoppableWaits();  // the wait while offline
}

void RestoreTask::Cancel() { SetStopReason(kStopCancelled); }

bool RestoreTask::IsRunning() { return operationType_.load() != kTaskIdle; }

int64_t RestoreTask::GetOperationID() { return operationID_.load(); }

// Must not be called on the thread that executes Run: the type goes idle at the end of Run, so
// that thread would wait for itself.
void RestoreTask::Stop() {
  Cancel();
  // The wait has a time limit because SetOperationType stores the type before it takes this lock.
  // A notice can fall between the test and the wait, and the next look then comes after
  // kStopPollMs.
  std::unique_lock<std::mutex> lock(stateLock_);
  while (operationType_.load() != kTaskIdle) stateChanged_.wait_for(lock, std::chrono::milliseconds(kStopPollMs));
}

void RestoreTask::FillOperationReport(OperationReport& report) {
  // Loaded once, so the type that is reported is the one that was tested, even if the run ends in
  // between.
  const int type = operationType_.load();
  if (type == kTaskIdle) return;
  report.AddEntry(type, int(operationID_.load()), "", totalBytes_.load(), int(GetCurrentTime() - startTime_.load()),
                  bytesDone_.load());
}

bool RestoreTask::Stopping() const { return stopReason_.load() != kStopNone || (syncRun_ && syncRun_->IsCancelled()); }

void RestoreTask::WaitForStop(int milliseconds) {
  // Used as the pause between attempts; a stop reason set meanwhile cuts it short.
  std::unique_lock<std::mutex> lock(stateLock_);
  KClock::Current().WaitFor(stateChanged_, lock, KClock::Milliseconds(milliseconds),
                            [this] { return stopReason_.load() != kStopNone; });
}

bool RestoreTask::IsOnline() {
  KestrelOnlineCheck* checker = base_ ? base_->OnlineCheck() : nullptr;
  return (checker ? *checker : KestrelOnlineCheck::Global()).IsOnline(true);
}

// Called before each entry, and also the place where the run waits out a lost connection, so that
// the entries do not use up their retries while offline. True means that the pass must end.
bool RestoreTask::ShouldStop() {
  // The sync run's cancel flag counts here too: a sync run cancelled while offline ends
  // the wait at once (the cancel wakes it, as a stop reason does).
  OnlineWait offline;
  offline.online = [this](bool) { return IsOnline(); };
  offline.stopped = [this] { return Stopping(); };
  offline.pollMs = kOfflinePollMs;
  WaitUntilOnline(offline);
  return Stopping();
}

// A negative number takes bytes back: an attempt that fails after 3000 bytes has added 3000 and is
// then booked with -3000, in the sync run's counter as well. Companions pass counting as false
// because the size pass leaves them out of the total.
void RestoreTask::AddBytes(int64_t bytes, bool counting) {
  if (!counting || bytes == 0) return;
  bytesDone_ += bytes;
  if (syncRun_) syncRun_->AddBytesDownloaded(bytes);
}

// ---- starting

bool RestoreTask::Start(std::unique_ptr<RestoreFileList> list) {
  // Each refusal returns false with the running list untouched; the list that was passed in is
  // destroyed with the parameter.
  if (base_ && !base_->IsConfigured()) return false;
  int idle = kTaskIdle;
  // The exchange lets one of several simultaneous callers through. The others find the task busy
  // from here until Run ends or the thread fails to start.
  if (!operationType_.compare_exchange_strong(idle, kTaskRestore)) return false;
  operationID_.store(AllocateOperationID());
  std::lock_guard<std::mutex> lock(threadLock_);
  // The thread of an earlier run has finished its work: the type was idle.
  if (threadStarted_) pthread_join(thread_, nullptr);
  threadStarted_ = false;
  // The list and the sync run are set before the thread exists, because Run reads them without a
  // lock.
  list_ = std::move(list);
  syncRun_ = nullptr;
  SetStopReason(kStopNone);  // here, so a Cancel right after the start is not lost
  if (CreateNamedThread("RestoreTask", &thread_, nullptr, &RestoreTask::ThreadEntry, this) != 0) {
    list_.reset();
    // Makes the task startable again, since no Run will come to set it idle.
    SetOperationType(kTaskIdle);
    return false;
  }
  threadStarted_ = true;
  return true;
}

intptr_t RestoreTask::ThreadEntry(void* task) {
  static_cast<RestoreTask*>(task)->Run();
  return 0;
}

// Runs the list to its end on the calling thread. Unlike Start it does not mark the task busy
// itself, and syncRun must stay alive until the call returns.
void RestoreTask::RunWith(std::unique_ptr<RestoreFileList> list, QueuedSyncOperation* syncRun) {
  list_ = std::move(list);
  syncRun_ = syncRun;
  // Clears what an earlier run left. The sync run's own cancel flag is not touched, so a run
  // cancelled before this point ends at its first check.
  SetStopReason(kStopNone);
  Run();
  syncRun_ = nullptr;
}

// ---- the run

void RestoreTask::Run() {
  // Reset ahead of the test for a list, so a run without one does not show the failures of the run
  // before.
  failedFiles_.store(0);
  if (!list_) {
    SetOperationType(kTaskIdle);
    return;
  }
  Settings settings;
  bool history = false;
  startTime_.store(GetCurrentTime());
  totalBytes_.store(0);
  bytesDone_.store(0);
  filesDone_.store(0);

  // Whatever escapes the passes ends the run here, with its bookkeeping done, so the
  // task never stays marked as running.
  try {
    if (base_) {
      if (const BucketConfig* config = base_->Config()) {
        // The size and folder loops run while attempt <= retryCount, so a negative count would
        // skip them altogether; 0 means a single try.
        settings.retryCount = std::max(0, config->retryCount.value);
        settings.bucketName = config->bucketName.value;
      }
      settings.logger = base_->Logger();
    }
    if (syncRun_) settings.syncRoot = WithoutTrailingSlash(std::string(syncRun_->Folder().directoryName.value.View()));
    // Only a restore gets a history entry of its own; a sync run goes on with run ID 0.
    history = settings.logger && !syncRun_;
    if (history) settings.runID = settings.logger->OpenBackupLog();
    // A bad owner text does not end the run: sync downloads write as their job's owner and copies
    // within the online disk need none. Local restores report the stored error one by one.
    try {
      ParseOwner(list_->defaultOwner, settings.ownerUid, settings.ownerGid);
      settings.ownerValid = true;
    } catch (const KDException& e) {
      settings.ownerError = e;
    }
    RunEntries(settings);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Restore: stopped by an error");
    failedFiles_++;
  } catch (const std::exception& e) {
    KD_LOG(2, "Restore: stopped by an error: %s", e.what());
    failedFiles_++;
  } catch (...) {
    KD_LOG(2, "Restore: stopped by an unknown error");
    failedFiles_++;
  }

  // The failures were gathered by cause during the run and are written out now, before the history
  // entry is closed and the task goes idle.
  settings.failures.Flush();
  // Dropped while the type is still busy; once it is idle, another Start may put its own list
  // here.
  list_.reset();
  if (history) {
    const int errors = failedFiles_.load();
    // Cancelling outranks errors: a run cancelled after 3 failures is recorded as canceled, with
    // the 3 still passed as its error count.
    const char* result = stopReason_.load() == kStopCancelled ? "RESTORE CANCELED"
                         : errors > 0                         ? "RESTORE COMPLETE WITH ERRORS"
                                                              : "RESTORE COMPLETE";
    const int64_t start = startTime_.load();
    // An error while closing the history must not keep the run from reaching the step below,
    // without which Stop would wait forever.
    try {
      settings.logger->CloseBackupLog(settings.runID, start, int(GetCurrentTime() - start), settings.bucketName.c_str(),
                                      filesDone_.load(), bytesDone_.load(), 0, 0, errors, result, "");
    } catch (...) {
    }
  }
  SetOperationType(kTaskIdle);
}

void RestoreTask::RunEntries(Settings& settings) {
  // Done before both passes, which remember the last folder they dealt with and so save requests
  // when entries of one folder stand next to each other.
  list_->SortAndRemoveDuplicates();
  SizePass(settings);
  CStr lastFolder;  // the last on-disk destination folder made sure of
  for (RestoreFileInfo* entry = list_->First(); entry; entry = RestoreFileList::Next(entry)) {
    if (ShouldStop()) break;
    // One key per entry ties the warnings of its attempts together, so that a later success can
    // clear them. The mask drops the sign bit, which keeps the key from being negative as an int.
    const int reportKey = int(NewUniqueId() & 0x7fffffff);
    if (entry->isLocalRestore)
      RestoreLocal(settings, *entry, reportKey);
    else
      RestoreOnDisk(settings, *entry, reportKey, lastFolder);
  }
}

void RestoreTask::SizePass(Settings& settings) {
  std::unique_ptr<DirectoryList> listing;
  CStr cachedFolder;
  bool cached = false;
  for (RestoreFileInfo* entry = list_->First(); entry; entry = RestoreFileList::Next(entry)) {
    if (ShouldStop()) break;
    // A listing serves the following entries as long as their remote folder stays the same, so a
    // folder with 100 neighbouring files is listed once.
    if (!cached || CompareFileNames(cachedFolder.c_str(), entry->remoteFolder.c_str(), true) != 0) {
      listing.reset();
      cached = false;
      const std::string folder = DiskFolder(entry->remoteFolder);
      if (folder.size() > kMaxPath) {
        KD_LOG(3, "Restore: Remote folder too long: %s", entry->remoteFolder);
        // The entry merely goes without a looked-up size here; RunEntries still comes to it and
        // refuses the overlong path itself.
        continue;
      }
      // The repeats follow one another without a pause, and the errors in between are dropped; the
      // log entry below covers them all.
      for (int attempt = 0; attempt <= settings.retryCount; attempt++) {
        try {
          bool found = false;
          listing = disk_.GetDirectoryListing(folder.c_str(), &found);
          cached = true;
          break;
        } catch (const KDException&) {
        }
      }
      // cached stays false, so the next entry asks again even if it lies in the same folder.
      if (!cached) {
        KD_LOG(3, "Restore: Failed to get file information for %s/%s", folder.c_str(), entry->remoteFileName);
        continue;
      }
      cachedFolder = entry->remoteFolder;
    }
    // The disk answered but had no listing to give; such entries keep the size and time they came
    // with.
    if (!listing) continue;
    if (const DirectoryEntry* remote = listing->FindEntry(entry->remoteFileName.c_str())) {
      totalBytes_ += remote->fileSize;
      // The disk's present size replaces the list's, so the amount taken back for a skipped file
      // equals the amount added to the total here.
      entry->fileSize = remote->fileSize;
      entry->lastModified = remote->GetMTime(remote->modifiedTime);
    }
  }
}

std::string RestoreTask::BuildRestorePath(const CStr& folder, const CStr& name, bool companion) {
  // No separator is added, so the folder text must end in one: "/Docs/" and "a.txt" give
  // "/Docs/a.txt", and as a companion "/Docs/._a.txt". An empty result tells the caller that the
  // path is longer than kMaxPath.
  std::string path(folder.View());
  if (companion) path += "._";
  path += name.View();
  return path.size() > kMaxPath ? std::string() : path;
}

std::string RestoreTask::TemporaryName(const std::string& name) {
  // The same target gives the same temporary name again, so a leftover of an interrupted run is
  // found and removed by the next download of that file. A name that would grow past 255 bytes
  // gets a newly made one instead.
  std::string temporary = "." + name + kTemporarySuffix;
  if (temporary.size() > kMaxNameLength) temporary = NewRestoreTemporaryName().c_str();
  return temporary;
}

void RestoreTask::EntryFailed(const RestoreFileInfo& entry, const std::string& localPath) {
  if (Stopping()) return;  // a cancelled download is no failure
  failedFiles_++;
  // A restore's failure is just counted here, its cause having been reported where it arose; a
  // sync job is told, so that it knows which file is missing.
  if (!entry.syncJob) return;
  try {
    entry.syncJob->OnDownloadFailed(localPath.c_str());
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

// The steps build on each other: the owner needs the file under its final name, and the
// modification time comes last because that step also tells the sync job that the download is
// complete.
void RestoreTask::RestoreLocal(Settings& settings, RestoreFileInfo& entry, int reportKey) {
  const std::string remotePath = BuildRestorePath(entry.remoteFolder, entry.remoteFileName, false);
  const std::string localPath = BuildRestorePath(entry.localFolder, entry.localFileName, false);
  if (remotePath.empty() || localPath.empty()) {
    KD_LOG(3, "Restore: Path longer than %d bytes, not restored: %s%s", int(kMaxPath), entry.localFolder,
           entry.localFileName);
    EntryFailed(entry,
                localPath.empty() ? std::string(entry.localFolder.View()) + entry.localFileName.c_str() : localPath);
    return;
  }
  // A sync entry takes its owner from its job, so a bad default owner stops restores alone, and
  // does so before anything is transferred.
  if (!entry.syncJob && !settings.ownerValid) {
    settings.failures.Add(settings.ownerError, CStr(localPath.c_str()));
    EntryFailed(entry, localPath);
    return;
  }
  const uid_t uid = entry.syncJob ? entry.syncJob->OwnerUid() : settings.ownerUid;
  const gid_t gid = entry.syncJob ? entry.syncJob->OwnerGid() : settings.ownerGid;

  if (list_->restoreOptions & kRestoreKeepExisting) {
    bool exists = false;
    {
      // The file is looked for with the rights of the user it is restored for, the same rights
      // that the download uses.
      ScopedFsIdentity identity(uid, gid);
      KFoundFile found;
      exists = GetFileInfo(localPath.c_str(), found);
    }
    if (exists) {
      // The size pass counted this file. With a total of 500 and a kept file of 200 the total
      // falls to 300, which the remaining files can reach.
      totalBytes_ -= entry.fileSize;
      return;
    }
  }

  LocalTarget target;
  if (!DownloadFile(settings, entry, false, true, reportKey, target)) {
    EntryFailed(entry, localPath);
    return;
  }
  {
    ScopedFsIdentity identity(uid, gid);
    ApplyOwner(settings, target.folder, target.name.c_str(), nullptr);
  }

  if (entry.hasResourceFork) {
    // The companion is kept beside the file: this platform has no resource forks to
    // apply it to.
    LocalTarget companion;
    // If the companion fails, the file itself stays in place, but the entry counts as failed and
    // neither its time is set nor the sync job told of a finished download.
    if (!DownloadFile(settings, entry, true, false, reportKey, companion)) {
      EntryFailed(entry, localPath);
      return;
    }
  }
  SetModificationTime(settings, entry, target, localPath, remotePath);
}

void RestoreTask::SetModificationTime(Settings& settings, RestoreFileInfo& entry, LocalTarget& target,
                                      const std::string& localPath, const std::string& remotePath) {
  const uid_t uid = entry.syncJob ? entry.syncJob->OwnerUid() : settings.ownerUid;
  const gid_t gid = entry.syncJob ? entry.syncJob->OwnerGid() : settings.ownerGid;
  auto setTime = [&](int64_t time) {
    ScopedFsIdentity identity(uid, gid);
    if (const int error = target.folder.SetTimes(target.name.c_str(), time))
      KD_LOG(3, "Sync/Restore: Could not restore local file timestamp (%d): %s", error, localPath.c_str());
  };
  try {
    int64_t time = entry.lastModified;
    // The time normally comes from the size pass; zero or less means that it is unknown and has to
    // be asked for.
    if (time > 0) {
      setTime(time);
    } else {
      KD_LOG(3, "Restore: No modification time for %s; asking the online disk", remotePath.c_str());
      std::unique_ptr<DirectoryEntry> remote = disk_.GetFileInfo(remotePath.c_str());
      if (remote) {
        time = remote->GetMTime(remote->modifiedTime);
        setTime(time);
      } else {
        ScopedFsIdentity identity(uid, gid);
        // With no answer from the disk either, the file keeps the time it has and that time is
        // passed on, raised to at least 1 so that it does not look unknown.
        time = GetFileModificationTime(localPath.c_str());
        if (time < 1) time = 1;
      }
    }
    // Reached even if the time could not be set on the file, which is merely logged. An exception
    // from the disk request above skips it.
    if (entry.syncJob) entry.syncJob->OnFileDownloaded(localPath.c_str(), remotePath.c_str(), time, entry.fileSize);
  } catch (const KDException& e) {
    // The content is already in place, so an error in this step is reported without counting the
    // entry as failed.
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void RestoreTask::ApplyOwner(const Settings& settings, KRestoreFolder& folder, const char* name,
                             const DirectoryEntry* remote) {
  // Failing to set the owner is logged and not thrown, so the file or folder stays and the run
  // goes on.
  if (!settings.ownerValid) {
    KD_REPORT(3, kReportError, settings.ownerError, "Unable to change owner of %s", folder.PathOf(name));
  } else if (const int error = folder.SetOwner(name, settings.ownerUid, settings.ownerGid)) {
    KD_LOG(3, "Unable to change owner of %s to uid=%d gid=%d.  errno=%d", folder.PathOf(name), int(settings.ownerUid),
           int(settings.ownerGid), error);
  }
  // Finder information is copied to folders alone; for a downloaded file remote is null and the
  // work ends here.
  if (!remote || !remote->isDirectory) return;
  const CStr info = remote->GetMAttr(CStr());
  if (info.IsEmpty()) return;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(info.c_str());
  SetFinderInfo(folder.PathOf(name).c_str(), std::vector<unsigned char>(bytes, bytes + info.Length()));
}

// ---- downloads

namespace {

// What a download's data callback needs.
struct DownloadSink {
  RestoreTask* task;
  KRestoreFolder* folder;
  int fd;
  bool counting;
  // What this attempt has added so far, kept apart from the task's totals so that exactly this
  // amount can be taken back if it fails.
  int64_t attemptBytes = 0;
};

}  // namespace

void RestoreTask::OnData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* sink = static_cast<DownloadSink*>(context.userData);
  RestoreTask& task = *sink->task;
  // Throwing is how the callback breaks off a transfer; DownloadFile looks for this code to tell a
  // stop from a real failure.
  if (task.Stopping()) KD_THROW(xOperationAborted, "Restore stopped");
  if (length <= 0) return;
  const size_t written = sink->folder->Write(sink->fd, data, size_t(length));
  if (written < size_t(length))
    KD_THROW(xFileWriteFailed, "Failed to write local restore file (%d/%d)", int(written), length);
  // Counted after the whole block has been written, so a short write adds nothing.
  sink->attemptBytes += length;
  task.AddBytes(length, sink->counting);
}

void RestoreTask::OpenLocalFolder(const Settings& settings, const RestoreFileInfo& entry, const std::string& remotePath,
                                  KRestoreFolder& folder) {
  const uid_t uid = entry.syncJob ? entry.syncJob->OwnerUid() : settings.ownerUid;
  const gid_t gid = entry.syncJob ? entry.syncJob->OwnerGid() : settings.ownerGid;
  const std::string path = WithoutTrailingSlash(std::string(entry.localFolder.View()));
  // The walk starts at the sync folder, or for a restore at the nearest folder that
  // exists: links there are the user's own; below it nothing is followed.
  std::string root;
  bool missing = false;
  {
    ScopedFsIdentity identity(uid, gid);
    if (!settings.syncRoot.empty()) {
      root = settings.syncRoot;
      // The character after the root must be a separator: with the root "/data/Sync", the path
      // "/data/Sync/Docs" passes and "/data/Sync2/Docs" is refused although it begins with the
      // same text.
      if (path != root && (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
                           (root != "/" && path[root.size()] != '/')))
        KD_THROW(xInvalidPath, "%s is outside the sync folder %s", path.c_str(), root.c_str());
    } else {
      root = path;
      // Climbs one level at a time: for "/a/b/c" where only "/a" exists, the root becomes "/a" and
      // "b/c" is left to be made.
      while (!DirectoryExists(root.c_str())) {
        const size_t slash = root.rfind('/');
        if (slash == std::string::npos || slash == 0) {
          root.assign(1, '/');
          break;
        }
        root.resize(slash);
      }
    }
    missing = !DirectoryExists(path.c_str());
  }
  // The part below the root, without a leading separator. The root "/" already ends in its
  // separator, so 1 character is cut there instead of the length plus 1.
  const std::string relative = path.size() > root.size() ? path.substr(root == "/" ? 1 : root.size() + 1) : "";

  // New folders take the default owner and the remote folder's Finder information.
  std::unique_ptr<DirectoryEntry> remoteFolder;
  // Asked before the identity below is taken on, and just when a folder is to be made, which saves
  // a request for each file whose folder exists.
  if (missing) remoteFolder = disk_.GetFileInfo(GetParentDiskPath(remotePath.c_str(), false).c_str());

  ScopedFsIdentity identity(uid, gid);
  std::string done;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    KRestoreFolder parent;
    // Each level is opened anew from the root along the part already walked, so the entry is
    // tested and made in exactly that folder.
    parent.Open(root.c_str(), done.c_str(), false);
    switch (parent.KindOf(name.c_str())) {
      case KRestoreFolder::Kind::kFolder:
        break;
      case KRestoreFolder::Kind::kNone:
        if (const int error = parent.MakeFolder(name.c_str())) {
          // Another program made the folder after the check, which is as good; whether it really
          // is a folder shows when it is opened.
          if (error != EEXIST)
            KD_THROW(xFileOpenFailed, "Cannot create the folder %s: %s (%d)", parent.PathOf(name.c_str()),
                     SystemErrorText(error), error);
        } else {
          // A new folder can be used without its owner or Finder information, so an error here is
          // a warning and the download goes on.
          try {
            ApplyOwner(settings, parent, name.c_str(), remoteFolder.get());
          } catch (const KDException& e) {
            KD_REPORT(3, kReportWarning, e, "Restore: folder %s made without its owner or Finder information",
                      parent.PathOf(name.c_str()));
          }
        }
        break;
      default:
        break;  // refused by the open below
    }
    // For "b/c" this holds "b" after the first round and "b/c" after the second.
    done += done.empty() ? name : "/" + name;
  }
  folder.Open(root.c_str(), relative.c_str(), false);
}

// Returns true once the temporary file has been renamed to its final name; target then holds the
// open folder and the name that the owner and time steps work on. Causes of failure are reported
// in here, while the caller counts the failed entry.
bool RestoreTask::DownloadFile(Settings& settings, const RestoreFileInfo& entry, bool companion, bool counting,
                               int reportKey, LocalTarget& target) {
  const bool sync = entry.syncJob != nullptr;
  const std::string remotePath = BuildRestorePath(entry.remoteFolder, entry.remoteFileName, companion);
  const std::string localPath = BuildRestorePath(entry.localFolder, entry.localFileName, companion);
  if (remotePath.empty() || localPath.empty()) {
    KD_LOG(3, "Restore: Path longer than %d bytes, not restored: %s%s", int(kMaxPath), entry.localFolder,
           entry.localFileName);
    return false;
  }
  const uid_t uid = sync ? entry.syncJob->OwnerUid() : settings.ownerUid;
  const gid_t gid = sync ? entry.syncJob->OwnerGid() : settings.ownerGid;
  target.name = companion ? "._" + std::string(entry.localFileName.View()) : std::string(entry.localFileName.View());
  // The name is used directly as an entry of the opened folder, so a refused one ends the download
  // before any folder is made.
  if (!IsPlainFileName(entry.localFileName)) {
    KD_LOG(3, "Restore: Refusing the file name \"%s\" in %s", entry.localFileName, entry.localFolder);
    return false;
  }

  try {
    OpenLocalFolder(settings, entry, remotePath, target.folder);
  } catch (const KDException& e) {
    if (sync)
      KD_REPORT(3, kReportError, e, "Sync: Could not sync %s", Quoted("", localPath));
    else
      settings.failures.Add(e, CStr(localPath.c_str()));
    return false;
  }
  KRestoreFolder& folder = target.folder;
  const char* name = target.name.c_str();

  const std::string temporary = TemporaryName(target.name);
  const CStr temporaryPath = folder.PathOf(temporary.c_str());
  // Registered before the file is created, so there is no moment at which it exists unrecorded.
  ScopedRestoreTemporary registered(temporaryPath.c_str());
  const CStr retryText = Quoted(sync ? "Sync: Retrying download for " : "Restore: Retrying download for ", localPath);
  // A sync download gets one transfer per run; a restore repeats its own.
  const int retryLimit = sync ? 0 : settings.retryCount;

  // Removes the temporary file (or whatever was planted at its name) and closes fd.
  auto discard = [&](int& fd) {
    if (fd >= 0) KRestoreFolder::CloseFile(fd, false);
    // Marks the descriptor as closed, so its number is not closed a second time.
    fd = -1;
    ScopedFsIdentity identity(uid, gid);
    const KRestoreFolder::Kind kind = folder.KindOf(temporary.c_str());
    if (kind != KRestoreFolder::Kind::kNone) folder.Remove(temporary.c_str(), kind == KRestoreFolder::Kind::kFolder);
  };

  // attempt counts the repeats. Each round begins with a new, empty temporary file, so nothing of
  // a broken transfer ends up in the result.
  for (int attempt = 0;;) {
    int fd = -1;
    // Creating the file gets two tries: a sync pauses before the second, a restore goes on at
    // once.
    for (int opening = 0; opening < 2 && fd < 0; opening++) {
      if (opening > 0 && sync) WaitForStop(retryPauseMs_);
      ScopedFsIdentity identity(uid, gid);
      const KRestoreFolder::Kind kind = folder.KindOf(temporary.c_str());
      if (kind != KRestoreFolder::Kind::kNone) {
        KD_LOG(4, "%s", Quoted("Sync: Old temp file found: ", temporaryPath.c_str()));
        folder.Remove(temporary.c_str(), kind == KRestoreFolder::Kind::kFolder);
      }
      fd = folder.CreateFile(temporary.c_str(), 0666);
    }
    // The transfer has not begun, and a file that cannot be created is not left to the retry loop:
    // the entry fails at once.
    if (fd < 0) {
      const int error = errno;
      // The explanation about rights fits only when the files are written as a certain user; with
      // uid -1 the plain message is used.
      if (uid != uid_t(-1) && (error == EACCES || error == EPERM)) {
        // The user it writes for may not write there, wherever a link of theirs led.
        const KDException refused = KD_EXCEPTION(
            xAccessDenied, "Not restoring into %s: user %u, for whom the restore writes, may not write there (%s)",
            folder.Path(), unsigned(uid), SystemErrorText(error));
        if (sync)
          KD_REPORT(3, kReportError, refused, "Sync: Could not sync %s", Quoted("", localPath));
        else
          settings.failures.Add(refused, CStr(localPath.c_str()));
      } else if (sync) {
        KD_LOG(3, "%s (%d)", Quoted("Sync: Could not create temp file while syncing ", remotePath), error);
      } else {
        KD_LOG(3, "Restore: Failed to open local file: %s (%d)", localPath.c_str(), error);
      }
      return false;
    }

    DownloadSink sink{this, &folder, fd, counting};
    try {
      disk_.ReadFile(remotePath.c_str(), &RestoreTask::OnData, &sink, false, true, settings.runID);
      // Closed and checked before the rename, because a write error may show up only on closing;
      // the old file then stays where it is.
      const int closed = KRestoreFolder::CloseFile(fd, true);
      // Keeps discard from closing a number that may by now belong to another open file.
      fd = -1;
      if (closed != 0)
        KD_THROW(xFileWriteFailed, "Failed to write local restore file %s: %s (%d)", temporaryPath,
                 SystemErrorText(closed), closed);
      {
        ScopedFsIdentity identity(uid, gid);
        NotifyRestorePlacement(temporaryPath.c_str(), localPath.c_str());
        // The user's file is kept under a conflict name first when the plan said so, or
        // when it changed (or appeared) since the plan saw it; when that fails the
        // download does not take its place.
        bool keep = sync && !companion && entry.conflictCopy;
        // Where the plan saw no file, the download never replaces one that appears after
        // the check.
        bool noReplace = false;
        // The planned state is not compared for a companion, nor when the plan already asks for a
        // conflict copy.
        if (sync && !companion && !keep) {
          bool present = false;
          int64_t size = -1, time = 0;
          uint64_t inode = 0;
          LocalState(folder, name, present, size, time, inode);
          if (!entry.syncJob->LocalFileAsPlanned(localPath.c_str(), present, size, time, inode)) {
            KD_LOG(3, "%s", Quoted("Sync: Changed during the sync, kept as a conflict copy: ", localPath));
            keep = true;
          } else {
            // The plan saw no file and there is none now, so the rename below must fail rather
            // than cover one that turns up in between.
            noReplace = !present;
          }
        }
        // With nothing at the name there is nothing to keep, and the rename simply fills it.
        if (keep && folder.KindOf(name) != KRestoreFolder::Kind::kNone) KeepAsConflict(folder, target.name);
        int error = noReplace ? folder.RenameNoReplace(temporary.c_str(), name) : 0;
        // A file appeared between the check and the rename. It is moved to a conflict name, and
        // the plain rename below then puts the download in place.
        if (noReplace && error == EEXIST) {
          KD_LOG(3, "%s", Quoted("Sync: Changed during the sync, kept as a conflict copy: ", localPath));
          KeepAsConflict(folder, target.name);
        }
        // Renamed over the target: the old file stays whole until the new one is in place.
        if (!noReplace || error == EEXIST) error = folder.Rename(temporary.c_str(), name);
        if (error)
          KD_THROW(xFileRenameFailed,
                   "An updated version of the file was downloaded but the existing copy on your local drive could "
                   "not be replaced. (%s: %s)",
                   localPath.c_str(), SystemErrorText(error));
      }
      // The temporary name no longer exists after the rename, so its registration is withdrawn.
      registered.Clear();
      if (counting) filesDone_++;
      ClearErrorMessages(reportKey);
      return true;
    } catch (KDException& e) {
      // Closes and removes the partial file before anything else, so each way out of this handler
      // leaves no temporary behind.
      discard(fd);
      AddBytes(-sink.attemptBytes, counting);
      e.exceptionActivityID = reportKey;
      const bool aborted = e.FindCode(xOperationAborted) != nullptr;
      // With a limit of 6, the first six failures come in here and the seventh goes on to the
      // final report. A sync download, whose limit is 0, goes there on its first.
      if (attempt < retryLimit) {
        attempt++;
        if (aborted) {
          // Recorded for the whole run, so the entries after this one are not begun either.
          SetStopReason(kStopCancelled);
          return false;
        }
        // Repeating would not bring back a file the disk does not have, so the remaining retries
        // are given up.
        if (e.code == xFileNotFound) {
          if (!sync) KD_LOG(3, "%s", Quoted("File to restore not found: ", remotePath));
          return false;
        }
        KD_REPORT(3, kReportWarning, e, "%s", retryText);
        WaitForStop(retryPauseMs_);
        continue;
      }
      // A stop is not reported as an error. A file that vanished from the disk before a sync
      // download is not reported either, but the false result still lets the caller treat the
      // entry as failed.
      if (!aborted) {
        if (!sync)
          settings.failures.Add(e, CStr(localPath.c_str()));
        else if (e.code != xFileNotFound)
          KD_REPORT(3, kReportError, e, "%s", Quoted("Sync: Could not sync ", localPath));
      }
      return false;
    }
  }
}

// ---- on-disk restores

void RestoreTask::RestoreOnDisk(Settings& settings, RestoreFileInfo& entry, int reportKey, CStr& lastFolder) {
  // For these entries the local folder and file name stand for the destination on the online disk.
  const std::string source = BuildRestorePath(entry.remoteFolder, entry.remoteFileName, false);
  const std::string destination = BuildRestorePath(entry.localFolder, entry.localFileName, false);
  if (source.empty() || destination.empty()) {
    KD_LOG(3, "Restore: Path longer than %d bytes, not restored: %s%s", int(kMaxPath), entry.localFolder,
           entry.localFileName);
    failedFiles_++;
    return;
  }
  // Neighbouring entries with the same destination folder skip the check once it has succeeded.
  if (lastFolder.IsEmpty() || CompareFileNames(lastFolder.c_str(), entry.localFolder.c_str(), true) != 0) {
    const std::string folder = DiskFolder(entry.localFolder);
    bool ready = false;
    for (int attempt = 0; attempt <= settings.retryCount && !ready; attempt++) {
      try {
        // The root comes out of DiskFolder as an empty text and needs no creating.
        if (!folder.empty() && !PathExists(disk_, folder.c_str()))
          CreateDiskDirectoryTree(disk_, folder.c_str(), settings.runID);
        ready = true;
      } catch (const KDException&) {
      }
    }
    // After a failure lastFolder keeps its old value. The copy below is tried all the same and
    // reports its own error.
    if (ready)
      lastFolder = entry.localFolder;
    else
      KD_LOG(3, "Restore: Failed to get directory listing for: %s", entry.localFolder);
  }
  if ((list_->restoreOptions & kRestoreKeepExisting) && PathExists(disk_, destination.c_str())) {
    // As for local files, a kept file leaves the total so that progress can still reach it.
    totalBytes_ -= entry.fileSize;
    return;
  }
  if (!CopyOnDisk(settings, destination.c_str(), source.c_str(), entry.fileSize, true, reportKey)) {
    if (!Stopping()) failedFiles_++;
    return;
  }
  if (entry.hasResourceFork) {
    const std::string companionSource = BuildRestorePath(entry.remoteFolder, entry.remoteFileName, true);
    const std::string companionDestination = BuildRestorePath(entry.localFolder, entry.localFileName, true);
    // The file itself has been copied and counted as done by now, so an entry whose companion
    // fails adds to the failed count as well.
    if (companionSource.empty() || companionDestination.empty() ||
        !CopyOnDisk(settings, companionDestination.c_str(), companionSource.c_str(), 0, false, reportKey)) {
      if (!Stopping()) failedFiles_++;
    }
  }
}

bool RestoreTask::CopyOnDisk(Settings& settings, const char* destination, const char* source, int64_t size,
                             bool counting, int reportKey) {
  // With a retryCount of 6 the copy is tried up to seven times, without a pause in between.
  for (int retries = 0;; retries++) {
    try {
      disk_.CopyMovePath(source, destination, true, false, false, settings.runID);
      if (counting) {
        filesDone_++;
        // No data passes through the task during such a copy, so the whole size is added on
        // success and a failed try has nothing to take back.
        bytesDone_ += size;
      }
      ClearErrorMessages(reportKey);
      return true;
    } catch (KDException& e) {
      if (retries >= settings.retryCount) {
        settings.failures.Add(e, CStr(destination));
        return false;
      }
      e.exceptionActivityID = reportKey;
      if (e.FindCode(xOperationAborted)) {
        // Ends the run as a whole: the next check before an entry finds the reason.
        SetStopReason(kStopCancelled);
        return false;
      }
      KD_REPORT(3, kReportWarning, e, "Restore Retry: %s", destination);
    }
  }
}
