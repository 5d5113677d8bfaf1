/*
 * Keeps the sync state of a folder in an SQLite file: synced files with time and size, transfers
 * in progress, excluded paths and named settings. Opening it creates the schema or upgrades an
 * older one step by step. A sync run calls BeginRun first, which picks the run ids; recording or
 * touching a path stamps its row with the id, and the stale deletes at the end remove rows below a
 * folder that carry another one. Calls on rows bring the path to NFC, then run their prepared
 * statements through Retry, which locks the database for each attempt.
 */
#include "sync/state/SyncDB.h"

#include <cstdlib>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUnicode.h"
#include "foundation/threads/KClock.h"

namespace {

// Statement indices, in the order of kStatements.
enum Statement : int {
  kInsertFile,
  kGetFileRecord,
  kFileExists,
  kDeleteFile,
  kDeleteBelow,
  // The new id is the highest one in the table plus 1, kept below 10000: 41 gives 42, 9999 gives
  // 0. On an empty table max is null, and so is the result.
  kNextFileRunId,
  kTouchFile,
  kTouchBelow,
  kDeleteStaleFiles,
  kMarkInProgress,
  kClearAllInProgress,
  kClearInProgress,
  kSetMeta,
  kDeleteMeta,
  kNextExcludedRunId,
  kInsertExcluded,
  kUpdateExcluded,
  kIsExcluded,
  kDeleteStaleExcluded,
  kStatementCount
};

// What lies below a folder is the range from @directoryname || '/' up to (not including)
// @directoryname || '0' ('0' follows '/'), compared under the column's collation, so the
// filename index serves it. Names are never made into LIKE patterns: "_" and "%" in a
// folder's name, or another letter case on a BINARY column, would reach other folders.
#define KD_BELOW_FOLDER "filename >= @directoryname || '/' and filename < @directoryname || '0'"

// The position in this array is the number a statement is registered and run under, so an entry
// added here needs its enumerator at the same place.
const char* const kStatements[kStatementCount] = {
    "insert or replace into files (filename, lastmodified, filesize, jobid) values (@filename, @lastmodified, "
    "@filesize, @jobid);",
    "select filename, lastmodified, filesize from files where filename = @filename;",
    "select 1 from files where filename = @filename limit 1;",
    "delete from files where filename = @filename;",
    "delete from files where " KD_BELOW_FOLDER ";",
    "select ((max(jobid) + 1) % 10000) from files;",
    "update files set jobid = @jobid where filename = @filename",
    "update files set jobid = @jobid where " KD_BELOW_FOLDER,
    "delete from files where jobid <> @jobid and " KD_BELOW_FOLDER ";",
    "insert or replace into filesinprogress (filename) values (@filename);",
    "delete from filesinprogress;",
    "delete from filesinprogress where filename = @filename;",
    "insert or replace into meta(name, value) values (@name, @value);",
    "delete from meta where name = @name;",
    "select ((max(jobid) + 1) % 10000) from filesexcluded;",
    "insert into filesexcluded(filename, jobid) values (@filename, @jobid)",
    "update filesexcluded set jobid = @jobid where filename = @filename",
    "select 1 from filesexcluded where filename = @filename limit 1;",
    "delete from filesexcluded where jobid <> @jobid and " KD_BELOW_FOLDER ";",
};

#undef KD_BELOW_FOLDER

// One call; the tabs are part of the text.
const char* const kPragmas =
    "PRAGMA legacy_file_format = OFF ;\t\t\t\t\t\tPRAGMA page_size = 4096 ;\t\t\t\t\t\tPRAGMA cache_size = "
    "4000;\t\t\t\t\t\tPRAGMA synchronous = ON;\t\t\t\t\t\tPRAGMA locking_mode = NORMAL;\t\t\t\t\t\tPRAGMA "
    "journal_mode = TRUNCATE;";

// Schema scripts; "@@collate" becomes the folder's collation before they run.
#define KD_CREATE_SCRIPT                                                                                          \
  "CREATE TABLE IF NOT EXISTS files ( \tfilename text not null PRIMARY KEY COLLATE @@collate, \tlastmodified "    \
  "integer not null, \tfilesize integer not null, \tjobid integer not null ); CREATE UNIQUE INDEX IF NOT EXISTS " \
  "files_filename on files (filename COLLATE @@collate); CREATE INDEX IF NOT EXISTS files_jobid on files "        \
  "(jobid); delete from files; CREATE TABLE IF NOT EXISTS filesinprogress ( \tfilename text not null PRIMARY "    \
  "KEY COLLATE @@collate ); CREATE UNIQUE INDEX IF NOT EXISTS filesinprogress_filename on filesinprogress "       \
  "(filename COLLATE @@collate); delete from filesinprogress; CREATE TABLE IF NOT EXISTS meta (\tname text not "  \
  "null PRIMARY KEY, \tvalue text not null ); delete from meta; CREATE INDEX IF NOT EXISTS meta_name on meta "    \
  "(name); " KD_EXCLUDED_TABLE_SCRIPT

// Defined after the macro that uses it, which works because a macro is expanded where it is used,
// below. The script is shared by new files and by the upgrade from version 2.
#define KD_EXCLUDED_TABLE_SCRIPT                                                                                \
  "CREATE TABLE IF NOT EXISTS filesexcluded ( \tfilename text not null PRIMARY KEY COLLATE @@collate, \tjobid " \
  "integer not null ); CREATE UNIQUE INDEX IF NOT EXISTS filesexcluded_filename on filesexcluded (filename "    \
  "COLLATE @@collate); CREATE INDEX IF NOT EXISTS filesexcluded_jobid on filesexcluded (jobid); delete from "   \
  "filesexcluded; "

const char* const kCreateScript = KD_CREATE_SCRIPT;
// The old files table is dropped first: CREATE TABLE IF NOT EXISTS would keep it with its old
// columns. Its rows are lost.
const char* const kRecreateScript = "DROP INDEX IF EXISTS files_filename;DROP TABLE IF EXISTS files;" KD_CREATE_SCRIPT;
const char* const kExcludedTableScript = KD_EXCLUDED_TABLE_SCRIPT;
// SQLite adds a NOT NULL column only with a default that is not null; rows already there get run
// id 0.
const char* const kRunIdScript =
    "ALTER TABLE files ADD COLUMN jobid integer not null default 0; CREATE INDEX IF NOT EXISTS files_jobid on files "
    "(jobid); ";
const char* const kReindexScript = "REINDEX NOCASE; ";
const char* const kMetaIndexScript = "CREATE INDEX IF NOT EXISTS meta_name on meta (name); ";

#undef KD_CREATE_SCRIPT
#undef KD_EXCLUDED_TABLE_SCRIPT

// The upgrade scripts of each older version, in order, ending with null.
const char* const* UpgradeSteps(int version) {
  // Each list starts with the change its version lacks and runs to the current schema: version 3
  // gets the jobid column, the reindex and the meta index. Version 1 needs no jobid step, since
  // the recreated table has that column and adding it again would fail.
  static const char* const kFrom1[] = {kRecreateScript, kReindexScript, kMetaIndexScript, nullptr};
  static const char* const kFrom2[] = {kExcludedTableScript, kRunIdScript, kReindexScript, kMetaIndexScript, nullptr};
  static const char* const kFrom3[] = {kRunIdScript, kReindexScript, kMetaIndexScript, nullptr};
  static const char* const kFrom4[] = {kReindexScript, kMetaIndexScript, nullptr};
  static const char* const kFrom5[] = {kMetaIndexScript, nullptr};
  static const char* const* const kSteps[] = {kFrom1, kFrom2, kFrom3, kFrom4, kFrom5};
  // Null stands for a version without an upgrade path, 0 included; the caller handles 0 before
  // asking.
  return version >= 1 && version <= 5 ? kSteps[version - 1] : nullptr;
}

// Empties the four tables but leaves the schema and user_version, so the file needs no new set-up.
const char* const kClearScript =
    "delete from files; delete from filesinprogress; delete from meta; delete from filesexcluded;";

// The caller's path in NFC, the form every row keeps.
CStr StoredPath(const char* path) {
  KD_ASSERT(path);
  // An accented letter can be one code point or a letter plus a combining mark. The bytes differ,
  // and without one common form the same name would get two rows.
  return NormalizeUnicode(path, false);
}

}  // namespace

SyncDB::SyncDB() = default;

SyncDB::~SyncDB() = default;

// Runs attempt up to kAttempts times and passes on the last failure. Any KDException leads to
// another try, not just a busy database, and the attempt starts again from its beginning, so it
// must bear being repeated. The return type is deduced, so this body has to stand above its first
// use.
template <class F>
auto SyncDB::Retry(F&& attempt) {
  KD_ASSERT(IsOpen());
  for (int n = 1;; n++) {
    try {
      // Held for one attempt: it is released before the pause, so other threads can use the
      // database meanwhile, unless the caller holds the lock itself.
      KScopedLock lock(*this);
      return attempt();
    } catch (KDException& e) {
      if (n >= kAttempts) KD_RETHROW(e);
    }
    // The random pause grows with the failures, 0 to 99 after the first and 0 to 299 after the
    // third, so that two competing users of the file do not keep colliding in step.
    const int pause = std::rand() % (n * 100);
    if (pause > 0) SleepOnClock(pause);
  }
}

// ---- hooks

void SyncDB::ApplyPragmas() { Execute(kPragmas); }

void SyncDB::CreateOrUpgradeSchema() {
  // Retry takes this lock again on the same thread, so it must be one that can be taken twice.
  // Held here, it also stays held through Retry's pauses.
  KScopedLock lock(*this);
  char** table = nullptr;
  try {
    int rows = 0, columns = 0;
    table = GetTable("PRAGMA user_version;", &rows, &columns);
    // The table begins with the column headings, so with one column table[0] is the heading and
    // table[1] the value. An unexpected shape counts as version 0.
    const int oldSchemaVersion =
        rows == 1 && columns == 1 && table[1] ? static_cast<int>(std::strtol(table[1], nullptr, 10)) : 0;
    FreeTable(table);
    // Cleared so that the handler below does not free the same table a second time.
    table = nullptr;
    if (oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION) return;
    // SQLite reports 0 for a file whose version was never set. The version is written last, so a
    // creation cut short still reads 0 and is run again at the next open; IF NOT EXISTS lets the
    // script pass over what is already there.
    if (oldSchemaVersion == 0) {
      RunSchemaScript(kCreateScript);
    } else if (const char* const* steps = UpgradeSteps(oldSchemaVersion)) {
      // All steps and the new version in one transaction: an upgrade cut short leaves the
      // old schema and its rows, never a half-upgraded file that the next open cannot read.
      Retry([&] { Execute("BEGIN EXCLUSIVE;"); });
      try {
        for (; *steps; steps++) RunSchemaScript(*steps);
        Execute(CStr::Format("PRAGMA user_version = %d;", SYNC_DB_CURRENT_SCHEMA_VERSION).c_str());
        Retry([&] { Execute("COMMIT;"); });
      } catch (KDException& e) {
        // A failing rollback is swallowed so that the caller gets the error that stopped the
        // upgrade.
        try {
          Execute("ROLLBACK;");
        } catch (KDException&) {
        }
        KD_RETHROW(e);
      }
      // The version was already written inside the transaction.
      return;
    } else {
      // Reached only with a version that is neither current nor upgradable, so the assertion fails
      // and the version below is not written over it.
      KD_ASSERT(oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION);
    }
    Execute(CStr::Format("PRAGMA user_version = %d;", SYNC_DB_CURRENT_SCHEMA_VERSION).c_str());
  } catch (KDException& e) {
    FreeTable(table);
    KD_RETHROW(e);
  }
}

void SyncDB::RegisterStatements() {
  for (int i = 0; i < kStatementCount; i++) RegisterStatement(i, kStatements[i]);
}

// The folder that holds the database file decides how names compare: under NOCASE, Report and
// report share one row, under BINARY they are two.
const char* SyncDB::Collation() {
  CStr folder = GetParentDirectory(Path().c_str(), '/');
  // With no parent in the path, the question goes to the root for an absolute path and to the
  // working folder for a relative one.
  if (folder.IsEmpty()) folder = IsAbsolutePath(Path().c_str()) ? "/" : ".";
  return IsCaseSensitiveFolder(folder.c_str()) ? "BINARY" : "NOCASE";
}

void SyncDB::RunSchemaScript(const char* script) {
  try {
    CStr text(script);
    // Done at run time because the collation depends on the folder; scripts without the marker
    // pass unchanged.
    text.Replace("@@collate", Collation());
    Retry([&] { Execute(text.c_str()); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- run ids

int SyncDB::NextRunId(int statement) {
  StatementHolder s(*this, statement);
  return Step(s) ? ColumnInt(s, 0, 0) : 0;
}

// The two tables count separately, so the ids may differ. Nothing is written here: an id is used
// up once a row carries it, and a second call before that picks the same one. Must come before the
// calls that stamp or delete by run, as they bind these fields.
void SyncDB::BeginRun() {
  try {
    excludedRunId = Retry([&] { return NextRunId(kNextExcludedRunId); });
    fileRunId = Retry([&] { return NextRunId(kNextFileRunId); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- files

void SyncDB::InsertFileOnce(const CStr& path, int64_t lastModified, int64_t fileSize) {
  StatementHolder s(*this, kInsertFile);
  s.BindText("@filename", path);
  s.BindInt64("@lastmodified", lastModified);
  s.BindInt64("@filesize", fileSize);
  s.BindInt("@jobid", fileRunId);
  Step(s);
}

// Changes the run id alone; for a path without a row the update matches nothing and is no error.
void SyncDB::TouchFileOnce(const CStr& path) {
  StatementHolder s(*this, kTouchFile);
  s.BindText("@filename", path);
  s.BindInt("@jobid", fileRunId);
  Step(s);
}

void SyncDB::DeleteFileOnce(const CStr& path) {
  StatementHolder s(*this, kDeleteFile);
  s.BindText("@filename", path);
  Step(s);
}

// The folder's own row lies outside the range: /a/b reaches /a/b/c but not /a/b, /a/bc or /a/b.c.
// Pass the folder without a closing '/', or the range starts at /a/b// and misses /a/b/c. A
// negative runId is for statements that have no @jobid.
void SyncDB::RunBelowFolder(int statement, const CStr& folder, int runId) {
  StatementHolder s(*this, statement);
  s.BindText("@directoryname", folder);
  if (runId >= 0) s.BindInt("@jobid", runId);
  Step(s);
}

void SyncDB::InsertFile(const char* path, int64_t lastModified, int64_t fileSize) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] { InsertFileOnce(stored, lastModified, fileSize); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// A known path keeps its stored time and size and is only marked as seen in this run; the values
// passed in are used for a new row alone. To overwrite them, call InsertFile.
void SyncDB::RecordFile(const char* path, int64_t lastModified, int64_t fileSize) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] {
      bool known;
      {
        // The inner block ends the lookup's holder before the write begins.
        StatementHolder s(*this, kFileExists);
        s.BindText("@filename", stored);
        known = Step(s);
      }
      if (known)
        TouchFileOnce(stored);
      else
        InsertFileOnce(stored, lastModified, fileSize);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::TouchFile(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] { TouchFileOnce(stored); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Marks the rows below a folder as seen in one statement, without a visit to each path, so that
// DeleteStaleFiles spares them. The folder's own row is not touched.
void SyncDB::TouchTree(const char* folder) {
  try {
    const CStr stored = StoredPath(folder);
    Retry([&] { RunBelowFolder(kTouchBelow, stored, fileRunId); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::DeleteFile(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] { DeleteFileOnce(stored); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::DeleteTree(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] {
      // Needed separately because the range below leaves out the path itself. If the second delete
      // fails, the retry repeats both, and deleting an absent row does no harm.
      DeleteFileOnce(stored);
      RunBelowFolder(kDeleteBelow, stored, -1);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// In run 8, a row below the folder still stamped 7 is deleted. Call it after the surviving paths
// have been recorded or touched, or their rows go too.
void SyncDB::DeleteStaleFiles(const char* folder) {
  try {
    const CStr stored = StoredPath(folder);
    Retry([&] { RunBelowFolder(kDeleteStaleFiles, stored, fileRunId); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::optional<SyncFileRecord> SyncDB::GetFileRecord(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    return Retry([&]() -> std::optional<SyncFileRecord> {
      StatementHolder s(*this, kGetFileRecord);
      s.BindText("@filename", stored);
      if (!Step(s)) return std::nullopt;
      // Column 0 is the filename, so the time and size are columns 1 and 2.
      return SyncFileRecord{ColumnInt64(s, 1, 0), ColumnInt64(s, 2, 0)};
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Answers 0 for a path without a row, the value SyncLogic reads as absent.
int64_t SyncDB::GetLastModified(const char* path) {
  const std::optional<SyncFileRecord> record = GetFileRecord(path);
  return record ? record->lastModified : 0;
}

// ---- transfers in progress

void SyncDB::MarkInProgress(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] {
      // Insert or replace: marking a path twice leaves one row.
      StatementHolder s(*this, kMarkInProgress);
      s.BindText("@filename", stored);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::ClearInProgress(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] {
      StatementHolder s(*this, kClearInProgress);
      s.BindText("@filename", stored);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::ClearAllInProgress() {
  try {
    Retry([&] {
      StatementHolder s(*this, kClearAllInProgress);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- excluded paths

void SyncDB::MarkExcluded(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    Retry([&] {
      // Looked up first because the statement is a plain insert, which would fail on the primary
      // key for a path already there.
      bool known;
      {
        StatementHolder s(*this, kIsExcluded);
        s.BindText("@filename", stored);
        known = Step(s);
      }
      StatementHolder s(*this, known ? kUpdateExcluded : kInsertExcluded);
      s.BindText("@filename", stored);
      s.BindInt("@jobid", excludedRunId);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Looks at the row's presence and not its run id, so a path excluded in an earlier run still
// counts until DeleteStaleExcluded removes it.
bool SyncDB::IsExcluded(const char* path) {
  try {
    const CStr stored = StoredPath(path);
    return Retry([&] {
      StatementHolder s(*this, kIsExcluded);
      s.BindText("@filename", stored);
      return Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Compares with excludedRunId, not fileRunId, so paths still excluded must have gone through
// MarkExcluded in this run.
void SyncDB::DeleteStaleExcluded(const char* folder) {
  try {
    const CStr stored = StoredPath(folder);
    Retry([&] { RunBelowFolder(kDeleteStaleExcluded, stored, excludedRunId); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- settings and the whole file

void SyncDB::SetMeta(const char* name, const char* value) {
  try {
    KD_ASSERT(name);
    // Null is refused here, as the value column is NOT NULL; use DeleteMeta to remove a setting.
    KD_ASSERT(value);
    Retry([&] {
      StatementHolder s(*this, kSetMeta);
      s.BindText("@name", name);
      s.BindText("@value", value);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::DeleteMeta(const char* name) {
  try {
    KD_ASSERT(name);
    Retry([&] {
      StatementHolder s(*this, kDeleteMeta);
      s.BindText("@name", name);
      Step(s);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The run ids held in memory keep their values; BeginRun picks new ones.
void SyncDB::Clear() {
  KScopedLock lock(*this);
  try {
    KD_LOG(3, "Sync: Clearing DB");
    Retry([&] { Execute(kClearScript); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::BeginTransaction() {
  try {
    // The BaseDB:: prefix matters: without it the method would call itself without end.
    Retry([&] { BaseDB::BeginTransaction(); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void SyncDB::CommitTransaction() {
  try {
    // A commit that SQLite turns down as busy leaves the transaction open, so it can be tried
    // again.
    Retry([&] { BaseDB::CommitTransaction(); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
