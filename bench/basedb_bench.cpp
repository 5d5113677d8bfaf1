// BaseDB against the raw sqlite3 API on the same schema and file settings: per
// iteration one prepared insert and one prepared select of the new row by key, inside
// one transaction. items_per_second counts statements; scripts/bench.sh prints the
// ratio BM_BaseDBInsertSelect / BM_SqliteInsertSelect.
// kd-bench-pair: BM_BaseDBInsertSelect BM_SqliteInsertSelect

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/db/BaseDB.h"

namespace {

// Both benchmarks run these same strings, so the ratio compares the two ways of calling sqlite and
// not different SQL. With synchronous off, sqlite does not wait for the disk, which would hide the
// cost per statement.
const char* const kPragmas = "PRAGMA synchronous = OFF;";
// An INTEGER PRIMARY KEY is sqlite's rowid itself, so the last insert rowid is the key the select
// looks up.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER);";
const char* const kInsert = "INSERT INTO items (name, size) VALUES (:name, :size);";
const char* const kSelect = "SELECT name, size FROM items WHERE id = :id;";
const char* const kName = "BACKUPS/vault/CHUNKS/0000000042";

// A fresh database file for one benchmark run, removed afterwards.
class BenchFile {
 public:
  // The process id and tag keep concurrent runs and the two benchmarks apart. A leftover file is
  // removed first, since CREATE TABLE IF NOT EXISTS would keep its rows.
  explicit BenchFile(const char* tag) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-" + tag + ".db";
    Remove();
  }
  ~BenchFile() { Remove(); }
  const char* c_str() const { return path_.c_str(); }

 private:
  void Remove() {
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  std::string path_;
};

class BenchDB : public BaseDB {
 public:
  enum Statement { kInsertItem, kSelectItem };

  // Inserts a row and answers its size as read back by key. The lock spans both statements, so the
  // rowid is taken before another caller of this method can insert.
  int64_t InsertAndSelect(const CStr& name, int64_t size) {
    KScopedLock lock(*this);
    int64_t id;
    {
      // The inner block destroys this holder before the select's is built, at the point where the
      // raw loop resets its insert.
      StatementHolder insert(*this, kInsertItem);
      insert.BindText(":name", name);
      insert.BindInt64(":size", size);
      Step(insert);
      id = LastInsertRowId();
    }
    StatementHolder select(*this, kSelectItem);
    select.BindInt64(":id", id);
    Step(select);
    return ColumnInt64(select, 1, -1);
  }

 protected:
  void ApplyPragmas() override { Execute(kPragmas); }
  void CreateOrUpgradeSchema() override { Execute(kSchema); }
  void RegisterStatements() override {
    RegisterStatement(kInsertItem, kInsert);
    RegisterStatement(kSelectItem, kSelect);
  }
};

void BM_BaseDBInsertSelect(benchmark::State& state) {
  BenchFile file("basedb");
  BenchDB db;
  db.Open(file.c_str());
  // One transaction spans the whole loop; otherwise each insert would commit on its own and
  // journal work would swamp the measurement.
  db.BeginTransaction();
  const CStr name(kName);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.InsertAndSelect(name, i++));
  db.CommitTransaction();
  db.Close();
  // Two statements per iteration: 1000 iterations count as 2000 items.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BaseDBInsertSelect);

void BM_SqliteInsertSelect(benchmark::State& state) {
  BenchFile file("sqlite");
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  const std::string name(kName);
  int64_t i = 0;
  for (auto _ : state) {
    // The index is looked up by name in each iteration because BenchDB also binds by name.
    // SQLITE_TRANSIENT makes sqlite copy the text.
    sqlite3_bind_text(insert, sqlite3_bind_parameter_index(insert, ":name"), name.data(), static_cast<int>(name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, sqlite3_bind_parameter_index(insert, ":size"), i++);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(insert);
    sqlite3_bind_int64(select, sqlite3_bind_parameter_index(select, ":id"), sqlite3_last_insert_rowid(db));
    // sqlite reads NULL as 0, which is also the first row's size, so the type is tested first.
    if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_type(select, 1) != SQLITE_NULL)
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
    sqlite3_reset(select);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  // Statements are finalized before the close, because sqlite3_close refuses a connection that
  // still has some.
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SqliteInsertSelect);

}  // namespace
