// BlockBackupSearchData: the collector of a block backup's search. It compares every
// entry the walk finds with the vault's current versions of its folder and records new,
// updated and missing entries in the search database (BackupDB's backupsearch tables).
// The backup run attaches the search database, seeds it and runs the search inside its
// transaction; this class throws nothing of its own, database failures pass through.
//
// Threads: one search runs on the vault's worker thread; only the cancel flag is set
// from other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "backup/db/CurrentFileTable.h"
#include "backup/search/BackupDirectorySearch.h"
#include "foundation/base/CStr.h"

class BackupDB;
class BackupDirectoryConfig;
class BackupJobConfig;

class BlockBackupSearchData : public BackupSearchFileFinder {
 public:
  // ignoreTZChanges: an entry whose time moved by whole hours, at most 12, is unchanged.
  static constexpr int64_t kMaxZoneShift = 12 * 3600;

  // cancel (may be null): the operation's cancel flag; once set the walk stops.
  BlockBackupSearchData(BackupDB* db, BackupJobConfig* job, int backupJobId, const std::atomic<bool>* cancel);
  BlockBackupSearchData(const BlockBackupSearchData&) = delete;
  BlockBackupSearchData& operator=(const BlockBackupSearchData&) = delete;

  // The folder about to be walked; its alwaysBackup makes every stored entry updated.
  void SetBackupDirectory(BackupDirectoryConfig* folder) { backupDirectory_ = folder; }

  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;

  // Makes folder the current one: the previous folder's unmatched entries are recorded as
  // missing, the folder's id and current versions are loaded and it is marked visited.
  void EnterFolder(const char* folder);
  // Records the current folder's unmatched entries of this job as deleted and empties
  // the table; entries of other jobs are left alone.
  void MarkMissingFilesDeleted();
  // The last folder's missing entries, then every current version of the job in a vault
  // folder the search never entered.
  void FinishSearch();

  // Type bits of an entry as the vault stores them (0 a regular file).
  static int EntryType(const KFoundFile& entry);

  int64_t TotalSize() const { return totalSize_; }
  int64_t ChangedSize() const { return changedSize_; }
  int FoundCount() const { return foundCount_; }
  int ChangedCount() const { return changedCount_; }

 private:
  void Record(const char* folder, const KFoundFile& entry, bool& stop);
  // The stored version an entry is compared with: this job's, else another job's.
  CurrentFile* FindStored(const char* name);
  bool IsUnchanged(const CurrentFile& stored, const KFoundFile& entry, int type) const;

  CurrentFileTable table_;
  CStr currentFolder_{"INVALID DIRECTORY NAME"};
  int64_t currentFolderId_ = -1;
  int64_t totalSize_ = 0;
  int64_t changedSize_ = 0;
  int foundCount_ = 0;
  int changedCount_ = 0;
  BackupDB* db_;
  BackupJobConfig* job_;
  int backupJobId_;
  BackupDirectoryConfig* backupDirectory_ = nullptr;
  const std::atomic<bool>* cancel_;
};
