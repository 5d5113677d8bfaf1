// BackupDB: the backup search's tables in the search database, and the current versions
// of a directory.
#include "backup/db/BackupDB.h"
#include "backup/db/BackupDBStatements.h"

using namespace backupdb;

// Keeps a search's working set of directories and files in tables and compares it with the file
// versions a job currently holds. Directories are seeded from the job, then marked as visited by
// id or by path while files are added or removed. Files of directories still unvisited can then be
// added in one statement, so that step belongs after the marking. The results are read back one at
// a time by id. CleanupIndexCurrent, bound as the last backup id, stands for versions that are
// still current.
void BackupDB::SeedSearchDirectories(int backupJobId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSeedSearchDirectories)
        .Int("@backupjobid", backupJobId)
        .Int("@lastbackupid", CleanupIndexCurrent)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Updates first and inserts only if no row was there, so a directory missing from the seeded set
// still gets a row. The path is used only for that insert; an existing row keeps its own.
void BackupDB::MarkDirectoryVisited(int64_t directoryId, const char* path) {
  KScopedLock lock(*this);
  try {
    Query(*this, kMarkDirectoryVisited).Int64("@directoryid", directoryId).Step();
    // SQLite counts a row that an update matches even if its value stays the same, so marking a
    // directory twice does not by itself lead to a second insert.
    if (Changes() == 0)
      Query(*this, kInsertVisitedDirectory).Int64("@directoryid", directoryId).Text("@path", path).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::MarkPathVisited(const char* path) {
  KScopedLock lock(*this);
  try {
    Query(*this, kMarkPathVisited).Text("@path", path).Step();
    // The path itself and the paths below it are marked by two statements, so a whole subtree
    // counts as visited without a call for each directory.
    Query(*this, kMarkPathsBelowVisited).Text("@path", path).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::HasSearchDirectoryAt(const char* path) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kSeededPathBelow);
    q.Text("@path", path);
    // Only the existence of a row matters, so one step answers the question and no column is read.
    return q.Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::AddSearchFile(int64_t oldFileId, int64_t directoryId, const char* filename, int64_t size, int type,
                             int status, int64_t deviceId, int64_t deviceFileId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kInsertSearchFile)
        .Int64("@oldfileid", oldFileId)
        .Int64("@directoryid", directoryId)
        .Text("@filename", filename)
        .Int64("@size", size)
        .Int("@type", type)
        .Int("@status", status)
        .Int64("@deviceid", deviceId)
        .Int64("@devicefileid", deviceFileId)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The type is part of the key, so removing a file leaves an entry of another type with the same
// name alone. A call that matches nothing is not reported.
void BackupDB::RemoveSearchFile(int64_t directoryId, const char* filename, int type) {
  KScopedLock lock(*this);
  try {
    Query(*this, kRemoveSearchFile)
        .Int64("@directoryid", directoryId)
        .Text("@filename", filename)
        .Int("@type", type)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::AddFilesOfUnvisitedDirectories(int backupJobId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kAddFilesOfUnvisitedDirectories)
        .Int("@backupjobid", backupJobId)
        .Int("@lastbackupid", CleanupIndexCurrent)
        .Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Returns the next file whose status fits the mask and moves lastBackupFileId on to it. Since the
// place is kept as an id and not as an open query, the caller may call DeleteSearchFile on the
// returned file before asking for the next. At the end both the id and file stay unchanged.
bool BackupDB::GetNextSearchFile(int64_t& lastBackupFileId, int statusMask, BackupSearchFile& file) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kNextSearchFile);
    q.Int64("@lastbackupfileid", lastBackupFileId).Int("@flags", statusMask);
    if (!q.Step()) return false;
    lastBackupFileId = q.ColumnInt64(0);
    file.oldFileId = q.ColumnInt64(1);
    file.path = q.ColumnText(2, "");
    file.filename = q.ColumnText(3, "");
    file.type = q.ColumnInt(4);
    file.size = q.ColumnInt64(5);
    file.status = q.ColumnInt(6);
    file.deviceId = q.ColumnInt64(7);
    file.deviceFileId = q.ColumnInt64(8);
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DeleteSearchFile(int64_t backupFileId) {
  KScopedLock lock(*this);
  try {
    Query(*this, kDeleteSearchFile).Int64("@backupfileid", backupFileId).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::GetCurrentFiles(int64_t directoryId, CurrentFileTable& table) {
  KScopedLock lock(*this);
  try {
    // Cleared first, so a directory without current files leaves an empty table rather than the
    // previous directory's entries.
    table.Clear();
    Query q(*this, kSelectCurrentFiles);
    q.Int64("@directoryid", directoryId).Int("@lastbackupid", CleanupIndexCurrent);
    // Columns are passed on by position, so the select list and the parameters of Add must stay in
    // the same order.
    while (q.Step())
      table.Add(q.ColumnInt64(0), q.ColumnText(1, ""), q.ColumnInt64(2), q.ColumnInt64(3), q.ColumnInt(4),
                q.ColumnInt(5), q.ColumnInt64(6), q.ColumnInt64(7));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
