/*
 * Plans one sync run of a local folder with a remote one and keeps the sync database in step with
 * it. Prepare must run first: it finds or makes both roots, learns the owner's ids and opens the
 * database. PlanRun then walks the local tree into plan_.found, sorts it and merges it with the
 * remote listings, with cursor_ marking how far the local side has been used up. Each difference
 * becomes an upload, download, deletion or conflict copy in plan_, chosen from the local, recorded
 * and remote times. Downloads report back through the callbacks at the end, and Finish sweeps the
 * rows the run did not meet.
 */
#include "sync/job/SyncJob.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "backup/search/BackupDirectorySearch.h"
#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/port/KestrelVolumes.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/rules/SyncConflictCopies.h"
#include "sync/rules/SyncLogic.h"
#include "sync/rules/SyncUtil.h"

namespace {

// A null text gives an empty string, and "/" stays "/" so that the root keeps a usable path. Only
// one slash is removed.
std::string WithoutTrailingSlash(const char* text) {
  std::string s(text ? text : "");
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "". "/" is its own parent,
// so a loop that climbs with this needs a stop of its own.
std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : "") : path.substr(0, slash);
}

// Remote time of a listing entry: "mtime", else its listing time; at least 1.
int64_t RemoteTime(const DirectoryEntry& e) { return e.GetNonZeroMTime(e.modifiedTime); }

const char* StateWord(int32_t state) {
  switch (state) {
    case 0:
      return "resource fork";
    case 2:
      return "new";
    case 3:
      return "modified";
    case 4:
      return "existing";
    default:
      return "unknown";
  }
}

}  // namespace

// Folders to be made remotely count too, since DecideLocalOnly gives them the same state as new
// files. An entry that CompareFile marked modified but flagged for download is left out.
int SyncPlan::UploadCount() const {
  int count = 0;
  for (const SyncFoundEntry& e : found)
    if ((e.state == kFoundFileNew || e.state == kFoundFileModified) && !e.download) ++count;
  return count;
}

// The walk of the local tree: reports entries to the job, keeps excluded ones out of the
// database, and on a non-rescan event does not enter subfolders that exist remotely.
class SyncLocalSearch : public BackupDirectorySearch, public BackupSearchFileFinder {
 public:
  // ".<name>.$$$restoring$$$" that no download of this process is writing now.
  static bool IsLeftoverDownload(const char* folder, const char* name) {
    static constexpr char kSuffix[] = ".$$$restoring$$$";
    const size_t length = strlen(name), suffix = sizeof(kSuffix) - 1;
    // The length test asks for the dot, at least one character of a name and the suffix: with a
    // suffix of 16 characters, 18 or more. It also comes before the suffix comparison, which would
    // otherwise start before the beginning of a short name.
    return name[0] == '.' && length > suffix + 1 && strcmp(name + length - suffix, kSuffix) == 0 &&
           !IsRestoreTemporary(folder, name);
  }

  SyncLocalSearch(SyncJob& job, BackupDirectoryConfig& folder) : BackupDirectorySearch(&folder, true), job_(job) {}

  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    if (reason != kIncluded) return;
    // Leftover downloads and probe files are looked for only among ignored names, so a file with
    // an ordinary name never reaches the removal code below.
    if (SyncUtil::IsIgnoredFileName(entry.fileName)) {
      if (IsLeftoverDownload(folder, entry.fileName)) {
        // A download of a run that was killed: no writer holds it, and the next download
        // of its file starts afresh.
        const std::string path = std::string(folder) + "/" + entry.fileName;
        // A failed removal is not an error: the name is ignored either way, and the next walk
        // tries again.
        if (unlink(path.c_str()) == 0) KD_LOG(4, "Sync: Removed an unfinished download \"%s\"", path.c_str());
        return;
      }
      // A probe of the folder's letter case that a process ended amid left its file.
      if (RemoveStaleCaseProbe(folder, entry.fileName)) {
        KD_LOG(4, "Sync: Removed a left-over probe file \"%s/%s\"", folder, entry.fileName);
        return;
      }
      KD_LOG(5, "Sync: Ignoring system or hidden file \"%s\"", entry.fileName);
      return;
    }
    job_.AddEntry(folder, entry.fileName, entry.fileSize, entry.modifiedTime, false, uint64_t(entry.deviceFileID));
    // The flag is only ever raised here, so a stop asked for by somebody else is kept.
    stop = stop || job_.Cancelled();
  }
  // Settles only whether the folder itself is reported to the job. Whether its contents are walked
  // is answered by ShouldDescend, which therefore repeats the name tests.
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    if (reason != kIncluded) return true;
    if (SyncUtil::IsIgnoredFolderName(entry.fileName) || IsDeletedBySync(folder, entry.fileName)) {
      KD_LOG(5, "Sync: Ignoring system or hidden directory \"%s\"", entry.fileName);
      return true;
    }
    job_.AddEntry(folder, entry.fileName, 0, entry.modifiedTime, true);
    stop = stop || job_.Cancelled();
    return true;
  }
  bool ShouldDescend(const CStr& folder, const KFoundFile& entry, bool& stop) override {
    if (SyncUtil::IsIgnoredFolderName(entry.fileName) || IsDeletedBySync(folder.c_str(), entry.fileName)) return false;
    const SyncFileSystemEvent* event = job_.operation_.Event();
    // An event without rescan concerns the event folder's own entries. A subfolder that the remote
    // side lacks is still entered, because everything in it has to be uploaded.
    if (event && !event->rescan) {
      const std::string local = std::string(folder.c_str()) + "/" + entry.fileName;
      // Keeps the cut below within the string: a path shorter than the event folder's cannot lie
      // under it.
      if (local.size() >= job_.eventLocal_.size()) {
        const std::string remote = job_.eventRemote_ + local.substr(job_.eventLocal_.size());
        bool remoteExists = false;
        {
          // SearchLocal holds the owner's ids during the whole walk, but the disk is asked under
          // the process's own. The block ends before the database calls, which need the owner's
          // ids again.
          SyncJob::ProcessScope asProcess(job_);
          remoteExists = PathExists(job_.disk_, remote.c_str());
        }
        if (remoteExists) {
          // The skipped folder and everything recorded below it are marked as met. Without this,
          // Finish would take their rows for stale and drop them, and the next full run would no
          // longer know that these files had been synced.
          job_.Db()->TouchFile(local.c_str());
          job_.Db()->TouchTree(local.c_str());
          return false;
        }
      }
    }
    return BackupDirectorySearch::ShouldDescend(folder, entry, stop);
  }

 protected:
  void OnExcludedEntry(const char* folder, const KFoundFile& entry, int, bool&) override {
    job_.OnPathExcluded(std::string(folder) + "/" + entry.fileName);
  }

 private:
  // The folder of deleted files at the sync folder's root.
  bool IsDeletedBySync(const char* folder, const char* name) const {
    // The name is special only directly under the root; a folder of the same name deeper in the
    // tree is synced like others.
    return strcmp(name, SyncJob::kDeletedBySync) == 0 && WithoutTrailingSlash(folder) == job_.localRoot_;
  }

  SyncJob& job_;
};

SyncJob::SyncJob(QueuedSyncOperation& operation, SyncJobHost& host)
    : operation_(operation), host_(host), folder_(operation.Folder(), true), disk_(*operation.Disk()) {
  // Both roots are held without a trailing slash because they are compared for equality with the
  // results of ParentPath, which carry none either.
  localRoot_ = WithoutTrailingSlash(folder_.directoryName.value.c_str());
  remoteRoot_ = WithoutTrailingSlash(folder_.basePath.value.c_str());
  if (const BucketConfig* bucket = disk_.Config()) plan_.remoteDeletions.bucketID = bucket->bucketID.value;
}

SyncJob::~SyncJob() = default;

bool SyncJob::Cancelled() const {
  return operation_.IsCancelled() || host_.AbortFlag().load(std::memory_order_acquire);
}

// ---- preparation

void SyncJob::Prepare() {
  // The order matters: the root must exist before its owner can be read, and the database is
  // opened under that owner's ids.
  CheckSyncFolder();
  DetermineOwners();
  caseSensitive_ = IsCaseSensitiveFolder(localRoot_.c_str());
  OpenDatabase();
}

void SyncJob::CheckSyncFolder() {
  if (!PathExists(disk_, remoteRoot_.c_str())) {
    CreateRemoteDirectory(disk_, localRoot_.c_str(), remoteRoot_.c_str(), 0);
    // The old rows must go along with the remote folder. If they stayed, each recorded local file
    // would look like one deleted remotely since the last sync, and DecideLocalOnly could plan to
    // delete it here.
    host_.ResetSyncFolderDatabase(localRoot_.c_str());
  }
  if (!DirectoryExists(localRoot_.c_str())) {
    CStr root(localRoot_.c_str());
    // A folder missing because its drive is not mounted must not be made anew. An empty folder in
    // its place would look as if the user had deleted everything, and that would be carried over
    // to the remote side.
    if (!IsVolumeAvailable(root)) KD_THROW(xDriveNotFound, "Sync folder \"%s\" is not available", localRoot_.c_str());
    // Made by the owner of the nearest folder that exists, with that owner's rights.
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    FolderOwner(localRoot_, uid, gid);
    bool made = false;
    {
      ScopedFsIdentity asOwner(uid, gid);
      made = CreateFolderTree(localRoot_.c_str());
    }
    if (!made) KD_THROW(xCreateDirectoryFailed, "Could not create sync folder \"%s\"", localRoot_.c_str());
  }
  const SyncFileSystemEvent* event = operation_.Event();
  if (!event) return;
  if (event->fse != fseFolder) KD_THROW(xAssertFailed, "activeOperation->fileSystemEvent->fse == fseFolder");
  eventLocal_ = WithoutTrailingSlash(event->localPath.c_str());
  eventRemote_ = WithoutTrailingSlash(event->remotePath.c_str());
  // The event folder may be gone from either side by now. Both paths climb together, one name at a
  // time, until both exist or one reaches its root: when "b" of "/S/a/b" was deleted, "/S/a" is
  // compared instead, where the missing "b" shows up as a difference.
  while ((!PathExists(disk_, eventRemote_.c_str()) || !DirectoryExists(eventLocal_.c_str())) &&
         eventRemote_.size() > remoteRoot_.size() && eventLocal_.size() > localRoot_.size()) {
    eventRemote_ = ParentPath(eventRemote_);
    eventLocal_ = ParentPath(eventLocal_);
  }
}

void SyncJob::DetermineOwners() {
  GetEffectiveUserAndGroup(processUid_, processGid_);
  FolderOwner(localRoot_, ownerUid_, ownerGid_);
}

// Climbs from root to the nearest path that exists and reports its owner. A link is not followed,
// so its own owner counts. Both ids are -1 when nothing on the way up could be read.
void SyncJob::FolderOwner(const std::string& root, uid_t& uid, gid_t& gid) {
  std::string path = root;
  for (;;) {
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0) {
      uid = st.st_uid;
      gid = st.st_gid;
      return;
    }
    if (path.empty() || path == "/") break;
    path = ParentPath(path);
  }
  uid = uid_t(-1);
  gid = gid_t(-1);
}

void SyncJob::OpenDatabase() {
  OpenOrRecreateDatabase();
  Db()->DeleteMeta("DELETE_ASAP");
  Db()->BeginRun();
}

void SyncJob::OpenOrRecreateDatabase() {
  const std::string path = localRoot_ + "/" + SyncDB::kFileName;
  if (operation_.IsNewFolder()) host_.DeleteSyncDatabaseSideFiles(localRoot_.c_str());
  // The database and its side files lie in the user's tree.
  OwnerScope asOwner(*this);
  if (operation_.IsNewFolder()) {
    // When the old file cannot be removed, it is emptied in place. A new folder pair must not
    // start with rows of an earlier one, which would make files look deleted that were never
    // synced here.
    if (FileExists(path.c_str()) && RemoveFile(path.c_str()) != 0) {
      SyncDB old;
      old.Open(path.c_str());
      if (!old.IsOpen()) KD_THROW(xDatabaseCantOpen, "Unable to open sync database: %s", path.c_str());
      old.Clear();
      old.Close();
    }
  }
  bool created = !FileExists(path.c_str());
  // Three attempts at most: the first two failures each try to remove the file so that the next
  // attempt starts with an empty one, and the third is passed on to the caller. A recreated
  // database costs no mass transfer by itself, since CompareFile records files with equal content
  // without copying them.
  for (int attempt = 1;; ++attempt) {
    try {
      Db()->Open(path.c_str());
      break;
    } catch (const KDException&) {
      if (attempt == 3) throw;
      KD_LOG(3, "Sync: Failed to open the database. Trying to recreate...");
      if (RemoveFile(path.c_str()) == 0) created = true;
    }
  }
  if (!Db()->CheckIntegrity(true)) {
    // Closed before the throw so that a later Finish, which returns at once on a closed database,
    // writes nothing into a damaged one.
    Db()->Close();
    KD_THROW(xDatabaseCantOpen, "Sync: Database failed integrity check. Please contact support for assistance.");
  }
  // The main file changes owner only when this run made it. SQLite makes its side files again as
  // it needs them, so they are looked at after every open.
  if (created) ChangeDatabaseOwner(path);
  for (const char* suffix : {"-journal", "-shm", "-wal"}) ChangeDatabaseOwner(path + suffix);
}

void SyncJob::ChangeDatabaseOwner(const std::string& path) {
  if (!FileExists(path.c_str())) return;
  if (ChangeOwner(path.c_str(), ownerUid_, ownerGid_) != 0)
    KD_LOG(3, "Unable to change owner of %s to uid=%d gid=%d.  errno=%d", path.c_str(), int(ownerUid_), int(ownerGid_),
           errno);
}

// ---- comparison

bool SyncJob::PlanRun() {
  // Brings the maximum to zero, because the comparison adds the size of each planned transfer as
  // it finds it.
  operation_.AddMaxProgress(-operation_.GetMaxProgress());
  Db()->BeginTransaction();
  bool finished = false;
  try {
    finished = Compare();
  } catch (...) {
    // Committed, not rolled back: what was recorded and touched before the failure stays, as it
    // also does when the comparison is cancelled.
    Db()->CommitTransaction();
    throw;
  }
  Db()->CommitTransaction();
  if (finished) LogPlan();
  return finished;
}

// Fills plan_.found by way of AddEntry. With an event only the event's folder is walked, and
// Compare and Finish limit themselves to the same subtree. A false result ends the comparison,
// because files the walk missed would look deleted.
bool SyncJob::SearchLocal() {
  SyncLocalSearch search(*this, folder_);
  OwnerScope asOwner(*this);
  const std::string start = operation_.Event() ? eventLocal_ : localRoot_;
  return search.Search(&search, true, start.c_str(), false, folder_.includeSubdirs.value, false, false);
}

void SyncJob::AddEntry(const char* folder, const char* name, int64_t size, int64_t modifiedTime, bool isDirectory,
                       uint64_t inode) {
  const std::string local(folder);
  const bool under = caseSensitive_ ? local.compare(0, localRoot_.size(), localRoot_) == 0
                                    : strncasecmp(local.c_str(), localRoot_.c_str(), localRoot_.size()) == 0;
  // The root itself, or below it (not a sibling that begins with its name).
  if (!under || local.size() < localRoot_.size() ||
      (local.size() > localRoot_.size() && local[localRoot_.size()] != '/'))
    KD_THROW(xInvalidDirectory, "Sync: Folder to sync is not under the expected path (\"%s\" not under \"%s\")", folder,
             localRoot_.c_str());
  SyncFoundEntry e;
  e.localFolder = local;
  e.name = name;
  // Such a path is left out of the plan but counted as an error, so the run goes on with the other
  // entries.
  if (e.LocalPath().size() > kMaxLocalPath) {
    KD_LOG(3, "Sync: Skipping path longer than %d bytes: %s", int(kMaxLocalPath), e.LocalPath().c_str());
    ++errorCount_;
    return;
  }
  e.size = isDirectory ? 0 : size;
  // The decision functions read a time of 0 as "no such file", so a file dated 1970 or earlier is
  // given 1. The unchanged time is kept in localTime, to be compared later with what is on the
  // disk.
  e.modifiedTime = modifiedTime > 0 ? modifiedTime : 1;
  e.localTime = modifiedTime;
  e.inode = inode;
  e.isDirectory = isDirectory;
  // Swaps the local root for the remote one: with roots "/S" and "/r", the folder "/S/a/b" becomes
  // "/r/a/b", and "/S" itself becomes "/r". The result has no trailing slash, since the merge
  // compares it with the path of the listed folder.
  std::string remote = folder_.basePath.value.c_str();
  if (local.size() > localRoot_.size()) {
    if (remote.empty() || remote.back() != '/') remote += '/';
    std::string rest = local.substr(localRoot_.size() + 1);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    remote += rest;
  }
  if (remote.size() > 1 && remote.back() == '/') remote.pop_back();
  e.remoteFolder = std::move(remote);
  plan_.found.push_back(std::move(e));
}

// An excluded path loses its rows, a folder with everything below it. If the path is let in again
// later, it is compared as one never synced and not taken for one that was deleted on one side.
void SyncJob::OnPathExcluded(const std::string& path) {
  if (DirectoryExists(path.c_str()))
    Db()->DeleteTree(path.c_str());
  else
    Db()->DeleteFile(path.c_str());
  Db()->MarkExcluded(path.c_str());
}

// A merge of two sorted sequences: the local entries, used up from front to back by cursor_, and
// the remote listings, visited folder by folder. Both sides must be in the same order. False means
// cancelled or an incomplete walk, and such a plan must not be carried out.
bool SyncJob::Compare() {
  if (!SearchLocal() || Cancelled()) return false;
  const std::string compared = operation_.Event() ? eventRemote_ : remoteRoot_;
  std::vector<SyncFoundEntry>& found = plan_.found;
  // Folders first, then remote folder by components, then name; O(n log n), stable.
  std::stable_sort(found.begin(), found.end(), [](const SyncFoundEntry& a, const SyncFoundEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    const int byFolder = ComparePaths(a.remoteFolder.c_str(), b.remoteFolder.c_str(), -1);
    if (byFolder != 0) return byFolder < 0;
    return CompareSyncNames(a.name.c_str(), b.name.c_str()) < 0;
  });
  // Of two entries for one path the later one stays.
  std::vector<SyncFoundEntry> unique;
  unique.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (Cancelled()) return false;
    // Equal paths are neighbours after the sort, so looking one ahead is enough: of three equal
    // entries the first two are passed over. Only entries already passed are moved from, so the
    // comparison never reads an emptied one.
    if (i + 1 < found.size() && found[i].isDirectory == found[i + 1].isDirectory &&
        found[i].remoteFolder == found[i + 1].remoteFolder && found[i].name == found[i + 1].name)
      continue;
    unique.push_back(std::move(found[i]));
  }
  found = std::move(unique);
  plan_.downloads->defaultOwner = CStr::Format("%d:%d", int(ownerUid_), int(ownerGid_));
  cursor_ = 0;
  // The local folders come first in found and must be used up before the files, so that cursor_
  // stands on the first file when the remote listings are merged.
  if (!CompareLocalFolders() || !CompareRemoteFolder(compared)) return false;
  // What is left sorts after the last remote name that was compared, so it has no remote partner.
  for (; cursor_ < found.size(); ++cursor_) {
    if (Cancelled()) return false;
    SyncFoundEntry& e = found[cursor_];
    KD_LOG(4, "Extra local file (2) - %s/%s", e.remoteFolder.c_str(), e.name.c_str());
    DecideLocalOnly(e);
  }
  return !Cancelled();
}

bool SyncJob::CompareLocalFolders() {
  std::vector<SyncFoundEntry>& found = plan_.found;
  // On a case-insensitive volume the folder's listing shows letter-case variants; it is
  // kept while the next entries share the remote folder.
  std::unique_ptr<DirectoryList> listing;
  std::string listed;
  for (; cursor_ < found.size() && found[cursor_].isDirectory; ++cursor_) {
    if (Cancelled()) return false;
    SyncFoundEntry& e = found[cursor_];
    const std::string remotePath = e.remoteFolder + (e.remoteFolder == "/" ? "" : "/") + e.name;
    std::unique_ptr<DirectoryEntry> owned;
    const DirectoryEntry* remote = nullptr;
    // With case-sensitive names one question per folder is enough. Otherwise the whole listing is
    // needed, because a remote folder spelled differently would be missed by an exact lookup and
    // then created a second time.
    if (caseSensitive_) {
      owned = disk_.GetFileInfo(remotePath.c_str());
      remote = owned.get();
    } else {
      if (!listing || listed != e.remoteFolder) {
        listing = GetRemoteListing(e.remoteFolder);
        listed = e.remoteFolder;
      }
      bool exact = true;
      remote = FindListingEntry(*listing, e.name, exact);
      // The flag is cleared only together with a found entry, so remote is not null in the
      // message.
      if (!exact)
        KD_THROW(xLetterCaseConflict,
                 "Could not sync local folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
                 e.localFolder.c_str(), e.name.c_str(), remote->LeafName());
    }
    if (!remote) {
      DecideLocalOnly(e);
    } else if (!remote->isDirectory) {
      // A remote file stands where a local folder has to go. It is renamed at once, while
      // planning, to free the name, and the local folder is then treated as missing remotely.
      plan_.remoteConflicts.push_back(MoveRemoteToConflict(disk_, remotePath.c_str(), 0).c_str());
      DecideLocalOnly(e);
    } else {
      // Folders have no time or size worth comparing. The row with 1 and 1 says only that the
      // folder was present on both sides, and later decisions test just whether the time is 0.
      Db()->RecordFile(e.LocalPath().c_str(), 1, 1);
    }
  }
  return !Cancelled();
}

// Returns the first entry equal to the name, or equal when letter case is ignored; exact tells
// which of the two it was. With no match the result is null and exact stays true.
const DirectoryEntry* SyncJob::FindListingEntry(const DirectoryList& listing, const std::string& name, bool& exact) {
  exact = true;
  for (const DirectoryEntry* r = listing.First(); r; r = DirectoryList::Next(r)) {
    const char* leaf = r->LeafName();
    if (CompareSyncNames(leaf, name.c_str()) == 0) return r;
    if (strcasecmp(leaf, name.c_str()) == 0) {
      exact = false;
      return r;
    }
  }
  return nullptr;
}

// The configured number counts the retries after the first attempt: 3 allows four attempts.
// Cancelling ends the waiting with the last error. The result is never null, since a missing
// listing is replaced by an empty one.
std::unique_ptr<DirectoryList> SyncJob::GetRemoteListing(const std::string& folder) {
  const int retries = disk_.Config() ? disk_.Config()->retryCount.value : 6;
  for (int attempt = 0;; ++attempt) {
    try {
      bool found = false;
      std::unique_ptr<DirectoryList> listing = disk_.GetDirectoryListing(folder.c_str(), &found);
      if (!listing) listing = std::make_unique<DirectoryList>();
      return listing;
    } catch (const KDException&) {
      if (attempt >= retries || Cancelled()) throw;
      host_.Pause(5);
    }
  }
}

// Applies to remote entries the exclusions that the local walk applies. Otherwise an excluded file
// would appear on the remote side only and be planned for download or remote deletion.
void SyncJob::FilterRemoteListing(DirectoryList& listing) {
  BackupDirectorySearch filter(&folder_, true);
  for (DirectoryEntry* e = listing.First(); e;) {
    // Fetched before the entry may be removed, after which it can no longer lead to the next one.
    DirectoryEntry* next = DirectoryList::Next(e);
    const std::string path(e->path ? e->path : "");
    const std::string parent = ParentPath(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    // Names are checked later; the filters see the local folder of the parent.
    const std::string localParent =
        localRoot_ + (parent.size() > remoteRoot_.size() ? parent.substr(remoteRoot_.size()) : "");
    const bool drop = e->isDirectory ? filter.IsExcludedDirectory(localParent.c_str(), name.c_str()) != kIncluded ||
                                           SyncUtil::IsIgnoredFolderName(name.c_str()) ||
                                           (parent == remoteRoot_ && name == kDeletedBySync)
                                     : filter.IsExcludedFile(localParent.c_str(), name.c_str(), '/') != kIncluded ||
                                           SyncUtil::IsIgnoredFileName(name.c_str());
    if (drop) listing.RemoveEntry(e);
    e = next;
  }
}

// Two remote spellings of one name would land in the same local file on such a volume. The
// exception is caught in CompareRemoteFolder, so only this folder is skipped. Excluded names are
// filtered out earlier and cannot cause it.
void SyncJob::CheckRemoteCaseConflicts(const DirectoryList& listing) {
  if (caseSensitive_) return;
  // Spellings of one name become neighbours when letter case is ignored.
  std::vector<const DirectoryEntry*> entries;
  for (const DirectoryEntry* e = listing.First(); e; e = DirectoryList::Next(e)) entries.push_back(e);
  std::stable_sort(entries.begin(), entries.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
    if (a->isDirectory != b->isDirectory) return b->isDirectory;
    return strcasecmp(a->path, b->path) < 0;
  });
  for (size_t i = 1; i < entries.size(); ++i) {
    const DirectoryEntry* prev = entries[i - 1];
    const DirectoryEntry* e = entries[i];
    if (prev->isDirectory == e->isDirectory && strcasecmp(prev->path, e->path) == 0)
      KD_THROW(xLetterCaseConflict,
               "Could not sync remote folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
               ParentPath(e->path).c_str(), prev->LeafName(), e->LeafName());
  }
}

// The local path of a listing entry of folder, or empty when its name cannot be synced
// (not a single component, ".", "..", or a path too long here).
std::string SyncJob::MapRemoteEntry(const DirectoryEntry& entry, const std::string& folder) {
  const std::string path(entry.path ? entry.path : "");
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string local;
  // Only direct children of the listed folder are mapped, so an entry cannot place itself
  // elsewhere in the tree.
  if (ParentPath(path) == (folder.empty() ? "/" : folder) && !name.empty()) {
    try {
      local = MapEntryToSyncPath(entry, localRoot_.c_str(), remoteRoot_.c_str()).c_str();
    } catch (const KDException&) {
      local.clear();
    }
  }
  // The mapped path is tested once more: it must begin with the root and a slash, so a result
  // beside or above the sync folder is refused.
  if (local.empty() || local.size() > kMaxLocalPath || local.compare(0, localRoot_.size() + 1, localRoot_ + "/") != 0) {
    KD_LOG(3, "Sync: Skipping remote entry that cannot be synced here: %s", path.c_str());
    ++errorCount_;
    return std::string();
  }
  return local;
}

// Compares one remote folder and, by way of CompareRemoteSubfolder, those below it. False means
// only that the run was cancelled; a folder that could not be listed is skipped and still gives
// true.
bool SyncJob::CompareRemoteFolder(const std::string& folder) {
  std::vector<SyncFoundEntry>& found = plan_.found;
  const int n = int(folder.size());
  // Takes up local files whose folders were passed without a remote partner, among them those left
  // at the end of the previous listing: with local "a" and "z" against remote "a", "z" is still
  // waiting when the next folder begins.
  while (cursor_ < found.size() && ComparePaths(found[cursor_].remoteFolder.c_str(), folder.c_str(), n) < 0) {
    if (Cancelled()) return false;
    SyncFoundEntry& e = found[cursor_];
    KD_LOG(4, "Sync: Extra local file (0) - %s/%s (%d)", e.remoteFolder.c_str(), e.name.c_str(), -1);
    DecideLocalOnly(e);
    ++cursor_;
  }
  std::unique_ptr<DirectoryList> listing;
  try {
    listing = GetRemoteListing(folder);
    FilterRemoteListing(*listing);
    // The files must come in the order found is sorted by. In any other order the merge below
    // would pass a matching name and plan the file as missing on both sides.
    listing->Sort(CompareListingEntries);
    CheckRemoteCaseConflicts(*listing);
  } catch (const KDException& e) {
    // The rows of the folder stay as they are, so the sweep neither forgets deletions
    // nor turns unchanged files into conflicts at the next run.
    // Never deleted whole in this run: what it holds is not known.
    unlisted_.push_back(folder);
    const std::string localFolder = MapRemotePathToLocal(folder.c_str(), folder_).c_str();
    Db()->TouchFile(localFolder.c_str());
    Db()->TouchTree(localFolder.c_str());
    while (cursor_ < found.size() && IsWithinDiskPath(folder.c_str(), found[cursor_].remoteFolder.c_str()) &&
           !Cancelled()) {
      // Without a listing nobody can tell whether these files exist remotely, so they are neither
      // uploaded nor deleted here.
      found[cursor_].state = kFoundFileNoTransfer;
      KD_LOG(4, "Sync: Skipping file for failed directory: %s/%s", found[cursor_].remoteFolder.c_str(),
             found[cursor_].name.c_str());
      ++cursor_;
    }
    KD_REPORT(3, kReportError, e, "Sync: Remote directory search failed. Files for this directory will be skipped: %s",
              folder.c_str());
    ++errorCount_;
    return true;
  }
  // The files of the listing (they come first) are compared with the owner's ids held
  // throughout; the subfolders, which list the disk, without them.
  std::optional<OwnerScope> asOwner;
  for (const DirectoryEntry* r = listing->First(); r; r = DirectoryList::Next(r)) {
    if (Cancelled()) return false;
    const std::string localPath = MapRemoteEntry(*r, folder);
    if (localPath.empty()) continue;
    if (!r->isDirectory) {
      if (!asOwner) asOwner.emplace(*this);
      const char* name = r->LeafName();
      bool matched = false;
      while (cursor_ < found.size() && !found[cursor_].isDirectory && found[cursor_].remoteFolder == folder) {
        SyncFoundEntry& e = found[cursor_];
        // Positive means the local name comes first and has no remote partner; negative means the
        // remote file has no local one. With local "a", "b", "d" and remote "b", "c": "a" is local
        // only, "b" matches, "c" is remote only, and "d" stays for later.
        const int order = CompareSyncNames(name, e.name.c_str());
        if (order > 0) {
          bool exact = true;
          // A local file is treated as missing remotely only if no other spelling of its name is
          // listed. Otherwise the upload would add a second spelling, which this volume could not
          // hold beside the first.
          if (caseSensitive_ || !FindListingEntry(*listing, e.name, exact) || exact) {
            KD_LOG(5, "Sync: Extra local file (1) - %s/%s", e.remoteFolder.c_str(), e.name.c_str());
            DecideLocalOnly(e);
          } else {
            const KDException warning(xLetterCaseConflict, __FILE__, __LINE__, "", "xLetterCaseConflict",
                                      "A local filename differs from a remote file only by letter case, and you "
                                      "are syncing from a case-insensitive drive.");
            KD_REPORT(3, kReportWarning, warning, "Sync: Skipping local file \"%s/%s\"", e.localFolder.c_str(),
                      e.name.c_str());
            e.state = kFoundFileNoTransfer;
            Db()->TouchFile(e.LocalPath().c_str());
          }
          ++cursor_;
          continue;
        }
        if (order == 0) {
          CompareFile(e, *r);
          ++cursor_;
          matched = true;
        }
        break;
      }
      if (!matched) CompareRemoteFile(*r, folder, localPath);
    } else if (ComparePaths(r->path, folder_.basePath.value.c_str(), -1) != 0) {
      asOwner.reset();
      if (!CompareRemoteSubfolder(*r, localPath)) return false;
    }
  }
  return true;
}

void SyncJob::CompareRemoteFile(const DirectoryEntry& entry, const std::string& folder, const std::string& localPath) {
  KD_LOG(5, "Sync: Extra remote file - %s", entry.path);
  bool exists = false;
  CStr onDisk;
  {
    OwnerScope asOwner(*this);
    // On a case-insensitive volume this also finds a file spelled differently, which is why the
    // name on disk is compared with the remote one below.
    exists = FileExists(localPath.c_str()) || DirectoryExists(localPath.c_str());
    if (exists) onDisk = GetNameOnDisk(localPath.c_str());
  }
  if (exists) {
    // Not among the found entries (a folder, or a file the walk skipped): leave it.
    Db()->TouchFile(localPath.c_str());
    if (!onDisk.IsEmpty() && strcmp(onDisk.c_str(), entry.LeafName()) != 0) {
      const KDException warning(xLetterCaseConflict, __FILE__, __LINE__, "", "xLetterCaseConflict",
                                "A remote filename differs from a local file only by letter case, and you are "
                                "syncing to a case-insensitive drive.");
      KD_REPORT(3, kReportWarning, warning, "Sync: Skipping remote file \"%s\"", entry.path);
    }
    return;
  }
  const int64_t remoteTime = RemoteTime(entry);
  // With the local file absent, the recorded time tells the two cases apart: without a row the
  // file is new on the remote side, with one it was synced before and has since been deleted here.
  const int64_t recorded = Db()->GetLastModified(localPath.c_str());
  const int action = SyncLogic::GetFileAction(folder_.syncDirection.value, 0, recorded, remoteTime);
  KD_LOG(5, "Sync: l: %d, d: %lld, r: %lld/%lld, a: %d, %s, SearchRemotePathForSyncFiles", 0, (long long)recorded,
         (long long)remoteTime, (long long)entry.modifiedTime, action, localPath.c_str());
  if (action == sfilaDownload) {
    const std::string companion = folder + "/._" + entry.LeafName();
    bool fork = false;
    {
      ProcessScope asProcess(*this);
      fork = PathExists(disk_, companion.c_str());
    }
    plan_.downloads->AddFile(entry.path, localPath.c_str(), false, fork, remoteTime, true, entry.fileSize, this);
    // Planned as absent, so LocalFileAsPlanned refuses the download if a file has appeared at this
    // path by then.
    plannedLocal_[localPath] = LocalSeen();
    operation_.AddMaxProgress(entry.fileSize);
    inProgress_ = true;
    Db()->MarkInProgress(localPath.c_str());
  } else if (action == sfilaDeleteRemote) {
    plan_.remoteDeletions.Add(entry.path, false);
  } else {
    KD_THROW(xAssertFailed, "syncFileLogicAction == sfilaDownload");
  }
}

bool SyncJob::CompareRemoteSubfolder(const DirectoryEntry& entry, const std::string& localPath) {
  const SyncFileSystemEvent* event = operation_.Event();
  bool isFolder = false, isFile = false;
  {
    OwnerScope asOwner(*this);
    isFolder = DirectoryExists(localPath.c_str());
    isFile = !isFolder && FileExists(localPath.c_str());
  }
  if (isFolder) {
    // The counterpart of the test in ShouldDescend: the walk did not enter this folder, so found
    // holds none of its files to compare with.
    if (event && !event->rescan) return true;
  } else if (isFile) {
    // The local file takes no further part: it goes aside, or stays and blocks the folder.
    SetAside(localPath);
    try {
      OwnerScope asOwner(*this);
      // If the rename fails, the file keeps its name, the remote folder is skipped with everything
      // in it, and the touched row survives the sweep.
      plan_.conflictCopies.push_back(RenameLocalToConflict(localPath.c_str()).c_str());
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Sync: Skipping remote folder \"%s\"", entry.path);
      ++errorCount_;
      Db()->TouchFile(localPath.c_str());
      return true;
    }
  } else {
    const int action = SyncLogic::GetFolderAction(folder_.syncDirection.value, false,
                                                  Db()->GetLastModified(localPath.c_str()) != 0, true);
    if (action == sfolaCreateLocal) {
      bool created = false;
      {
        OwnerScope asOwner(*this);
        created = CreateDirectoryTree(localPath.c_str(), ownerUid_, ownerGid_);
      }
      if (created) {
        KD_LOG(5, "Creating missing directory on local: %s", localPath.c_str());
        // The missing parents may have been made as well, so each level gets a row: for "/S/a/b"
        // these are "/S/a/b" and "/S/a", but not the root "/S".
        for (std::string p = localPath; p.size() > localRoot_.size(); p = ParentPath(p))
          Db()->InsertFile(p.c_str(), 1, 1);
      } else {
        KD_LOG(3, "Failed to create missing directory on local: %s", localPath.c_str());
      }
    } else if (action == sfolaDeleteRemote) {
      plan_.remoteDeletions.Add(entry.path, true);
    } else {
      KD_THROW(xAssertFailed, "syncFolderLogicAction == sfolaCreateLocal");
    }
  }
  // The contents are compared even if the folder itself is planned for deletion, so each file
  // inside gets its own decision.
  return CompareRemoteFolder(entry.path);
}

void SyncJob::SetAside(const std::string& localPath) {
  const std::string folder = ParentPath(localPath);
  const std::string name = localPath.substr(folder.size() + 1);
  for (SyncFoundEntry& e : plan_.found) {
    if (e.isDirectory || e.localFolder != folder || e.name != name) continue;
    // Only a planned transfer has added its size to the progress maximum, so only then is it taken
    // back.
    if (e.state == kFoundFileNew || e.state == kFoundFileModified) operation_.AddMaxProgress(-e.size);
    e.setAside = true;
    e.state = kFoundFileNoTransfer;
    e.download = false;
  }
}

bool SyncJob::CanTransfer(SyncFoundEntry& e) {
  if (e.isDirectory) return e.state != 0;
  return CanTransferFile(e.localFolder.c_str(), e.name.c_str(), e.size, e.state, host_.CacheDirectory());
}

// Decides about an entry without a remote partner. A recorded time means it was synced before and
// may have been deleted remotely since; without one it is new here and goes up. The sync direction
// can change the choice, and any answer besides upload or local deletion is an error.
void SyncJob::DecideLocalOnly(SyncFoundEntry& e) {
  if (e.setAside) return;
  OwnerScope asOwner(*this);
  const std::string localPath = e.LocalPath();
  const int64_t recorded = Db()->GetLastModified(localPath.c_str());
  const int direction = folder_.syncDirection.value;
  int action;
  if (e.isDirectory) {
    action = SyncLogic::GetFolderAction(direction, true, recorded != 0, false);
  } else {
    action = SyncLogic::GetFileAction(direction, e.modifiedTime, recorded, 0);
    KD_LOG(5, "Sync: l: %lld, d: %lld, r: %d/%d, a: %d, %s, MarkNewFile", (long long)e.modifiedTime,
           (long long)recorded, 0, 0, action, localPath.c_str());
  }
  if (action == (e.isDirectory ? int(sfolaDeleteLocal) : int(sfilaDeleteLocal))) {
    KD_LOG(5, "Sync: Delete local (remote was deleted since last sync): %s", localPath.c_str());
    // Size, unchanged time and inode are passed along as the walk saw them, since they are what a
    // file changed in the meantime can be told by.
    plan_.localDeletions.push_back({localPath, e.isDirectory, e.size, e.localTime, e.inode});
    return;
  }
  if (action != (e.isDirectory ? int(sfolaCreateRemote) : int(sfilaUpload)))
    KD_THROW(xAssertFailed,
             "backupFile->isDirectory ? syncFolderLogicAction == sfolaCreateRemote : "
             "syncFileLogicAction == sfilaUpload");
  if (!CanTransfer(e)) return;
  KD_LOG(5, "Sync: Copy to remote: %s", localPath.c_str());
  e.renameDestination = false;
  e.state = kFoundFileNew;
  e.remoteSize = 0;
  operation_.AddMaxProgress(e.size);
  if (!e.isDirectory) {
    inProgress_ = true;
    Db()->MarkInProgress(localPath.c_str());
  }
}

void SyncJob::CompareFile(SyncFoundEntry& e, const DirectoryEntry& remote) {
  OwnerScope asOwner(*this);
  if (!CanTransfer(e)) {
    e.state = 1;
    return;
  }
  const std::string localPath = e.LocalPath();
  const int64_t remoteTime = RemoteTime(remote);
  const int64_t recorded = Db()->GetLastModified(localPath.c_str());
  const int action = SyncLogic::GetFileAction(folder_.syncDirection.value, e.modifiedTime, recorded, remoteTime);
  KD_LOG(5, "Sync: l: %lld, d: %lld, r: %lld/%lld, a: %d, %s, SetSyncFileAction", (long long)e.modifiedTime,
         (long long)recorded, (long long)remoteTime, (long long)remote.modifiedTime, action, localPath.c_str());
  switch (action) {
    case sfilaNothing:
      e.state = kFoundFileNoTransfer;
      // A row is written even though nothing is transferred, which also keeps the file from being
      // swept as stale.
      Db()->InsertFile(localPath.c_str(), remoteTime, e.size);
      return;
    case sfilaRecord:
      e.state = kFoundFileNoTransfer;
      Db()->InsertFile(localPath.c_str(), e.modifiedTime, e.size);
      return;
    case sfilaDownload:
    case sfilaUpload:
    case sfilaConflict:
      break;
    default:
      KD_THROW(xAssertFailed, "\"Invalid action for two existing files\"");
  }
  // Hashing reads the whole file, so it is left until the times call for a transfer. It spares
  // copying when both sides already hold the same data, for example at a first run without any
  // rows.
  if (SameContent(e, remote)) {
    KD_LOG(5, "Sync: Action changed to short-circuit for %s", localPath.c_str());
    e.state = kFoundFileNoTransfer;
    Db()->InsertFile(localPath.c_str(), remoteTime, e.size);
    return;
  }
  KD_LOG(5, "Sync: Files hashed as different for %s", localPath.c_str());
  // An upload sets neither flag, a download only the second, and a conflict both: the remote
  // version is fetched and the local one is kept under another name.
  e.renameDestination = action == sfilaConflict;
  e.download = action != sfilaUpload;
  if (e.download) {
    // From here on modifiedTime is the remote time, so the local state to check before the
    // download is taken from localTime.
    e.modifiedTime = remoteTime;
    plannedLocal_[localPath] = LocalSeen{true, e.size, e.localTime, e.inode};
  }
  e.remoteSize = remote.fileSize;
  e.state = kFoundFileModified;
  operation_.AddMaxProgress(e.size);
  inProgress_ = true;
  Db()->MarkInProgress(localPath.c_str());
}

// The cheap size test comes first. A missing remote hash or an unreadable local file counts as
// different, so in doubt the transfer goes ahead.
bool SyncJob::SameContent(const SyncFoundEntry& e, const DirectoryEntry& remote) {
  if (e.size != remote.fileSize) return false;
  const char* md5 = remote.GetMD5();
  if (!md5 || !*md5) {
    KD_LOG(3, "No MD5 hash for %s", remote.path);
    return false;
  }
  MD5Hasher hasher;
  {
    OwnerScope asOwner(*this);
    if (!hasher.AddFile(e.LocalPath().c_str())) return false;
  }
  unsigned char digest[16];
  hasher.Final(digest);
  char hex[33];
  // Each round writes two digits and a terminator that the next round overwrites. The last one
  // starts at 30, so its terminator takes index 32, the final byte of the buffer.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return strcasecmp(hex, md5) == 0;
}

void SyncJob::LogPlan() {
  KD_LOG(5, "*** S Y N C    P L A N   F O R   F O L D E R ***");
  KD_LOG(5, "%d files/folders considered for upload/backup", int(plan_.found.size()));
  int number = 0;
  for (const SyncFoundEntry& e : plan_.found)
    if (e.state == kFoundFileNew || e.state == kFoundFileModified)
      KD_LOG(5, "%d, %s, %s, %s, %s/%s, %s", ++number, StateWord(e.state), e.isDirectory ? "is dir" : "not dir",
             e.renameDestination ? "do rename" : "no rename", e.localFolder.c_str(), e.name.c_str(),
             e.remoteFolder.c_str());
  KD_LOG(5, "%d files to be downloaded/restored", plan_.downloads->Count());
  number = 0;
  for (const RestoreFileInfo* d = plan_.downloads->First(); d; d = RestoreFileList::Next(d))
    KD_LOG(5, "%d, %s, %s, %s, %s%s, %s", number++, d->isDir ? "is dir" : "not dir",
           d->conflictCopy ? "do rename" : "no rename", "local", d->remoteFolder.c_str(), d->remoteFileName.c_str(),
           d->localFolder.c_str());
  KD_LOG(5, "%d local files and folders to be deleted", int(plan_.localDeletions.size()));
  number = 0;
  for (const SyncLocalDeletion& d : plan_.localDeletions)
    KD_LOG(5, "%d, Local %s to be deleted, %s", ++number, d.isDirectory ? "folder" : "file", d.path.c_str());
  KD_LOG(5, "%d remote files and folders to be deleted", plan_.remoteDeletions.Count());
  number = 0;
  for (const DeletedFileInfo* d = plan_.remoteDeletions.Files().First(); d; d = DeletedFileList::Entries::Next(d))
    KD_LOG(5, "%d, Remote %s to be deleted, %s", ++number, d->isDir ? "folder" : "file", d->path);
  KD_LOG(5, "*** S Y N C    P L A N   F O R   F O L D E R   E N D ***");
}

// ---- end of the run and download callbacks

void SyncJob::Finish(bool success) {
  if (!db_.IsOpen()) return;
  // In-progress marks end with the run whether it succeeded or not; only the sweep of file rows
  // depends on success.
  Db()->ClearAllInProgress();
  const std::string swept = operation_.Event() ? eventLocal_ : localRoot_;
  Db()->DeleteStaleExcluded(swept.c_str());
  // A run that failed may not have met every file. Dropping the rows it missed would lose the
  // knowledge that they were synced, and a file deleted on one side would come back as new from
  // the other.
  if (success) Db()->DeleteStaleFiles(swept.c_str());
}

// The row and the end of the in-progress mark as one commit: one wait for the disk per
// download (its data was flushed before its rename).
void SyncJob::OnFileDownloaded(const char* localPath, const char*, int64_t modifiedTime, int64_t size) {
  OwnerScope asOwner(*this);
  // An exception, from the commit too, undoes both writes, so the row is not updated while the
  // mark stays behind.
  db_.BeginTransaction();
  try {
    Db()->InsertFile(localPath, modifiedTime, size);
    OnTransferFinished(localPath);
    db_.CommitTransaction();
  } catch (...) {
    db_.RollbackTransaction();
    throw;
  }
}

void SyncJob::OnTransferFinished(const char* localPath) { Db()->ClearInProgress(localPath); }

bool SyncJob::LocalFileAsPlanned(const char* localPath, bool present, int64_t size, int64_t modifiedTime,
                                 uint64_t inode) const {
  const auto it = plannedLocal_.find(localPath);
  // A path without a planned state may be written only if nothing is there.
  if (it == plannedLocal_.end()) return !present;
  const LocalSeen& seen = it->second;
  if (!seen.present || !present) return seen.present == present;
  // An inode of 0 means the walk had none, so size and time decide alone. With a planned inode of
  // 7, a file of equal size and time but inode 8 has been replaced and does not match.
  return seen.size == size && seen.modifiedTime == modifiedTime && (seen.inode == 0 || seen.inode == inode);
}

void SyncJob::OnDownloadFailed(const char* localPath) {
  operation_.SetPendingActions(operation_.PendingActions() - 1);
  // The old row is kept through the sweep, so the next run judges the file by the same recorded
  // time.
  Db()->TouchFile(localPath);
}
