// BackupDB: the vault database of one backup vault (schema version 12, docs/vault-database.md)
// and its attached scratch database "backupsearch" (search results, repack plan).
// Threads: any thread; every operation holds the database's recursive mutex from start to
// end. The vault's worker thread does most of the work; chunk-upload threads commit chunks
// and the statistics thread reads at the same time.
//
// Every statement binds all the parameters it names (a missing one is an assertion
// failure, never a stale value). Operations add their location to a passing KDException
// and throw it on; only AddFile and CommitChunk open transactions of their own (AddFile
// shares one among the versions of a file batch).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backup/db/BackupData.h"
#include "backup/db/BackupStats.h"
#include "backup/db/CurrentFileTable.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/db/BaseDB.h"

class ActiveChunk;
class DirectoryList;

class BackupDB : public BaseDB {
 public:
  static constexpr int kSchemaVersion = 12;
  static constexpr int kStatementCount = 123;
  // Chunks with at least this share of garbage are repacked by the cleanup.
  static constexpr int kRepackThresholdPercent = 25;
  // Runs of the empty-directory removal per cleanup.
  static constexpr int kEmptyDirectoryPasses = 51;

  using ListingSink = std::function<void(const BackupListingEntry&)>;

  BackupDB();
  ~BackupDB() override;

  // Opens (creating or migrating) the vault database. The id caches start empty at
  // every open, so a file replaced since the last open never gets an id twice.
  void Open(const char* fileName) override;

  // ---- Schema, settings, search database

  // Runs the migration steps fromVersion .. 11; each step is one transaction that also
  // sets the new version, so a failed step leaves the version where it was.
  void UpgradeSchema(int fromVersion);
  // Attaches the search database (created when missing) as "backupsearch", applies the
  // pragmas again, creates its tables and compiles the statements that name them.
  void AttachSearchDB(const char* path);
  void DetachSearchDB();
  void SetKeyValue(const char* key, int64_t value);
  // The default when the key is missing or its value is NULL.
  int64_t GetKeyValue(const char* key, int64_t defaultValue);
  // True when "pragma quick_check" answers exactly "ok" (or nothing); its first line goes
  // to result when there is one.
  bool QuickCheck(CStr& result);
  // The same check of a closed vault database file, on a read-only connection of its own
  // that takes the file's bytes as they are (nobody may write it meanwhile), and that
  // the file holds a backup. False with the reason in result when either fails. Any
  // thread.
  static bool QuickCheckFile(const char* path, CStr& result);

  // ---- Ids, backups, jobs

  int64_t NextBlockId();
  int64_t NextFileId();
  int64_t NextChunkId();
  // Where the start dates of new backups rows come from (seconds since 1970); empty: the
  // system clock. Set before use.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // The highest backup id handed out (rows and the floor below), 0 when there is none.
  int GetMaxBackupId();
  // Backup ids handed out from now on lie above lastBackupId and chunk ids above
  // lastChunkId (key "chunkidfloor"). For a database installed in place of a newer one:
  // its next run must not write over a snapshot or chunk object already in storage.
  void RaiseIdFloors(int lastBackupId, int64_t lastChunkId);

  // A backup run in progress (state 0) of the job; returns its id.
  int AddBackup(int backupJobId, int cleanupIndex);
  // Marker rows of a cleanup (state 4) and a chunk validation (state 8): job 0 and a NULL
  // cleanup index, so expiry never removes them.
  int AddCleanupBackup();
  int64_t AddValidationBackup();
  void SetBackupState(int backupId, int state);
  // The first backup left in state 0.
  bool GetIncompleteBackup(int& backupId);
  // Completed backups, newest first; the caller owns the list and its elements.
  BackupInfoList* GetBackupList();
  bool HasBackups();
  bool HasFiles();

  // The job's id, adding the job with cleanupDays when it is new (an existing job keeps
  // its stored retention).
  int GetBackupJobId(const char* guid, int cleanupDays);
  BackupJobList* GetBackupJobs();
  void DeleteBackupJob(int backupJobId);
  void SetBackupJobCleanupDays(int backupJobId, int cleanupDays);

  // ---- Directories

  // The id of a directory path; with create, the directory and its missing ancestors are
  // added (the root has id 0 and the empty path). -1 when absent and not created.
  int64_t GetDirectoryId(const char* path, bool create);
  // Appends one new entry per child directory (the caller owns them).
  void GetSubdirectories(int64_t parentId, DirectoryInfoList& out);
  // Calls sink once per child directory with its full path.
  void ListSubdirectories(int64_t parentId, const ListingSink& sink);
  KestrelBasicArray<long long, KNullMutex>* GetSubdirectoryIds(int64_t parentId);

  // ---- File versions

  // Stores the version as current with its block list, in one transaction; within a file
  // batch, in the batch's open transaction, whole or not at all.
  void AddFile(const BackupFileRecord& record);
  // From now on the versions AddFile stores share transactions, each committed after
  // kFileBatchSize versions, before a chunk is committed (CommitChunk, any thread) and by
  // EndFileBatch. A version that fails leaves the others of its batch in place.
  static constexpr int kFileBatchSize = 500;
  void BeginFileBatch();
  // Commits what the batch holds and ends it. Throws "xDatabaseFailure" when that commit
  // fails or versions stored since BeginFileBatch were lost (FileBatchLost); the batch
  // has ended either way.
  void EndFileBatch();
  // True when a failure took a batch's open transaction with it, so versions AddFile had
  // stored are gone (SQLite rolls a whole transaction back on some errors); cleared by
  // BeginFileBatch.
  bool FileBatchLost();
  void SetFileLastBackup(int64_t fileId, int lastBackupId, int cleanupIndex);
  // Removes one version and its block list (no transaction of its own).
  void DeleteFile(int64_t fileId);
  // Walks the versions added in a backup by id, from lastFileId -1.
  bool GetNextFileAddedInBackup(int64_t& lastFileId, int backupId);
  // The version of a name visible in a backup; one trailing separator of the directory
  // path is ignored. The caller clears the record first.
  bool FindFileInBackup(int backupId, const char* directoryPath, const char* filename, BackupFileRecord& record);
  // Appends a new record per version of the directory visible in the backup.
  void GetFilesInDirectory(int backupId, int64_t directoryId, BackupFileRecordList& out);
  // Empties the list (the caller has freed its old entries) and appends the version's
  // blocks in stream order.
  void GetFileBlocks(int64_t fileId, BlockLocationList& out);
  // Calls sink per non-directory entry visible in the backup (name, data length,
  // modification time); with includeDirectoryLinks also for entries of type 3.
  void ListDirectoryFiles(int64_t directoryId, int backupId, bool includeDirectoryLinks, const ListingSink& sink);
  void GetDirectoryTotals(int64_t directoryId, int backupId, int& count, int64_t& size);

  // ---- Chunks and blocks

  // Records a stored chunk (with the MD5 of its bytes) and its blocks as current, in one
  // transaction.
  void CommitChunk(int64_t chunkId, const void* data, size_t length, const CommittedBlock* blocks, size_t count);
  // The same for a packed chunk, with its id, bytes and blocks.
  void CommitChunk(const ActiveChunk& chunk);
  // The MD5 recorded for a chunk (lowercase hex) into md5; false when the chunk has no row
  // or its MD5 is unknown (NULL).
  bool GetChunkMD5(int64_t chunkId, CStr& md5);
  // The id of a block with that MD5, -1 when there is none (cleanupIndex then unchanged).
  int64_t FindBlock(const uint8_t digest[16], int& cleanupIndex);
  void GetStats(BackupStats& stats);

  // ---- Chunk validation (docs/vault-database.md). Callers bracket each stage in one
  // transaction; validationId is a `validations` row, backupId the validation run's row.

  bool HasValidations();
  bool HasUnprocessedValidation();
  // Whether a backup run completed after the check that recorded the validation (a
  // completed backups row numbered after the check's own).
  bool HasRunSinceValidation(int64_t validationId);
  int64_t AddValidation(int64_t backupId);
  void SetValidationProcessed(int64_t validationId, int64_t backupId, int64_t processedTime);
  VaultIdSet GetUnprocessedValidations();
  VaultIdSet GetProcessedValidations();
  // Chunks without an MD5 (written before it was recorded, or repacked unchecked).
  VaultIdSet GetChunksWithoutMD5();

  // Stage 1: copies of the rows a missing chunk takes with it, taken before the lost
  // blocks' hash halves are set to 0.
  void SaveValidationBlocks(const VaultIdSet& chunkIds, int64_t validationId);
  void SaveValidationChunks(const VaultIdSet& chunkIds, int64_t validationId);
  VaultIdSet GetValidationBlockIds(int64_t validationId);
  VaultIdSet GetFilesUsingBlocks(const VaultIdSet& blockIds);
  // Copies each version, restorable; a version another validation holds keeps that copy.
  void SaveValidationFiles(const VaultIdSet& fileIds, int64_t validationId);
  // The lost blocks can no longer be found by FindBlock.
  void InvalidateValidationBlocks(int64_t validationId);
  // The newest version of each saved name, in every directory holding one, becomes 10 s
  // older, so the next run reads the file again.
  void AgeValidationFiles(int64_t validationId);

  // Stage 2: stored blocks with equal halves and size replace the lost ones.
  BlockReplacementSet GetReplacementBlocks(int64_t validationId);
  // changed: rows changed in all. Both return true.
  bool RemapFileBlocks(const BlockReplacementSet& pairs, unsigned& changed);
  // Records the first replacement of each lost block (the one its lists now use).
  bool SetValidationNewBlocks(const BlockReplacementSet& pairs, unsigned& changed);
  void DeleteValidatedChunks(int64_t validationId);
  // Appends "<directory path>/<name>" (size 0, its modification time) per saved version
  // that still uses a lost block without replacement, and marks those unrestorable.
  void ListUnrestorableFiles(int64_t validationId, DirectoryList& out);
  void MarkFilesUnrestorable(const VaultIdSet& fileIds);
  int64_t CountRestorableValidationFiles(int64_t validationId);

  // Removal of an old validation, in this order.
  void DeleteValidationBlocks(int64_t validationId);
  void DeleteValidationChunks(int64_t validationId);
  void DeleteValidationFiles(int64_t validationId);
  void DeleteValidationRecord(int64_t validationId);

  // ---- Restore log (search database attached, so it lasts one restore)

  void AddRestoreLog(int restoreFromBackupId, int64_t deviceId, int64_t deviceFileId, int backupId, int64_t directoryId,
                     const CStr& filename, const CStr& restorePath);
  // The path an earlier file of this restore with the same device and file number (and
  // the same version) was written to under another directory or name; "" for none.
  CStr FindRestoredPath(int restoreFromBackupId, int64_t deviceId, int64_t deviceFileId, int backupId,
                        int64_t directoryId, const CStr& filename);

  // ---- Cleanup indexes (callers bracket each sequence in one transaction)

  void BeginBlockCleanupIndexUpdate();
  void CollectBlocksOfFilesAddedIn(int backupId);
  void CollectBlocksOfFilesLastIn(int backupId);
  void CollectBlocksOfJobFiles(int backupJobId);
  void CollectBlocksOfOrphanFiles();
  void ApplyBlockCleanupIndexUpdate();

  void ResetFilesAddedInBackup(int backupId);
  void DeleteFilesAddedInBackup(int backupId);
  void CloseCurrentFilesOfJob(int backupJobId, int lastBackupId, int cleanupIndex);
  void CloseOrphanFiles(int lastBackupId, int cleanupIndex);
  void ResetUnreferencedBlocks();
  // Recomputes the expiry weeks of the job's backups and closed versions (cleanupDays >= 0).
  void SetJobRetention(int backupJobId, int cleanupDays, int offset, int fallbackCleanupIndex);
  void SetJobCleanupIndex(int backupJobId, int cleanupIndex);

  void DeleteExpiredFiles(int currentCleanupIndex);
  void DeleteExpiredBackups(int currentCleanupIndex);
  void DeleteEmptyDirectories();
  void UpdateGarbageSizes(int currentCleanupIndex);

  // ---- Repacking plan (search database attached)

  void SelectChunksToRemove(int thresholdPercent);
  bool GetNextChunkToRepack(int64_t& lastChunkId);
  void GetLiveBlocksOfChunk(int64_t chunkId, KestrelArrayLAS<BlockToRepack, KNullMutex>& blocks,
                            int currentCleanupIndex);
  int AddInstruction(int action, int64_t chunkId, int totalSize);
  void AddRemapping(int64_t blockId, int blockLen, int64_t oldChunkId, int oldOffset, int64_t newChunkId,
                    int newOffset);
  bool GetNextInstruction(int64_t& lastInstructionId, int& action, int64_t& chunkId);
  // The outcome of one instruction (by its id): for an action 1 whether the old chunk
  // counts as repacked, for an action 2 whether the new chunk was filled and stored.
  void SetInstructionSuccess(int64_t instructionId, int success);
  // The runs of a repacked chunk in old-offset order; a remapping that continues the
  // previous run (same new chunk, starting where the run ends) lengthens it.
  void GetRemappingRuns(int64_t oldChunkId, std::vector<RepackRun>& runs);
  // The copy list of a repacked chunk: "%d\t%d\t%lld\n" per contiguous run (old offset,
  // length, new chunk id).
  CStr GetRemappingText(int64_t oldChunkId);
  static CStr FormatRemappingText(const std::vector<RepackRun>& runs);
  // The bytes of every run planned for a new chunk.
  int64_t GetPlannedChunkBytes(int64_t newChunkId);
  // Chunk rows for the stored new chunks.
  void AddRepackedChunks();
  // The lowercase hex MD5 of a chunk's object.
  void SetChunkMD5(int64_t chunkId, const CStr& md5);
  // Keeps the remappings of repacked old chunks only.
  void DropFailedRemappings();
  void ApplyRemappings();
  // Flags for deletion: the repacked old chunks, the candidates that hold no live block,
  // and stored new chunks left without any block.
  void FlagRemovedChunks();

  int64_t CountFlaggedChunks();
  bool GetNextFlaggedChunk(int64_t& lastChunkId);
  void DeleteBlocksOfFlaggedChunks();
  void DeleteFlaggedChunks();

  // ---- Backup search (search database attached)

  void SeedSearchDirectories(int backupJobId);
  void MarkDirectoryVisited(int64_t directoryId, const char* path);
  // Marks the directory and every directory below it (exact byte prefix "path/").
  void MarkPathVisited(const char* path);
  // True when the search database holds the directory or one below it: seeded, before
  // the walk, the job's directories with current versions.
  bool HasSearchDirectoryAt(const char* path);
  // deviceId and deviceFileId: the entry's as the search found it (0 for a deleted one), so
  // the backup reads that entry and no other.
  void AddSearchFile(int64_t oldFileId, int64_t directoryId, const char* filename, int64_t size, int type, int status,
                     int64_t deviceId = 0, int64_t deviceFileId = 0);
  void RemoveSearchFile(int64_t directoryId, const char* filename, int type);
  void AddFilesOfUnvisitedDirectories(int backupJobId);
  // Walks the search result by id (from -1), rows with a status bit of statusMask only.
  bool GetNextSearchFile(int64_t& lastBackupFileId, int statusMask, BackupSearchFile& file);
  void DeleteSearchFile(int64_t backupFileId);
  // Fills the table with exactly the directory's current versions (of every job).
  void GetCurrentFiles(int64_t directoryId, CurrentFileTable& table);

 protected:
  void RegisterStatements() override;
  void ApplyPragmas() override;
  void CreateOrUpgradeSchema() override;

  // Called inside the transaction of each migration step, after its script and the new
  // version; a throw here rolls the step back (tests inject failures through it).
  virtual void MigrationStepDone(int step) {}

 private:
  void RunMigrationStep(int step);
  int64_t NextId(int statement, int64_t& cache);
  int64_t InsertBackup(int state, int backupJobId, const int* cleanupIndex);
  void ListFiles(int statement, int64_t directoryId, int backupId, const ListingSink& sink);
  void RunWithOneInt(int statement, const char* name, int value);
  bool NextIdAfter(int statement, const char* name, int64_t& lastId);
  void InsertFileRows(const BackupFileRecord& record);
  // Commits the batch's open transaction, if any; on failure rolls it back, marks the
  // batch lost and throws.
  void CommitFileBatch();
  // After a version of the batch failed: undoes its rows, or marks the batch lost when
  // its transaction is gone.
  void UndoBatchedFile() noexcept;
  void CommitChunkRows(int64_t chunkId, const CStr& md5, size_t length, const CommittedBlock* blocks, size_t count);

  // Last ids handed out; -1 until loaded. Guarded by the mutex.
  int64_t nextBlockId = -1;
  int64_t nextFileId = -1;
  int64_t nextChunkId = -1;
  std::function<int64_t()> clock_;
  // The file batch; guarded by the mutex.
  bool batching_ = false;   // between BeginFileBatch and EndFileBatch
  bool batchOpen_ = false;  // its transaction is open
  bool batchLost_ = false;
  int batchCount_ = 0;  // versions in the open transaction
};
