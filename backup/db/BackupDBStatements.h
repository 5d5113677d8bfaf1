// Statement indices and texts of the vault database, and the query helper every BackupDB
// operation uses. Internal to backup/.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/db/BaseDB.h"

namespace backupdb {

// Fixed statement indices (part of how the vault database is driven, kept stable).
enum Statement : int {
  kMaxBlockId = 0,
  kMaxFileId = 1,
  kMaxChunkId = 2,
  kSelectDirectoryId = 3,
  kMaxBackupId = 4,
  kInsertDirectory = 5,
  kInsertRootDirectory = 6,
  kInsertChunk = 7,
  kInsertBlock = 8,
  kInsertFile = 9,
  kDeleteFile = 10,
  kDeleteFileBlocks = 11,
  kInsertFileBlock = 12,
  kSetBlockCleanupIndex = 13,
  kInsertBackup = 14,
  kSetBackupState = 15,
  kFindBlock = 16,
  kSelectCurrentFiles = 17,
  kAttachSearch = 18,
  kDetachSearch = 19,
  kSeedSearchDirectories = 20,
  kMarkDirectoryVisited = 21,
  kInsertVisitedDirectory = 22,
  kAddFilesOfUnvisitedDirectories = 23,
  kInsertSearchFile = 24,
  kRemoveSearchFile = 25,
  kDeleteSearchFile = 26,
  kNextSearchFile = 27,
  kSetFileLastBackup = 28,
  kCreateTempBlocks = 29,
  kApplyTempBlocks = 30,
  kDropTempBlocks = 31,
  kNextFileAddedInBackup = 32,
  kIncompleteBackup = 33,
  kSetBackupRetention = 34,
  kSetFileRetention = 35,
  kSetBackupCleanupIndex = 36,
  kSetFileCleanupIndex = 37,
  kSelectBackupJob = 38,
  kInsertBackupJob = 39,
  kUpdateGarbageSizes = 40,
  kSelectChunksToRemove = 41,
  kFlagRemovedChunks = 42,
  kDeleteBlocksOfFlaggedChunks = 43,
  kDeleteFlaggedChunks = 44,
  kCountFlaggedChunks = 45,
  kLiveBlocksOfChunk = 46,
  kInsertRemapping = 47,
  kInsertInstruction = 48,
  kSetInstructionSuccess = 49,
  kNextInstruction = 50,
  kAddRepackedChunks = 51,
  kDropFailedRemappings = 52,
  kApplyRemappings = 53,
  kNextChunkToRepack = 54,
  kNextFlaggedChunk = 55,
  kRemappingOfChunk = 56,
  kMarkPathVisited = 57,
  kMarkPathsBelowVisited = 58,
  kSetKeyValue = 59,
  kGetKeyValue = 60,
  kFindFileInBackup = 61,
  kFileBlocks = 62,
  kDeleteEmptyDirectories = 63,
  kDeleteExpiredFiles = 64,
  kDeleteExpiredBackups = 65,
  kListSubdirectories = 66,
  kSubdirectoryIds = 67,
  kListDirectoryFiles = 68,
  kListDirectoryLinks = 69,
  kBackupList = 70,
  kDirectoryTotals = 71,
  kFilesInDirectory = 72,
  kSubdirectories = 73,
  kAddRestoreLog = 74,
  kFindRestoredPath = 75,
  kResetFilesAddedInBackup = 76,
  kCloseCurrentFilesOfJob = 77,
  kCloseOrphanFiles = 78,
  kResetUnreferencedBlocks = 79,
  kCollectBlocksOfFilesAddedIn = 80,
  kCollectBlocksOfFilesLastIn = 81,
  kDeleteFilesAddedInBackup = 82,
  kCollectBlocksOfJobFiles = 83,
  kCollectBlocksOfOrphanFiles = 84,
  kDeleteExpiredFileBlocks = 85,
  kDeleteFileBlocksAddedInBackup = 86,
  kBackupJobs = 87,
  kDeleteBackupJob = 88,
  kQuickCheck = 89,
  kSetBackupJobCleanupDays = 90,
  kFileStats = 91,
  kBlockStats = 92,
  kChunkStats = 93,
  kCountBackups = 94,
  kCountFiles = 95,
  kCountValidations = 96,
  kCountUnprocessedValidations = 97,
  kInsertValidation = 98,
  kSetValidationProcessed = 99,
  kUnprocessedValidations = 100,
  kProcessedValidations = 101,
  kSaveValidationBlocks = 102,
  kChunksWithoutMD5 = 103,
  kSaveValidationChunks = 104,
  kDeleteValidatedChunks = 105,
  kValidationBlockIds = 106,
  kFilesUsingBlock = 107,
  kSaveValidationFile = 108,
  kInvalidateValidationBlocks = 109,
  kAgeNewestVersion = 110,
  kReplacementBlocks = 111,
  kRemapFileBlocks = 112,
  kSetValidationNewBlock = 113,
  kUnrestorableFiles = 114,
  kValidationFileNames = 115,
  kDeleteValidationBlocks = 116,
  kDeleteValidationChunks = 117,
  kDeleteValidationFiles = 118,
  kDeleteValidationRecord = 119,
  kMarkFileUnrestorable = 120,
  kCountRestorableValidationFiles = 121,
  kChunkMD5 = 122,
  kSeededPathBelow = 123,
  kPlannedChunkBytes = 124,
  kSetChunkMD5 = 125,
  kCountRunsSinceValidation = 126,
  kSavepointFile = 127,
  kReleaseFile = 128,
  kRollbackToFile = 129,
};

struct StatementText {
  int index;
  const char* sql;
};

// Compiled when the database opens.
extern const StatementText kOpenStatements[];
extern const int kOpenStatementCount;
// Compiled at every attach of the search database (they name its tables).
extern const StatementText kSearchStatements[];
extern const int kSearchStatementCount;
// Compiled each time the temporary table _tempblocks is made.
extern const StatementText kTempBlockStatements[];
extern const int kTempBlockStatementCount;

// Scripts.
// The connection settings of one file of the connection ("main", "backupsearch").
std::string PragmaScript(const char* schema);
extern const char* const kCreateSchemaScript;    // version 12, without the version pragma
extern const char* const kCreateSearchScript;    // the search database's tables and indexes
extern const char* const kMigrationScripts[12];  // step n (to n + 1), without the version pragma

// One use of a compiled statement: reset and cleared when taken, reset again when the
// scope ends. Parameters are bound by name ("@name"); Step refuses to run while one the
// statement names is still unbound, so no value ever carries over from an earlier use.
class Query {
 public:
  Query(BaseDB& db, int index);
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Int(const char* name, int value);
  Query& Int64(const char* name, int64_t value);
  // Exact bytes of the text (NULs included).
  Query& Text(const char* name, const CStr& value);
  Query& Text(const char* name, const char* value);
  // NULL for an empty text, else its exact bytes.
  Query& TextOrNull(const char* name, const CStr& value);
  Query& Null(const char* name);

  // True for a row, false when done.
  bool Step();

  int ColumnInt(int column, int defaultValue = 0) { return BaseDB::ColumnInt(holder_, column, defaultValue); }
  int64_t ColumnInt64(int column, int64_t defaultValue = 0) {
    return BaseDB::ColumnInt64(holder_, column, defaultValue);
  }
  const char* ColumnText(int column, const char* defaultValue = "") {
    return BaseDB::ColumnText(holder_, column, defaultValue);
  }
  // The column's exact bytes into out; out is left unchanged for NULL or empty.
  void ColumnBytes(int column, CStr& out);

 private:
  // The parameter at index (1-based) is bound.
  void Mark(int index);

  BaseDB::StatementHolder holder_;
  uint64_t bound_ = 0;
  uint64_t needed_ = 0;
};

}  // namespace backupdb
