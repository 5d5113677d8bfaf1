/*
 * Keeps the disk cache's index in one SQLite file: cached files and listings, the entries of a
 * listing, key-value pairs and queued operations. A public method enters an Operation, binds a
 * statement chosen by index and steps it through StepStatement, which turns SQLite's failures into
 * this class's exceptions. Changes of several steps run between Begin and Commit, whose levels
 * nest. Damage sets a flag and throws; the outermost Operation swaps the file on leaving, and
 * observers hear of it once the mutex is free. Two lookups answer from memory until the database
 * changes or rolls back.
 */
#include "disk/cache/CacheDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/db/DatabaseFiles.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"

namespace {

// Statement indices. The numbers are the database's own; 0-2 and 12 are unused.
enum Statement : int {
  // RegisterStatements files each text of kStatements under its number here, so a new statement
  // needs a free number in this list and a row in that table; the order of the rows does not
  // matter.
  kSelectEntryByPath = 3,
  kSetCheckTime = 4,
  kInsertEntry = 5,
  kInsertDirEntry = 6,
  kSelectIDByPath = 7,
  kDeleteEntry = 8,
  kSelectDirEntry = 9,
  kSelectDirEntries = 10,
  kSetDirty = 11,
  kSetDirEntryModTime = 13,
  kDeleteDirEntry = 14,
  kDeleteDirEntriesOf = 15,
  kUpdateEntry = 16,
  kSelectEntriesByType = 17,
  kSumSizeByType = 18,
  kRenameEntry = 19,
  kRenameBelow = 20,
  kDeleteEntriesByType = 21,
  kDeleteAllDirEntries = 22,
  kSetKeyValue = 23,
  kGetKeyValue = 24,
  kSelectDirtyByType = 25,
  kSelectQueued = 26,
  kInsertQueued = 27,
  kDeleteQueued = 28,
  kExpireByType = 29,
  kSelectEntryByID = 30,
  kSelectEntriesBelow = 31,
  kSetQueuedAttributes = 32,
  kRaiseSequence = 33,
  kSeedSequence = 34,
  kSetEtagByPath = 35,
  kSelectRenameTargets = 36,
  kDistrustByType = 37,
  kDeleteKeyValue = 38,
  kSelectKeyValuesFrom = 39,
  kDistrustByPath = 40,
};

// ReadCacheEntry reads these columns by position, from 0 for cacheid to 6 for dirty, so a column
// added or moved here must be followed there.
#define KD_ENTRY_COLUMNS "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries "
// Also read by position: column 0 by DirectoryEntryPath, columns 1 to 6 by ReadDirectoryEntry.
#define KD_DIRENTRY_COLUMNS "select filename, size, blksize, modtime, isdir, attributes, marker from direntries "

struct StatementText {
  int index;
  const char* sql;
};

// Path prefixes ("dir/") are compared exactly: the byte range ('0' follows '/') lets the
// path index serve, substr confirms it; never a GLOB or LIKE pattern made of names.
const StatementText kStatements[] = {
    {kSelectEntryByPath, KD_ENTRY_COLUMNS "where path = @path;"},
    {kSetCheckTime, "update cacheentries set lastcheck = @lastcheck where cacheid = @cacheid;"},
    {kInsertEntry,
     "insert into cacheentries (path, type, lastcheck, etag, size, dirty) values (@path, @type, @lastcheck, @etag, "
     "@size, @dirty);"},
    {kInsertDirEntry,
     "insert or replace into direntries (parentid, filename, size, blksize, modtime, isdir, attributes, marker) "
     "values (@parentid, @filename, @size, @blksize, @modtime, @isdir, @attributes, @marker);"},
    {kSelectIDByPath, "select cacheid from cacheentries where path = @path"},
    {kDeleteEntry, "delete from cacheentries where cacheid = @cacheid;"},
    {kSelectDirEntry, KD_DIRENTRY_COLUMNS "where parentid = @cacheid and filename = @filename;"},
    {kSelectDirEntries, KD_DIRENTRY_COLUMNS "where parentid = @cacheid order by filename;"},
    {kSetDirty, "update cacheentries set dirty=@dirty where cacheid = @cacheid;"},
    {kSetDirEntryModTime, "update direntries set modtime=@modtime where parentid=@cacheid and filename=@filename;"},
    {kDeleteDirEntry, "delete from direntries where parentid=@cacheid and filename=@filename;"},
    {kDeleteDirEntriesOf, "delete from direntries where parentid = @cacheid;"},
    {kUpdateEntry,
     "update cacheentries set path = @path, type = @type, lastcheck = @lastcheck, etag = @etag, size = @size, dirty "
     "= @dirty where cacheid = @cacheid;"},
    {kSelectEntriesByType, KD_ENTRY_COLUMNS "where type = @type;"},
    {kSumSizeByType, "select sum(size) as size from cacheentries where type = @type;"},
    {kRenameEntry, "update OR REPLACE cacheentries set path = @newpath where path = @oldpath;"},
    {kRenameBelow,
     "update OR REPLACE cacheentries set path = @newpath || substr(path, length(@oldpath) + 1) where path >= "
     "@oldpath and path < @oldpathend and substr(path, 1, length(@oldpath)) = @oldpath;"},
    {kDeleteEntriesByType, "delete from cacheentries where type = @type;"},
    {kDeleteAllDirEntries, "delete from direntries;"},
    {kSetKeyValue, "insert or replace into keyvalues (key, value) values (@key, @value);"},
    {kGetKeyValue, "select value from keyvalues where key = @key;"},
    {kDeleteKeyValue, "delete from keyvalues where key = @key;"},
    {kSelectKeyValuesFrom, "select key, value from keyvalues where key >= @prefix and key < @prefixend order by key;"},
    {kSelectDirtyByType, KD_ENTRY_COLUMNS "where type = @type and dirty=1;"},
    {kSelectQueued,
     "select operationid, optype, path, srcpath, filesize, attributes, attrset from queuedoperations order by "
     "operationid asc;"},
    {kInsertQueued,
     "insert into queuedoperations (optype, path, srcpath, filesize, attributes, attrset) values (@optype, @path, "
     "@srcpath, @filesize, @attributes, @attrset);"},
    {kDeleteQueued, "delete from queuedoperations where operationid=@operationid;"},
    {kExpireByType, "update cacheentries set lastcheck=0 where type = @type;"},
    {kDistrustByType, "update cacheentries set lastcheck=0, etag='' where type = @type;"},
    {kDistrustByPath, "update cacheentries set lastcheck=0, etag='' where path = @path and type = @type;"},
    {kSelectEntryByID, KD_ENTRY_COLUMNS "where cacheid = @cacheid;"},
    {kSelectEntriesBelow,
     KD_ENTRY_COLUMNS "where path >= @prefix and path < @prefixend and substr(path, 1, length(@prefix)) = @prefix "
                      "and type = @type;"},
    {kSetQueuedAttributes,
     "update queuedoperations set attributes=@attributes, attrset=@attrset where operationid=@operationid;"},
    {kRaiseSequence, "update sqlite_sequence set seq = @seq where name = 'cacheentries' and seq < @seq;"},
    {kSelectRenameTargets,
     KD_ENTRY_COLUMNS "where path in (select @newpath || substr(path, length(@oldpath) + 1) from cacheentries where "
                      "path >= @oldpath and path < @oldpathend and substr(path, 1, length(@oldpath)) = @oldpath);"},
    {kSetEtagByPath, "update cacheentries set etag = @etag, lastcheck = @lastcheck where path = @path;"},
    {kSeedSequence,
     "insert into sqlite_sequence (name, seq) select 'cacheentries', @seq where not exists (select 1 from "
     "sqlite_sequence where name = 'cacheentries');"},
};

#undef KD_ENTRY_COLUMNS
#undef KD_DIRENTRY_COLUMNS

// The order matters. SQLite cannot change the page size once a file is in WAL mode, and exclusive
// locking set before the first WAL access keeps the WAL index in process memory instead of a
// shared-memory file. With NORMAL a power cut may cost the last commits but does not damage a WAL
// database.
const char* const kPragmas =
    "PRAGMA legacy_file_format = OFF ;\t\t\tPRAGMA page_size = 4096 ;\t\t\tPRAGMA cache_size = 4000;\t\t\t"
    "PRAGMA synchronous = NORMAL;\t\t\tPRAGMA locking_mode = EXCLUSIVE;\t\t\tPRAGMA journal_mode = WAL;";

// Can run on an existing file, since each table and index is created only when it is not there
// yet. AUTOINCREMENT keeps the id of a deleted row from being given out again and brings the
// sqlite_sequence table that ReserveCacheIDs writes. No foreign key ties direntries.parentid to
// cacheentries, so DeleteEntryRows has to remove the children itself.
const char* const kSchema =
    "PRAGMA user_version = 1;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null COLLATE "
    "BINARY, type integer not null, lastcheck integer not null, etag text not null, size integer not null, dirty "
    "boolean not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cacheentries_path ON cacheentries (path);"
    "CREATE INDEX IF NOT EXISTS cacheentries_cacheid_type ON cacheentries (cacheid, type);"
    "CREATE INDEX IF NOT EXISTS cacheentries_dirty ON cacheentries (dirty);"
    "CREATE TABLE IF NOT EXISTS direntries (parentid integer not null, filename text not null COLLATE BINARY, size "
    "integer not null, blksize integer not null, modtime integer not null, isdir boolean not null, attributes text, "
    "marker text);"
    "CREATE INDEX IF NOT EXISTS direntries_parentid ON direntries (parentid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS direntries_filename ON direntries (parentid, filename);"
    "CREATE TABLE IF NOT EXISTS keyvalues (key text not null, value text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);"
    "CREATE TABLE IF NOT EXISTS queuedoperations (operationid integer PRIMARY KEY AUTOINCREMENT, optype integer not "
    "null, path text, srcpath text, filesize integer, attributes text, attrset boolean);"
    "CREATE INDEX IF NOT EXISTS queuedoperations_operationsid ON queuedoperations (operationid);"
    "COMMIT;";

// A column's bytes as stored, zero bytes included; empty for NULL.
CStr ColumnBytesOf(BaseDB::StatementHolder& s, int column) {
  // The blob is fetched before its length, in the order SQLite documents, so that pointer and
  // count describe the same representation of the value.
  const void* bytes = BaseDB::ColumnBlob(s, column, nullptr);
  const int n = BaseDB::ColumnBytes(s, column, 0);
  if (!bytes || n <= 0) return CStr();
  return CStr(std::string_view(static_cast<const char*>(bytes), size_t(n)));
}

// A new file is made readable by the service alone before SQLite opens it (its WAL
// takes the same mode): it holds the disk's names, which storage may keep encrypted.
void CreatePrivateFile(const char* fileName) {
  if (!fileName || FileExists(fileName)) return;
  // O_EXCL leaves alone a file that appeared since the check. A failure is ignored here and left
  // to the database open that follows; SQLite takes an empty file for a new database.
  const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The queued operations that a damaged file still yields, in order. complete: the
// query ran to its end.
void ReadQueueOfDamagedFile(const CStr& path, std::vector<QueuedOperation>& out, bool& complete,
                            std::vector<CacheDBLoss::LostCopy>& copies) {
  // Turns true only when the queue query ends with SQLITE_DONE, so a failed open or prepare also
  // tells the caller that the list may be short.
  complete = false;
  sqlite3* db = nullptr;
  // Without the create flag a missing file stays missing. SQLite may hand back a handle even when
  // the open fails, so it is closed in that case too; closing null does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  // Without shared memory, so a WAL beside the file is read without creating more files.
  sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE;", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "select operationid, optype, path, srcpath, filesize, attributes, attrset from "
                         "queuedoperations order by operationid asc;",
                         -1, &statement, nullptr) == SQLITE_OK) {
    int rc;
    // The plain SQLite calls answer with codes instead of throwing: the first unreadable page ends
    // the loop, and the rows read before it are kept.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      QueuedOperation& op = out.emplace_back();
      op.operationid = sqlite3_column_int64(statement, 0);
      op.optype = sqlite3_column_int(statement, 1);
      if (const unsigned char* text = sqlite3_column_text(statement, 2)) op.path = reinterpret_cast<const char*>(text);
      if (const unsigned char* text = sqlite3_column_text(statement, 3))
        op.srcpath = reinterpret_cast<const char*>(text);
      op.filesize = sqlite3_column_int64(statement, 4);
      const void* attributes = sqlite3_column_blob(statement, 5);
      const int n = sqlite3_column_bytes(statement, 5);
      if (attributes && n > 0) op.attributes = CStr(std::string_view(static_cast<const char*>(attributes), size_t(n)));
      op.attrset = sqlite3_column_int(statement, 6) == 1;
    }
    complete = rc == SQLITE_DONE;
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  // The copies are gathered as far as they can be read; complete speaks for the queue alone.
  if (sqlite3_prepare_v2(db, "select cacheid, path, size from cacheentries where type = 3;", -1, &statement, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      CacheDBLoss::LostCopy& copy = copies.emplace_back();
      copy.cacheID = sqlite3_column_int64(statement, 0);
      if (const unsigned char* text = sqlite3_column_text(statement, 1))
        copy.name = reinterpret_cast<const char*>(text);
      copy.size = sqlite3_column_int64(statement, 2);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
}

}  // namespace

// ---- records

void CacheEntryRelease::operator()(CacheEntry* entry) const {
  // An entry goes back to the pool of the database that made it, so the database must outlive the
  // pointers it hands out.
  if (entry) db->FreeCacheEntry(entry);
}

// The list owns its entries; those that nobody took out with TakeFirst return to the pool here.
CacheEntryList::~CacheEntryList() {
  while (CacheEntry* e = PopFirst()) db_.FreeCacheEntry(e);
}

// Passes ownership of the first entry to the caller; an empty list gives a null pointer.
CacheEntryPtr CacheEntryList::TakeFirst() { return CacheEntryPtr(PopFirst(), CacheEntryRelease{&db_}); }

// ---- operation scope

// Every public operation runs inside one: it holds the database mutex, refuses a closed
// database, and when the outermost operation of the thread ends after damage was found
// (its statements released by then), replaces the file and tells the observers.
class CacheDB::Operation {
 public:
  Operation(CacheDB& db, const char* label) : db_(db) { db_.EnterOperation(label); }
  ~Operation() { db_.LeaveOperation(); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  CacheDB& db_;
};

// When this throws inside the Operation constructor, no destructor runs, so the closed case gives
// the mutex back itself. Public methods call one another, so one thread may enter several times;
// depth_ counts these entries.
void CacheDB::EnterOperation(const char* label) {
  Lock();
  if (!IsOpen()) {
    Unlock();
    KD_THROW(xDatabaseCantOpen, "%s", label);
  }
  depth_++;
}

// The file can be exchanged only at depth 0, because an outer operation may still hold statements
// of the damaged connection. NotifyLoss comes after Unlock, so the observers do not run under the
// mutex taken here.
void CacheDB::LeaveOperation() {
  std::unique_ptr<CacheDBLoss> loss;
  if (--depth_ == 0 && damageFound_) loss = ReplaceDamagedFile();
  Unlock();
  if (loss) NotifyLoss(std::move(loss));
}

// The mutex stays held from here to the destructor, so no other thread can slip a change into the
// transaction. When Begin fails the destructor will not run, and the operation is therefore left
// by hand.
CacheDB::Transaction::Transaction(CacheDB& db, const char* label) : db_(db), label_(label) {
  db_.EnterOperation(label);
  try {
    db_.Begin(label);
  } catch (KDException& e) {
    db_.LeaveOperation();
    KD_RETHROW(e);
  }
  open_ = true;
}

// Without a successful Commit the level is rolled back, whether the scope ended by a return or an
// exception. This comes before LeaveOperation, while the mutex is held and before a damaged file
// may be exchanged.
CacheDB::Transaction::~Transaction() {
  if (open_) db_.Rollback();
  db_.LeaveOperation();
}

void CacheDB::Transaction::Commit() {
  // When the commit throws, open_ is still true, so the destructor rolls the level back.
  db_.Commit(label_);
  open_ = false;
}

// ---- open and close

CacheDB::CacheDB() { pool_.Grow(20); }

CacheDB::~CacheDB() { Close(); }

// Takes no lock, so the clock belongs in place before other threads use the database. An empty
// function brings the system time back.
void CacheDB::SetClock(Clock clock) { clock_ = std::move(clock); }

int64_t CacheDB::Now() const { return clock_ ? clock_() : GetCurrentTime(); }

// A damaged file is replaced, and Open then succeeds with an empty database. The caller sees the
// failure when its cause was not damage or when the replacement could not be opened either.
void CacheDB::Open(const char* fileName) {
  CreatePrivateFile(fileName);
  std::unique_ptr<CacheDBLoss> loss;
  {
    KScopedLock lock(*this);
    // CreateOrUpgradeSchema raises this flag; it tells damage from the other ways in which the
    // open can fail.
    damagedAtOpen_ = false;
    try {
      BaseDB::Open(fileName);
    } catch (KDException& e) {
      // Asked before the damage test, so that an unwritable folder gets its own message and no
      // exchange of files is tried in it.
      ThrowIfFolderUnwritable(fileName, e);
      if (!damagedAtOpen_) KD_RETHROW(e);
      KD_REPORT(2, kReportError, e, "The cache database %s is damaged", fileName);
      loss = ReplaceDamagedFile();
      if (!IsOpen()) KD_RETHROW(e);
    }
  }
  if (loss) NotifyLoss(std::move(loss));
}

// Returns without a word when the folder is writable or unnamed, or when the check fails for a
// reason other than missing rights; Open then goes on with the failure it already has.
void CacheDB::ThrowIfFolderUnwritable(const char* fileName, const KDException& failure) {
  const CStr folder = GetParentDirectory(fileName, '/');
  // AT_EACCESS tests the effective user, whose rights count when files are opened, not the real
  // one.
  if (folder.IsEmpty() || faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return;
  // Kept in a variable because the report below may change errno before the message is built.
  const int error = errno;
  if (error != EROFS && error != EACCES && error != EPERM) return;
  // What SQLite said (a schema statement refused, say) is for the log; the user reads
  // what is wrong and where.
  KD_REPORT(3, kReportWarning, failure, "The cache database %s cannot be opened", fileName);
  char text[128];
  KD_THROW(xDatabaseCantOpen, "The cache folder %s cannot be written (%s).", folder,
           strerror_r(error, text, sizeof text));
}

// Hands over the losses gathered so far and stops the gathering. Both happen under one lock, so no
// loss is stored after the caller has collected them.
std::vector<std::unique_ptr<CacheDBLoss>> CacheDB::ClaimLosses() {
  KScopedLock lock(*this);
  lossesClaimed_ = true;
  return std::move(unclaimedLosses_);
}

void CacheDB::UnclaimLosses() {
  KScopedLock lock(*this);
  lossesClaimed_ = false;
}

void CacheDB::ApplyPragmas() {
  try {
    Execute(kPragmas);
  } catch (const KDException&) {
    // The settings are wishes; a damaged file shows itself in the schema step.
  }
}

void CacheDB::CreateOrUpgradeSchema() {
  try {
    Execute(kSchema);
  } catch (KDException& e) {
    const int code = ErrorCode();
    // These two codes say that the file itself is broken. Any other failure, a full disk for
    // example, leaves the flag down, so that the existing database is not moved away for it.
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) damagedAtOpen_ = true;
    KD_RETHROW(e);
  }
}

void CacheDB::RegisterStatements() {
  for (const StatementText& s : kStatements) RegisterStatement(s.index, s.sql);
  // Every open and every rollback (explicit, or SQLite's after a failure) makes what was
  // read before no longer certain.
  stamp_.fetch_add(1, std::memory_order_acq_rel);
  // The hook belongs to the connection, so it has to be set again for each new one.
  sqlite3_rollback_hook(Connection(), &CacheDB::CountRollback, this);
}

// Runs inside SQLite during the rollback, where the connection must not be used, so it only raises
// an atomic counter.
void CacheDB::CountRollback(void* db) { static_cast<CacheDB*>(db)->stamp_.fetch_add(1, std::memory_order_acq_rel); }

// Forgets the remembered rows and entries unless nothing was written or rolled back since they
// were read. The change count alone is not enough: a row read after an uncommitted update may be
// remembered at count 8, and the rollback undoes the update but leaves the count at 8, while the
// stamp moves on. Without a connection the count is -1, which always clears.
void CacheDB::CheckRemembered() {
  const int64_t changes = Connection() ? int64_t(sqlite3_total_changes64(Connection())) : -1;
  const uint64_t stamp = stamp_.load(std::memory_order_acquire);
  if (changes == rememberedChanges_ && stamp == rememberedStamp_ && changes >= 0) return;
  rememberedRows_.clear();
  rememberedEntries_.clear();
  rememberedChanges_ = changes;
  rememberedStamp_ = stamp;
}

// Needs the mutex held and no statement in use. The damaged file is moved aside, read at its new
// place for what it still yields, and a fresh one is opened under the old path. If that does not
// succeed the database stays closed, and EnterOperation refuses the calls that follow.
std::unique_ptr<CacheDBLoss> CacheDB::ReplaceDamagedFile() noexcept {
  damageFound_ = false;
  transactionDepth_ = 0;
  transactionDoomed_ = false;
  // Raised before anything below can fail, so operations queued in the old file are known as stale
  // whatever happens. A new file counts its operation ids from 1 again.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  auto loss = std::make_unique<CacheDBLoss>();
  try {
    loss->path = Path();
    const CStr aside = FreeDatabaseName(loss->path + ".corrupt");
    // SQLite's files must not be renamed under an open connection, so the close comes before the
    // move.
    Close();
    if (!MoveDatabaseFile(loss->path, aside)) {
      char text[128];
      KD_LOG(1, "Could not move the damaged cache database %s aside: %s (%d)", loss->path,
             strerror_r(errno, text, sizeof text), errno);
      return loss;  // left closed: reopening would only find the damage again
    }
    loss->movedTo = aside;
    ReadQueueOfDamagedFile(aside, loss->lostOperations, loss->lostListComplete, loss->lostCopies);
    CreatePrivateFile(loss->path.c_str());
    BaseDB::Open(loss->path.c_str());
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Could not open a new cache database");
  } catch (...) {
  }
  return loss;
}

void CacheDB::NotifyLoss(std::unique_ptr<CacheDBLoss> loss) {
  try {
    {
      KScopedLock lock(*this);
      // Until someone claims the losses a copy is kept, so one found in Open, before any observer
      // was registered, can still be collected.
      if (!lossesClaimed_) unclaimedLosses_.push_back(std::make_unique<CacheDBLoss>(*loss));
    }
    {
      // Held over the whole report so that the lines about one loss stay together in the log.
      KScopedLock log(LogMutex());
      if (DebugLevel() >= 1) {
        const int n = static_cast<int>(loss->lostOperations.size());
        LogMessage(
            "The damaged cache database %s was replaced by an empty one (the old file is %s); %d queued "
            "operation(s) were lost%s",
            loss->path, loss->movedTo.IsEmpty() ? "where it was" : loss->movedTo.c_str(), n,
            loss->lostListComplete ? "" : ", and perhaps more that could not be read");
        for (const QueuedOperation& op : loss->lostOperations)
          LogMessage("Lost queued operation %lld: type %d, path %s, source %s", op.operationid, op.optype, op.path,
                     op.srcpath);
      }
    }
    lossObservers_.NotifyObservers(*loss);
  } catch (...) {
    // The operation's own failure is what its caller must see.
  }
}

// ---- stepping and errors

bool CacheDB::StepStatement(StatementHolder& statement, const char* label) {
  try {
    return Step(statement);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    RaiseDatabaseError(e, label);
  }
}

// Throws on every path, so StepStatement needs no return after it. The error code is read first
// because it describes the connection's latest call, and another call could overwrite it.
void CacheDB::RaiseDatabaseError(KDException& cause, const char* label) {
  const int code = ErrorCode();
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    // The file is not touched here, since the failing statement is still in use; LeaveOperation
    // carries out the exchange that the message speaks of.
    damageFound_ = true;
    KD_THROW(xDatabaseCorrupt,
             "The cache database has been detected as corrupt.  It has been set aside and rebuilt; queued changes "
             "not yet stored may have been lost. (%s, %d)",
             label, code);
  }
  if (code == SQLITE_CANTOPEN) KD_THROW(xDatabaseCantOpen, "%s", label);
  KD_THROW(xDatabaseFailure, "%s DB error (%d): %s", label, code, ErrorMessage());
}

// The outermost level starts the SQLite transaction; inner ones are only counted. The methods here
// call Begin before their try block, so a failed start gets no Rollback from them and resets the
// depth itself.
void CacheDB::Begin(const char* label) {
  if (transactionDepth_++ > 0) return;
  transactionDoomed_ = false;
  try {
    BeginTransaction();
  } catch (KDException& e) {
    transactionDepth_ = 0;
    RaiseDatabaseError(e, label);
  }
}

// A failed commit leaves the level open: the caller's Rollback ends it.
void CacheDB::Commit(const char* label) {
  // An inner commit stores nothing yet: its changes stand or fall with the outermost level.
  if (transactionDepth_ > 1) {
    transactionDepth_--;
    return;
  }
  // An inner level that failed was not undone by itself, so its partial changes may still be in
  // the transaction, and committing would store them.
  if (transactionDoomed_) KD_THROW(xDatabaseFailure, "%s DB error: a step of the transaction failed", label);
  try {
    CommitTransaction();
  } catch (KDException& e) {
    RaiseDatabaseError(e, label);
  }
  transactionDepth_ = 0;
}

// With no level open this does nothing. An inner level cannot be undone alone, so it dooms the
// whole: if RemoveCacheEntry fails inside a Transaction, the depth falls from 2 to 1, and the
// Transaction's own Commit then throws.
void CacheDB::Rollback() {
  if (transactionDepth_ == 0) return;
  if (--transactionDepth_ > 0) {
    transactionDoomed_ = true;
    return;
  }
  transactionDoomed_ = false;
  RollbackTransaction();
}

// ---- records

void CacheDB::FreeCacheEntry(CacheEntry* entry) {
  entry->path.Clear();
  entry->etag.Clear();
  pool_.Free(entry);
}

// Records from the pool are reused and may carry old values, so the fields are set here. The
// release function sends the record back to this database.
CacheEntryPtr CacheDB::NewEntry() {
  CacheEntry* e = pool_.Alloc();
  e->cacheID = 0;
  e->path.Clear();
  e->etag.Clear();
  e->lastCheck = 0;
  e->type = 0;
  e->size = 0;
  e->dirty = false;
  return CacheEntryPtr(e, CacheEntryRelease{this});
}

CacheEntryPtr CacheDB::ReadCacheEntry(StatementHolder& s) {
  CacheEntryPtr e = NewEntry();
  e->cacheID = ColumnInt64(s, 0, 0);
  e->path = ColumnText(s, 1, "");
  e->type = ColumnInt(s, 2, 0);
  e->lastCheck = ColumnInt64(s, 3, 0);
  e->etag = ColumnBytesOf(s, 4);
  e->size = ColumnInt64(s, 5, 0);
  // Only a stored 1 counts as dirty, the same test that the query for dirty entries makes.
  e->dirty = ColumnInt(s, 6, 0) == 1;
  return e;
}

// Answers null, not an empty list, when no row matches. The list owns each record as soon as it is
// read, so a later step that throws leaks none.
std::unique_ptr<CacheEntryList> CacheDB::ReadEntryList(StatementHolder& s, const char* label) {
  auto list = std::make_unique<CacheEntryList>(*this);
  while (StepStatement(s, label)) list->AddTail(ReadCacheEntry(s).release());
  if (list->Count() == 0) return nullptr;
  return list;
}

// The one row a unique key selects; the query still runs to its end.
CacheEntryPtr CacheDB::SelectOneEntry(int index, const char* parameter, const char* text, int64_t number,
                                      const char* label) {
  StatementHolder s(*this, index);
  // A non-null text decides for the text binding and number is then ignored. Callers that look up
  // a path therefore turn null into an empty string first; otherwise number would be bound to the
  // path parameter.
  if (text)
    s.BindText(parameter, text);
  else
    s.BindInt64(parameter, number);
  CacheEntryPtr found(nullptr, CacheEntryRelease{this});
  while (StepStatement(s, label))
    if (!found) found = ReadCacheEntry(s);
  return found;
}

// ---- cacheentries

CacheEntryPtr CacheDB::GetCacheEntry(const char* path) {
  Operation op(*this, "GetCacheEntry");
  try {
    CheckRemembered();
    const std::string key(path ? path : "");
    if (const auto known = rememberedRows_.find(key); known != rememberedRows_.end()) {
      // An empty optional records that the path has no row, so repeated misses cost no query
      // either.
      if (!known->second) return CacheEntryPtr(nullptr, CacheEntryRelease{this});
      CacheEntryPtr e = NewEntry();
      // The caller gets a record of its own, and changing it leaves the remembered row as it was.
      static_cast<CacheRow&>(*e) = *known->second;
      return e;
    }
    CacheEntryPtr found = SelectOneEntry(kSelectEntryByPath, "@path", key.c_str(), 0, "GetCacheEntry");
    // A full memory is emptied as a whole, which costs some queries again but never a wrong
    // answer.
    if (rememberedRows_.size() >= kRememberedLimit) rememberedRows_.clear();
    std::optional<CacheRow>& row = rememberedRows_[key];
    if (found) row = static_cast<const CacheRow&>(*found);
    return found;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

CacheEntryPtr CacheDB::GetCacheEntryByID(int64_t cacheID) {
  Operation op(*this, "GetCacheEntryByID");
  try {
    return SelectOneEntry(kSelectEntryByID, "@cacheid", nullptr, cacheID, "GetCacheEntryByID");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The visitor takes ownership of each entry and runs with the mutex held and the query still open,
// so it should be brief. Answering false ends the walk early.
void CacheDB::GetEntriesByType(int type, const std::function<bool(CacheEntryPtr)>& visitor) {
  Operation op(*this, "GetEntriesByType");
  try {
    StatementHolder s(*this, kSelectEntriesByType);
    s.BindInt("@type", type);
    while (StepStatement(s, "GetEntriesByType"))
      if (!visitor(ReadCacheEntry(s))) break;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Serves both queries by type: index selects either all entries of the type or its dirty ones.
std::unique_ptr<CacheEntryList> CacheDB::EntriesOfType(int index, int type) {
  Operation op(*this, "GetEntriesByType");
  try {
    StatementHolder s(*this, index);
    s.BindInt("@type", type);
    return ReadEntryList(s, "GetEntriesByType");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::unique_ptr<CacheEntryList> CacheDB::GetEntriesByType(int type) {
  return EntriesOfType(kSelectEntriesByType, type);
}

std::unique_ptr<CacheEntryList> CacheDB::GetDirtyEntriesByType(int type) {
  return EntriesOfType(kSelectDirtyByType, type);
}

std::unique_ptr<CacheEntryList> CacheDB::GetEntriesUnderPath(const char* directory, int type) {
  Operation op(*this, "GetEntriesByType");
  try {
    const CStr dir(directory ? directory : "");
    StatementHolder s(*this, kSelectEntriesBelow);
    // For "/a" the range runs from "/a/" up to but not including "/a0": "/a/b" and "/a/b/c" fall
    // inside, while "/a" itself and "/ab" stay out.
    s.BindText("@prefix", dir + "/");
    s.BindText("@prefixend", dir + "0");
    s.BindInt("@type", type);
    return ReadEntryList(s, "GetEntriesByType");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t CacheDB::GetTotalSizeByType(int type) {
  Operation op(*this, "GetTotalSizeByType");
  try {
    StatementHolder s(*this, kSumSizeByType);
    s.BindInt("@type", type);
    // A sum over no rows is NULL in SQL and is read as 0.
    int64_t total = 0;
    while (StepStatement(s, "GetTotalSizeByType")) total = ColumnInt64(s, 0, 0);
    return total;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::UpdateEntryCheckTime(int64_t cacheID, int64_t time) {
  Operation op(*this, "UpdateEntryCheckTime");
  try {
    StatementHolder s(*this, kSetCheckTime);
    s.BindInt64("@lastcheck", time);
    s.BindInt64("@cacheid", cacheID);
    StepStatement(s, "UpdateEntryCheckTime");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Lookup and update share one operation, so no other thread can change the entry between them. A
// path has one row whatever its type, so a row of another type is left alone.
void CacheDB::ExpireCacheEntry(const char* path, int type) {
  Operation op(*this, "ExpireCacheEntry");
  try {
    CacheEntryPtr e = GetCacheEntry(path);
    if (e && e->type == type) UpdateEntryCheckTime(e->cacheID, 0);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::ExpireCacheEntriesByType(int type) {
  Operation op(*this, "ExpireCacheEntriesByType");
  try {
    StatementHolder s(*this, kExpireByType);
    s.BindInt("@type", type);
    StepStatement(s, "ExpireCacheEntriesByType");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Goes further than ExpireCacheEntriesByType: the etag is emptied as well, so a later check has no
// stored value to compare with.
void CacheDB::DistrustCacheEntriesByType(int type) {
  Operation op(*this, "DistrustCacheEntriesByType");
  try {
    StatementHolder s(*this, kDistrustByType);
    s.BindInt("@type", type);
    StepStatement(s, "DistrustCacheEntriesByType");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::DistrustCacheEntry(const char* path, int type) {
  Operation op(*this, "DistrustCacheEntry");
  try {
    StatementHolder s(*this, kDistrustByPath);
    s.BindText("@path", path ? path : "");
    s.BindInt("@type", type);
    StepStatement(s, "DistrustCacheEntry");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Gives the row of oldPath the name newPath; it keeps its cacheID, and so its listing entries. The
// answer is the row that had to make way, already deleted, or null when there was none. Rows below
// oldPath stay where they are; RenamePath moves those.
CacheEntryPtr CacheDB::UpdateCacheEntryPath(const char* oldPath, const char* newPath) {
  const char* const label = "UpdateCacheEntryPath";
  Operation op(*this, label);
  Begin(label);
  try {
    CacheEntryPtr moving = SelectOneEntry(kSelectEntryByPath, "@path", oldPath ? oldPath : "", 0, label);
    CacheEntryPtr displaced = SelectOneEntry(kSelectEntryByPath, "@path", newPath ? newPath : "", 0, label);
    // Deleted here and not left to the statement's OR REPLACE, which would leave the displaced
    // row's listing entries behind. When nothing moves, or both names mean the same row, the
    // target stays and null is answered.
    if (moving && displaced && displaced->cacheID != moving->cacheID)
      DeleteEntryRows(displaced->cacheID, label);
    else
      displaced.reset();
    StatementHolder s(*this, kRenameEntry);
    s.BindText("@oldpath", oldPath ? oldPath : "");
    s.BindText("@newpath", newPath ? newPath : "");
    StepStatement(s, label);
    Commit(label);
    return displaced;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

int64_t CacheDB::InsertEntry(const char* path, int type, int64_t lastCheck, const CStr& etag, int64_t size,
                             const char* label) {
  StatementHolder s(*this, kInsertEntry);
  s.BindText("@path", path ? path : "");
  s.BindInt("@type", type);
  s.BindInt64("@lastcheck", lastCheck);
  s.BindText("@etag", etag);
  s.BindInt64("@size", size);
  s.BindInt("@dirty", 0);
  StepStatement(s, label);
  // This is the id of the insert above only because the mutex is held; another insert on the
  // connection would change it.
  return LastInsertRowId();
}

int64_t CacheDB::AddFile(const char* path, int type, int64_t lastCheck, const CStr* etag, int64_t size) {
  Operation op(*this, "AddFile Insert CE");
  try {
    return InsertEntry(path, type, lastCheck, etag ? *etag : CStr(), size, "AddFile Insert CE");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Callers hold a transaction, so the row and its listing entries go together or not at all.
bool CacheDB::DeleteEntryRows(int64_t cacheID, const char* label) {
  bool deleted;
  {
    StatementHolder s(*this, kDeleteEntry);
    s.BindInt64("@cacheid", cacheID);
    StepStatement(s, label);
    // Read before the second delete overwrites the count, so the answer speaks of the cacheentries
    // row alone.
    deleted = Changes() > 0;
  }
  StatementHolder s(*this, kDeleteDirEntriesOf);
  s.BindInt64("@cacheid", cacheID);
  StepStatement(s, label);
  return deleted;
}

CacheEntryPtr CacheDB::ReplaceFileEntry(const char* path, int64_t cacheID, const CStr* etag, int64_t size, int type,
                                        int64_t& oldSize) {
  const char* const label = "ReplaceFileEntry Update CE";
  Operation op(*this, label);
  Begin(label);
  try {
    CacheEntryPtr displaced = SelectOneEntry(kSelectEntryByPath, "@path", path ? path : "", 0, label);
    // A second row at this path would break the unique index, so it goes before the update, and
    // the caller receives it.
    if (displaced && displaced->cacheID != cacheID)
      DeleteEntryRows(displaced->cacheID, label);
    else
      displaced.reset();
    CacheEntryPtr before = SelectOneEntry(kSelectEntryByID, "@cacheid", nullptr, cacheID, label);
    // Taken before the update overwrites it. No row with this id gives 0, and the update below
    // then changes nothing.
    oldSize = before ? before->size : 0;
    StatementHolder s(*this, kUpdateEntry);
    s.BindText("@path", path ? path : "");
    s.BindInt("@type", type);
    s.BindInt64("@lastcheck", Now());
    s.BindText("@etag", etag ? *etag : CStr());
    s.BindInt64("@size", size);
    s.BindInt("@dirty", 0);
    s.BindInt64("@cacheid", cacheID);
    StepStatement(s, label);
    Commit(label);
    return displaced;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

// Writes every column except the id, so the record should be a complete one read from the
// database. Unlike ReplaceFileEntry this clears no other row out of the way: a path that another
// row holds fails on the unique index.
void CacheDB::UpdateCacheEntry(const CacheEntry& entry) {
  const char* const label = "UpdateCacheEntry Update CE";
  Operation op(*this, label);
  try {
    StatementHolder s(*this, kUpdateEntry);
    s.BindText("@path", entry.path);
    s.BindInt("@type", entry.type);
    s.BindInt64("@lastcheck", entry.lastCheck);
    s.BindText("@etag", entry.etag);
    s.BindInt64("@size", entry.size);
    s.BindInt("@dirty", entry.dirty ? 1 : 0);
    s.BindInt64("@cacheid", entry.cacheID);
    StepStatement(s, label);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Moves the rows below oldDirectory, but not the directory's own row. From "/a" to "/b", the row
// "/a/x" gets "/b/" and whatever follows the three characters of "/a/", which gives "/b/x".
std::unique_ptr<CacheEntryList> CacheDB::RenamePath(const char* oldDirectory, const char* newDirectory) {
  const char* const label = "RenamePath Update CE";
  Operation op(*this, label);
  Begin(label);
  try {
    const CStr from(oldDirectory ? oldDirectory : "");
    const CStr to = CStr(newDirectory ? newDirectory : "") + "/";
    std::unique_ptr<CacheEntryList> displaced;
    {
      StatementHolder s(*this, kSelectRenameTargets);
      s.BindText("@oldpath", from + "/");
      s.BindText("@oldpathend", from + "0");
      s.BindText("@newpath", to);
      // The rows that already stand at the new names. The query is finished before the first of
      // them is deleted, and they are returned so that the caller knows what went.
      displaced = ReadEntryList(s, label);
    }
    if (displaced)
      for (const CacheEntry* e = displaced->First(); e; e = CacheEntryList::Next(e)) DeleteEntryRows(e->cacheID, label);
    StatementHolder s(*this, kRenameBelow);
    s.BindText("@oldpath", from + "/");
    s.BindText("@oldpathend", from + "0");
    s.BindText("@newpath", to);
    StepStatement(s, label);
    Commit(label);
    return displaced;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

bool CacheDB::RemoveCacheEntry(const char* path) {
  KD_LOG(LEVEL_VERBOSE, "RemoveCacheEntry: %s", path);
  const char* const label = "RemoveCacheEntry";
  Operation op(*this, label);
  Begin(label);
  try {
    // Ids given out by AUTOINCREMENT start at 1, so 0 can stand for not found.
    int64_t id = 0;
    {
      StatementHolder s(*this, kSelectIDByPath);
      s.BindText("@path", path ? path : "");
      while (StepStatement(s, "GetCacheIDFromPath"))
        if (!id) id = ColumnInt64(s, 0, 0);
    }
    const bool deleted = id && DeleteEntryRows(id, label);
    Commit(label);
    return deleted;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

// Listing entries under this id are removed even when it has no row of its own; the answer is
// false then.
bool CacheDB::RemoveCacheEntryByID(int64_t cacheID) {
  KD_LOG(LEVEL_VERBOSE, "RemoveCacheEntry: cacheID=%lld", cacheID);
  const char* const label = "RemoveCacheEntry";
  Operation op(*this, label);
  Begin(label);
  try {
    const bool deleted = DeleteEntryRows(cacheID, label);
    Commit(label);
    return deleted;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

void CacheDB::RemoveCacheEntriesByType(int type) {
  const char* const label = "RemoveCacheEntriesByType";
  Operation op(*this, label);
  Begin(label);
  try {
    {
      StatementHolder s(*this, kDeleteEntriesByType);
      s.BindInt("@type", type);
      StepStatement(s, label);
    }
    // direntries has no type column, so with all listings gone the table is emptied in one
    // statement.
    if (type == kCacheEntryListing) {
      StatementHolder s(*this, kDeleteAllDirEntries);
      StepStatement(s, label);
    }
    Commit(label);
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

// Etag and check time change in one statement, so they cannot get out of step. A path without a
// row changes nothing.
void CacheDB::UpdateEntryEtag(const char* path, const CStr& etag, int64_t time) {
  Operation op(*this, "UpdateEntryEtag");
  try {
    StatementHolder s(*this, kSetEtagByPath);
    s.BindText("@etag", etag);
    s.BindInt64("@lastcheck", time);
    s.BindText("@path", path ? path : "");
    StepStatement(s, "UpdateEntryEtag");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::MarkCacheEntryDirty(int64_t cacheID, bool dirty) {
  Operation op(*this, "MarkCacheEntryDirty");
  try {
    StatementHolder s(*this, kSetDirty);
    s.BindInt("@dirty", dirty ? 1 : 0);
    s.BindInt64("@cacheid", cacheID);
    StepStatement(s, "MarkCacheEntryDirty");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Makes the next new cacheID higher than highestUsed. With the counter at 5 and highestUsed 12 the
// next id is 13; a counter already at 20 stays. SQLite adds a table's counter row with its first
// insert, so on a new file raising finds nothing, and the seeding statement fills that gap.
void CacheDB::ReserveCacheIDs(int64_t highestUsed) {
  const char* const label = "ReserveCacheIDs";
  Operation op(*this, label);
  Begin(label);
  try {
    for (int index : {kRaiseSequence, kSeedSequence}) {
      StatementHolder s(*this, index);
      s.BindInt64("@seq", highestUsed);
      StepStatement(s, label);
    }
    Commit(label);
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

// ---- listings

void CacheDB::InsertDirectoryEntry(int64_t cacheID, const DirectoryEntry& entry, const char* label) {
  StatementHolder s(*this, kInsertDirEntry);
  s.BindInt64("@parentid", cacheID);
  // The leaf alone is stored; DirectoryEntryPath puts the directory in front again when the entry
  // is read.
  s.BindText("@filename", entry.LeafName());
  s.BindInt64("@size", entry.fileSize);
  s.BindInt("@blksize", entry.blockSize);
  s.BindInt64("@modtime", entry.modifiedTime);
  s.BindInt("@isdir", entry.isDirectory ? 1 : 0);
  s.BindText("@attributes", entry.attributes);
  // NULL keeps a missing marker apart from an empty one, and ReadDirectoryEntry passes null on to
  // SetMarker for it.
  if (entry.marker)
    s.BindText("@marker", entry.marker);
  else
    s.BindNull("@marker");
  StepStatement(s, label);
}

// Whatever row the directory's path had, listing or not, is replaced by one with a new id, so an
// id remembered from the old listing finds no entries any more. A null list stores a listing
// without entries.
int64_t CacheDB::AddDirectoryList(const char* directory, const CStr& etag, const DirectoryList* list) {
  const char* const label = "AddDirectoryList Insert CE";
  Operation op(*this, label);
  Begin(label);
  try {
    int64_t old = 0;
    {
      StatementHolder s(*this, kSelectIDByPath);
      s.BindText("@path", directory ? directory : "");
      while (StepStatement(s, "GetCacheIDFromPath"))
        if (!old) old = ColumnInt64(s, 0, 0);
    }
    if (old) DeleteEntryRows(old, "RemoveCacheEntry");
    const int64_t id = InsertEntry(directory, kCacheEntryListing, Now(), etag, 0, label);
    if (list)
      for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) InsertDirectoryEntry(id, *e, label);
    Commit(label);
    return id;
  } catch (KDException& e) {
    Rollback();
    KD_RETHROW(e);
  }
}

// An entry with the same parent and name is replaced, otherwise one is added. cacheID has to be
// that of a stored listing, since the table has no foreign key to refuse another.
void CacheDB::AddUpdateDirectoryEntry(int64_t cacheID, const DirectoryEntry& entry) {
  Operation op(*this, "AddUpdateDirectoryEntry");
  try {
    InsertDirectoryEntry(cacheID, entry, "AddUpdateDirectoryEntry");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

CStr CacheDB::DirectoryEntryPath(StatementHolder& s, const char* directory) {
  const char* name = ColumnText(s, 0, "");
  const size_t dirLength = std::strlen(directory);
  // The sum covers directory, slash and name and must stay below kMaxEntryPath; a path of exactly
  // that length is refused.
  if (std::strlen(name) + dirLength + 1 >= kMaxEntryPath)
    KD_THROW(xInvalidFilename, "File path too long: %s/%s", directory, name);
  CStr path(directory, static_cast<unsigned>(dirLength + 1 + std::strlen(name)));
  path.Append('/');
  path.Append(name);
  return path;
}

// Fills everything but the path, which both callers set from column 0 beforehand.
void CacheDB::ReadDirectoryEntry(StatementHolder& s, DirectoryEntry& entry) {
  entry.fileSize = ColumnInt64(s, 1, 0);
  entry.blockSize = ColumnInt(s, 2, 0);
  entry.modifiedTime = ColumnInt64(s, 3, 0);
  entry.isDirectory = ColumnInt(s, 4, 0) == 1;
  entry.attributes = ColumnBytesOf(s, 5);
  entry.SetMarker(ColumnText(s, 6, nullptr));
}

std::unique_ptr<DirectoryEntry> CacheDB::GetDatabaseDirectoryEntry(int64_t cacheID, const char* fileName,
                                                                   const char* directory) {
  const char* const label = "GetDatabaseDirectoryEntry";
  Operation op(*this, label);
  try {
    const char* dir = directory ? directory : "";
    CheckRemembered();
    std::string key = std::to_string(cacheID);
    // Zero bytes part the pieces because a C string cannot hold one, so id 1 with "2x" and id 12
    // with "x" give different keys. The directory belongs to the key because it is part of the
    // remembered entry's path.
    key.append(1, '\0').append(fileName ? fileName : "").append(1, '\0').append(dir);
    if (const auto known = rememberedEntries_.find(key); known != rememberedEntries_.end())
      return std::unique_ptr<DirectoryEntry>(known->second ? known->second->Clone() : nullptr);
    StatementHolder s(*this, kSelectDirEntry);
    s.BindInt64("@cacheid", cacheID);
    s.BindText("@filename", fileName ? fileName : "");
    std::unique_ptr<DirectoryEntry> entry;
    while (StepStatement(s, label)) {
      if (entry) continue;
      entry = std::make_unique<DirectoryEntry>();
      entry->SetPath(DirectoryEntryPath(s, dir).c_str());
      ReadDirectoryEntry(s, *entry);
    }
    if (rememberedEntries_.size() >= kRememberedLimit) rememberedEntries_.clear();
    // The map keeps a clone and hands out clones, so callers own what they get. A null records
    // that the entry does not exist.
    rememberedEntries_[std::move(key)].reset(entry ? entry->Clone() : nullptr);
    return entry;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// An unknown cacheID gives an empty list, just like a listing without entries; the caller must
// know from the cacheentries row which it is.
std::unique_ptr<DirectoryList> CacheDB::GetDatabaseDirectoryListing(int64_t cacheID, const char* directory) {
  const char* const label = "GetDatabaseDirectoryListing";
  Operation op(*this, label);
  try {
    const char* dir = directory ? directory : "";
    auto list = std::make_unique<DirectoryList>();
    StatementHolder s(*this, kSelectDirEntries);
    s.BindInt64("@cacheid", cacheID);
    while (StepStatement(s, label)) {
      // The zeros are placeholders: the list creates the entry, and ReadDirectoryEntry then fills
      // it from the row.
      DirectoryEntry* e = list->AddEntry(DirectoryEntryPath(s, dir).c_str(), false, 0, 0, 0);
      ReadDirectoryEntry(s, *e);
    }
    return list;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::UpdateDirectoryEntryModifiedTime(int64_t cacheID, const char* fileName, int64_t time) {
  const char* const label = "UpdateDirectoryEntryModifiedTime";
  Operation op(*this, label);
  try {
    StatementHolder s(*this, kSetDirEntryModTime);
    s.BindInt64("@modtime", time);
    s.BindInt64("@cacheid", cacheID);
    s.BindText("@filename", fileName ? fileName : "");
    StepStatement(s, label);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::RemoveDirectoryEntry(int64_t cacheID, const char* fileName) {
  const char* const label = "RemoveDirectoryEntry";
  Operation op(*this, label);
  try {
    StatementHolder s(*this, kDeleteDirEntry);
    s.BindInt64("@cacheid", cacheID);
    s.BindText("@filename", fileName ? fileName : "");
    StepStatement(s, label);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- keys and values

void CacheDB::RemoveKeyValue(const char* key) {
  Operation op(*this, "RemoveKeyValue");
  try {
    StatementHolder s(*this, kDeleteKeyValue);
    s.BindText("@key", key ? key : "");
    StepStatement(s, "RemoveKeyValue");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// A null value is stored as NULL and the key still counts as present: GetKeyValue answers true for
// it, with an empty value.
void CacheDB::AddUpdateKeyValue(const char* key, const char* value) {
  Operation op(*this, "AddUpdateKeyValue");
  try {
    StatementHolder s(*this, kSetKeyValue);
    s.BindText("@key", key ? key : "");
    if (value)
      s.BindText("@value", value);
    else
      s.BindNull("@value");
    StepStatement(s, "AddUpdateKeyValue");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// When the key is not found, value keeps what the caller had in it.
bool CacheDB::GetKeyValue(const char* key, CStr& value) {
  Operation op(*this, "GetKeyValue");
  try {
    StatementHolder s(*this, kGetKeyValue);
    s.BindText("@key", key ? key : "");
    bool found = false;
    while (StepStatement(s, "GetKeyValue")) {
      if (found) continue;
      value = ColumnText(s, 0, "");
      found = true;
    }
    return found;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::vector<std::pair<CStr, CStr>> CacheDB::GetKeyValuesStartingWith(const char* prefix) {
  Operation op(*this, "GetKeyValuesStartingWith");
  std::vector<std::pair<CStr, CStr>> found;
  try {
    // The step below raises the prefix's last character, so there must be one.
    KD_ASSERT(prefix && *prefix);
    std::string end(prefix);
    // Gives the first key past the range: "setAside:" becomes "setAside;", and the keys that begin
    // with the prefix sort between the two.
    end.back() = char(end.back() + 1);
    StatementHolder s(*this, kSelectKeyValuesFrom);
    s.BindText("@prefix", prefix);
    s.BindText("@prefixend", end.c_str());
    while (StepStatement(s, "GetKeyValuesStartingWith")) found.emplace_back(ColumnText(s, 0, ""), ColumnText(s, 1, ""));
    return found;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- queued operations

void CacheDB::GetQueuedOperations(KestrelList<QueuedOperation, KFastMutex, 0>& queue,
                                  KestrelLASAlloc<QueuedOperation, KFastMutex>& pool) {
  const char* const label = "GetQueuedOperations";
  Operation op(*this, label);
  // The rows are gathered here first, so a failure midway adds nothing to the caller's queue and
  // the records go back to the pool.
  KestrelList<QueuedOperation, KNullMutex, 0> read;
  try {
    StatementHolder s(*this, kSelectQueued);
    while (StepStatement(s, label)) {
      QueuedOperation* q = pool.Alloc();
      q->Reset();
      // Listed before its fields are filled, so that an exception while reading them still finds
      // the record.
      read.AddTail(q);
      q->operationid = ColumnInt64(s, 0, 0);
      q->optype = ColumnInt(s, 1, 0);
      q->path = ColumnText(s, 2, "");
      q->srcpath = ColumnText(s, 3, "");
      q->filesize = ColumnInt64(s, 4, 0);
      q->attributes = ColumnBytesOf(s, 5);
      q->attrset = ColumnInt(s, 6, 0) == 1;
      q->generation = Generation();
    }
  } catch (KDException& e) {
    while (QueuedOperation* q = read.PopFirst()) pool.Free(q);
    KD_RETHROW(e);
  }
  while (QueuedOperation* q = read.PopFirst()) queue.AddTail(q);
}

int64_t CacheDB::AddQueuedOperation(QueuedOperation& operation) {
  const char* const label = "AddQueuedOperation";
  Operation op(*this, label);
  try {
    StatementHolder s(*this, kInsertQueued);
    s.BindInt("@optype", operation.optype);
    s.BindText("@path", operation.path);
    s.BindText("@srcpath", operation.srcpath);
    s.BindInt64("@filesize", operation.filesize);
    s.BindText("@attributes", operation.attributes);
    s.BindInt("@attrset", operation.attrset ? 1 : 0);
    StepStatement(s, label);
    // Id and generation are written back together: the overloads that take a record compare the
    // generation before they use the id.
    operation.operationid = LastInsertRowId();
    operation.generation = Generation();
    return operation.operationid;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Works by the bare id without a look at the generation, so the id must come from the file that is
// open now.
void CacheDB::DeleteQueuedOperation(int64_t operationid) {
  Operation op(*this, "DeleteQueuedOperation");
  try {
    StatementHolder s(*this, kDeleteQueued);
    s.BindInt64("@operationid", operationid);
    StepStatement(s, "DeleteQueuedOperation");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::UpdateQueuedOperationAttributes(int64_t operationid, const CStr& attributes, bool attrset) {
  Operation op(*this, "UpdateQueuedOperationAttributes");
  try {
    StatementHolder s(*this, kSetQueuedAttributes);
    s.BindText("@attributes", attributes);
    s.BindInt("@attrset", attrset ? 1 : 0);
    s.BindInt64("@operationid", operationid);
    StepStatement(s, "UpdateQueuedOperationAttributes");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void CacheDB::DeleteQueuedOperation(const QueuedOperation& operation) {
  Operation op(*this, "DeleteQueuedOperation");
  // After an exchange of the file the same id may belong to a different operation, so a record of
  // an earlier generation is skipped without an error. The operation entered above keeps the file
  // from being exchanged between this test and the delete.
  if (operation.generation != Generation()) return;
  DeleteQueuedOperation(operation.operationid);
}

void CacheDB::UpdateQueuedOperationAttributes(const QueuedOperation& operation) {
  Operation op(*this, "UpdateQueuedOperationAttributes");
  // A stale record has no row to update, since its row went with the old file.
  if (operation.generation != Generation()) return;
  UpdateQueuedOperationAttributes(operation.operationid, operation.attributes, operation.attrset);
}
