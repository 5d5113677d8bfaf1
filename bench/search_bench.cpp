// The block backup's search over 100,000 files (100 folders of 1,000) against a vault
// that already holds them unchanged, or holds them all with other times (every file
// updated), with the walk on a thread of its own or on the comparing thread; the search's
// walk alone against a bare lstat walk of the same tree; and the
// snapshot archives of a vault database of about 100 MB, gzip and bzip2, compressed and
// decompressed.
// Run: build-release/bench/bench_search_bench (items/s = files/s, bytes/s = MB/s of the
// database).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "backup/db/VaultDatabaseArchive.h"
#include "backup/search/BackupDirectorySearch.h"
#include "backup/search/BackupSearchRelay.h"
#include "backup/search/BlockBackupSearchData.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/files/KFileFinder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int kJob = 1;

std::string BenchPath(const std::string& tag) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-" + tag;
}

void RemoveDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// The folder tree, made once: empty files, so the walk is what is measured.
class Tree {
 public:
  Tree() : top(BenchPath("tree")) {
    for (int d = 0; d < kFolders; d++) {
      const std::string folder = top + "/folder" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; f++) std::ofstream(folder + "/file" + std::to_string(f) + ".txt");
    }
  }
  ~Tree() { fs::remove_all(top); }

  std::string top;
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

// A vault holding every file of the tree as a current version of the job: with the file's
// own time (nothing changed) or an hour earlier (everything updated).
class SearchVault {
 public:
  explicit SearchVault(bool changed) : path_(BenchPath(changed ? "changed.db" : "same.db")) {
    const Tree& tree = TheTree();
    RemoveDB(path_);
    db.Open(path_.c_str());
    int64_t fileId = 1;
    for (int d = 0; d < kFolders; d++) {
      const std::string folder = tree.top + "/folder" + std::to_string(d);
      const int64_t directoryId = db.GetDirectoryId(folder.c_str(), true);
      CStr sql("BEGIN;");
      for (int f = 0; f < kFilesPerFolder; f++) {
        const std::string name = "file" + std::to_string(f) + ".txt";
        KFoundFile info;
        GetFileInfo((folder + "/" + name).c_str(), info);
        sql.AppendFormat(
            "INSERT INTO files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, "
            "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) VALUES "
            "(%lld, %lld, '%s', 0, 0, 0, %lld, 1, %d, %d, %d, %lld, %lld);",
            fileId++, directoryId, name.c_str(), info.modifiedTime - (changed ? 3600 : 0), CleanupIndexCurrent,
            CleanupIndexCurrent, kJob, info.deviceID, info.deviceFileID);
      }
      sql.Append("COMMIT;");
      db.Execute(sql.c_str());
    }
  }
  ~SearchVault() {
    db.Close();
    RemoveDB(path_);
    RemoveDB(path_ + ".search");
  }

  // One search as a backup run makes it: the walk started on a thread of its own (relayed)
  // or run on this thread, a new search database, the job's folders seeded, the walk and
  // the comparison in one transaction.
  int Search(bool relayed) {
    BackupDirectoryConfig folder;
    folder.directoryName.value = TheTree().top.c_str();
    BackupJobConfig job;
    BackupDirectorySearch search(&folder, false);
    const auto walk = [&search](BackupSearchFileFinder& collector) {
      return search.Search(&collector, true, nullptr, false, true, true, true);
    };
    std::unique_ptr<BackupSearchRelay> relay;
    if (relayed) relay = std::make_unique<BackupSearchRelay>(walk);
    db.AttachSearchDB((path_ + ".search").c_str());
    db.SeedSearchDirectories(kJob);
    db.BeginTransaction();
    BlockBackupSearchData data(&db, &job, kJob, nullptr);
    data.SetBackupDirectory(&folder);
    if (relay)
      relay->Deliver(data);
    else
      walk(data);
    data.FinishSearch();
    db.CommitTransaction();
    db.DetachSearchDB();
    RemoveDB(path_ + ".search");
    return data.ChangedCount();
  }

  BackupDB db;

 private:
  std::string path_;
};

// First arg 0: nothing changed; 1: every file updated. Second arg 1: the walk on a thread
// of its own, as a backup run walks; 0: on the thread that compares.
void BM_Search(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  const bool relayed = state.range(1) != 0;
  static std::unique_ptr<SearchVault> vaults[2];
  if (!vaults[changed]) vaults[changed] = std::make_unique<SearchVault>(changed);
  for (auto _ : state) {
    const int n = vaults[changed]->Search(relayed);
    if (n != (changed ? kFiles + kFolders : kFolders)) state.SkipWithError("unexpected number of changes");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Search)->ArgsProduct({{0, 1}, {1, 0}})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Counts what a walk reports.
class CountingCollector : public BackupSearchFileFinder {
 public:
  void OnFile(const char*, const KFoundFile& entry, int, bool&) override { bytes += entry.fileSize, files++; }
  bool OnDirectory(const char*, const KFoundFile&, int, bool&) override { return ++folders, true; }
  int64_t files = 0, folders = 0, bytes = 0;
};

// The search's walk alone over the same tree, as a backup run's search walks it (every
// folder opened from its parent without following links and checked against its
// listing, two listings per folder, statuses read ahead), reporting to a collector that
// only counts: what the walk costs beside the vault database's part of the search.
void BM_SearchWalk(benchmark::State& state) {
  BackupDirectoryConfig folder;
  folder.directoryName.value = TheTree().top.c_str();
  for (auto _ : state) {
    BackupDirectorySearch search(&folder, false);
    CountingCollector counted;
    search.Search(&counted, true, nullptr, false, true, true, true);
    if (counted.files != kFiles) state.SkipWithError("unexpected number of files");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_SearchWalk)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare walk it is measured against: each folder listed once, each entry's status
// read by its path (lstat), as `find -printf "%s %T@"` does; nothing else.
int64_t BareLstatWalk(const std::string& folder, int64_t& bytes) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  int64_t files = 0;
  std::vector<std::string> folders;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' && (!entry->d_name[1] || (entry->d_name[1] == '.' && !entry->d_name[2]))) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    bytes += st.st_size + st.st_mtime;
    if (S_ISDIR(st.st_mode))
      folders.push_back(path);
    else
      files++;
  }
  closedir(dir);
  for (const std::string& sub : folders) files += BareLstatWalk(sub, bytes);
  return files;
}

void BM_BareLstatWalk(benchmark::State& state) {
  for (auto _ : state) {
    int64_t bytes = 0;
    if (BareLstatWalk(TheTree().top, bytes) != kFiles) state.SkipWithError("unexpected number of files");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BareLstatWalk)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A vault database of about 100 MB: file versions with names and metadata text, and
// blocks with random hashes, as a real vault holds them.
class BigVault {
 public:
  BigVault() : path(BenchPath("big.db")) {
    RemoveDB(path);
    BackupDB db;
    db.Open(path.c_str());
    db.Execute(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) "
        "SELECT i, i / 200, printf('Document %08d - final version.docx', i), "
        "printf('mtime %d ctime %d attr 33188 uid 501 gid 20', 1600000000 + i, 1600000000 + i), "
        "abs(random()) % 10000000, 60, 0, 1600000000 + i, 1, 2000000000, 2000000000, 1, 16777220, 1000000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000) "
        "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
        "SELECT i, random(), random(), 2000000000, 30000 + abs(random()) % 60000, i / 20, (i % 20) * 50000 FROM n;"
        "COMMIT;");
    db.Close();
    struct stat st;
    size = stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  }
  ~BigVault() { RemoveDB(path); }

  std::string path;
  int64_t size = 0;
};

BigVault& TheBigVault() {
  static BigVault vault;
  return vault;
}

// Arg: the method (1 gzip, 2 bzip2).
void BM_CompressDatabase(benchmark::State& state) {
  BigVault& vault = TheBigVault();
  for (auto _ : state) {
    int64_t read = 0;
    const CStr archive = CompressVaultDatabase(vault.path.c_str(), int(state.range(0)), &read);
    state.PauseTiming();
    state.counters["ratio"] = double(fs::file_size(archive.c_str())) / double(vault.size);
    unlink(archive.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * vault.size);
  state.counters["db_MB"] = double(vault.size) / 1e6;
}
BENCHMARK(BM_CompressDatabase)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecompressDatabase(benchmark::State& state) {
  BigVault& vault = TheBigVault();
  const CStr archive = CompressVaultDatabase(vault.path.c_str(), int(state.range(0)), nullptr);
  for (auto _ : state) {
    const CStr output = DecompressVaultDatabase(archive);
    state.PauseTiming();
    unlink(output.c_str());
    state.ResumeTiming();
  }
  unlink(archive.c_str());
  state.SetBytesProcessed(state.iterations() * vault.size);
}
BENCHMARK(BM_DecompressDatabase)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
