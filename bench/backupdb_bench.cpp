// The vault database on its hot paths: the deduplication lookup of a block by MD5 in a
// vault of 1,000,000 blocks (hits and misses, with the median and 99th percentile of one
// lookup), adding 100,000 small file versions (one transaction each, or in batches), and
// compressing the vault database of 20,000 versions for its snapshot.
// Run: build-release/bench/bench_backupdb_bench (counters p50_us and p99_us).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "backup/db/VaultDatabaseArchive.h"
#include "foundation/archive/KGzArchiver.h"

namespace {

constexpr int kBlocks = 1000000;
constexpr int kBlocksPerChunk = 64;

std::string BenchPath(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-" + tag + ".db";
}

void RemoveDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// Big-endian bytes of the two hash halves: the digest a stored block was found by.
void DigestOf(int64_t hash1, int64_t hash2, uint8_t out[16]) {
  for (int i = 0; i < 8; i++) {
    out[i] = uint8_t(uint64_t(hash1) >> (56 - 8 * i));
    out[8 + i] = uint8_t(uint64_t(hash2) >> (56 - 8 * i));
  }
}

struct StoredBlock {
  uint8_t digest[16];
  int64_t blockId;
};

// One vault of kBlocks blocks with random halves (as MD5s are), made in one statement,
// and every tenth block's digest for the lookups.
class BlockVault {
 public:
  BlockVault() : path_(BenchPath("blocks")) {
    RemoveDB(path_);
    db.Open(path_.c_str());
    db.Execute(
        CStr::Format("BEGIN;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                     "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
                     "SELECT i, random(), random(), 2000000000, 16, (i - 1) / %d + 1, ((i - 1) %% %d) * 16 FROM n;"
                     "COMMIT;",
                     kBlocks, kBlocksPerChunk, kBlocksPerChunk)
            .c_str());
    int rows = 0, columns = 0;
    char** table = db.GetTable("select hash1, hash2, blockid from blocks where blockid % 10 = 0;", &rows, &columns);
    for (int r = 1; r <= rows; r++) {
      StoredBlock b;
      DigestOf(std::strtoll(table[r * 3], nullptr, 10), std::strtoll(table[r * 3 + 1], nullptr, 10), b.digest);
      b.blockId = std::strtoll(table[r * 3 + 2], nullptr, 10);
      stored.push_back(b);
    }
    BaseDB::FreeTable(table);
  }
  ~BlockVault() {
    db.Close();
    RemoveDB(path_);
  }

  BackupDB db;
  std::vector<StoredBlock> stored;

 private:
  std::string path_;
};

BlockVault& Vault() {
  static BlockVault vault;
  return vault;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Arg 1: digests of stored blocks; arg 0: digests that are not there (new data).
void BM_FindBlock(benchmark::State& state) {
  BlockVault& vault = Vault();
  const bool hits = state.range(0) != 0;
  std::mt19937_64 random(42);
  std::vector<double> micros;
  micros.reserve(size_t(state.max_iterations));
  uint8_t digest[16];
  int cleanupIndex = 0;
  for (auto _ : state) {
    int64_t expected = -1;
    if (hits) {
      const StoredBlock& b = vault.stored[random() % vault.stored.size()];
      std::memcpy(digest, b.digest, 16);
      expected = b.blockId;
    } else {
      DigestOf(int64_t(random()), int64_t(random()), digest);
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t id = vault.db.FindBlock(digest, cleanupIndex);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (id != expected) state.SkipWithError("lookup answered wrongly");
  }
  state.SetItemsProcessed(state.iterations());
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_FindBlock)->Arg(1)->Arg(0)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 100,000 small files, each a version with metadata and one block, as a backup run of
// small files adds them: one transaction each, or (BM_AddFileInBatches) in the shared
// transactions of a run's file batches.
void AddFiles(benchmark::State& state, bool batches) {
  const std::string path = BenchPath("files");
  RemoveDB(path);
  BackupDB db;
  db.Open(path.c_str());
  const int64_t directory = db.GetDirectoryId("/Users/someone/Documents/projects", true);
  BackupFileRecord r;
  r.directoryId = directory;
  r.metadata =
      CStr(std::string_view("mtime\0"
                            "1700000000\0ctime\0"
                            "1700000000\0attr\0"
                            "33188\0",
                            37));
  r.type = 0;
  r.addedInBackupId = 1;
  r.backupJobId = 1;
  r.deviceId = 16777220;
  r.blockIds.Add(1);
  int64_t n = 0;
  std::vector<double> micros;
  micros.reserve(size_t(state.max_iterations));
  if (batches) db.BeginFileBatch();
  for (auto _ : state) {
    r.fileId = db.NextFileId();
    r.filename = CStr::Format("file-%lld.txt", static_cast<long long>(n));
    r.deviceFileId = 1000000 + n;
    r.size = 2 + 37 + 4000 + n % 1000;
    r.dataOffset = 39;
    r.lastModified = 1700000000 + n;
    r.blockIds.SetAt(0, n + 1);
    const auto start = std::chrono::steady_clock::now();
    db.AddFile(r);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    n++;
  }
  if (batches) db.EndFileBatch();
  state.SetItemsProcessed(state.iterations());
  ReportPercentiles(state, micros);
  db.Close();
  RemoveDB(path);
}

void BM_AddFile(benchmark::State& state) { AddFiles(state, false); }
BENCHMARK(BM_AddFile)->Iterations(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AddFileInBatches(benchmark::State& state) { AddFiles(state, true); }
BENCHMARK(BM_AddFileInBatches)->Iterations(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A vault database holding 20,000 small files' versions (as after the small-file backup
// of scripts/vault-vs-restic.sh), then `added` more in one folder as another backup adds
// them.
void AddSnapshotFiles(const std::string& path, int64_t first, int64_t count) {
  BackupDB db;
  db.Open(path.c_str());
  BackupFileRecord r;
  r.metadata =
      CStr(std::string_view("mtime\0"
                            "1700000000\0ctime\0"
                            "1700000000\0attr\0"
                            "33188\0",
                            37));
  r.addedInBackupId = 1;
  r.backupJobId = 1;
  r.deviceId = 16777220;
  r.blockIds.Add(1);
  db.BeginFileBatch();
  for (int64_t n = first; n < first + count; n++) {
    if (n == first || n % 200 == 0)
      r.directoryId = db.GetDirectoryId(CStr::Format("/data/small/d%03lld", n / 200 % 100).c_str(), true);
    r.fileId = db.NextFileId();
    r.filename = CStr::Format("f%05lld.dat", static_cast<long long>(n));
    r.deviceFileId = 1000000 + n;
    r.size = 4096;
    r.lastModified = 1700000000 + n;
    r.blockIds.SetAt(0, n + 1);
    db.AddFile(r);
  }
  db.EndFileBatch();
  db.Close();
}

// Its snapshot: gzip in 4 KiB parts, the archive verified, on Arg 0 threads (the caller's
// among them). Arg 1 = 0: every snapshot deflated whole. Arg 1 = n > 0: snapshots with a
// part cache, n files added before each (untimed), as successive backups take them.
void BM_CompressVaultDatabase(benchmark::State& state) {
  const std::string path = BenchPath("snapshot");
  RemoveDB(path);
  AddSnapshotFiles(path, 0, 20000);
  const std::string archive = path + ".gz";
  const int64_t added = state.range(1);
  std::shared_ptr<KGzPartCache> cache;
  if (added > 0) {
    cache = std::make_shared<KGzPartCache>();
    KGzArchiver gz(int(state.range(0)), cache);
    CompressFileWith(gz, path.c_str(), archive.c_str(), nullptr, PartSize::Auto);
  }
  int64_t bytes = 0;
  int64_t next = 20000;
  for (auto _ : state) {
    if (added > 0) {
      state.PauseTiming();
      AddSnapshotFiles(path, next, added);
      next += added;
      state.ResumeTiming();
    }
    KGzArchiver gz(int(state.range(0)), cache);
    CompressFileWith(gz, path.c_str(), archive.c_str(), &bytes, PartSize::Auto);
  }
  state.SetBytesProcessed(bytes);
  std::FILE* f = std::fopen(archive.c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    state.counters["archive_bytes"] = double(std::ftell(f));
    std::fclose(f);
  }
  state.counters["database_bytes"] = double(bytes / std::max<int64_t>(state.iterations(), 1));
  std::remove(archive.c_str());
  RemoveDB(path);
}
BENCHMARK(BM_CompressVaultDatabase)
    ->ArgsProduct({{1, 4, 8}, {0, 10}})
    ->ArgNames({"threads", "added"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
