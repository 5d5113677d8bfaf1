// BackupDB: ids, backups, jobs, directories, file versions, chunks and blocks, statistics.
#include "backup/db/BackupDB.h"

#include <sqlite3.h>

#include <utility>

#include "backup/db/ActiveChunk.h"
#include "backup/db/BackupDBStatements.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"

using namespace backupdb;

namespace {

// The 13 columns of a version (statements kFindFileInBackup and kFilesInDirectory).
void ReadFileRecord(Query& q, BackupFileRecord& r) {
  // The column numbers follow the select lists of both statements, so those must keep one order.
  // blockIds is not touched here, which is why a reused record has to be cleared by the caller.
  r.fileId = q.ColumnInt64(0);
  r.directoryId = q.ColumnInt64(1);
  // Bytes, so a name holding a zero byte keeps it and can be refused.
  r.filename = CStr();
  q.ColumnBytes(2, r.filename);
  q.ColumnBytes(3, r.metadata);
  r.size = q.ColumnInt64(4);
  r.dataOffset = q.ColumnInt64(5);
  r.type = q.ColumnInt(6);
  r.lastModified = q.ColumnInt64(7);
  r.addedInBackupId = q.ColumnInt(8);
  r.backupJobId = q.ColumnInt(9);
  r.deviceId = q.ColumnInt64(10);
  r.deviceFileId = q.ColumnInt64(11);
  q.ColumnBytes(12, r.blockData);
}

// A directory path without one trailing separator: '/' for Unix-style paths (no drive
// colon, no backslash), a backslash otherwise.
CStr WithoutTrailingSeparator(const char* path) {
  // A null path counts as the empty one. "/home/a/" becomes "/home/a" and "C:\a\" becomes "C:\a",
  // while "C:/a/" stays as it is, because the drive colon makes the backslash its separator.
  CStr dir(path ? path : "");
  const bool unixStyle = !(dir.Length() >= 2 && dir[1] == ':') && dir.Find('\\') == CStr::npos;
  if (dir.EndsWith(unixStyle ? '/' : '\\')) dir.DeleteRight(1);
  return dir;
}

}  // namespace

void BackupFileRecord::Clear() {
  blockIds.RemoveAll();
  metadata.Clear();
  filename.Clear();
  blockData.Clear();
  fileId = directoryId = deviceId = deviceFileId = 0;
  size = dataOffset = lastModified = 0;
  type = addedInBackupId = backupJobId = 0;
}

// The texts are moved out, while the numbers and block ids are copied and stay in the source. The
// target must be another record, since it is cleared before anything is read.
void BackupFileRecord::MoveTo(BackupFileRecord& to) {
  to.Clear();
  to.fileId = fileId;
  to.directoryId = directoryId;
  to.deviceId = deviceId;
  to.deviceFileId = deviceFileId;
  to.metadata = std::move(metadata);
  to.filename = std::move(filename);
  to.blockData = std::move(blockData);
  to.size = size;
  to.dataOffset = dataOffset;
  to.type = type;
  to.lastModified = lastModified;
  to.addedInBackupId = addedInBackupId;
  to.backupJobId = backupJobId;
  for (int i = 0; i < blockIds.Count(); i++) to.blockIds.Add(blockIds[i]);
}

// ---- Ids

int64_t BackupDB::NextId(int statement, int64_t& cache) {
  // A loaded cache is counted on without asking the database. Otherwise the statement's maximum
  // decides: 41 gives 42 now and 43 at the next call, and a result of -1 or no row starts at 1.
  if (cache != -1) return ++cache;
  Query q(*this, statement);
  int64_t next = 1;
  if (q.Step()) {
    const int64_t max = q.ColumnInt64(0, -1);
    next = max == -1 ? 1 : max + 1;
  }
  cache = next;
  return next;
}

int64_t BackupDB::NextBlockId() {
  KScopedLock lock(*this);
  try {
    return NextId(kMaxBlockId, nextBlockId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::NextFileId() {
  KScopedLock lock(*this);
  try {
    return NextId(kMaxFileId, nextFileId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::NextChunkId() {
  KScopedLock lock(*this);
  try {
    return NextId(kMaxChunkId, nextChunkId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int BackupDB::GetMaxBackupId() {
  KScopedLock lock(*this);
  try {
    // A cache of its own forces a fresh query at each call and uses up no id. NextId answers one
    // above the maximum, so 7 comes back as 8 and is returned as 7, and an empty result as 1 - 1 =
    // 0.
    int64_t fresh = -1;
    return static_cast<int>(NextId(kMaxBackupId, fresh) - 1);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::RaiseIdFloors(int lastBackupId, int64_t lastChunkId) {
  KScopedLock lock(*this);
  // Stands before the try block, so a transaction that failed to open is not rolled back.
  BeginTransaction();
  try {
    // Numbers only: nothing from outside enters the text.
    Execute(
        CStr::Format("update sqlite_sequence set seq=%d where name='backups' and seq<%d;", lastBackupId, lastBackupId)
            .c_str());
    // SQLite has no sqlite_sequence row for a table before its first insert, so the update above
    // may match nothing. With the floor at 9, a sequence of 5 becomes 9, one of 12 stays, and a
    // missing one is added as 9.
    Execute(CStr::Format("insert into sqlite_sequence (name, seq) select 'backups', %d where not exists (select 1 "
                         "from sqlite_sequence where name='backups');",
                         lastBackupId)
                .c_str());
    // The stored floor is only raised; a lower or equal number leaves the key alone.
    if (lastChunkId > GetKeyValue("chunkidfloor", 0)) SetKeyValue("chunkidfloor", lastChunkId);
    CommitTransaction();
    // Forgets the cached number once the floor is committed, so that the next NextChunkId queries
    // the database again and does not count on from the old value.
    nextChunkId = -1;
  } catch (KDException& e) {
    RollbackTransaction();
    KD_RETHROW(e);
  }
}

// ---- Backups

int64_t BackupDB::InsertBackup(int state, int backupJobId, const int* cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kInsertBackup);
    q.Int64("@startdate", clock_ ? clock_() : GetCurrentTime()).Int("@state", state).Int("@backupjobid", backupJobId);
    // The parameter is bound in both cases, as a statement must have all its parameters. A null
    // pointer stands for a NULL cleanup index, which the cleanup and validation rows use.
    if (cleanupIndex)
      q.Int("@cleanupindex", *cleanupIndex);
    else
      q.Null("@cleanupindex");
    q.Step();
    // Read under the same lock as the insert, since another insert on this connection would change
    // the answer.
    return LastInsertRowId();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int BackupDB::AddBackup(int backupJobId, int cleanupIndex) {
  return static_cast<int>(InsertBackup(kBackupInProgress, backupJobId, &cleanupIndex));
}

int BackupDB::AddCleanupBackup() { return static_cast<int>(InsertBackup(kCleanupStarted, 0, nullptr)); }

int64_t BackupDB::AddValidationBackup() { return InsertBackup(kValidationStarted, 0, nullptr); }

void BackupDB::SetBackupState(int backupId, int state) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetBackupState).Int("@state", state).Int("@backupid", backupId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::GetIncompleteBackup(int& backupId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kIncompleteBackup);
    // With no such backup, backupId keeps the value the caller gave it.
    if (!q.Step()) return false;
    backupId = q.ColumnInt(0);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

BackupInfoList* BackupDB::GetBackupList() {
  KScopedLock lock(*this);
  BackupInfoList* list = new BackupInfoList;
  try {
    Query q(*this, kBackupList);
    while (q.Step()) {
      BackupInfo* info = new BackupInfo;
      info->backupId = q.ColumnInt(0);
      info->startDate = q.ColumnInt64(1);
      list->AddTail(info);
    }
    return list;
  } catch (KDException& e) {
    // The caller gets no list when a read fails, so the entries gathered so far are freed here
    // along with it.
    list->RemoveAll(true);
    delete list;
    KD_RETHROW(e);
  }
}

bool BackupDB::HasBackups() {
  KScopedLock lock(*this);
  try {
    Query q(*this, kCountBackups);
    return q.Step() && q.ColumnInt64(0) > 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::HasFiles() {
  KScopedLock lock(*this);
  try {
    Query q(*this, kCountFiles);
    return q.Step() && q.ColumnInt64(0) > 0;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Backup jobs

int BackupDB::GetBackupJobId(const char* guid, int cleanupDays) {
  KScopedLock lock(*this);
  try {
    {
      // The block ends the look-up before the insert begins. One lock covers both, so two threads
      // asking for the same new guid cannot both add it through this object.
      Query q(*this, kSelectBackupJob);
      q.Text("@backupjobguid", guid);
      if (q.Step()) return q.ColumnInt(0);
    }
    Query(*this, kInsertBackupJob).Text("@backupjobguid", guid).Int("@cleanupdays", cleanupDays).Step();
    return static_cast<int>(LastInsertRowId());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

BackupJobList* BackupDB::GetBackupJobs() {
  KScopedLock lock(*this);
  BackupJobList* list = new BackupJobList;
  try {
    Query q(*this, kBackupJobs);
    while (q.Step()) {
      BackupJob* job = new BackupJob;
      job->backupJobId = q.ColumnInt(0);
      job->guid = q.ColumnText(1, "");
      job->cleanupDays = q.ColumnInt(2);
      list->AddTail(job);
    }
    return list;
  } catch (KDException& e) {
    list->RemoveAll(true);
    delete list;
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteBackupJob(int backupJobId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kDeleteBackupJob).Int("@backupjobid", backupJobId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SetBackupJobCleanupDays(int backupJobId, int cleanupDays) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetBackupJobCleanupDays).Int("@cleanupdays", cleanupDays).Int("@backupjobid", backupJobId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Directories

int64_t BackupDB::GetDirectoryId(const char* path, bool create) {
  // Calls itself for the parent while holding the lock, which works because the mutex is
  // recursive. No transaction is opened here: unless the caller has one, ancestors already added
  // stay when a later insert fails.
  KScopedLock lock(*this);
  try {
    KD_ASSERT(path);
    {
      // This query has to be finished before the call for the parent below, which runs the same
      // statement again.
      Query q(*this, kSelectDirectoryId);
      q.Text("@path", path);
      if (q.Step()) return q.ColumnInt64(0);
    }
    if (!create) return -1;
    // The empty path is the root and ends the recursion, so it needs an insert of its own without
    // a parent.
    if (!*path) {
      Query(*this, kInsertRootDirectory).Step();
      return LastInsertRowId();
    }
    const CStr full(path);
    const unsigned slash = full.ReverseFind('/');
    // "C:/a/b" has the parent "C:/a", then "C:", and a path without a slash has the root. Missing
    // rows are therefore added from the root downwards, each with a parent id that already exists.
    const CStr parent = slash == CStr::npos ? CStr() : full.Left(slash);
    const int64_t parentId = GetDirectoryId(parent.c_str(), true);
    Query(*this, kInsertDirectory).Text("@path", full).Int64("@parentdirectoryid", parentId).Step();
    return LastInsertRowId();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetSubdirectories(int64_t parentId, DirectoryInfoList& out) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kSubdirectories);
    q.Int64("@parentdirectoryid", parentId);
    while (q.Step()) {
      DirectoryInfo* info = new DirectoryInfo;
      info->directoryId = q.ColumnInt64(0);
      q.ColumnBytes(1, info->path);
      out.AddTail(info);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ListSubdirectories(int64_t parentId, const ListingSink& sink) {
  // The sink runs with the lock held and the statement part way through its rows, so a slow sink
  // keeps other threads waiting for the database.
  KScopedLock lock(*this);
  try {
    Query q(*this, kListSubdirectories);
    q.Int64("@parentdirectoryid", parentId);
    while (q.Step()) sink(BackupListingEntry{q.ColumnText(0, ""), true, 0, 0});
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

KestrelBasicArray<long long, KNullMutex>* BackupDB::GetSubdirectoryIds(int64_t parentId) {
  KScopedLock lock(*this);
  // The caller owns the returned array; only a failure deletes it here.
  auto* ids = new KestrelBasicArray<long long, KNullMutex>(20, 50);
  try {
    Query q(*this, kSubdirectoryIds);
    q.Int64("@parentdirectoryid", parentId);
    while (q.Step()) ids->Add(q.ColumnInt64(0));
    return ids;
  } catch (KDException& e) {
    delete ids;
    KD_RETHROW(e);
  }
}

// ---- File versions

void BackupDB::InsertFileRows(const BackupFileRecord& r) {
  // Needs an open transaction or savepoint from AddFile, because the version row and its block
  // rows are separate statements and must stand or fall together. The current marker goes into
  // both the last backup and the cleanup index.
  Query(*this, kInsertFile)
      .Int64("@fileid", r.fileId)
      .Int64("@directoryid", r.directoryId)
      .Text("@filename", r.filename)
      .TextOrNull("@metadata", r.metadata)
      .Int64("@size", r.size)
      .Int64("@dataoffset", r.dataOffset)
      .Int("@type", r.type)
      .Int64("@lastmodified", r.lastModified)
      .Int("@addedinbackupid", r.addedInBackupId)
      .Int("@lastbackupid", CleanupIndexCurrent)
      .Int("@cleanupindex", CleanupIndexCurrent)
      .Int("@backupjobid", r.backupJobId)
      .Int64("@deviceid", r.deviceId)
      .Int64("@devicefileid", r.deviceFileId)
      .TextOrNull("@blockdata", r.blockData)
      .Step();
  const int n = r.blockIds.Count();
  // The position in blockIds is stored as idx and keeps the order of the data. A block that occurs
  // twice in the file gets two rows with different positions.
  for (int i = 0; i < n; i++) {
    const long long element = r.blockIds[i];
    const int64_t blockId = BlockIdOf(element);
    Query(*this, kInsertFileBlock).Int64("@fileid", r.fileId).Int64("@blockid", blockId).Int("@idx", i).Step();
    // The flag shares the element with the block id, so the id is taken out first. A flagged block
    // becomes current again in the same transaction as the version that needs it.
    if (element & kBlockIdRaiseToCurrent)
      Query(*this, kSetBlockCleanupIndex).Int("@cleanupindex", CleanupIndexCurrent).Int64("@blockid", blockId).Step();
  }
}

void BackupDB::AddFile(const BackupFileRecord& r) {
  KScopedLock lock(*this);
  // Outside a batch each version has its own transaction. The begin has a separate try block, so
  // that its failure does not lead to a rollback of something this call did not open.
  if (!batching_) {
    try {
      BeginTransaction();
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
    try {
      InsertFileRows(r);
      CommitTransaction();
    } catch (KDException& e) {
      RollbackTransaction();
      KD_RETHROW(e);
    }
    return;
  }
  try {
    // The shared transaction is opened by the first version that needs it, and again by the next
    // one after a commit by count or by a chunk.
    if (!batchOpen_) {
      BeginTransaction();
      batchOpen_ = true;
      batchCount_ = 0;
    }
    // The savepoint marks the state before this version, so that its rows can be undone without
    // those stored earlier in the batch.
    Query(*this, kSavepointFile).Step();
  } catch (KDException& e) {
    // sqlite3_get_autocommit is non-zero when no transaction is open. If the batch believed it had
    // one, its earlier versions went with it. A begin that failed leaves batchOpen_ false and
    // loses nothing.
    if (batchOpen_ && sqlite3_get_autocommit(Connection())) {
      batchOpen_ = false;
      batchLost_ = true;
    }
    KD_RETHROW(e);
  }
  try {
    InsertFileRows(r);
    // Releasing the savepoint only merges the version into the batch's transaction; it becomes
    // durable with the commit of the batch.
    Query(*this, kReleaseFile).Step();
  } catch (KDException& e) {
    UndoBatchedFile();
    KD_RETHROW(e);
  }
  // Only versions stored whole are counted, so the 500th success commits and a failed version does
  // not bring the commit closer.
  if (++batchCount_ >= kFileBatchSize) CommitFileBatch();
}

void BackupDB::UndoBatchedFile() noexcept {
  // Some failures (an I/O error, a full disk, a trigger's RAISE(ROLLBACK)) end the whole
  // transaction, and the versions before this one with it.
  if (!sqlite3_get_autocommit(Connection())) {
    try {
      // Rolling back to a savepoint leaves it on SQLite's stack, so the release after it is needed
      // to take it off. The batch then goes on with the versions stored before.
      Query(*this, kRollbackToFile).Step();
      Query(*this, kReleaseFile).Step();
      return;
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Backup DB: could not undo a failed version");
      // If the single version cannot be undone, the whole batch is given up, so that a half-stored
      // version is never committed.
      RollbackTransaction();
    }
  }
  batchOpen_ = false;
  batchLost_ = true;
}

void BackupDB::CommitFileBatch() {
  if (!batchOpen_) return;
  // The state is reset before the commit, so it is right whether the commit works or throws: the
  // next AddFile opens a new transaction either way.
  batchOpen_ = false;
  batchCount_ = 0;
  try {
    CommitTransaction();
  } catch (KDException& e) {
    // A failed commit can leave the transaction open, for example when the database is busy, or
    // SQLite may have ended it already. Only an open one is rolled back.
    if (!sqlite3_get_autocommit(Connection())) RollbackTransaction();
    batchLost_ = true;
    KD_RETHROW(e);
  }
}

void BackupDB::BeginFileBatch() {
  KScopedLock lock(*this);
  // Batches do not nest. No transaction is opened yet; AddFile does that, so an empty batch costs
  // the database nothing.
  KD_ASSERT(!batching_);
  batching_ = true;
  batchOpen_ = false;
  batchLost_ = false;
  batchCount_ = 0;
}

void BackupDB::EndFileBatch() {
  KScopedLock lock(*this);
  if (!batching_) return;
  // Cleared ahead of the commit, so the batch is over even when the commit throws.
  batching_ = false;
  try {
    CommitFileBatch();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reports a loss from earlier in the batch too, even if the later commits worked. The mark stays
  // set for FileBatchLost until the next BeginFileBatch.
  if (batchLost_) KD_THROW(xDatabaseFailure, "Versions stored in this backup were lost with a failed transaction");
}

bool BackupDB::FileBatchLost() {
  KScopedLock lock(*this);
  return batchLost_;
}

void BackupDB::SetFileLastBackup(int64_t fileId, int lastBackupId, int cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetFileLastBackup)
        .Int("@lastbackupid", lastBackupId)
        .Int("@cleanupindex", cleanupIndex)
        .Int64("@fileid", fileId)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteFile(int64_t fileId) {
  KScopedLock lock(*this);
  try {
    // The two deletes belong together, so a caller that needs them to be atomic brackets the call
    // in a transaction.
    Query(*this, kDeleteFileBlocks).Int64("@fileid", fileId).Step();
    Query(*this, kDeleteFile).Int64("@fileid", fileId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::GetNextFileAddedInBackup(int64_t& lastFileId, int backupId) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kNextFileAddedInBackup);
    // The last id is the cursor, and each call runs a new query. With versions 3 and 8, -1 leads
    // to 3, then 8, then false with the cursor still at 8. No statement stays open between calls,
    // so the caller may delete the version it was just given.
    q.Int("@backupid", backupId).Int64("@lastbackupfileid", lastFileId);
    if (!q.Step()) return false;
    lastFileId = q.ColumnInt64(0);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::FindFileInBackup(int backupId, const char* directoryPath, const char* filename,
                                BackupFileRecord& record) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kFindFileInBackup);
    q.Text("@filename", filename).Text("@path", WithoutTrailingSeparator(directoryPath)).Int("@backupid", backupId);
    // On false the record has not been written to.
    if (!q.Step()) return false;
    ReadFileRecord(q, record);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetFilesInDirectory(int backupId, int64_t directoryId, BackupFileRecordList& out) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kFilesInDirectory);
    q.Int64("@directoryid", directoryId).Int("@backupid", backupId);
    while (q.Step()) {
      BackupFileRecord* r = new BackupFileRecord;
      ReadFileRecord(q, *r);
      out.AddTail(r);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetFileBlocks(int64_t fileId, BlockLocationList& out) {
  KScopedLock lock(*this);
  try {
    // Drops the entries without freeing them, as they belong to the caller.
    out.RemoveAll(false);
    Query q(*this, kFileBlocks);
    q.Int64("@fileid", fileId);
    while (q.Step()) {
      BlockLocation* b = new BlockLocation;
      b->chunkId = q.ColumnInt64(0);
      b->offset = q.ColumnInt(1);
      b->size = q.ColumnInt(2);
      // The block's MD5 as two 64-bit halves, in the order CommitChunkRows writes them: digest
      // bytes 0 to 7, then 8 to 15.
      b->hash1 = q.ColumnInt64(3);
      b->hash2 = q.ColumnInt64(4);
      out.AddTail(b);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ListFiles(int statement, int64_t directoryId, int backupId, const ListingSink& sink) {
  // Takes no lock itself and relies on the one ListDirectoryFiles holds across both of its passes.
  Query q(*this, statement);
  q.Int64("@directoryid", directoryId).Int("@backupid", backupId);
  while (q.Step()) sink(BackupListingEntry{q.ColumnText(0, ""), false, q.ColumnInt64(1), q.ColumnInt64(2)});
}

void BackupDB::ListDirectoryFiles(int64_t directoryId, int backupId, bool includeDirectoryLinks,
                                  const ListingSink& sink) {
  KScopedLock lock(*this);
  try {
    ListFiles(kListDirectoryFiles, directoryId, backupId, sink);
    if (includeDirectoryLinks) ListFiles(kListDirectoryLinks, directoryId, backupId, sink);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetDirectoryTotals(int64_t directoryId, int backupId, int& count, int64_t& size) {
  KScopedLock lock(*this);
  // Zeroed before the query, so the caller reads 0 for both when there is no row or the query
  // fails.
  count = 0;
  size = 0;
  try {
    Query q(*this, kDirectoryTotals);
    q.Int64("@directoryid", directoryId).Int("@backupid", backupId);
    if (q.Step()) {
      count = q.ColumnInt(0);
      size = q.ColumnInt64(1);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Chunks and blocks

void BackupDB::CommitChunk(int64_t chunkId, const void* data, size_t length, const CommittedBlock* blocks,
                           size_t count) {
  CStr md5;
  MD5Hex(data, length, md5);
  CommitChunkRows(chunkId, md5, length, blocks, count);
}

// The hash is made before the lock is taken: the worker's versions need not wait for it.
void BackupDB::CommitChunkRows(int64_t chunkId, const CStr& md5, size_t length, const CommittedBlock* blocks,
                               size_t count) {
  KScopedLock lock(*this);
  try {
    // The chunk's rows go in a transaction of their own, after the versions batched so far.
    CommitFileBatch();
    // SQLite transactions do not nest, so the batch's has to be committed before this one begins.
    // If that commit fails, the chunk is not recorded.
    BeginTransaction();
  } catch (KDException& e) {
    // Nothing is rolled back here: CommitFileBatch cleans up after its own failure, and the
    // chunk's transaction has not begun.
    KD_REPORT(3, kReportError, e, "Failed to commit Chunk in Backup DB");
    KD_RETHROW(e);
  }
  try {
    Query(*this, kInsertChunk)
        .Int64("@chunkid", chunkId)
        .Text("@md5", md5)
        .Int64("@totalsize", static_cast<int64_t>(length))
        .Step();
    // A count of 0 records the chunk alone. The digest is split into two halves that FindBlock
    // must build in the same way, and the offset is the block's place within the chunk's bytes.
    for (size_t i = 0; i < count; i++) {
      const CommittedBlock& b = blocks[i];
      Query(*this, kInsertBlock)
          .Int64("@blockid", b.blockId)
          .Int64("@hash1", DigestHalf(b.digest))
          .Int64("@hash2", DigestHalf(b.digest + 8))
          .Int("@cleanupindex", CleanupIndexCurrent)
          .Int("@size", b.size)
          .Int64("@chunkid", chunkId)
          .Int("@chunkoffset", b.offset)
          .Step();
    }
    CommitTransaction();
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to commit Chunk in Backup DB");
    // Takes back the chunk row together with the block rows already inserted, so no chunk is left
    // with part of its blocks.
    RollbackTransaction();
    KD_RETHROW(e);
  }
}

void BackupDB::CommitChunk(const ActiveChunk& chunk) {
  // The arguments are evaluated before the call, so an MD5 not yet cached is computed here,
  // outside the lock.
  CommitChunkRows(chunk.Id(), chunk.DataMD5Hex(), chunk.Length(), chunk.Blocks(), chunk.BlockCount());
}

bool BackupDB::GetChunkMD5(int64_t chunkId, CStr& md5) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kChunkMD5);
    q.Int64("@chunkid", chunkId);
    md5.Clear();
    if (!q.Step()) return false;
    q.ColumnBytes(0, md5);
    // A row whose MD5 is NULL or empty counts as unknown, the same answer as for a missing row.
    return !md5.IsEmpty();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::FindBlock(const uint8_t digest[16], int& cleanupIndex) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kFindBlock);
    // Sees blocks whose chunk has been committed; those still being packed are found by
    // ActiveChunk::FindBlock.
    q.Int64("@hash1", DigestHalf(digest)).Int64("@hash2", DigestHalf(digest + 8));
    if (!q.Step()) return -1;
    cleanupIndex = q.ColumnInt(1);
    return q.ColumnInt64(0);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetStats(BackupStats& stats) {
  KScopedLock lock(*this);
  stats = BackupStats();
  try {
    {
      Query q(*this, kFileStats);
      while (q.Step()) {
        const int n = q.ColumnInt(0);
        const int64_t sum = q.ColumnInt64(1);
        const int index = q.ColumnInt(2);
        // Versions kept forever count with the current ones, and any other index is old. Rows of
        // 10 current, 2 forever and 3 with another index give 12 current files and 3 old ones.
        if (index == CleanupIndexForever || index == CleanupIndexCurrent) {
          stats.currentBackupFiles += n;
          stats.currentBackupTotalSize += sum;
        } else {
          stats.oldBackupFiles += n;
          stats.oldBackupTotalSize += sum;
        }
      }
    }
    {
      Query q(*this, kBlockStats);
      while (q.Step()) {
        // For blocks only the current index counts as current; all the rest is added to the old
        // size.
        if (q.ColumnInt(2) == CleanupIndexCurrent)
          stats.currentBackupBlockSize += q.ColumnInt64(1);
        else
          stats.oldBackupBlockSize += q.ColumnInt64(1);
      }
    }
    Query q(*this, kChunkStats);
    // Without a row, garbageSize keeps the value it got from the reset at the start.
    if (q.Step()) stats.garbageSize = q.ColumnInt64(1);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
