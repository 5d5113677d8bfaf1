// BackupDB: cleanup indexes, expiry, garbage accounting and the repacking plan. None of
// these opens a transaction: callers bracket each sequence in one.
#include "backup/db/BackupDB.h"
#include "backup/db/BackupDBStatements.h"

using namespace backupdb;

// Runs prepared statements that work out when stored data expires, delete what has expired and
// plan the moving of live blocks into new chunks. Most methods take the object's lock, bind their
// arguments and step one statement, so the working state lives in database tables rather than in
// members. A block index update is a fixed sequence: begin, collect from one or more sources, then
// apply. The repacking plan is built up as instruction and remapping rows, which later calls read
// back one by one or as merged runs. The two private-style helpers at the top take no lock and
// rely on the caller holding it.
void BackupDB::RunWithOneInt(int statement, const char* name, int value) {
  Query(*this, statement).Int(name, value).Step();
}

// Steps through ids without keeping a cursor open: the id found becomes the starting point of the
// next call. With lastId 3 and a row holding 7, lastId becomes 7 and the result is true; with no
// row it stays 3 and the result is false. Because the query ends with each call, the caller can
// change the tables between calls.
bool BackupDB::NextIdAfter(int statement, const char* name, int64_t& lastId) {
  Query q(*this, statement);
  q.Int64(name, lastId);
  if (!q.Step()) return false;
  lastId = q.ColumnInt64(0);
  return true;
}

// ---- Block cleanup-index update

void BackupDB::BeginBlockCleanupIndexUpdate() {
  KScopedLock lock(*this);
  try {
    // Dropping first clears a table left behind by a sequence that never reached its apply step,
    // which would otherwise get in the way of the create or mix old rows into the new run.
    Query(*this, kDropTempBlocks).Step();
    Query(*this, kCreateTempBlocks).Step();
    // SQLite can compile a statement only while the tables it names exist, so these are registered
    // after the create and not along with the statements set up at open.
    for (int i = 0; i < kTempBlockStatementCount; i++)
      RegisterStatement(kTempBlockStatements[i].index, kTempBlockStatements[i].sql);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The collect methods only gather rows for a later ApplyBlockCleanupIndexUpdate, so several of
// them can run between one begin and one apply. BeginBlockCleanupIndexUpdate has to come first.
void BackupDB::CollectBlocksOfFilesAddedIn(int backupId) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kCollectBlocksOfFilesAddedIn, "@backupid", backupId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::CollectBlocksOfFilesLastIn(int backupId) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kCollectBlocksOfFilesLastIn, "@backupid", backupId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::CollectBlocksOfJobFiles(int backupJobId) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kCollectBlocksOfJobFiles, "@backupjobid", backupJobId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Takes no job or backup id, unlike the other collect methods, since the files it looks for are
// not reached through one.
void BackupDB::CollectBlocksOfOrphanFiles() {
  KScopedLock lock(*this);
  try {
    Query(*this, kCollectBlocksOfOrphanFiles).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ApplyBlockCleanupIndexUpdate() {
  KScopedLock lock(*this);
  try {
    // The collected rows must be applied before the drop, which discards them. After this, another
    // collect needs a new BeginBlockCleanupIndexUpdate.
    Query(*this, kApplyTempBlocks).Step();
    Query(*this, kDropTempBlocks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- File and backup retention

void BackupDB::ResetFilesAddedInBackup(int backupId) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kResetFilesAddedInBackup, "@backupid", backupId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteFilesAddedInBackup(int backupId) {
  KScopedLock lock(*this);
  try {
    // The block rows go first: this statement is given only the backup id, so it needs the file
    // rows that tie blocks to that backup. With the files deleted first, those block rows could no
    // longer be found.
    RunWithOneInt(kDeleteFileBlocksAddedInBackup, "@backupid", backupId);
    RunWithOneInt(kDeleteFilesAddedInBackup, "@backupid", backupId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The last backup id and the cleanup index are written by one statement, so a file version is not
// left closed without an index that says when it expires.
void BackupDB::CloseCurrentFilesOfJob(int backupJobId, int lastBackupId, int cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query(*this, kCloseCurrentFilesOfJob)
        .Int("@lastbackupid", lastBackupId)
        .Int("@cleanupindex", cleanupIndex)
        .Int("@backupjobid", backupJobId)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::CloseOrphanFiles(int lastBackupId, int cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query(*this, kCloseOrphanFiles).Int("@lastbackupid", lastBackupId).Int("@cleanupindex", cleanupIndex).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ResetUnreferencedBlocks() {
  KScopedLock lock(*this);
  try {
    Query(*this, kResetUnreferencedBlocks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Passes the days and the offset to SQL, which derives the index there, whereas SetJobCleanupIndex
// stores a given index as it is. Zero days is accepted; a negative count fails the assertion
// before either table is touched.
void BackupDB::SetJobRetention(int backupJobId, int cleanupDays, int offset, int fallbackCleanupIndex) {
  KScopedLock lock(*this);
  try {
    KD_ASSERT(cleanupDays >= 0);
    Query(*this, kSetBackupRetention)
        .Int("@cleanupdays", cleanupDays)
        .Int("@offset", offset)
        .Int("@backupjobid", backupJobId)
        .Step();
    // Only the file statement takes a fallback index; the backup statement above has none. Both
    // get the same days and offset, so backups and their files follow the same rule.
    Query(*this, kSetFileRetention)
        .Int("@cleanupdays", cleanupDays)
        .Int("@offset", offset)
        .Int("@fallbackcleanupindex", fallbackCleanupIndex)
        .Int("@backupjobid", backupJobId)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Gives the backups and the files of a job the same index. The two updates are separate
// statements, so the caller's transaction is what keeps them from being stored one without the
// other.
void BackupDB::SetJobCleanupIndex(int backupJobId, int cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetBackupCleanupIndex).Int("@cleanupindex", cleanupIndex).Int("@backupjobid", backupJobId).Step();
    Query(*this, kSetFileCleanupIndex).Int("@cleanupindex", cleanupIndex).Int("@backupjobid", backupJobId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Expiry

void BackupDB::DeleteExpiredFiles(int currentCleanupIndex) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kDeleteExpiredFileBlocks, "@currentcleanupindex", currentCleanupIndex);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reached only if the block rows were deleted without an exception. The file rows are removed
  // last because the block rows depend on them for their expiry; both statements must get the same
  // index to cover the same files.
  try {
    RunWithOneInt(kDeleteExpiredFiles, "@currentcleanupindex", currentCleanupIndex);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteExpiredBackups(int currentCleanupIndex) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kDeleteExpiredBackups, "@currentcleanupindex", currentCleanupIndex);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Each run removes the directories that hold no version and are nobody's parent, so a
// chain of empty directories goes from the leaves up, at most kEmptyDirectoryPasses deep.
void BackupDB::DeleteEmptyDirectories() {
  KScopedLock lock(*this);
  try {
    for (int pass = 0; pass < kEmptyDirectoryPasses; pass++) {
      Query(*this, kDeleteEmptyDirectories).Step();
      // Changes() reports on the latest statement, so it must be read before another one runs. For
      // an empty chain a/b/c the passes remove c, b and a, and a fourth finds nothing and ends the
      // loop. A chain deeper than the limit keeps its upper part until a later call.
      if (Changes() <= 0) break;
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::UpdateGarbageSizes(int currentCleanupIndex) {
  KScopedLock lock(*this);
  try {
    RunWithOneInt(kUpdateGarbageSizes, "@currentcleanupindex", currentCleanupIndex);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Repacking plan

void BackupDB::SelectChunksToRemove(int thresholdPercent) {
  KScopedLock lock(*this);
  try {
    // The parameter name has to match the spelling in the SQL text exactly, so change it only
    // together with the statement.
    RunWithOneInt(kSelectChunksToRemove, "@threshhold", thresholdPercent);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Start with an id below the first chunk and pass the same variable back until the result is
// false. It is left unchanged at the end, so it then still holds the last chunk returned.
bool BackupDB::GetNextChunkToRepack(int64_t& lastChunkId) {
  KScopedLock lock(*this);
  try {
    return NextIdAfter(kNextChunkToRepack, "@lastchunkid", lastChunkId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetLiveBlocksOfChunk(int64_t chunkId, KestrelArrayLAS<BlockToRepack, KNullMutex>& blocks,
                                    int currentCleanupIndex) {
  KScopedLock lock(*this);
  try {
    // Cleared before the query, so a reused array holds only this chunk's blocks, and a chunk with
    // no live blocks gives an empty array.
    blocks.RemoveAll();
    Query q(*this, kLiveBlocksOfChunk);
    q.Int64("@chunkid", chunkId).Int("@currentcleanupindex", currentCleanupIndex);
    while (q.Step()) {
      BlockToRepack* b = blocks.AddNew();
      b->blockId = q.ColumnInt64(0);
      b->offset = q.ColumnInt(1);
      b->size = q.ColumnInt(2);
      b->cleanupIndex = q.ColumnInt(3);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int BackupDB::AddInstruction(int action, int64_t chunkId, int totalSize) {
  KScopedLock lock(*this);
  try {
    Query(*this, kInsertInstruction)
        .Int("@action", action)
        .Int64("@chunkid", chunkId)
        .Int("@totalsize", totalSize)
        .Step();
    // The row id belongs to the connection's latest insert. Reading it under the same lock as the
    // insert keeps another thread's insert from slipping in between and supplying the wrong id.
    return static_cast<int>(LastInsertRowId());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Stores where a block was and where it goes. One length serves both places, since moving a block
// does not change its size.
void BackupDB::AddRemapping(int64_t blockId, int blockLen, int64_t oldChunkId, int oldOffset, int64_t newChunkId,
                            int newOffset) {
  KScopedLock lock(*this);
  try {
    Query(*this, kInsertRemapping)
        .Int64("@blockid", blockId)
        .Int("@blocklen", blockLen)
        .Int64("@oldchunkid", oldChunkId)
        .Int("@oldchunkoffset", oldOffset)
        .Int64("@newchunkid", newChunkId)
        .Int("@newchunkoffset", newOffset)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::GetNextInstruction(int64_t& lastInstructionId, int& action, int64_t& chunkId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kNextInstruction);
    q.Int64("@lastinstructionid", lastInstructionId);
    // With no further instruction all three reference arguments keep their old values, so the
    // caller must test the result before using action or chunkId.
    if (!q.Step()) return false;
    lastInstructionId = q.ColumnInt64(0);
    action = q.ColumnInt(1);
    chunkId = q.ColumnInt64(2);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SetInstructionSuccess(int64_t instructionId, int success) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetInstructionSuccess).Int("@success", success).Int64("@instructionid", instructionId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Lists where the parts of an old chunk went, joining neighbours that went to the same new chunk.
// Rows (0, 100, chunk 7), (100, 50, chunk 7) and (150, 30, chunk 9) give the runs (0, 150, 7) and
// (150, 30, 9).
void BackupDB::GetRemappingRuns(int64_t oldChunkId, std::vector<RepackRun>& runs) {
  KScopedLock lock(*this);
  try {
    runs.clear();
    Query q(*this, kRemappingOfChunk);
    q.Int64("@chunkid", oldChunkId);
    while (q.Step()) {
      const int offset = q.ColumnInt(0);
      const int length = q.ColumnInt(1);
      const int64_t newChunk = q.ColumnInt64(2);
      if (!runs.empty()) {
        RepackRun& last = runs.back();
        // Only the latest run is compared, so joining depends on rows arriving in order of old
        // offset. A gap or a different new chunk starts a new run. The new offset is not read
        // here, so a run says nothing about the position inside the new chunk.
        if (offset == last.offset + last.length && newChunk == last.newChunkId) {
          last.length += length;
          continue;
        }
      }
      runs.push_back(RepackRun{offset, length, newChunk});
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Writes one line per run as offset, length and new chunk id, separated by tabs; no runs give an
// empty text. The cast makes the id match %lld on platforms where int64_t is a plain long.
CStr BackupDB::FormatRemappingText(const std::vector<RepackRun>& runs) {
  CStr text(256u);
  for (const RepackRun& run : runs)
    text.AppendFormat("%d\t%d\t%lld\n", run.offset, run.length, static_cast<long long>(run.newChunkId));
  return text;
}

// Needs no lock of its own: GetRemappingRuns holds it while reading, and the formatting works on a
// local vector.
CStr BackupDB::GetRemappingText(int64_t oldChunkId) {
  std::vector<RepackRun> runs;
  GetRemappingRuns(oldChunkId, runs);
  return FormatRemappingText(runs);
}

int64_t BackupDB::GetPlannedChunkBytes(int64_t newChunkId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kPlannedChunkBytes);
    q.Int64("@chunkid", newChunkId);
    // A chunk for which the statement gives no row counts as 0 bytes, so the caller cannot tell it
    // from a planned size of zero.
    return q.Step() ? q.ColumnInt64(0) : 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SetChunkMD5(int64_t chunkId, const CStr& md5) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetChunkMD5).Int64("@chunkid", chunkId).Text("@md5", md5).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::AddRepackedChunks() {
  KScopedLock lock(*this);
  try {
    Query(*this, kAddRepackedChunks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Takes no ids, so what it affects follows from the stored plan alone. Outcomes therefore have to
// be recorded with SetInstructionSuccess beforehand, and failed remappings dropped before
// ApplyRemappings acts on the rest.
void BackupDB::DropFailedRemappings() {
  KScopedLock lock(*this);
  try {
    Query(*this, kDropFailedRemappings).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ApplyRemappings() {
  KScopedLock lock(*this);
  try {
    Query(*this, kApplyRemappings).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::FlagRemovedChunks() {
  KScopedLock lock(*this);
  try {
    Query(*this, kFlagRemovedChunks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Flagged chunks

int64_t BackupDB::CountFlaggedChunks() {
  KScopedLock lock(*this);
  try {
    Query q(*this, kCountFlaggedChunks);
    return q.Step() ? q.ColumnInt64(0) : 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Walks by id in the same way as GetNextChunkToRepack, so chunks can be handled between calls
// without an open cursor.
bool BackupDB::GetNextFlaggedChunk(int64_t& lastChunkId) {
  KScopedLock lock(*this);
  try {
    return NextIdAfter(kNextFlaggedChunk, "@lastchunkid", lastChunkId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteBlocksOfFlaggedChunks() {
  KScopedLock lock(*this);
  try {
    Query(*this, kDeleteBlocksOfFlaggedChunks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteFlaggedChunks() {
  KScopedLock lock(*this);
  try {
    // Runs the same statement as DeleteBlocksOfFlaggedChunks, so calling that first is not
    // required and does no harm. Blocks go before chunks because the flag that selects them sits
    // with the chunk.
    Query(*this, kDeleteBlocksOfFlaggedChunks).Step();
    Query(*this, kDeleteFlaggedChunks).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
