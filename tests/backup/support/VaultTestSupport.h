// Helpers of the vault database tests: raw SQLite access to a closed vault file (the vault
// connection holds an exclusive lock while open), schema descriptions and dumps, and
// digests and records made from small numbers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "foundation/base/KDException.h"
#include "tests/support/QueryRows.h"

// A plain connection to a database file, for building fixtures and reading results.
class RawDB {
 public:
  explicit RawDB(const std::string& path);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql);
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql);
  // The first column of the first row ("NULL" for NULL, "<none>" without a row).
  std::string Value(const std::string& sql);
  int64_t Int(const std::string& sql) { return std::stoll(Value(sql)); }

  // "type name on table" of every schema object, sorted.
  std::vector<std::string> SchemaObjects();
  // Per table (sorted): "table: col type [NN] [PK] [AI]" lines in column order.
  std::vector<std::string> TableColumns(bool withDeclarations);
  // "index [UNIQUE] table(col,col)" per index, sorted.
  std::vector<std::string> Indexes();
  // Schema, version and every row of every table, for before/after comparisons.
  std::string Dump();

  sqlite3* Handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A digest whose bytes follow from n.
struct Digest {
  uint8_t bytes[16];
};
Digest MakeDigest(uint32_t n);

// A committed block with a digest made from its id.
CommittedBlock MakeBlock(int64_t blockId, int32_t offset, int32_t size);

// Builds a database file from a script (schema, rows and user_version).
void BuildFixture(const std::string& path, const std::string& script);

// Schema scripts of older vault databases, as the migrations expect them.
extern const char* const kVersion1Schema;
extern const char* const kVersion5Schema;
