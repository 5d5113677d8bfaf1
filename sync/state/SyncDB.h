// SyncDB: the sync state database ".sync.db" in the root of a local sync folder
// (docs/sync-database.md): the files and folders that were in step after the last run,
// the transfers a run planned and has not finished, the paths the folder's filters
// excluded, and a few settings.
//
// Threads: one thread uses it, the sync manager's thread running a sync job. Each
// operation holds the database mutex while it runs; the schema step and Clear hold it
// throughout, retry pauses included.
//
// Paths are absolute local paths, stored in NFC whatever form the caller gives. Every
// operation makes up to kAttempts attempts: after failed attempt n it pauses
// rand() % (n * 100) ms on the current KClock, and the last failure is passed on.
// Rows below a folder are its path + "/" and more, compared under the columns'
// collation: BINARY on a case-sensitive volume, NOCASE otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/base/CStr.h"
#include "foundation/db/BaseDB.h"

// The schema this code writes, kept in SQLite's user_version.
constexpr int SYNC_DB_CURRENT_SCHEMA_VERSION = 6;

// What a files row remembers of a path.
struct SyncFileRecord {
  int64_t lastModified = 0;  // Unix seconds; 1 for a folder recorded as present
  int64_t fileSize = 0;
};

class SyncDB : public BaseDB {
 public:
  static constexpr const char* kFileName = ".sync.db";
  static constexpr int kAttempts = 16;
  // Run ids go from 0 to kRunIdModulus - 1 and wrap.
  static constexpr int kRunIdModulus = 10000;

  SyncDB();
  ~SyncDB() override;

  // Takes this run's ids: one more than the highest jobid of filesexcluded and of files,
  // modulo kRunIdModulus (0 for an empty table).
  void BeginRun();
  int ExcludedRunId() const { return excludedRunId; }
  int FileRunId() const { return fileRunId; }

  // ---- files

  // Inserts or replaces the path's row, stamped with this run's id.
  void InsertFile(const char* path, int64_t lastModified, int64_t fileSize);
  // A path with a row is only stamped (its time and size stay); otherwise InsertFile.
  void RecordFile(const char* path, int64_t lastModified, int64_t fileSize);
  // Stamps the path's row with this run's id; nothing when it has none.
  void TouchFile(const char* path);
  // Stamps every row below the folder (not the folder's own row).
  void TouchTree(const char* folder);
  void DeleteFile(const char* path);
  // The path's row and every row below it.
  void DeleteTree(const char* path);
  // Every row below the folder that this run neither wrote nor stamped.
  void DeleteStaleFiles(const char* folder);
  std::optional<SyncFileRecord> GetFileRecord(const char* path);
  // The row's time; 0 when the path has no row.
  int64_t GetLastModified(const char* path);

  // ---- transfers in progress

  void MarkInProgress(const char* path);
  void ClearInProgress(const char* path);
  void ClearAllInProgress();

  // ---- excluded paths

  // Records the path as excluded in this run.
  void MarkExcluded(const char* path);
  bool IsExcluded(const char* path);
  // Every excluded row below the folder that this run did not see.
  void DeleteStaleExcluded(const char* folder);

  // ---- settings and the whole file

  void SetMeta(const char* name, const char* value);
  void DeleteMeta(const char* name);
  // Empties every table.
  void Clear();
  void BeginTransaction();
  void CommitTransaction();

 protected:
  void RegisterStatements() override;
  void ApplyPragmas() override;
  void CreateOrUpgradeSchema() override;

 private:
  // Runs attempt() under the database mutex, again after a pause while it throws a
  // KDException, at most kAttempts times.
  template <class F>
  auto Retry(F&& attempt);
  // The script with every "@@collate" replaced by the collation of the database's
  // folder, executed with retries.
  void RunSchemaScript(const char* script);
  // "BINARY" when the folder holding the database tells letter case apart, else "NOCASE".
  const char* Collation();

  // One attempt of an operation, without retries; paths already in NFC.
  void InsertFileOnce(const CStr& path, int64_t lastModified, int64_t fileSize);
  void TouchFileOnce(const CStr& path);
  void DeleteFileOnce(const CStr& path);
  void RunBelowFolder(int statement, const CStr& folder, int runId);
  int NextRunId(int statement);

  int excludedRunId = 0;  // the jobid of filesexcluded rows this run writes
  int fileRunId = 0;      // the jobid of files rows this run writes
};
