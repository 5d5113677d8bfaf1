// BlockBackupManager: the engine of one open backup vault. It owns the vault database
// (BackupDB) and its search database, the chunk manager, the block-backup constants, the
// statistics record, a queue of BackupOperations and the worker thread
// ("BlockBackupManager") that runs them one at a time. The per-disk manager creates one
// per open vault, opens it at once with OpenVault and then queues work on it; it reads
// DownloadProgress, IsCleanupDue and IsValidationPending on its tick.
//
// The local files lie in the disk's cache folder: "<guid>-backup.db" (the vault
// database), "<guid>-search.db" (the search database of a run) and, while a snapshot is
// made or fetched, archives beside the vault database (docs/vault-database.md).
//
// Threads: OpenVault, the queueing calls, the ManagerTask calls, QueryStats and the
// browsing calls come from the service's threads; the handlers (RunBackup, VerifyDatabase,
// DownloadDatabase, Restore and the others the worker dispatches to), the backup stream
// (IBackupCallback, FlushBlock) and the restore stream (IRestoreCallback) run on the
// worker thread only. The operation mutex guards the active operation; the queue has its
// own lock; the vault database locks itself. Values read by other threads are atomic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backup/chunks/BackupStreamFeed.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "backup/db/BackupStats.h"
#include "backup/db/BlockBackupConstants.h"
#include "backup/engine/BackupOperation.h"
#include "backup/engine/ManagerTask.h"
#include "foundation/archive/KGzArchiver.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/port/KBackupStreamCallbacks.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"

class BackupJobConfig;
class BackupJobEvents;
class DirectoryList;
class KFileAccess;
struct KReadAheadFile;
class KRestoreFolder;
class KestrelDiskBase;
class RestoreFileList;
template <class T>
class ConfigList;

// Modes of OpenVault.
enum VaultOpenMode : int {
  kVaultCreate = 0,      // a new vault: empty snapshot 0, name object, new local database
  kVaultTakeOver = 1,    // the configured vault, taken over when another computer owns it
  kVaultConfigured = 2,  // the configured vault, refused when another computer owns it
  kVaultRestore = 3,     // another vault, opened to restore from; no owner check
};

// backupState: the phase of the engine.
enum BackupState : int {
  bsClosed = 0,  // the vault database is closed
  bsIdle = 2,    // open, no run step active
  bsSearching = 3,
  bsSearchComplete = 4,
  bsFileBackup = 5,
  bsRemoving = 6,
  bsRemovalComplete = 7,
  bsValidating = 8,
  bsValidationComplete = 9,
};

// downloadProgress values besides a running download's percentage.
constexpr int kVaultOpening = 0;
constexpr int kVaultVerifyQueued = 50;
constexpr int kVaultReady = 100;
constexpr int kVaultFailed = -1;

class BlockBackupManager : public ManagerTask, public AsyncThread, public IBackupCallback, public IRestoreCallback {
 public:
  using OperationQueue = KestrelList<BackupOperation, KFastMutex, 0>;

  // The per-disk manager closes a vault opened for a restore after this long unused.
  static constexpr int64_t kIdleCloseSeconds = 1200;

  // Starts the worker thread unless startWorker is false (then StartWorker does it; tests
  // look at the queue before anything runs).
  explicit BlockBackupManager(bool startWorker = true);
  // Stop, then the members go in reverse order.
  ~BlockBackupManager() override;

  void StartWorker() { AsyncThread::Start(true); }

  // ---- ManagerTask

  // Cancels the active operation; queued operations stay queued.
  void Cancel() override;
  // An operation is active.
  bool IsRunning() override;
  void FillOperationReport(OperationReport& report) override;
  // Every queued operation's entries, in queue order.
  void FillPendingOperationReport(OperationReport& report) override;
  // The active operation's id, -1 when none.
  int64_t GetOperationID() override;
  // Ends the statistics query, cancels the active operation, joins the worker and deletes
  // the queued operations unrun.
  void Stop() override;
  int GetTaskType() override { return kTaskTypeBackupJob; }

  // ---- AsyncThread

  // Cancels the active operation, asks the worker to stop and wakes it.
  void RequestStop() override;

  // ---- Opening

  // Opens the vault in a VaultOpenMode. A failure leaves DownloadProgress at -1 and is
  // thrown on. A damaged or stale local database does not fail the open: it is set aside
  // or reset and the newest snapshot is fetched by a queued download.
  void OpenVault(KestrelDiskBase* disk, const CStr& backupGUID, int mode);
  // "xMissingBackupVault" without a name object, "xBackupVaultMismatch" when another
  // computer owns the vault and takeOver is false; with takeOver the name object is
  // rewritten for this computer (same time stamp).
  void CheckVaultOwner(bool takeOver);
  // (now + gcOffset) / 604800.
  int GetWeekIndex();
  // Seconds since 1970 as the engine counts week indexes, retention and the start of its
  // backups: the system clock unless a test installs another (before anything runs).
  using WallClock = std::function<int64_t()>;
  void SetWallClock(WallClock clock);
  int64_t Now() const;
  // Where CheckFreeDiskSpace learns the free bytes of a folder's volume: GetFreeDiskSpace
  // unless a test installs another (before runs are queued). False: not known.
  using FreeSpaceProbe = std::function<bool(const char* path, int64_t& bytes)>;
  void SetFreeSpaceProbe(FreeSpaceProbe probe) { freeSpaceProbe = std::move(probe); }
  CStr GetDatabasePath();
  CStr GetSearchDatabasePath();

  // ---- Queueing; each returns the operation's id

  // Takes the job copy.
  int64_t QueueBackup(BackupJobConfig* job);
  int64_t QueueBackupSearch(BackupJobConfig* job, BackupJobEvents* sink, int notifyParam);
  // Take the list of job copies; clear the due cleanup.
  int64_t StartGarbageCollection(ConfigList<BackupJobConfig>* jobs);
  int64_t StartOptimization(ConfigList<BackupJobConfig>* jobs);
  // Clears the pending validation.
  int64_t StartChunkValidation(const CStr& text);
  // Takes the list.
  int64_t QueueRestore(RestoreFileList* files);
  // Takes the operation; at the front or the back of the queue.
  int64_t QueueOperation(BackupOperation* op, bool atFront);

  // ---- State read by the per-disk manager

  bool IsCleanupDue() { return cleanupDue.load(); }
  bool IsValidationPending() { return validationPending.load(); }
  int DownloadProgress() { return downloadProgress.load(); }
  int64_t LastActivityTime() { return lastActivityTime.load(); }
  // Frees the last snapshot's deflated parts (an idle vault's memory); the next snapshot
  // deflates every page again.
  void ReleaseSnapshotParts() { snapshotParts->Clear(); }
  size_t SnapshotPartBytes() const { return snapshotParts->Bytes(); }
  int GetBackupState() { return backupState.load(); }
  const CStr& GetBackupGUID() const { return backupGUID; }

  // The vault's statistics, computed on a thread of their own. start: begins a query
  // unless one runs and answers false. Otherwise false while the query runs, else true
  // with the values in stats (those of the last query; zeros when none ever ran).
  bool QueryStats(bool start, BackupStats& stats);

  // ---- Browsing (any thread)

  // The caller owns the list. Both answer "xBackupDatabaseUnavailable" while a run has the
  // database closed to store its snapshot.
  DirectoryList* GetBackupDirectoryListing(int backupId, const CStr& path, bool withFolders, bool withFiles);
  void GetBackupDirectorySize(int backupId, const CStr& path, bool recursive, int& count, int64_t& bytes);
  // Completed backups, newest first; the caller owns the list. While an operation has
  // the database closed (a snapshot upload, a reinstall) the list as it was at the close.
  BackupInfoList* GetBackupList();

  // The vault database and the chunk manager, for readers of the vault's records.
  BackupDB& Database() { return backupDB; }
  ChunkManager& Chunks() { return chunkManager; }

 protected:
  // The worker loop.
  void Run() override;

 private:
  // Tests that drive one step of the engine on its own (tests/backup/support).
  friend struct BlockBackupManagerTestAccess;

  // ---- IBackupCallback (the backup stream of the active run)

  void BeginStream(int version) override;
  void WriteMetadata(const void* bytes, size_t length) override;
  void EndMetadata() override;
  void WriteData(const void* bytes, size_t length, int64_t remaining) override;
  void SetAttribute(const char* name, const char* value) override;
  // Stores the finished block of the stream (allowInline at the end of a file).
  void FlushBlock(bool allowInline);

  // ---- IRestoreCallback (the restore stream of the active restore)

  void GetStreamInfo(int& platform, int64_t& metadataLength) override;
  int64_t ReadMetadata(void* buffer, size_t capacity) override;
  void GetDataSize(int64_t& length) override;
  int64_t ReadData(void* buffer, size_t capacity) override;
  CStr GetAttribute(const char* name) override;

  // ---- The local database

  // Opens the local database and queues its verification, or its replacement by the
  // newest snapshot when it is damaged or older than that snapshot.
  void PrepareDatabase();
  // The body of the verify operation.
  void VerifyDatabase(BackupOperationVerifiyBackupDB& op);
  // Opens the vault database: its gcoffset, the rollback of unfinished backups, its
  // lastgcindex and the constants version.
  void OpenDatabase();
  // Keeps the backup list as it stands for GetBackupList, then closes.
  void CloseDatabase();
  void ForgetClosedBackupList();
  // Discards an unfinished backup: its state 2, its file versions gone, the cleanup
  // indexes of their blocks recomputed, and the weekly cleanup due.
  void RollBackIncompleteBackup(int backupId);
  // Every backup still in progress: one whose run failed and whose rollback failed too
  // (a full disk), or one a killed process left.
  void RollBackIncompleteBackups();
  // Delete the vault database (or the search database) with its SQLite companion files.
  void ResetDatabase();
  void ResetSearchDatabase();
  // Moves the vault database with its companions to "<db>.<time>-bad".
  void SetAsideBadDatabase();
  // Renames the file to a temporary name, then deletes it; true when it is gone.
  bool RemoveFile(const CStr& path);
  KestrelDiskBase* GetDisk() const { return kestrelDisk; }
  const BlockBackupConstants& Constants() const { return constants.Current(); }

  // ---- Backup run (worker thread)

  void RunBackup(BackupOperationRunBackup& op);
  // "xLowDiskSpace" when the cache volume lacks room for the run's temporary files.
  void CheckFreeDiskSpace();
  void FinishBackup();
  void AbortBackup();
  void SendRunEvent(BackupOperation& op, const char* tag, const char* message, const CStr& result);
  void SendVaultEvent(BackupOperation& op, const char* tag, const char* message, const CStr& result);
  void SearchForChanges();
  void BackupChangedFiles();
  // The folder the file step reads from, and its id in the vault database.
  struct FileStepFolder;
  // Reads one file into the feed's file record; its records are packed while the next
  // files are read, and its version is stored once they are (BackupChangedFiles).
  // readBefore: the file as the read-ahead thread read it (its first attempt is that).
  void ReadOneFile(KFileAccess& access, FileStepFolder& folder, const BackupSearchFile& row, const CStr& fullPath,
                   const KReadAheadFile* readBefore = nullptr);
  void SetFileChunkParameters(const char* fileName);
  void RecordRemovedFiles();
  void RunSearchOperation(BackupOperationRunBackupSearch& op);

  // ---- Snapshots of the vault database (worker thread)

  // Stores, lists at once, and only when the snapshot is not listed yet waits 2 s and
  // confirms it (ConfirmDatabaseUpload).
  int64_t UploadDatabase(int number, int64_t logID);
  // Whether storage lists the snapshot now; a failure to list counts as not listed.
  bool IsSnapshotListed(int number);
  void ConfirmDatabaseUpload(int number);
  void DeleteOldSnapshots(int keep, const CStr& vaultGUID, int current, int64_t logID);
  void DownloadDatabase(BackupOperationDownloadBackupDB& op);
  bool CanRevertSnapshot(const CStr& vaultGUID, int number);
  void CheckInstalledDatabase(BackupOperationDownloadBackupDB& op);
  // The vault database compressed as the current constants say; the archive's path.
  CStr CompressDatabase(int64_t* bytesRead);
  CStr DecompressDatabase(const CStr& archivePath);

  // ---- Restore (worker thread)

  void Restore(BackupOperationRestore& op);
  int64_t GetRestoreSize(RestoreFileList& files);
  void RestoreItem(int backupId, const CStr& remoteFolder, const CStr& remoteName, const CStr& localFolder,
                   const CStr& localName, bool overwrite, bool reportMissing);
  void RestoreFolder(int backupId, const CStr& remoteFolder, const CStr& localFolder, bool overwrite,
                     bool reportMissing);
  void RestoreDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath, const CStr& baseLocalPath,
                        const CStr& currentRemotePath, int depth, bool overwrite);
  void RestoreFile(int backupId, BackupFileRecord& record, const CStr& localFolder, const CStr& localName,
                   bool overwrite);
  void SendRestoreEvent(BackupOperation& op, const char* tag, const char* message, const CStr& result);
  void LoadBlock(BlockLocation* block);
  int64_t ReadStream(void* buffer, int64_t count);
  void SkipStream(int64_t count, bool counted);
  // Runs write, which calls KFileAccess with the restore options, on the version's stored
  // stream.
  void RestoreFileData(BackupFileRecord& record, BlockLocationList& blocks,
                       const std::function<void(KFileAccess&, int options)>& write);

  // ---- Cleanup and chunk validation (worker thread)

  // The whole cleanup: retention, repacking, expiry, optional database maintenance, the
  // journal and snapshot uploads and the deletion of the chunks it freed. Never throws:
  // the outcome goes to the events, the run log and the cleanup's backups row.
  void RunGarbageCollection(BackupOperationGarbageCollection& op);
  // Applies the jobs' retention to the vault database for the week index (one
  // transaction, rolled back on error). sequence: the cleanup's backups row.
  void UpdateRetention(const ConfigList<BackupJobConfig>& jobs, int weekIndex, int sequence);
  // Forgets all but the three newest processed chunk validations (one transaction).
  void PruneValidations();
  // Writes the repack plan into the search database (one transaction); answers the id of
  // the last instruction written, 0 when there is none.
  int PlanRepack(int weekIndex);
  // Runs the plan through a cleanup session and applies what succeeded (one transaction):
  // an old chunk counts as repacked only when its own step succeeded and every new chunk
  // it feeds was completely filled and stored. Each stored new chunk is first checked in
  // storage (VerifyRepackedChunks); any doubt fails the cleanup and applies nothing.
  void ExecuteRepack(BackupOperationGarbageCollection& op);
  // Integrity checks, ANALYZE, REINDEX and VACUUM; progress goes from 0 to 100.
  void RunDatabaseMaintenance(std::atomic<int64_t>& progress);
  // The cleanup's event record (the job's name, retention and schedule only when the
  // operation serves exactly one job).
  void SendCleanupEvent(BackupOperationGarbageCollection& op, const char* tag, const char* message, const CStr& result);
  void ValidateCleanupChunks();
  void FinishChunkValidation(BackupOperationCleanupChunkValidation& op);

  // Throws "xBackupDatabaseUnavailable" when the database is closed; under its lock.
  void RequireOpenDatabase();
  // Runs one operation by its type.
  void Dispatch(BackupOperation& op);
  // After an operation: frees what only a running operation needs.
  void ReleaseIdleMemory();
  // The active operation as the backup or restore stream needs it.
  BackupOperationRunBackup& ActiveRun();
  BackupOperationRestore& ActiveRestore();
  // The chunk manager's side of OpenVault: the disk's keys and the vault.
  void BindChunkManager();
  // Stops the statistics query: its statement interrupted, its thread joined.
  void EndStatsQuery();
  // Logs that snapshot number cannot be used, saying whether an earlier one could be.
  void ReportDamagedSnapshot(int number, const KDException& e);

  // ---- Backup run helpers (worker thread; BlockBackupManagerRun.cpp)

  // The event record of a vault operation (job: the one job it serves, or null; jobCount:
  // the jobs it serves), posted.
  void PostVaultEvent(BackupOperation& op, const BackupJobConfig* job, const char* tag, const char* message,
                      const CStr& result, int jobCount = 1);
  // Runs one of the job's scripts (which: "pre-backup", "post-backup", "failure") when
  // scripts are on and it is set; answers its status (0 when none ran). Starting
  // failures are thrown.
  int RunJobScript(const BackupJobConfig& job, const CStr& script, const char* which);
  // Detaches the search database; a failure is logged with text and otherwise ignored.
  void DetachSearchDatabase(int level, const char* text);
  // The whole run inside the failure handling of RunBackup; answers the result text.
  CStr ExecuteBackup(BackupOperationRunBackup& op, int64_t startTime);
  // The "Overall backup" run-log line and the closing of the run log.
  void CloseRunLog(BackupOperationRunBackup& op, int64_t startTime, int64_t overallStart, int errors,
                   const char* result, const KDException* failure);
  // The backup report of a finished run (when the job asks for summaries).
  void SubmitRunReport(BackupOperationRunBackup& op, int64_t startTime, const char* result);
  // The cleanup index of the job's retention now.
  int RetentionCleanupIndex(const BackupJobConfig& job);

  // ---- Cleanup helpers (worker thread; BlockBackupManagerCleanup.cpp)

  // The cleanup proper inside its failure handling: retention, repack, database
  // maintenance, the journal and the new snapshot, then the flagged chunks and the old
  // snapshots deleted.
  void ExecuteCleanup(BackupOperationGarbageCollection& op, int weekIndex, int64_t startTime);
  // The vault database stored as cleanup journal number (closed and reopened around it).
  void UploadCleanupJournal(BackupOperationGarbageCollection& op, int number);
  // Deletes the objects of the chunks flagged for deletion, then their rows.
  void DeleteFlaggedChunks(BackupOperationGarbageCollection& op);
  // The repack session's instructions, one after another (ExecuteRepack's loop); stored
  // collects the new chunks uploaded.
  void RunRepackInstructions(BackupOperationGarbageCollection& op, const CStr& sessionID, std::vector<int64_t>& stored);
  // Asks storage for each stored new chunk: it must hold exactly the bytes planned for it
  // and name its MD5 (the ETag), else "xContentVerificationFailed" (no MD5:
  // "xMissingContentVerification"). Answers the MD5s, in the order of stored.
  std::vector<CStr> VerifyRepackedChunks(BackupOperationGarbageCollection& op, const std::vector<int64_t>& stored);
  // Deletes new chunks that nothing will name, reporting what cannot be deleted.
  void DiscardNewChunks(const std::vector<int64_t>& stored, int64_t logID);

  // ---- Chunk validation helpers (worker thread; BlockBackupManagerValidation.cpp)

  // "xOperationAborted" when the active operation is cancelled.
  void CheckValidationCancelled();
  // The journal mode DELETE and then WAL again after a failed stage (no journal left).
  void ResetValidationJournal();
  // The end of a failed check: unless its outcome was recorded, its backups row failed
  // (or cancelled) and its validation record gone; then the event and the log.
  void EndFailedCheck(BackupOperationCleanupChunkValidation& op, const KDException& e, bool recorded);

  // ---- Restore helpers (worker thread; BlockBackupManagerRestore.cpp)

  // What one restore carries between its entries: the destination of the item being
  // restored, the folder held open and the entries put off to its end.
  struct RestoreContext;
  // The folder below the item's destination that holds localFolder, opened (and made)
  // without following links; localFolder must lie under the destination.
  KRestoreFolder& OpenRestoreFolder(const CStr& localFolder, bool create);
  // Symbolic links of the restore, then the times of its folders (their contents are in
  // place by then).
  void RestoreDeferredEntries(BackupOperationRestore& op, bool linksToo);
  // The run-log line of one entry (type Write).
  void LogRestoredEntry(BackupOperationRestore& op, const CStr& target, int64_t size, int64_t bytes, int64_t start,
                        const KDException* failure);
  void CountRestoreError(BackupOperationRestore& op, const KDException& e, const CStr& target);
  // After a network error: the online state asked anew; true when online.
  bool RefreshOnlineState();
  static intptr_t StatsThreadMain(void* self);
  void SetLastActivity();

  CStr backupGUID;
  std::atomic<BackupOperation*> activeOperation{nullptr};  // guarded by operationMutex for use
  // Guards the active operation against the stop request and the report calls.
  std::recursive_mutex operationMutex;
  KestrelDiskBase* kestrelDisk = nullptr;  // not owned; set by OpenVault
  int bucketID = 0;
  std::atomic<int> lastUploadedSnapshot{-1};
  // The database's parts as the last snapshot deflated them: the next snapshot deflates
  // only the pages that changed.
  const std::shared_ptr<KGzPartCache> snapshotParts = std::make_shared<KGzPartCache>();
  std::atomic<int> backupState{bsClosed};
  BackupDB backupDB;
  // The backup list at the last close, for readers while the worker keeps the database
  // closed; empty optional when unknown (never open, reset or set aside).
  std::mutex closedListLock;
  std::optional<std::vector<std::pair<int, int64_t>>> closedBackupList;  // id, start; guarded by closedListLock
  ChunkManager chunkManager{backupDB};
  // The backup stream of the active run (it holds the MD5 hasher of FlushBlock).
  BackupStreamFeed feed{backupDB, chunkManager};
  std::atomic<bool> cleanupDue{false};
  std::atomic<bool> validationPending{false};
  std::atomic<int> lastGCIndex{0};
  std::atomic<int> gcOffset{0};
  std::atomic<int> downloadProgress{kVaultOpening};
  BlockBackupConstantsSet constants;
  std::atomic<int64_t> lastActivityTime{0};
  FreeSpaceProbe freeSpaceProbe;  // set before any run; read by the worker
  WallClock wallClock;            // set before anything runs; empty: the system clock

  RestoreContext* restoreContext = nullptr;  // the running restore's; worker thread only

  BackupStats stats;     // written by the statistics thread while statsRunning
  std::mutex statsLock;  // guards statsThread and statsStarted
  pthread_t statsThread{};
  bool statsStarted = false;  // a thread was started and not yet joined
  std::atomic<bool> statsRunning{false};

  OperationQueue queue;
  // The worker took an operation from the queue and has not ended it yet; set under the
  // queue's lock as it takes one, so that "queue empty and nothing held" means that every
  // operation queued so far has ended.
  std::atomic<bool> holdsOperation{false};
  KSemaphore workSemaphore{0};
};
