/*
 * Works on vault databases directly through SQLite, beside the engine: it builds them from SQL
 * scripts and reads schema and rows back as text that tests can compare. The readers of RawDB go
 * through one row loop and one cell formatter, and failures to open, prepare or step surface as
 * runtime_error. Listings are sorted or ordered by the query, so the order in which tables and
 * indexes were created does not show. Digests and blocks are derived from plain numbers, so the
 * same number gives the same value in each run.
 */
#include "tests/backup/support/VaultTestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

RawDB::RawDB(const std::string& path) {
  // SQLite reads the file lazily, so a file that is no database passes here and fails at the first
  // statement that touches it.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path);
}

// sqlite3_close_v2 accepts a null handle, and puts off the real close while statements are still
// unfinalized.
RawDB::~RawDB() { sqlite3_close_v2(db_); }

// Runs a whole script of statements separated by semicolons and stops at the first that fails.
// Statements before it keep their effect unless the script opened a transaction itself.
void RawDB::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied before the free, because SQLite allocated the message and it must be released before
    // the throw.
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message + " [" + sql + "]");
  }
}

namespace {

// Renders a cell by its stored type, not its declared one. A null cell gives the same text as a
// string holding NULL, and the integer 5 the same as the string 5.
std::string CellText(sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(s, column));
    default:
      // Text and blobs are taken with their byte length, so embedded zero bytes survive.
      return std::string(static_cast<const char*>(sqlite3_column_blob(s, column)),
                         size_t(sqlite3_column_bytes(s, column)));
  }
}

// Calls f once per row of the first statement in sql; anything after that statement is not run.
// The statement handle is valid only during the call, so f must copy what it keeps. Calls may nest
// on one connection, since each has its own statement.
template <class F>
void ForEachRow(sqlite3* db, const std::string& sql, F f) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " [" + sql + "]");
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) f(s);
  // Finalized before rc is checked, so a failed step frees the statement too; the connection still
  // holds the error for the message.
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " [" + sql + "]");
}

}  // namespace

std::vector<std::string> RawDB::Column(const std::string& sql) {
  std::vector<std::string> out;
  ForEachRow(db_, sql, [&](sqlite3_stmt* s) { out.push_back(CellText(s, 0)); });
  return out;
}

std::string RawDB::Value(const std::string& sql) {
  std::vector<std::string> rows = Column(sql);
  return rows.empty() ? "<none>" : rows[0];
}

// Gives lines such as "index blocks_hash on blocks". Objects SQLite makes itself are listed as
// well, such as sqlite_sequence once a table uses AUTOINCREMENT.
std::vector<std::string> RawDB::SchemaObjects() {
  std::vector<std::string> out;
  ForEachRow(db_, "select type, name, tbl_name from sqlite_master",
             [&](sqlite3_stmt* s) { out.push_back(CellText(s, 0) + " " + CellText(s, 1) + " on " + CellText(s, 2)); });
  std::sort(out.begin(), out.end());
  return out;
}

// With declarations, columns keep their order in the table, so a moved column shows as a
// difference; without them the lines are sorted and column order is ignored. A column declared
// "backupid integer PRIMARY KEY AUTOINCREMENT" in backups gives "backups: backupid integer PK AI".
// Default values are left out.
std::vector<std::string> RawDB::TableColumns(bool withDeclarations) {
  std::vector<std::string> out;
  for (const std::string& table : Column("select name from sqlite_master where type='table' order by name")) {
    ForEachRow(db_, "pragma table_info(\"" + table + "\")", [&](sqlite3_stmt* s) {
      std::string name = CellText(s, 1);
      std::string line = table + ": " + name;
      if (withDeclarations) {
        std::string type = CellText(s, 2);
        // Lowercased so that INTEGER and integer compare equal; the unsigned cast is needed
        // because tolower is undefined for negative char values.
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        line += " " + type;
        if (sqlite3_column_int(s, 3)) line += " NN";
        if (sqlite3_column_int(s, 5)) line += " PK";
        int autoinc = 0;
        // table_info does not report AUTOINCREMENT, so it is asked for separately.
        sqlite3_table_column_metadata(db_, nullptr, table.c_str(), name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      &autoinc);
        if (autoinc) line += " AI";
      }
      out.push_back(line);
    });
  }
  if (!withDeclarations) std::sort(out.begin(), out.end());
  return out;
}

// Gives lines such as "directories_path UNIQUE directories(path)" and "files_device
// files(deviceid,devicefileid)". Columns stay in key order, since that order decides which lookups
// an index serves.
std::vector<std::string> RawDB::Indexes() {
  std::vector<std::string> out;
  ForEachRow(db_, "select name, tbl_name from sqlite_master where type='index'", [&](sqlite3_stmt* s) {
    const std::string name = CellText(s, 0);
    const std::string table = CellText(s, 1);
    bool unique = false;
    // sqlite_master has no column for uniqueness, so the index is looked up by name in its table's
    // index list.
    ForEachRow(db_, "pragma index_list(\"" + table + "\")", [&](sqlite3_stmt* l) {
      if (CellText(l, 1) == name) unique = sqlite3_column_int(l, 2) != 0;
    });
    std::string columns;
    ForEachRow(db_, "pragma index_info(\"" + name + "\")",
               [&](sqlite3_stmt* i) { columns += (columns.empty() ? "" : ",") + CellText(i, 2); });
    out.push_back(name + (unique ? " UNIQUE " : " ") + table + "(" + columns + ")");
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the version, the schema and then the rows of each table, so two dumps can be compared as
// strings. A row holding 1 and null becomes "1|NULL|".
std::string RawDB::Dump() {
  std::string out = "version " + Value("pragma user_version") + "\n";
  // Automatic indexes have null SQL, and joining null with || would turn the whole line into null;
  // coalesce keeps their type and name.
  for (const std::string& line : Column("select type || ' ' || name || ': ' || coalesce(sql, '') from sqlite_master "
                                        "order by type, name"))
    out += line + "\n";
  for (const std::string& table : Column("select name from sqlite_master where type='table' order by name")) {
    out += "[" + table + "]\n";
    // Ordering by rowid fixes the row order, but it makes a WITHOUT ROWID table fail the query.
    ForEachRow(db_, "select * from \"" + table + "\" order by rowid", [&](sqlite3_stmt* s) {
      for (int c = 0; c < sqlite3_column_count(s); c++) out += CellText(s, c) + "|";
      out += "\n";
    });
  }
  return out;
}

Digest MakeDigest(uint32_t n) {
  Digest d;
  // Repeats the four bytes of n, lowest first, each mixed with a value from its position. For n =
  // 1 the first five bytes are 1, 37, 74, 111 and 149 (1 xor 148). Different n give different
  // digests, because the first four bytes alone determine n.
  for (int i = 0; i < 16; i++) d.bytes[i] = static_cast<uint8_t>((n >> ((i % 4) * 8)) ^ (i * 37));
  return d;
}

CommittedBlock MakeBlock(int64_t blockId, int32_t offset, int32_t size) {
  CommittedBlock b;
  // The digest follows from the low 32 bits of the block id, so ids 1 and 4294967297 would share
  // one.
  Digest d = MakeDigest(static_cast<uint32_t>(blockId));
  std::memcpy(b.digest, d.bytes, 16);
  b.blockId = blockId;
  b.offset = offset;
  b.size = size;
  return b;
}

void BuildFixture(const std::string& path, const std::string& script) {
  // The connection closes on return, before the caller opens the file. An existing file is not
  // emptied first, so a script that creates tables needs a new path.
  RawDB db(path);
  db.Exec(script);
}

// The tables of a version-1 vault database: blocks and files carry the last backup that
// contained them, and there are neither jobs nor settings yet.
const char* const kVersion1Schema =
    "CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null);"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
    "lastbackupid integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE INDEX blocks_hash on blocks (hash1);"
    "CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, "
    "path text not null COLLATE BINARY);"
    "CREATE UNIQUE INDEX directories_path on directories (path);"
    "CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, "
    "filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, "
    "type integer not null, lastmodified integer not null, addedinbackupid integer not null, "
    "lastbackupid integer not null, backupjobid integer not null, deviceid integer not null, "
    "devicefileid integer not null, blockdata text);"
    "CREATE INDEX files_directory on files (directoryid);"
    "CREATE INDEX files_device on files (deviceid, devicefileid);"
    "CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, "
    "deleteflag integer);"
    "CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);"
    "CREATE INDEX fileblocks_fileid on fileblocks (fileid, idx);"
    "CREATE INDEX fileblocks_blockid on fileblocks (blockid);"
    "PRAGMA user_version = 1;";

// Version 5: jobs, backup retention, data offsets and unique settings keys, but blocks and
// files still without cleanup indexes.
const char* const kVersion5Schema =
    "CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupjobid integer not null DEFAULT(1));"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
    "lastbackupid integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE INDEX blocks_hash on blocks (hash1);"
    "CREATE INDEX blocks_chunkid on blocks (chunkid);"
    "CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, "
    "path text not null COLLATE BINARY);"
    "CREATE UNIQUE INDEX directories_path on directories (path);"
    "CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, "
    "filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, "
    "type integer not null, lastmodified integer not null, addedinbackupid integer not null, "
    "lastbackupid integer not null, backupjobid integer not null, deviceid integer not null, "
    "devicefileid integer not null, blockdata text, dataoffset integer null);"
    "CREATE INDEX files_directory on files (directoryid);"
    "CREATE INDEX files_device on files (deviceid, devicefileid);"
    "CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, "
    "deleteflag integer);"
    "CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);"
    "CREATE INDEX fileblocks_fileid on fileblocks (fileid, idx);"
    "CREATE INDEX fileblocks_blockid on fileblocks (blockid);"
    "CREATE TABLE backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not null);"
    "CREATE INDEX backupjobs_guid on backupjobs (backupjobguid);"
    "CREATE TABLE keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);"
    "CREATE UNIQUE INDEX keyvalues_key on keyvalues (key);"
    "PRAGMA user_version = 5;";
