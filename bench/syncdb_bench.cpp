// The sync state database: InsertFile and GetFileRecord over 100k paths in one
// transaction, each beside a bare sqlite3 prepared-statement loop with the same SQL on the
// same rows and file settings; and TouchTree and DeleteStaleFiles of a folder of 10k rows
// among 100k. items_per_second counts paths (rows for the folder sweeps).
// kd-bench-pair: BM_SyncDBInsertFile BM_SqliteInsertFile
// kd-bench-pair: BM_SyncDBGetFileRecord BM_SqliteGetFileRecord

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sync/state/SyncDB.h"

namespace {

constexpr int kPaths = 100000;
constexpr int kFolders = 10;  // of kPaths / kFolders rows each
const char* const kRoot = "/home/anna/Sync";

// kFolders folders of 100 subfolders of 100 files: "<root>/folder3/sub42/file00031.txt".
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (int i = 0; i < kPaths; i++) {
      const int perFolder = kPaths / kFolders;
      out.push_back(std::string(kRoot) + "/folder" + std::to_string(i / perFolder) + "/sub" +
                    std::to_string(i % perFolder / 100) + "/file" + std::to_string(i) + ".txt");
    }
    return out;
  }();
  return paths;
}

// The swept folder: holds kPaths / kFolders rows.
std::string SweptFolder() { return std::string(kRoot) + "/folder5"; }

// A fresh folder holding a ".sync.db", removed afterwards.
class BenchFolder {
 public:
  BenchFolder() {
    const char* dir = std::getenv("TMPDIR");
    folder_ = std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-syncdb-" + std::to_string(getpid());
    Remove();
    mkdir(folder_.c_str(), 0700);
    file_ = folder_ + "/" + SyncDB::kFileName;
  }
  ~BenchFolder() { Remove(); }
  const char* File() const { return file_.c_str(); }
  // Deletes the database, so the next open makes a new one.
  void Reset() {
    for (const char* suffix : {"", "-journal"}) unlink((file_ + suffix).c_str());
  }

 private:
  void Remove() {
    Reset();
    rmdir(folder_.c_str());
  }
  std::string folder_;
  std::string file_;
};

// The database file with every path inserted in run 0, closed.
void FillDatabase(const char* file) {
  SyncDB db;
  db.Open(file);
  db.BeginRun();
  db.BeginTransaction();
  int64_t i = 0;
  for (const std::string& path : Paths()) {
    db.InsertFile(path.c_str(), 1700000000 + i, i);
    i++;
  }
  db.CommitTransaction();
}

// A plain connection with the pragmas SyncDB applies.
sqlite3* OpenRaw(const char* file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db,
               "PRAGMA legacy_file_format = OFF; PRAGMA page_size = 4096; PRAGMA cache_size = 4000; PRAGMA "
               "synchronous = ON; PRAGMA locking_mode = NORMAL; PRAGMA journal_mode = TRUNCATE;",
               nullptr, nullptr, nullptr);
  return db;
}

void BM_SyncDBInsertFile(benchmark::State& state) {
  BenchFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Reset();
    {
      SyncDB db;
      db.Open(folder.File());
      db.BeginRun();
      state.ResumeTiming();
      db.BeginTransaction();
      int64_t i = 0;
      for (const std::string& path : Paths()) {
        db.InsertFile(path.c_str(), 1700000000 + i, i);
        i++;
      }
      db.CommitTransaction();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_SyncDBInsertFile)->Unit(benchmark::kMillisecond);

void BM_SqliteInsertFile(benchmark::State& state) {
  BenchFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Reset();
    {
      SyncDB schema;  // the same tables and indexes
      schema.Open(folder.File());
    }
    sqlite3* db = OpenRaw(folder.File());
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert or replace into files (filename, lastmodified, filesize, jobid) values (@filename, "
                       "@lastmodified, @filesize, @jobid);",
                       -1, &insert, nullptr);
    const int filename = sqlite3_bind_parameter_index(insert, "@filename");
    const int lastmodified = sqlite3_bind_parameter_index(insert, "@lastmodified");
    const int filesize = sqlite3_bind_parameter_index(insert, "@filesize");
    const int jobid = sqlite3_bind_parameter_index(insert, "@jobid");
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    int64_t i = 0;
    for (const std::string& path : Paths()) {
      sqlite3_bind_text(insert, filename, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, lastmodified, 1700000000 + i);
      sqlite3_bind_int64(insert, filesize, i++);
      sqlite3_bind_int(insert, jobid, 0);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_SqliteInsertFile)->Unit(benchmark::kMillisecond);

void BM_SyncDBGetFileRecord(benchmark::State& state) {
  BenchFolder folder;
  FillDatabase(folder.File());
  SyncDB db;
  db.Open(folder.File());
  for (auto _ : state) {
    db.BeginTransaction();
    int64_t total = 0;
    for (const std::string& path : Paths()) {
      const std::optional<SyncFileRecord> record = db.GetFileRecord(path.c_str());
      total += record ? record->fileSize : 0;
    }
    db.CommitTransaction();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_SyncDBGetFileRecord)->Unit(benchmark::kMillisecond);

void BM_SqliteGetFileRecord(benchmark::State& state) {
  BenchFolder folder;
  FillDatabase(folder.File());
  sqlite3* db = OpenRaw(folder.File());
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "select filename, lastmodified, filesize from files where filename = @filename;", -1, &select,
                     nullptr);
  const int filename = sqlite3_bind_parameter_index(select, "@filename");
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    int64_t total = 0;
    for (const std::string& path : Paths()) {
      sqlite3_bind_text(select, filename, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(select) == SQLITE_ROW) total += sqlite3_column_int64(select, 2);
      sqlite3_reset(select);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(total);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_SqliteGetFileRecord)->Unit(benchmark::kMillisecond);

// Each sweep stamps the folder's rows with the run id, the next one's again.
void BM_SyncDBTouchTree(benchmark::State& state) {
  BenchFolder folder;
  FillDatabase(folder.File());
  SyncDB db;
  db.Open(folder.File());
  const std::string swept = SweptFolder();
  for (auto _ : state) {
    state.PauseTiming();
    db.BeginRun();
    state.ResumeTiming();
    db.TouchTree(swept.c_str());
  }
  state.SetItemsProcessed(state.iterations() * (kPaths / kFolders));
}
BENCHMARK(BM_SyncDBTouchTree)->Unit(benchmark::kMillisecond);

// Each sweep deletes the folder's rows, all stale; they are written back untimed.
void BM_SyncDBDeleteStaleFiles(benchmark::State& state) {
  BenchFolder folder;
  FillDatabase(folder.File());
  SyncDB db;
  db.Open(folder.File());
  const std::string swept = SweptFolder();
  const int perFolder = kPaths / kFolders;
  for (auto _ : state) {
    state.PauseTiming();
    db.BeginRun();
    db.BeginTransaction();
    for (int i = 5 * perFolder; i < 6 * perFolder; i++) db.InsertFile(Paths()[i].c_str(), 1700000000, i);
    db.CommitTransaction();
    db.BeginRun();  // the rows just written are now stale
    state.ResumeTiming();
    db.DeleteStaleFiles(swept.c_str());
  }
  state.SetItemsProcessed(state.iterations() * perFolder);
}
BENCHMARK(BM_SyncDBDeleteStaleFiles)->Unit(benchmark::kMillisecond);

}  // namespace
