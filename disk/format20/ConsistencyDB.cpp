/*
 * Records listed objects in SQLite tables and finds contradictions between them with SQL joins and
 * subqueries. Open must come first and puts the pass and cutoff back to their defaults, so
 * BeginPass and SetRepairCutoff follow it. The Add methods then set the current pass's bit on
 * rows, and the queries bind the same pass as @last and @all to tell current and settled rows
 * apart. Writes go through statements cached per connection, while lookups prepare and finalize
 * their own; both use Statement to bind, step and reset. Repairs are written back with bit 4, so a
 * later query sees them as current and settled.
 */
#include "disk/format20/ConsistencyDB.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/base/KDException.h"

namespace {

// With synchronous and journal_mode off, a crash can ruin the file and ROLLBACK can't be relied
// on, which is bearable only because the data can be listed again. The exclusive lock, once taken,
// is held until the connection closes.
constexpr const char* kPragmas =
    "PRAGMA legacy_file_format = OFF ;\tPRAGMA page_size = 4096 ;\tPRAGMA cache_size = 4000;\t"
    "PRAGMA synchronous = OFF;\tPRAGMA locking_mode = EXCLUSIVE;\tPRAGMA journal_mode = OFF;";

// Every statement is idempotent, and every table is emptied once it exists.
constexpr const char* kSchema =
    "PRAGMA user_version = 1;"
    "create table if not exists pointers (objectid integer PRIMARY KEY, objectname text not null COLLATE BINARY, "
    "createdate integer not null, marker text not null, parentmarker text not null, filename text NOT NULL, "
    "isdir boolean, filesize integer, blocksize integer, seen integer not null default 1);"
    "delete from pointers;"
    "create unique index if not exists pointers_objectname on pointers (objectname);"
    "create index if not exists pointers_marker on pointers (marker, isdir);"
    "create index if not exists pointers_parent_name on pointers (parentmarker, filename);"
    "create index if not exists p1 on pointers (isdir);"
    "create table if not exists files (fileid integer PRIMARY KEY, marker text not null, filesize integer not null, "
    "blocks integer not null, maxblocks integer not null);"
    "delete from files;"
    "create unique index if not exists files_marker on files (marker);"
    "create index if not exists files_filesize on files (filesize);"
    "create table if not exists blocks (blockid integer PRIMARY KEY, marker text not null, blockindex integer not "
    "null, blocksize integer not null, createdate integer not null default 0, seen integer not null default 1);"
    "delete from blocks;"
    "create unique index if not exists blocks_marker on blocks (marker, blockindex);"
    "create table if not exists chunks (backupguid text not null, chunkindex integer not null, chunksize integer not "
    "null);"
    "delete from chunks;";

// Rows of the last pass, and rows the check wrote (of table alias t).
std::string Current(const char* t) { return std::string("(") + t + ".seen & (@last | 4)) <> 0"; }
// No data object of t's marker is missing from a pass or listed after the cutoff.
std::string BlocksSettled(const char* t) {
  // Bits show how this works: in pass 2 @all is 3, so a block with seen = 1 (gone in pass 2) or
  // seen = 2 (new in pass 2) makes its marker unsettled, while seen = 3 passes if its date is no
  // later than @cutoff. A marker without blocks is settled.
  return std::string("not exists (select 1 from blocks b where b.marker = ") + t +
         ".marker and ((b.seen & @all) <> @all or b.createdate > @cutoff))";
}
// The check wrote it, or every pass saw it and it and its data are older than the cutoff.
std::string PointerSettled(const char* t) {
  // Bit 4 wins outright: a row the check wrote is settled whatever its date or its blocks say.
  const std::string p(t);
  return "((" + p + ".seen & 4) <> 0 or ((" + p + ".seen & @all) = @all and " + p + ".createdate <= @cutoff and " +
         BlocksSettled(t) + "))";
}
// The row columns of pointers p (size: the actual-size column), then the rest.
std::string PointerQuery(const char* size, const std::string& rest) {
  // The column order is a contract with Query, which reads by position: 0 is the id, 8 the actual
  // size, 10 the settled flag. The rest must use the alias p for pointers, as the column list
  // does.
  return "select p.objectid, p.objectname, p.createdate, p.marker, p.parentmarker, p.filename, p.isdir, "
         "p.filesize, " +
         std::string(size) + ", p.blocksize, " + PointerSettled("p") + " from pointers p " + rest;
}

// The inner select has no pass condition, so a directory seen in any pass counts as an existing
// parent. A folder that dropped out of the last listing therefore doesn't make its children
// orphans.
const std::string kMissingParents =
    PointerQuery("p.filesize", "where " + Current("p") +
                                   " and p.parentmarker <> 'ROOT' and p.parentmarker not in (select marker from "
                                   "pointers where isdir=1) order by p.parentmarker, p.objectid;");
// Both the outer and the inner select want current rows. A file renamed between two passes has one
// row with seen = 1 and one with seen = 2; in pass 2 only the second counts, so the marker isn't
// reported as doubly linked.
const std::string kDoublyLinked = PointerQuery(
    "p.filesize", "where " + Current("p") + " and p.marker in (select marker from pointers q where " + Current("q") +
                      " group by marker having count(*) > 1) order by p.marker, p.createdate desc, "
                      "p.objectid;");
// The files table has no seen column, so currency comes from the blocks: at least one must be in
// the last pass. A file pointer from any pass is enough to keep the marker out. Constants fill the
// pointer columns so that the rows fit Query, and column 0 is a fileid, not an objectid.
const std::string kUnlinkedFiles =
    "select f.fileid, f.marker, 0, f.marker, '', '', 0, f.filesize, f.filesize, 0, " + BlocksSettled("f") +
    " from files f where exists (select 1 from blocks c where c.marker = f.marker and (c.seen & @last) <> 0) and "
    "f.marker not in (select marker from pointers where isdir=0) order by f.fileid;";
// Rows in files come from the blocks of all passes, so a file whose data was seen even once is not
// missing. Size 0 is left out because such a file needs no data object.
const std::string kMissingFiles =
    PointerQuery("p.filesize", "where " + Current("p") +
                                   " and p.isdir=0 and p.filesize>0 and p.marker not in (select marker from files) "
                                   "order by p.objectid;");
// The inner join drops pointers whose marker has no data at all; those of size above 0 turn up in
// kMissingFiles instead. The total covers blocks of any pass, so a block gone from the last pass
// still counts here and makes the row unsettled.
const std::string kSizeMismatches =
    PointerQuery("f.filesize", "join files f on (p.marker=f.marker) where " + Current("p") +
                                   " and p.isdir=0 and p.filesize<>f.filesize order by p.objectid;");
// The root and empty names (which the empty-name question renames) are no duplicates.
const std::string kDuplicateNames = PointerQuery(
    "p.filesize", "where " + Current("p") +
                      " and p.marker <> 'ROOT' and p.filename <> '' and (p.parentmarker, p.filename) in (select "
                      "parentmarker, filename from pointers q where q.marker <> 'ROOT' and q.filename <> '' and " +
                      Current("q") +
                      " group by parentmarker, filename having count(*) > 1) order by p.parentmarker, p.filename, "
                      "p.createdate desc, p.marker desc, p.objectid;");
const std::string kEmptyNames = PointerQuery(
    "p.filesize", "where " + Current("p") + " and p.filename='' and p.marker != 'ROOT' order by p.objectid;");
// Without matching rows sum() gives NULL, which sqlite3_column_int64 reads as 0.
const std::string kFileTotals =
    "select count(*), sum(filesize) from pointers p where p.isdir=0 and " + Current("p") + ";";
// The constant 0 gives this query the count-and-sum shape of the other totals.
const std::string kDirectoryTotals = "select count(*), 0 from pointers p where p.isdir=1 and " + Current("p") + ";";

// Serves both directions: SQLite hands out a null pointer for a NULL column, and binding a null
// pointer would store NULL, which the "not null" columns refuse.
const char* Text(const char* text) { return text ? text : ""; }

}  // namespace

// A prepared statement in use: parameters bound by name (a name the statement lacks is
// skipped), reset when the scope ends.
class ConsistencyDB::Statement {
 public:
  // Doesn't take ownership: the statement is finalized by FinalizeAll when it is cached, or by the
  // method that prepared it. The failure text is a format with one %s for SQLite's message and
  // must outlive this object.
  Statement(sqlite3* db, sqlite3_stmt* statement, const char* failure) : db_(db), s_(statement), failure_(failure) {}
  ~Statement() {
    // A reset alone keeps the bound values, so both calls are needed before a cached statement is
    // used again.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // A copy would reset the shared statement when it died, in the middle of the other's rows.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Text(const char* name, const char* value) {
    // Index 0 means that the statement has no such parameter. This lets Query bind @last, @all and
    // @cutoff to any SQL, even one that uses none of them.
    if (const int i = sqlite3_bind_parameter_index(s_, name))
      Check(sqlite3_bind_text(s_, i, ::Text(value), -1, SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Int(const char* name, int64_t value) {
    if (const int i = sqlite3_bind_parameter_index(s_, name)) Check(sqlite3_bind_int64(s_, i, value));
    return *this;
  }
  // True for a row, false when done.
  bool Step() {
    // Any result other than a row or the end throws, constraint violations included, so a false
    // return means that the statement ran to completion.
    const int result = sqlite3_step(s_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) Fail();
    return false;
  }
  void Run() {
    while (Step()) {
    }
  }
  sqlite3_stmt* Get() const { return s_; }

 private:
  void Check(int result) {
    if (result != SQLITE_OK) Fail();
  }
  // The message is fetched here, before unwinding runs the destructor and its further SQLite calls
  // on the same connection.
  [[noreturn]] void Fail() { KD_THROW(xDatabaseFailure, failure_, sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* s_;
  const char* failure_;
};

void ConsistencyDB::Open(const char* path) {
  Close();
  // A file that isn't there is fine; any other failure stops here, since the old database would
  // otherwise be opened again.
  if (unlink(path) != 0 && errno != ENOENT)
    KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s", path, strerror(errno));
  // Created, then opened once more, so the pragmas of a new file apply to a settled one.
  for (int round = 0; round < 2; round++) {
    sqlite3* db = nullptr;
    const int result =
        sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
      // SQLite usually supplies a handle even when opening fails, and it has to be closed. The
      // message is taken first because its text belongs to that handle.
      const CStr message(db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
      sqlite3_close_v2(db);
      KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s", path, message);
    }
    // Set before CreateSchema, because Execute works on db_ and asserts it.
    db_ = db;
    try {
      CreateSchema();
    } catch (KDException& e) {
      // Leaves the object closed after a failed schema, so IsOpen answers false.
      Close();
      KD_RETHROW(e);
    }
    if (round == 0) Close();
  }
  pass_ = 1;
  cutoff_ = INT64_MAX;
}

void ConsistencyDB::FinalizeAll() noexcept {
  // Slots never prepared are null, which sqlite3_finalize accepts. Setting them back to null makes
  // Prepared compile again for the next connection.
  for (sqlite3_stmt*& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
}

void ConsistencyDB::Close() noexcept {
  // Statements go before their connection; sqlite3_close_v2 would otherwise keep it alive until
  // the last one is finalized.
  FinalizeAll();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void ConsistencyDB::Execute(const char* sql, const char* failure) {
  KD_ASSERT(db_);
  char* error = nullptr;
  // Runs the statements of sql in turn and stops at the first that fails; those before it stay in
  // effect.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const CStr message(error ? error : sqlite3_errmsg(db_));
    sqlite3_free(error);
    KD_THROW(xDatabaseFailure, failure, message);
  }
}

void ConsistencyDB::CreateSchema() {
  // Has to precede the schema, since page_size only shapes a database that has no content yet.
  Execute(kPragmas, "Failed to create schema: %s");
  Execute(kSchema, "Failed to create schema: %s");
}

void ConsistencyDB::BeginPass(int pass) {
  // The bounds keep pass bits at 1 and 2, clear of kSeenByCheck (4). Pass 2 gives @last = 2 and
  // @all = 3. A third pass would need bit 4, so raising kMaxPasses means moving that bit and the
  // literal 4s in the SQL.
  KD_ASSERT(pass >= 1 && pass <= kMaxPasses);
  pass_ = pass;
}

sqlite3_stmt* ConsistencyDB::Prepared(int index, const char* sql, const char* failure) {
  KD_ASSERT(db_);
  // The SQL is compiled on the first use of an index and ignored afterwards, so an index must
  // always go with the same text. After a failed compile the slot is null and the next call tries
  // again.
  if (!statements_[index] && sqlite3_prepare_v2(db_, sql, -1, &statements_[index], nullptr) != SQLITE_OK)
    KD_THROW(xDatabaseFailure, failure, sqlite3_errmsg(db_));
  return statements_[index];
}

int64_t ConsistencyDB::InsertPointer(const char* objectName, int64_t createDate, const char* marker,
                                     const char* parentMarker, const char* fileName, bool isDirectory, int64_t fileSize,
                                     int32_t blockSize, int seen) {
  const char* failure = "Failed to add pointer: %s";
  Statement s(db_,
              Prepared(kAddPointer,
                       "insert into pointers (objectname, createdate, marker, parentmarker, filename, isdir, filesize, "
                       "blocksize, seen) values (@objectname, @createdate, @marker, @parentmarker, @filename, @isdir, "
                       "@filesize, @blocksize, @seen);",
                       failure),
              failure);
  s.Text("@objectname", objectName)
      .Int("@createdate", createDate)
      .Text("@marker", marker)
      .Text("@parentmarker", parentMarker)
      .Text("@filename", fileName)
      .Int("@isdir", isDirectory ? 1 : 0)
      .Int("@filesize", fileSize)
      .Int("@blocksize", blockSize)
      .Int("@seen", seen)
      .Run();
  // objectid is an integer primary key and so the rowid itself.
  return sqlite3_last_insert_rowid(db_);
}

void ConsistencyDB::AddPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                               const char* fileName, bool isDirectory, int64_t fileSize, int32_t blockSize) {
  const char* failure = "Failed to add pointer: %s";
  {
    // Tries the update first, as objectname is unique and a plain insert of a known name would
    // fail. A row seen in pass 1 goes from seen = 1 to 3 here; its size and other fields stay as
    // first added.
    Statement see(db_,
                  Prepared(kSeePointer,
                           "update pointers set seen = seen | @seen, createdate = max(createdate, @createdate) where "
                           "objectname = @objectname;",
                           failure),
                  failure);
    see.Int("@seen", LastPassBit()).Int("@createdate", createDate).Text("@objectname", objectName).Run();
  }
  // Counts matched rows, even when the update left their values as they were.
  if (sqlite3_changes(db_) > 0) return;
  InsertPointer(objectName, createDate, marker, parentMarker, fileName, isDirectory, fileSize, blockSize,
                LastPassBit());
}

int64_t ConsistencyDB::AddOwnPointer(const char* objectName, int64_t createDate, const char* marker,
                                     const char* parentMarker, const char* fileName, bool isDirectory, int64_t fileSize,
                                     int32_t blockSize) {
  // With seen = 4 the row is current in whichever pass is the last. The name must be new: there is
  // no update first, so an existing one throws.
  return InsertPointer(objectName, createDate, marker, parentMarker, fileName, isDirectory, fileSize, blockSize,
                       kSeenByCheck);
}

void ConsistencyDB::AddBlock(const char* marker, int32_t blockIndex, int64_t blockSize, int64_t createDate) {
  {
    const char* failure = "Failed to insert block: %s";
    Statement see(db_,
                  Prepared(kSeeBlock,
                           "update blocks set seen = seen | @seen, createdate = max(createdate, @createdate) where "
                           "marker = @marker and blockindex = @blockindex;",
                           failure),
                  failure);
    see.Int("@seen", LastPassBit())
        .Int("@createdate", createDate)
        .Text("@marker", marker)
        .Int("@blockindex", blockIndex);
    see.Run();
  }
  // Leaving here keeps a block listed twice from being added twice to its file's total.
  if (sqlite3_changes(db_) > 0) return;
  // Widened before adding, so the largest 32-bit index doesn't overflow. Block 0 of 100 bytes and
  // then block 2 of 50 give filesize 150, blocks 2 and maxblocks 3; blocks below maxblocks reveals
  // the gap.
  const int64_t maxBlocks = int64_t(blockIndex) + 1;
  {
    const char* failure = "Failed to update file: %s";
    Statement grow(db_,
                   Prepared(kGrowFile,
                            "update files set filesize = filesize + @blocksize, blocks = blocks + 1, maxblocks = "
                            "max(maxblocks, @maxblocks) where marker = @marker;",
                            failure),
                   failure);
    grow.Int("@blocksize", blockSize).Int("@maxblocks", maxBlocks).Text("@marker", marker).Run();
  }
  // No row grew, so this is the marker's first block and starts its files row.
  if (sqlite3_changes(db_) == 0) {
    const char* failure = "Failed to insert file: %s";
    Statement insert(db_,
                     Prepared(kInsertFile,
                              "insert into files (marker, filesize, blocks, maxblocks) values (@marker, @blocksize, 1, "
                              "@maxblocks);",
                              failure),
                     failure);
    insert.Text("@marker", marker).Int("@blocksize", blockSize).Int("@maxblocks", maxBlocks).Run();
  }
  const char* failure = "Failed to insert block: %s";
  Statement block(db_,
                  Prepared(kInsertBlock,
                           "insert into blocks (marker, blockindex, blocksize, createdate, seen) values (@marker, "
                           "@blockindex, @blocksize, @createdate, @seen);",
                           failure),
                  failure);
  block.Text("@marker", marker)
      .Int("@blockindex", blockIndex)
      .Int("@blocksize", blockSize)
      .Int("@createdate", createDate)
      .Int("@seen", LastPassBit())
      .Run();
}

// Chunks carry no pass bit and aren't looked up first: each call adds a row that GetTotals counts.
void ConsistencyDB::AddChunk(const char* backupGUID, int64_t chunkIndex, int64_t chunkSize) {
  const char* failure = "Failed to add chunk: %s";
  Statement s(db_,
              Prepared(kAddChunk,
                       "insert into chunks (backupguid, chunkindex, chunksize) values (@backupguid, @chunkindex, "
                       "@chunksize);",
                       failure),
              failure);
  s.Text("@backupguid", backupGUID).Int("@chunkindex", chunkIndex).Int("@chunksize", chunkSize).Run();
}

void ConsistencyDB::UpdatePointer(const ConsistencyRow& row) {
  const char* failure = "Failed to update pointer: %s";
  // "or replace" deletes another row that already holds the new objectname, where a plain update
  // would fail on the unique index. An unknown objectid changes nothing and raises no error. Rows
  // from GetUnlinkedFiles must not be passed in, as their objectID is a fileid and could hit an
  // unrelated pointer.
  Statement s(db_,
              Prepared(kUpdatePointer,
                       "update or replace pointers set objectname=@objectname, createdate=@createdate, marker=@marker, "
                       "parentmarker=@parentmarker, filename=@filename, isdir=@isdir, filesize=@filesize, "
                       "blocksize=@blocksize, seen = seen | 4 where objectid=@objectid;",
                       failure),
              failure);
  s.Text("@objectname", row.objectName.c_str())
      .Int("@createdate", row.createDate)
      .Text("@marker", row.marker.c_str())
      .Text("@parentmarker", row.parentMarker.c_str())
      .Text("@filename", row.fileName.c_str())
      .Int("@isdir", row.isDirectory ? 1 : 0)
      .Int("@filesize", row.fileSize)
      .Int("@blocksize", row.blockSize)
      .Int("@objectid", row.objectID)
      .Run();
}

void ConsistencyDB::DeletePointer(int64_t objectID) {
  const char* failure = "Failed to delete pointer: %s";
  // The marker's files and blocks rows stay, so deleting its last file pointer can make it show up
  // in GetUnlinkedFiles.
  Statement s(db_, Prepared(kDeletePointer, "delete from pointers where objectid=@objectid;", failure), failure);
  s.Int("@objectid", objectID).Run();
}

void ConsistencyDB::RenamePointer(const char* oldName, const char* newName) {
  const char* failure = "Failed to update pointer: %s";
  // Changes only the object name and the seen bit; a new parent, file name or size needs
  // UpdatePointer.
  Statement s(db_,
              Prepared(kRenamePointer,
                       "update or replace pointers set objectname=@newname, seen = seen | 4 where objectname=@oldname;",
                       failure),
              failure);
  s.Text("@newname", newName).Text("@oldname", oldName).Run();
}

// Batches don't nest: a second BEGIN before EndBatch fails and throws.
void ConsistencyDB::BeginBatch() { Execute("BEGIN;", "Failed to begin: %s"); }

void ConsistencyDB::EndBatch() { Execute("COMMIT;", "Failed to commit: %s"); }

ConsistencyList ConsistencyDB::Query(const char* sql) {
  const char* failure = "Failed to get consistency list: %s";
  KD_ASSERT(db_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
    KD_THROW(xDatabaseFailure, failure, sqlite3_errmsg(db_));
  ConsistencyList rows;
  try {
    Statement s(db_, raw, failure);
    s.Int("@last", LastPassBit()).Int("@all", AllPassBits()).Int("@cutoff", cutoff_);
    // Queries without the settled column are allowed, such as the ten columns of IsRootMissing;
    // their rows read as not settled.
    const int columns = sqlite3_column_count(raw);
    while (s.Step()) {
      ConsistencyRow& row = rows.emplace_back();
      // SQLite's text pointer holds only until the next step, so it goes into a CStr at once.
      auto text = [raw](int i) { return CStr(::Text(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)))); };
      row.objectID = sqlite3_column_int64(raw, 0);
      row.objectName = text(1);
      row.createDate = sqlite3_column_int64(raw, 2);
      row.marker = text(3);
      row.parentMarker = text(4);
      row.fileName = text(5);
      row.isDirectory = sqlite3_column_int64(raw, 6) == 1;
      row.fileSize = sqlite3_column_int64(raw, 7);
      row.actualSize = sqlite3_column_int64(raw, 8);
      row.blockSize = sqlite3_column_int(raw, 9);
      row.settled = columns > 10 && sqlite3_column_int(raw, 10) != 0;
    }
  } catch (KDException& e) {
    // By now the Statement inside the try block has been destroyed. Finalizing any earlier would
    // let its destructor reset a freed statement.
    sqlite3_finalize(raw);
    KD_RETHROW(e);
  }
  sqlite3_finalize(raw);
  return rows;
}

// This and the getters below run their query anew, so they reflect the pass, the cutoff and the
// repairs at the time of the call.
ConsistencyList ConsistencyDB::GetMissingParents() { return Query(kMissingParents.c_str()); }
ConsistencyList ConsistencyDB::GetDoublyLinked() { return Query(kDoublyLinked.c_str()); }
ConsistencyList ConsistencyDB::GetUnlinkedFiles() { return Query(kUnlinkedFiles.c_str()); }
ConsistencyList ConsistencyDB::GetMissingFiles() { return Query(kMissingFiles.c_str()); }
ConsistencyList ConsistencyDB::GetSizeMismatches() { return Query(kSizeMismatches.c_str()); }
ConsistencyList ConsistencyDB::GetDuplicateNames() { return Query(kDuplicateNames.c_str()); }
ConsistencyList ConsistencyDB::GetEmptyNames() { return Query(kEmptyNames.c_str()); }

bool ConsistencyDB::IsRootMissing() {
  // Has no pass condition, so a root seen in any pass is enough.
  return Query(
             "select objectid, objectname, createdate, marker, parentmarker, filename, isdir, filesize, filesize, "
             "blocksize from pointers where marker='ROOT' and isdir=1 limit 1;")
      .empty();
}

// The callback gets the live statement and may read its columns only during the call. A
// KDException it throws still finalizes the statement before going on to the caller.
void ConsistencyDB::ForMarker(const char* sql, const char* marker, const std::function<void(sqlite3_stmt*)>& row) {
  const char* failure = "Failed to look up a marker: %s";
  KD_ASSERT(db_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
    KD_THROW(xDatabaseFailure, failure, sqlite3_errmsg(db_));
  try {
    Statement s(db_, raw, failure);
    s.Text("@marker", marker).Int("@last", LastPassBit());
    while (s.Step()) row(raw);
  } catch (KDException& e) {
    sqlite3_finalize(raw);
    KD_RETHROW(e);
  }
  sqlite3_finalize(raw);
}

bool ConsistencyDB::GetDirectory(const char* marker, CStr& parentMarker, CStr& fileName) {
  bool found = false;
  // When several current directories share the marker, the newest wins. Without a match the output
  // strings are left untouched.
  const std::string sql =
      "select p.parentmarker, p.filename from pointers p where p.marker=@marker and p.isdir=1 and " + Current("p") +
      " order by p.createdate desc limit 1;";
  ForMarker(sql.c_str(), marker, [&](sqlite3_stmt* raw) {
    parentMarker = CStr(::Text(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))));
    fileName = CStr(::Text(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1))));
    found = true;
  });
  return found;
}

int64_t ConsistencyDB::CountPointers(const char* marker) {
  int64_t count = 0;
  const std::string sql = "select count(*) from pointers p where p.marker=@marker and " + Current("p") + ";";
  ForMarker(sql.c_str(), marker, [&](sqlite3_stmt* raw) { count = sqlite3_column_int64(raw, 0); });
  return count;
}

std::vector<int64_t> ConsistencyDB::GetBlockIndices(const char* marker) {
  std::vector<int64_t> indices;
  // The order lets a caller spot gaps: 0, 2 means that block 1 isn't among the current ones.
  const std::string sql =
      "select b.blockindex from blocks b where b.marker=@marker and " + Current("b") + " order by b.blockindex;";
  ForMarker(sql.c_str(), marker, [&](sqlite3_stmt* raw) { indices.push_back(sqlite3_column_int64(raw, 0)); });
  return indices;
}

void ConsistencyDB::GetTotals(int64_t& files, int64_t& directories, int64_t& fileBytes, int64_t& chunkBytes) {
  files = directories = fileBytes = chunkBytes = 0;
  const char* failure = "Failed to GetFileTotals: %s";
  KD_ASSERT(db_);
  const char* sql[] = {
      kFileTotals.c_str(),
      kDirectoryTotals.c_str(),
      "select count(*), sum(chunksize) from chunks;",
  };
  // The two arrays run parallel to sql, and null marks a column nobody asked for: the number of
  // chunks and the directories' constant 0.
  int64_t* counts[] = {&files, &directories, nullptr};
  int64_t* sums[] = {&fileBytes, nullptr, &chunkBytes};
  for (int i = 0; i < 3; i++) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql[i], -1, &raw, nullptr) != SQLITE_OK)
      KD_THROW(xDatabaseFailure, failure, sqlite3_errmsg(db_));
    try {
      Statement s(db_, raw, failure);
      s.Int("@last", LastPassBit());
      if (s.Step()) {
        if (counts[i]) *counts[i] = sqlite3_column_int64(raw, 0);
        if (sums[i]) *sums[i] = sqlite3_column_int64(raw, 1);
      }
    } catch (KDException& e) {
      sqlite3_finalize(raw);
      KD_RETHROW(e);
    }
    sqlite3_finalize(raw);
  }
}
