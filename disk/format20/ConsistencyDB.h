// ConsistencyDB: the scratch SQLite database "consistency.db" in which the format 2.0
// consistency check collects the objects of a bucket (pointer objects, data objects,
// vault chunks) and asks it what is wrong with them. Every check recreates it; nothing
// else reads it. docs/consistency-check.md describes the tables.
//
// A check may list the bucket more than once. Each object row keeps the passes that saw
// it (bits 1 and 2, and kSeenByCheck for rows the check wrote itself). The problem
// queries look at the rows of the last pass, take the union of all passes for what must
// be absent, and mark a row settled when it may be repaired: seen by every pass (or
// written by the check) and neither it nor a data object of its marker listed after
// the repair cutoff.
//
// Threads: one thread at a time (the check that owns it).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/CStr.h"

// One row of a problem query.
struct ConsistencyRow {
  int64_t objectID = 0;  // pointers.objectid, or files.fileid of an unlinked file
  CStr objectName;
  int64_t createDate = 0;  // the object's listed time (Unix seconds)
  CStr marker;
  CStr parentMarker;
  CStr fileName;
  bool isDirectory = false;
  int64_t fileSize = 0;
  int64_t actualSize = 0;  // the data objects' total where the query compares sizes
  int32_t blockSize = 0;
  bool settled = false;  // may be repaired
};

using ConsistencyList = std::vector<ConsistencyRow>;

class ConsistencyDB {
 public:
  // seen bit of rows the check itself wrote.
  static constexpr int kSeenByCheck = 4;
  static constexpr int kMaxPasses = 2;

  ConsistencyDB() = default;
  ~ConsistencyDB() { Close(); }
  ConsistencyDB(const ConsistencyDB&) = delete;
  ConsistencyDB& operator=(const ConsistencyDB&) = delete;

  // Deletes the file and creates the database afresh (an open connection is closed first).
  void Open(const char* path);
  void Close() noexcept;
  bool IsOpen() const { return db_ != nullptr; }
  // Pragmas and tables; every table starts empty.
  void CreateSchema();

  // Rows added from now on belong to this pass (1 or 2); the queries treat it as the last.
  void BeginPass(int pass);
  int Pass() const { return pass_; }
  // Rows with an object listed after this time are not settled. Default: none.
  void SetRepairCutoff(int64_t cutoff) { cutoff_ = cutoff; }

  // One pointer object. Seen again in a later pass: only its passes and newest time change.
  void AddPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                  const char* fileName, bool isDirectory, int64_t fileSize, int32_t blockSize);
  // A pointer the check wrote; answers its objectid.
  int64_t AddOwnPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                        const char* fileName, bool isDirectory, int64_t fileSize, int32_t blockSize);
  // One data object: block blockIndex of marker. A block seen before only gains the pass.
  void AddBlock(const char* marker, int32_t blockIndex, int64_t blockSize, int64_t createDate = 0);
  void AddChunk(const char* backupGUID, int64_t chunkIndex, int64_t chunkSize);
  // Rewrites the row's fields (objectid chooses it); the row counts as written by the
  // check. Another row of the new object name (an earlier repair's leftover) goes.
  void UpdatePointer(const ConsistencyRow& row);
  void DeletePointer(int64_t objectID);
  // The pointer of oldName now has newName (the check rewrote it); as UpdatePointer.
  void RenamePointer(const char* oldName, const char* newName);

  // One transaction around many additions (a listing pass); EndBatch commits.
  void BeginBatch();
  void EndBatch();

  // The problem queries, rows in the order each states.
  // File and directory pointers whose parent marker has no directory (ROOT always exists).
  ConsistencyList GetMissingParents();
  // Pointers sharing a marker, by marker, newest first.
  ConsistencyList GetDoublyLinked();
  // Markers with data objects and no file pointer (objectname and marker: the marker).
  ConsistencyList GetUnlinkedFiles();
  // File pointers of size above 0 without any data object.
  ConsistencyList GetMissingFiles();
  // File pointers whose size differs from their data objects' total (actualSize).
  ConsistencyList GetSizeMismatches();
  // Pointers sharing parent and name, by parent and name, newest first.
  ConsistencyList GetDuplicateNames();
  // Pointers with an empty name (the root aside).
  ConsistencyList GetEmptyNames();
  // True when no pass saw "0.dir".
  bool IsRootMissing();
  // The current directory pointer of marker: its parent's marker and its name; false when
  // there is none.
  bool GetDirectory(const char* marker, CStr& parentMarker, CStr& fileName);
  // How many current pointers carry marker.
  int64_t CountPointers(const char* marker);
  // The block indices of the current data objects of marker.
  std::vector<int64_t> GetBlockIndices(const char* marker);

  // Files, directories (the root counted), file bytes and chunk bytes of the last pass and
  // what the check wrote.
  void GetTotals(int64_t& files, int64_t& directories, int64_t& fileBytes, int64_t& chunkBytes);

  // A query's result rows (the ConsistencyRow columns); for tests and the queries above.
  ConsistencyList Query(const char* sql);

 private:
  class Statement;
  enum StatementIndex {
    kAddPointer,
    kSeePointer,
    kUpdatePointer,
    kDeletePointer,
    kRenamePointer,
    kSeeBlock,
    kGrowFile,
    kInsertFile,
    kInsertBlock,
    kAddChunk,
    kStatementCount
  };

  void Execute(const char* sql, const char* failure);
  // Runs sql with @marker (and the pass bits) bound, calling row for each result row.
  void ForMarker(const char* sql, const char* marker, const std::function<void(sqlite3_stmt*)>& row);
  sqlite3_stmt* Prepared(int index, const char* sql, const char* failure);
  void FinalizeAll() noexcept;
  int64_t InsertPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                        const char* fileName, bool isDirectory, int64_t fileSize, int32_t blockSize, int seen);
  int LastPassBit() const { return 1 << (pass_ - 1); }
  int AllPassBits() const { return (1 << pass_) - 1; }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
  int pass_ = 1;
  int64_t cutoff_ = INT64_MAX;
};
