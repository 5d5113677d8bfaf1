// BackupDB: the chunk-validation tables and the restore log. None of these opens a
// transaction: the validation stages bracket their sequences in one.
#include <utility>
#include <vector>

#include "backup/db/BackupDB.h"
#include "backup/db/BackupDBStatements.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"

using namespace backupdb;

namespace {

// The first column of every remaining row, as ids.
VaultIdSet ReadIds(Query& q) {
  // A set, so an id that comes back in several rows is kept once and the result runs in ascending
  // order, whatever order the statement gives.
  VaultIdSet ids;
  while (q.Step()) ids.insert(q.ColumnInt64(0));
  return ids;
}

// For statements without parameters: nothing is bound here, and Step refuses to run a statement
// that names an unbound one. A statement that takes a validation id has to bind it on its own
// Query and pass that to ReadIds, as GetValidationBlockIds does.
VaultIdSet AllIds(BaseDB& db, int statement) {
  Query q(db, statement);
  return ReadIds(q);
}

// Binds nothing either, so a count that needs an id can't go through here. A statement that yields
// no row counts as false, the same as a count of 0.
bool CountAboveZero(BaseDB& db, int statement) {
  Query q(db, statement);
  return q.Step() && q.ColumnInt64(0) > 0;
}

// Binds @validationid alone, so the statement may name no other parameter. The Query is a
// temporary that ends with the line, which resets the statement at once. One Step is enough
// because no rows are read from it.
void RunWithValidation(BaseDB& db, int statement, int64_t validationId) {
  Query(db, statement).Int64("@validationid", validationId).Step();
}

// Statement 112 or 113 once per pair, in order; changed counts the rows they changed.
bool RunPerReplacement(BaseDB& db, int statement, const BlockReplacementSet& pairs, unsigned& changed) {
  // Cleared before the loop, so the caller gets the total of this call alone, and 0 for an empty
  // set.
  changed = 0;
  // The first id of a pair is the new block, the second the lost one; swapping them would point
  // the update the wrong way. With (20, 5) and (31, 5), the pair with 20 runs first, then the one
  // with 31, both for old block 5.
  for (const auto& [newBlockId, oldBlockId] : pairs) {
    Query(db, statement).Int64("@newBlockID", newBlockId).Int64("@oldBlockID", oldBlockId).Step();
    // Added up after each run, since the count covers one statement: runs that change 3 and 2 rows
    // give 5.
    changed += static_cast<unsigned>(db.Changes());
  }
  // Reached only when all pairs ran. A KDException skips it and leaves in changed the sum of the
  // pairs done before.
  return true;
}

}  // namespace

// ---- Validation records

bool BackupDB::HasValidations() {
  // Declared outside the try, so the lock outlives the Query made inside it: the shared statement
  // is reset before another thread can take it.
  KScopedLock lock(*this);
  try {
    return CountAboveZero(*this, kCountValidations);
  } catch (KDException& e) {
    // Has to leave by throwing, because no return value follows it.
    KD_RETHROW(e);
  }
}

bool BackupDB::HasUnprocessedValidation() {
  KScopedLock lock(*this);
  try {
    return CountAboveZero(*this, kCountUnprocessedValidations);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Does its own stepping instead of using CountAboveZero, because the id must be bound first. No
// row reads as false.
bool BackupDB::HasRunSinceValidation(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kCountRunsSinceValidation);
    q.Int64("@validationid", validationId);
    return q.Step() && q.ColumnInt64(0) > 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::AddValidation(int64_t backupId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kInsertValidation).Int64("@backupjobid", backupId).Step();
    // Read under the same lock as the insert. The last row id belongs to the connection, so an
    // insert by another thread in between would make this return the wrong id.
    return LastInsertRowId();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SetValidationProcessed(int64_t validationId, int64_t backupId, int64_t processedTime) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetValidationProcessed)
        .Int64("@processed_time", processedTime)
        .Int64("@backupjobid", backupId)
        .Int64("@validationid", validationId)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

VaultIdSet BackupDB::GetUnprocessedValidations() {
  KScopedLock lock(*this);
  try {
    return AllIds(*this, kUnprocessedValidations);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

VaultIdSet BackupDB::GetProcessedValidations() {
  KScopedLock lock(*this);
  try {
    return AllIds(*this, kProcessedValidations);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

VaultIdSet BackupDB::GetChunksWithoutMD5() {
  KScopedLock lock(*this);
  try {
    return AllIds(*this, kChunksWithoutMD5);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Stage 1

void BackupDB::SaveValidationBlocks(const VaultIdSet& chunkIds, int64_t validationId) {
  // Runs one statement per chunk. A failure partway leaves the rows of the earlier chunks written,
  // to be undone by the transaction of the caller; an empty set writes nothing.
  KScopedLock lock(*this);
  try {
    for (int64_t chunkId : chunkIds) {
      // The cast matches %lld on platforms where int64_t is long rather than long long.
      KD_LOG(3, "FOUND MISSING CHUNK: %lld", static_cast<long long>(chunkId));
      Query(*this, kSaveValidationBlocks).Int64("@validationid", validationId).Int64("@chunkid", chunkId).Step();
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SaveValidationChunks(const VaultIdSet& chunkIds, int64_t validationId) {
  KScopedLock lock(*this);
  try {
    for (int64_t chunkId : chunkIds)
      Query(*this, kSaveValidationChunks).Int64("@validationid", validationId).Int64("@chunkid", chunkId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

VaultIdSet BackupDB::GetValidationBlockIds(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kValidationBlockIds);
    q.Int64("@validationid", validationId);
    return ReadIds(q);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Gathers the union over all the blocks. If block 4 is used by files 10 and 11, and block 7 by 11
// and 12, the result is 10, 11, 12, with 11 once.
VaultIdSet BackupDB::GetFilesUsingBlocks(const VaultIdSet& blockIds) {
  KScopedLock lock(*this);
  try {
    VaultIdSet fileIds;
    for (int64_t blockId : blockIds) {
      // Made anew inside the loop: its end resets the statement before the next block takes the
      // same index, and the new one starts with no binding left over.
      Query q(*this, kFilesUsingBlock);
      q.Int64("@blockid", blockId);
      while (q.Step()) fileIds.insert(q.ColumnInt64(0));
    }
    return fileIds;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SaveValidationFiles(const VaultIdSet& fileIds, int64_t validationId) {
  KScopedLock lock(*this);
  try {
    for (int64_t fileId : fileIds)
      Query(*this, kSaveValidationFile).Int64("@validationid", validationId).Int64("@fileid", fileId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::InvalidateValidationBlocks(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kInvalidateValidationBlocks, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::AgeValidationFiles(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    // The names first, so the updates never run under an open read of the same table.
    std::vector<std::pair<CStr, int64_t>> names;
    {
      // Lives in its own block so that the read is reset at the closing brace, before the first
      // update below.
      Query q(*this, kValidationFileNames);
      q.Int64("@validationid", validationId);
      while (q.Step()) {
        // A fresh string for each row, because ColumnBytes leaves its target unchanged for a NULL
        // or empty column. One string shared by the rows could carry an earlier name into such a
        // row.
        CStr filename;
        q.ColumnBytes(0, filename);
        names.emplace_back(std::move(filename), q.ColumnInt64(1));
      }
    }
    // Runs once per row read; duplicates are not merged here, so a name and directory returned
    // twice would be aged twice.
    for (const auto& [filename, directoryId] : names)
      Query(*this, kAgeNewestVersion).Text("@filename", filename).Int64("@directoryid", directoryId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Stage 2

BlockReplacementSet BackupDB::GetReplacementBlocks(int64_t validationId) {
  // Column 0 must be the new block id and column 1 the old one, the order that RunPerReplacement
  // unpacks. Only identical pairs collapse: an old block with two possible replacements keeps
  // both.
  KScopedLock lock(*this);
  try {
    BlockReplacementSet pairs;
    Query q(*this, kReplacementBlocks);
    q.Int64("@validationid", validationId);
    while (q.Step()) pairs.emplace(q.ColumnInt64(0), q.ColumnInt64(1));
    return pairs;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::RemapFileBlocks(const BlockReplacementSet& pairs, unsigned& changed) {
  KScopedLock lock(*this);
  try {
    return RunPerReplacement(*this, kRemapFileBlocks, pairs, changed);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Takes pairs in the same form as RemapFileBlocks, but keeps its own count of changed rows.
bool BackupDB::SetValidationNewBlocks(const BlockReplacementSet& pairs, unsigned& changed) {
  KScopedLock lock(*this);
  try {
    return RunPerReplacement(*this, kSetValidationNewBlock, pairs, changed);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteValidatedChunks(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kDeleteValidatedChunks, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Reads the files into out and collects their ids, then marks them once the read is over. If
// marking throws, out already holds the entries.
void BackupDB::ListUnrestorableFiles(int64_t validationId, DirectoryList& out) {
  KScopedLock lock(*this);
  try {
    VaultIdSet listed;
    {
      Query q(*this, kUnrestorableFiles);
      q.Text("@separator", "/").Int64("@validationid", validationId);
      while (q.Step()) {
        // Ids go into a set, so a file found in several rows is marked once, while out gets an
        // entry per row.
        listed.insert(q.ColumnInt64(0));
        // Added before the next Step, since SQLite keeps the column text valid only until then. A
        // NULL path becomes an empty one.
        out.AddEntry(q.ColumnText(1, ""), false, 0, q.ColumnInt64(2), 0);
      }
    }
    // Takes the lock again on the same thread, so the lock of this object must be re-entrant. The
    // call stands after the inner block so that the updates don't run while the listing is still
    // open.
    MarkFilesUnrestorable(listed);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::MarkFilesUnrestorable(const VaultIdSet& fileIds) {
  KScopedLock lock(*this);
  try {
    for (int64_t fileId : fileIds) Query(*this, kMarkFileUnrestorable).Int64("@fileid", fileId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::CountRestorableValidationFiles(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kCountRestorableValidationFiles);
    q.Int64("@validationid", validationId);
    // No row gives 0, which a caller can't tell from a real count of 0.
    return q.Step() ? q.ColumnInt64(0) : 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Removal of old validations

void BackupDB::DeleteValidationBlocks(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kDeleteValidationBlocks, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteValidationChunks(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kDeleteValidationChunks, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteValidationFiles(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kDeleteValidationFiles, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteValidationRecord(int64_t validationId) {
  KScopedLock lock(*this);
  try {
    RunWithValidation(*this, kDeleteValidationRecord, validationId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Restore log

void BackupDB::AddRestoreLog(int restoreFromBackupId, int64_t deviceId, int64_t deviceFileId, int backupId,
                             int64_t directoryId, const CStr& filename, const CStr& restorePath) {
  // Both strings are bound with their exact bytes, so FindRestoredPath must be given the same
  // bytes of filename to match.
  KScopedLock lock(*this);
  try {
    Query(*this, kAddRestoreLog)
        .Int("@restorefrombackupid", restoreFromBackupId)
        .Int64("@deviceid", deviceId)
        .Int64("@devicefileid", deviceFileId)
        .Int("@backupid", backupId)
        .Int64("@directoryid", directoryId)
        .Text("@filename", filename)
        .Text("@restorepath", restorePath)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Looks up with the same six values that AddRestoreLog stores beside the path. They are bound in
// another order, which makes no difference because binding goes by name.
CStr BackupDB::FindRestoredPath(int restoreFromBackupId, int64_t deviceId, int64_t deviceFileId, int backupId,
                                int64_t directoryId, const CStr& filename) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kFindRestoredPath);
    q.Int64("@deviceid", deviceId)
        .Int64("@devicefileid", deviceFileId)
        .Int("@restorefrombackupid", restoreFromBackupId)
        .Int("@backupid", backupId)
        .Int64("@directoryid", directoryId)
        .Text("@filename", filename);
    CStr path;
    // Only the first row is used. No row, and a row with a NULL or empty path, both return an
    // empty string.
    if (q.Step()) q.ColumnBytes(0, path);
    return path;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
