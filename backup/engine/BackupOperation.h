// BackupOperation: one queued piece of work of a backup vault (a backup run, a search, a
// cleanup, a restore, a database download or verification, a chunk validation). The
// vault's BlockBackupManager queues them and its worker thread runs them one at a time,
// in queue order. An operation shows its phase in the operation reports through its type;
// a new phase also gets a new operation id and a new start time (SetPhase).
//
// Threads: the worker thread runs an operation and changes its fields. Cancel and the
// report calls come from other threads while the manager's operation mutex (or, for a
// queued operation, the queue's lock) keeps the operation alive; what they read is
// atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/chunks/BackupStreamFeed.h"
#include "backup/db/BackupData.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/KSemaphore.h"

class BackupJobConfig;
class BackupJobEvents;
class BaseDB;
class ChunkManager;
class KDException;
class OperationReport;
class RestoreFileList;
template <class T>
class ConfigList;

class BackupOperation : public KestrelListNode<1> {
 public:
  // type: an OperationType; a new operation id and the current time.
  explicit BackupOperation(int type);
  virtual ~BackupOperation() = default;
  BackupOperation(const BackupOperation&) = delete;
  BackupOperation& operator=(const BackupOperation&) = delete;

  // Sets the cancel flag, which the work loops poll, and wakes the waits that read it.
  virtual void Cancel();
  // One entry: type, id, GetDescription, GetMaxProgress, GetElapsedTime, GetProgress.
  virtual void FillOperationReport(OperationReport& report);
  // The counter behind maxProgress; 0 without one.
  virtual int64_t GetMaxProgress();
  // The counter behind progressCounter, at most the maximum when one is set and, when not
  // capped, at least 0; 0 without a counter.
  virtual int64_t GetProgress();
  // Seconds since the start of the current phase.
  virtual int GetElapsedTime();
  // The report entry's path; empty.
  virtual CStr GetDescription();
  // The result members of a failed or aborted event: error code and details.
  virtual CStr GetErrorJSON(const KDException& e);

  // A new phase: the type, a new operation id, the start time now.
  void SetPhase(int newType);
  // What the report shows as progress and maximum (null: 0). The counters must outlive
  // their use here; clear the pointers before a counter goes.
  void SetProgressCounters(const std::atomic<int64_t>* progress, const std::atomic<int64_t>* maximum) {
    progressCounter.store(progress, std::memory_order_release);
    maxProgress.store(maximum, std::memory_order_release);
  }
  bool IsCancelled() const { return cancelRequested.load(std::memory_order_acquire); }

  std::atomic<int> type;
  std::atomic<int64_t> operationID;
  std::atomic<bool> cancelRequested{false};
  std::atomic<int64_t> startTime;
  std::atomic<const std::atomic<int64_t>*> maxProgress{nullptr};
  std::atomic<const std::atomic<int64_t>*> progressCounter{nullptr};
  // Id of the operation's events; empty until its first event. Worker thread only.
  CStr eventUUID;
};

// A backup run (type 28) of one block backup job: the run's counters and the state of the
// backup stream of the file being read.
class BackupOperationRunBackup : public BackupOperation {
 public:
  // Takes the job copy.
  explicit BackupOperationRunBackup(BackupJobConfig* job);
  ~BackupOperationRunBackup() override;

  // Also cancels the chunk uploads and ends the report's pauses.
  void Cancel() override;
  // The run's entry, and while chunks are uploaded a "BlockBackupUpload" entry (type 29)
  // with the uploaded bytes against uploadMaximum.
  void FillOperationReport(OperationReport& report) override;
  // During the run proper (type 28) the uploaded bytes not yet matched by packed bytes
  // are added, uncapped.
  int64_t GetProgress() override;
  // "(<jobName>)".
  CStr GetDescription() override;

  std::unique_ptr<BackupJobConfig> job;
  std::atomic<ChunkManager*> chunkManager{nullptr};
  int64_t logID = 0;
  int backupJobID = -1;
  int backupID = -1;

  // The run's counters (the backup report's fields).
  int totalFileCount = 0;
  int64_t rawBackupSize = 0;
  std::atomic<int64_t> rawUploadSize{0};
  int updatedFileCount = 0;
  int removedFileCount = 0;
  int errorCount = 0;
  int64_t compressedUploadSize = 0;
  int64_t backupDBSize = 0;
  // Progress of the file step and of the upload entry.
  std::atomic<int64_t> bytesDone{0};
  std::atomic<int64_t> uploadMaximum{0};
  int64_t fileUploadBytes = 0;
  const int64_t uploadOperationID;

  // Set and signalled by Cancel, so the backup report's pauses end at once.
  std::atomic<int> waitCancelled{0};
  KSemaphore waitSemaphore{0};

  // The boundary function and file record of the file being read (the backup stream
  // feed works on it).
  BackupFeedOperation feed{&cancelRequested};

 protected:
  BackupOperationRunBackup(int type, BackupJobConfig* job);
};

// A search-only run (type 17): the lists of new, updated and deleted files go to the sink.
class BackupOperationRunBackupSearch : public BackupOperationRunBackup {
 public:
  BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* sink, int notifyParam);

  BackupJobEvents* const eventSink;
  const int notifyParam;
};

// A cleanup (type 19) by the retention of the disk's jobs, or with optimize a cleanup that
// also compacts the vault database.
class BackupOperationGarbageCollection : public BackupOperation {
 public:
  // Takes the list of job copies.
  BackupOperationGarbageCollection(ConfigList<BackupJobConfig>* jobs, bool optimize);
  ~BackupOperationGarbageCollection() override;

  std::unique_ptr<ConfigList<BackupJobConfig>> jobs;
  const bool optimize;

  // Run log of the cleanup (0 without a logger) and its backups row, which also numbers
  // its journal and snapshot (-1 until the row exists).
  int64_t logID = 0;
  int sequenceNumber = -1;
  // The result counters; the atomic ones are also the report's progress.
  int64_t newChunks = 0;  // new chunks whose upload was attempted
  std::atomic<int64_t> instructionsDone{0};
  std::atomic<int64_t> totalInstructions{0};
  std::atomic<int64_t> chunksToDelete{0};
  std::atomic<int64_t> chunksDeleted{0};
  // Progress of the database maintenance, out of maintenanceMaximum.
  std::atomic<int64_t> maintenanceProgress{0};
  std::atomic<int64_t> maintenanceMaximum{100};
};

// A chunk validation (type 32). Queued, it finishes the vault's unprocessed validations
// one at a time (BlockBackupManager::FinishChunkValidation); the check of the cleanup
// chunks (ValidateCleanupChunks) makes one of its own for its events and counters.
class BackupOperationCleanupChunkValidation : public BackupOperation {
 public:
  // text: the vault GUID.
  explicit BackupOperationCleanupChunkValidation(const CStr& text);

  const CStr vaultGUID;
  // The unprocessed validations read by the finishing stage, and the cleanup chunks the
  // check found missing.
  VaultIdSet unprocessedIds;
  VaultIdSet missingChunkIds;
  // The validation being made or finished and the stage's backups row.
  int64_t validationId = 0;
  int64_t backupId = 0;

  // The counters of the "validation" / "success" event (docs/chunk-validation.md); worker
  // thread only. The check's:
  int64_t cleanupChunkCount = 0;
  int64_t missingChunkCount = 0;
  int64_t missingBlockCount = 0;
  int64_t missingFileCount = 0;
  // The finishing stage's:
  int64_t matchingBlockCount = 0;
  int64_t savedFileCount = 0;
  int64_t unrestorableFileCount = 0;
};

// A restore from the vault (type 20).
class BackupOperationRestore : public BackupOperation {
 public:
  // The operation answers for the list from now on.
  explicit BackupOperationRestore(RestoreFileList* files);
  ~BackupOperationRestore() override;

  // Also cancels the chunk downloads.
  void Cancel() override;
  // The restored bytes plus the bytes of the chunk downloads in flight.
  int64_t GetProgress() override;

  RestoreFileList* itemsToRestore;
  std::atomic<ChunkManager*> chunkManager{nullptr};
  int64_t logID = 0;
  int restoredCount = 0;
  int64_t restoredBytes = 0;
  int restoreErrors = 0;
  std::atomic<int64_t> bytesDone{0};
  std::atomic<int64_t> restoreTotal{0};
  // The chunk manager's downloaded bytes already counted in bytesDone.
  std::atomic<int64_t> downloadBase{0};

  // The restore stream of the version being written.
  BackupFileRecord* currentFile = nullptr;
  int64_t streamPosition = 0;
  BlockLocationList* blockList = nullptr;
  BlockLocation* currentBlock = nullptr;
  // The next block to queue for decoding (the chunk manager's block reads).
  BlockLocation* nextBlockRead = nullptr;
  int blockPosition = 0;
  CStr currentBlockData;
};

// The download and installation of a vault-database snapshot (type 23).
class BackupOperationDownloadBackupDB : public BackupOperation {
 public:
  explicit BackupOperationDownloadBackupDB(int databaseNumber);

  // The snapshot to install; the worker moves it to a newer one that a listing had left
  // out when it was queued.
  int databaseNumber;
  std::atomic<int64_t> bytesReceived{0};
  std::atomic<int64_t> totalSize{0};
  // The decompressed snapshot waiting to be checked and installed. Worker thread only.
  CStr candidatePath;
};

// The check of the local vault database (type 30); databaseNumber is the newest snapshot
// in storage, fetched when the check fails.
class BackupOperationVerifiyBackupDB : public BackupOperation {
 public:
  explicit BackupOperationVerifiyBackupDB(int databaseNumber);

  // Also interrupts the database's running statement.
  void Cancel() override;

  const int databaseNumber;
  // The database being checked; set by the worker before the check.
  std::atomic<BaseDB*> database{nullptr};
};
