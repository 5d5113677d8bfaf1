// SyncJob: one sync run of one sync folder. It prepares the run (the remote and local
// roots, the owner of the local folder, the folder's state database), then compares the
// local tree, the last-synced state and the online disk's tree and writes the plan: what
// to upload, download, delete on either side, and which rows of the database to record.
// Run is Prepare, Synchronize (the comparison, then the plan carried out: uploads with
// the remote folders they need, the downloads through a RestoreTask whose entries ask
// LocalFileAsPlanned before replacing a local file and call back OnFileDownloaded and
// OnDownloadFailed, remote deletions, local deletions), then Finish. Each completed
// action is written to the database at once; an action skipped or abandoned keeps its row
// for this run, so the next run sees the same difference again.
//
// Nothing is destroyed: local deletions go to the folder owner's trash, else to the
// folder's "Deleted by sync"; a folder goes whole only when it holds nothing but planned
// deletions; a remote folder goes entry by entry, the folder itself only when this run
// listed all of it and it is empty once the planned entries are gone.
//
// Every call on the user's tree (the walk, reads, renames, deletions, the state database
// inside it) runs with the folder owner's filesystem ids (ScopedFsIdentity); calls on the
// online disk and its caches run with the process's own.
//
// Threads: made, run and destroyed on the sync manager's thread; the host's calls and
// the operation's counters are the only links to other threads. The operation's cancel
// flag and the host's abort flag are read without a lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "sync/state/SyncDB.h"

class DirectoryList;
struct DirectoryEntry;
class KestrelDiskBase;
class QueuedSyncOperation;

// What the job needs of the sync manager that runs it.
class SyncJobHost {
 public:
  virtual ~SyncJobHost() = default;
  // Set when the whole manager stops; read without a lock.
  virtual const std::atomic<bool>& AbortFlag() const = 0;
  // The service's caches folder: nothing in it is ever transferred.
  virtual const char* CacheDirectory() const = 0;
  // Forgets the folder's sync state (its remote copy was made afresh).
  virtual void ResetSyncFolderDatabase(const char* localRoot) = 0;
  // Removes the database's side files ("-journal", "-shm", "-wal").
  virtual void DeleteSyncDatabaseSideFiles(const char* localRoot) = 0;
  // A folder's sync state changed (a transfer began or ended below it).
  virtual void SyncFoldersChanged(const char* localFolder) = 0;
  // The pause between two attempts of a remote listing.
  virtual void Pause(int seconds) = 0;
  // Waits while the service is offline, until it is online again or the manager stops;
  // true when the run is to stop.
  virtual bool WaitUntilOnline() { return AbortFlag().load(std::memory_order_acquire); }
};

// One local file or folder the local search found, with what the plan does with it.
struct SyncFoundEntry {
  std::string localFolder;   // the local folder that holds the entry
  std::string remoteFolder;  // the corresponding remote folder
  std::string name;
  int64_t size = 0;                // local size; 0 for folders
  int64_t remoteSize = 0;          // the remote copy's size when a transfer over it is planned
  int64_t modifiedTime = 1;        // local time, at least 1; the remote time when downloading
  int32_t state = 1;               // 0 companion, 1 unknown, 2 new, 3 modified, 4 existing
  bool download = false;           // the planned transfer copies the remote file here
  bool renameDestination = false;  // keep the local file as a conflict copy first
  bool isDirectory = false;
  bool setAside = false;  // a file where the remote side has a folder: never transferred
  int64_t localTime = 1;  // the local time the search saw (modifiedTime becomes the remote one)
  uint64_t inode = 0;     // the local file's inode number as the search saw it

  std::string LocalPath() const { return localFolder + "/" + name; }
};

// A local file or folder to delete; of a file, what the search saw of it.
struct SyncLocalDeletion {
  std::string path;
  bool isDirectory = false;
  int64_t size = 0;
  int64_t modifiedTime = 0;
  uint64_t inode = 0;  // 0: not known

  // Whether a file's status (lstat) is still what the search saw: the same size, time
  // and inode for a regular file (an edit or a replacement since shows); a link counts
  // as seen, a folder in the file's place never does.
  bool AsSeen(const struct stat& st) const;
};

// The outcome of the comparison.
struct SyncPlan {
  std::vector<SyncFoundEntry> found;  // sorted: folders first, then by remote folder and name
  // Remote files to bring here; handed to the download run, empty afterwards.
  std::unique_ptr<RestoreFileList> downloads = std::make_unique<RestoreFileList>();
  DeletedFileList remoteDeletions;  // remote paths to delete, in the order decided
  std::vector<SyncLocalDeletion> localDeletions;
  std::vector<std::string> conflictCopies;   // local paths renamed aside during the comparison
  std::vector<std::string> remoteConflicts;  // remote paths moved aside during the comparison

  // Found entries to upload (state 2 or 3 and no download).
  int UploadCount() const;
};

class SyncJob {
 public:
  // The longest local path the job handles, in bytes.
  static constexpr size_t kMaxLocalPath = 1023;
  // The folder at the root of the sync folder that takes what a local deletion cannot put
  // into the owner's trash. Never synced.
  static constexpr const char* kDeletedBySync = "Deleted by sync";

  SyncJob(QueuedSyncOperation& operation, SyncJobHost& host);
  ~SyncJob();
  SyncJob(const SyncJob&) = delete;
  SyncJob& operator=(const SyncJob&) = delete;

  // The owner of a sync folder: that of the nearest existing path at or above root, a
  // link's own (never its target's); -1 when nothing exists. The service acts on the
  // folder with these ids only.
  static void FolderOwner(const std::string& root, uid_t& uid, gid_t& gid);

  // The whole run: Prepare, Synchronize, Finish (success when the comparison ended and
  // the run was not cancelled). Failures propagate to the sync manager, after
  // Finish(false) once the database is open.
  void Run();
  // The comparison and the execution of its plan; false when the comparison was
  // cancelled or stopped (then nothing was carried out).
  bool Synchronize();
  // The folder check, the owners, the letter-case probe and the database. Failures
  // propagate and leave the run undone.
  void Prepare();
  // The comparison as one transaction of the database; false when cancelled or stopped.
  // Then the plan is logged. Failures propagate after the transaction is committed.
  bool PlanRun();
  // Ends the run: clears the in-progress marks and, after a successful run, drops the
  // rows of the swept folder that the run neither confirmed nor wrote.
  void Finish(bool success);

  const SyncPlan& Plan() const { return plan_; }
  // The remote paths handed to the download run, sorted.
  const std::vector<std::string>& DownloadPaths() const { return downloadPaths_; }
  SyncPlan& Plan() { return plan_; }
  SyncDB& Database() { return db_; }
  int ErrorCount() const { return errorCount_; }
  bool InProgress() const { return inProgress_; }
  bool IsCaseSensitive() const { return caseSensitive_; }
  uid_t OwnerUid() const { return ownerUid_; }
  gid_t OwnerGid() const { return ownerGid_; }

  // The steps of Synchronize after the comparison, in their order. Each looks at the
  // cancel flag and the host's online wait per entry.
  void UploadChanges();
  void RunDownloads();
  void DeleteRemoteFiles();
  void DeleteLocalFiles();

  // Callbacks of the download run. OnFileDownloaded records the row and ends the
  // in-progress mark in one commit.
  void OnFileDownloaded(const char* localPath, const char* remotePath, int64_t modifiedTime, int64_t size);
  void OnTransferFinished(const char* localPath);
  void OnDownloadFailed(const char* localPath);
  // Asked by the download run just before a download takes the place of localPath: true
  // when the local file is as the plan saw it (absent when present is false; else the
  // same size, time and inode), so replacing it loses nothing of the user's.
  bool LocalFileAsPlanned(const char* localPath, bool present, int64_t size, int64_t modifiedTime,
                          uint64_t inode) const;
  // The remote folders whose listing failed in this run.
  const std::vector<std::string>& UnlistedFolders() const { return unlisted_; }

 private:
  friend class SyncLocalSearch;

  // The state database with the owner's filesystem ids for the call.
  class OwnerDB {
   public:
    OwnerDB(SyncDB& db, uid_t uid, gid_t gid) : identity_(uid, gid), db_(db) {}
    SyncDB* operator->() { return &db_; }

   private:
    ScopedFsIdentity identity_;
    SyncDB& db_;
  };
  // Inside an OwnerScope the thread has the owner's ids already.
  OwnerDB Db() { return ownerScopes_ > 0 ? OwnerDB(db_, uid_t(-1), gid_t(-1)) : OwnerDB(db_, ownerUid_, ownerGid_); }
  // The owner's filesystem ids for a stretch of calls on the user's tree alone (no call
  // on the online disk inside: it may start threads, which would inherit the ids).
  class OwnerScope {
   public:
    explicit OwnerScope(SyncJob& job)
        : job_(job),
          identity_(job.ownerScopes_ > 0 ? uid_t(-1) : job.ownerUid_,
                    job.ownerScopes_ > 0 ? gid_t(-1) : job.ownerGid_) {
      ++job_.ownerScopes_;
    }
    ~OwnerScope() { --job_.ownerScopes_; }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

   private:
    SyncJob& job_;
    ScopedFsIdentity identity_;
  };
  // The process's own ids again inside an OwnerScope, for a call on the online disk.
  class ProcessScope {
   public:
    explicit ProcessScope(SyncJob& job)
        : job_(job),
          saved_(job.ownerScopes_),
          identity_(saved_ > 0 ? job.processUid_ : uid_t(-1), saved_ > 0 ? job.processGid_ : gid_t(-1)) {
      job_.ownerScopes_ = 0;
    }
    ~ProcessScope() { job_.ownerScopes_ = saved_; }
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

   private:
    SyncJob& job_;
    int saved_;
    ScopedFsIdentity identity_;
  };

  bool Cancelled() const;
  int RetryCount() const;
  void LogStart();
  void NotifyFoldersChanged();
  bool EnsureRemoteFolder(const SyncFoundEntry& entry, const std::string& remotePath);
  void RecordCreatedFolders(const std::string& localFolder);
  void UploadEntry(SyncFoundEntry& entry, const std::string& remotePath);
  bool UploadAttempt(SyncFoundEntry& entry, const std::string& remotePath, int64_t& sent, bool& skipped);
  void WaitUntilQuiet(const std::string& localPath);
  void UploadCompanion(FILE* file, const SyncFoundEntry& entry);
  bool DownloadPlannedBelow(const std::string& remoteFolder) const;
  bool RemoteFolderEmpty(const std::string& remoteFolder);
  bool DeleteRemoteEntry(const std::string& path, bool isDirectory);
  bool DeleteLocalItem(const std::string& path, bool isDirectory);
  bool MoveToDeletedBySync(const std::string& path);
  bool HoldsOnlyPlanned(const std::string& folder, const std::map<std::string, const SyncLocalDeletion*>& files,
                        const std::set<std::string>& folders);
  bool ListedCompletely(const std::string& remoteFolder) const;
  void KeepRow(const std::string& localPath, bool isDirectory);
  bool Stopping();
  void CheckSyncFolder();
  void DetermineOwners();
  void OpenDatabase();
  void OpenOrRecreateDatabase();
  void ChangeDatabaseOwner(const std::string& path);
  bool Compare();
  bool SearchLocal();
  void AddEntry(const char* folder, const char* name, int64_t size, int64_t modifiedTime, bool isDirectory,
                uint64_t inode = 0);
  bool CompareLocalFolders();
  bool CompareRemoteFolder(const std::string& folder);
  std::unique_ptr<DirectoryList> GetRemoteListing(const std::string& folder);
  // The listing's entry named name; exact false when it matches only ignoring letter case.
  static const DirectoryEntry* FindListingEntry(const DirectoryList& listing, const std::string& name, bool& exact);
  void FilterRemoteListing(DirectoryList& listing);
  void CheckRemoteCaseConflicts(const DirectoryList& listing);
  void CompareRemoteFile(const DirectoryEntry& entry, const std::string& folder, const std::string& localPath);
  bool CompareRemoteSubfolder(const DirectoryEntry& entry, const std::string& localPath);
  void DecideLocalOnly(SyncFoundEntry& entry);
  void CompareFile(SyncFoundEntry& entry, const DirectoryEntry& remote);
  bool SameContent(const SyncFoundEntry& entry, const DirectoryEntry& remote);
  bool CanTransfer(SyncFoundEntry& entry);
  void SetAside(const std::string& localPath);
  void OnPathExcluded(const std::string& path);
  void LogPlan();
  std::string MapRemoteEntry(const DirectoryEntry& entry, const std::string& folder);

  QueuedSyncOperation& operation_;
  SyncJobHost& host_;
  BackupDirectoryConfig folder_;  // the operation's copy, for the search's filters
  KestrelDiskBase& disk_;
  SyncDB db_;
  SyncPlan plan_;
  std::string localRoot_;   // directoryName without a trailing '/'
  std::string remoteRoot_;  // basePath without a trailing '/'
  std::string eventLocal_;  // the event's folder after CheckSyncFolder; empty without an event
  std::string eventRemote_;
  size_t cursor_ = 0;
  std::vector<std::string> downloadPaths_;  // remote paths handed to the download run, sorted
  // What the plan saw of each download's local file (absent: no entry with present set).
  struct LocalSeen {
    bool present = false;
    int64_t size = 0;
    int64_t modifiedTime = 0;
    uint64_t inode = 0;
  };
  std::map<std::string, LocalSeen> plannedLocal_;
  std::vector<std::string> unlisted_;  // remote folders whose listing failed in this run
  bool reportedDeletedBySync_ = false;
  bool inProgress_ = false;
  bool stopped_ = false;  // a step stopped early: the plan is not done
  int ownerScopes_ = 0;   // OwnerScopes open on the job's thread
  int errorCount_ = 0;
  uid_t ownerUid_ = uid_t(-1);
  gid_t ownerGid_ = gid_t(-1);
  uid_t processUid_ = uid_t(-1);
  gid_t processGid_ = gid_t(-1);
  bool caseSensitive_ = true;
};
