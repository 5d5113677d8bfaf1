// Sync runs against an online disk on a bucket held in memory (the plain test format), so
// the job's own work is what is measured.
//
// The comparison of 100k files in 1,000 folders (KD_SYNC_BENCH_FILES sets another count):
// the first run (no state database; both sides hold the same files with equal times, so
// every file is recorded), a run with nothing changed, and a run after 1 % of the local
// files changed (their uploads are planned, not carried out). Each reports its seconds,
// the peak resident memory during the run (peak_rss_MB; rss_before_MB the resident
// memory when it began) and the remote listings per folder.
//
// Transfers (rates over wall time) through a whole sync run beside the disk's own calls on
// the same bytes: one 100 MB file uploaded (BM_SyncUpload) and written with WriteFile
// (BM_DiskWrite), downloaded (BM_SyncDownload) and read with ReadFile (BM_DiskRead);
// 1,000 files of 1 KiB the same four ways (items_per_second: files).
// kd-bench-pair: BM_SyncUpload BM_DiskWrite
// kd-bench-pair: BM_SyncDownload BM_DiskRead
// kd-bench-pair: BM_SyncUploadSmall BM_DiskWriteSmall
// kd-bench-pair: BM_SyncDownloadSmall BM_DiskReadSmall

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchOkServer.h"
#include "config/BackupDirectoryConfig.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "sync/state/SyncDB.h"
#include "tests/disk/support/PlainDisk.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTime = 1000000000;  // the files' modification time: long quiet
constexpr int kFolders = 1000;
constexpr int64_t kLargeSize = 100 * 1000 * 1000;
constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 1024;

// Counts the listings the sync job asks for.
class CountingDisk : public PlainMemoryDisk {
 public:
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override {
    ++listings;
    return PlainMemoryDisk::GetDirectoryListing(path, found);
  }
  std::atomic<int64_t> listings{0};
};

class BenchHost : public SyncJobHost {
 public:
  explicit BenchHost(std::string cache) : cache_(std::move(cache)) {}
  const std::atomic<bool>& AbortFlag() const override { return abort_; }
  const char* CacheDirectory() const override { return cache_.c_str(); }
  void ResetSyncFolderDatabase(const char*) override {}
  void DeleteSyncDatabaseSideFiles(const char*) override {}
  void SyncFoldersChanged(const char*) override {}
  void Pause(int) override {}

 private:
  std::atomic<bool> abort_{false};
  std::string cache_;
};

std::string Content(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 131 + i / 4093 + size_t(seed) * 7) & 0xff);
  return bytes;
}

std::string Md5Hex(const std::string& bytes) {
  MD5Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  unsigned char digest[16];
  hasher.Final(digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Packed attributes "mtime" and "md5", as an uploader leaves them.
CStr RemoteAttributes(const std::string& bytes) {
  CStr attributes;
  attributes.SetPairInt64("mtime", kTime);
  attributes.SetPair("md5", Md5Hex(bytes).c_str());
  return attributes;
}

void WriteLocal(const std::string& path, const std::string& bytes, int64_t time = kTime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  SetFileTimes(path.c_str(), time);
}

int64_t ProcStatusKB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}

// The disk, the online check's host and the sync folders of every benchmark here (never
// destroyed: benchmarks run to the exit).
class SyncBench {
 public:
  static SyncBench& Get() {
    static SyncBench* const bench = new SyncBench();
    return *bench;
  }

  CountingDisk& Disk() { return disk_.Get(); }
  BenchHost& Host() { return host_; }
  const std::string& Temp() const { return temp_; }

  static void SetFolder(BackupDirectoryConfig& folder, const std::string& local, const char* remote) {
    folder.directoryName.value = local.c_str();
    folder.basePath.value = remote;
  }

  void EnsureRemoteFolder(const std::string& path) {
    if (!PathExists(Disk(), path.c_str())) Disk().CreateDirectory(path.c_str(), 0);
  }
  void WriteRemote(const std::string& path, const std::string& bytes) {
    const CStr attributes = RemoteAttributes(bytes);
    BenchSource source{&bytes};
    Disk().WriteFile(path.c_str(), int64_t(bytes.size()), BenchSource::Read, &source, true, false, &attributes, nullptr,
                     nullptr, 0, nullptr);
  }
  void DeleteRemoteTree(const std::string& path) {
    if (PathExists(Disk(), path.c_str())) Disk().DeleteDirectoryTree(path.c_str(), nullptr, 0, nullptr);
  }

  // One whole run of the folder.
  void Run(const BackupDirectoryConfig& folder) {
    QueuedSyncOperation operation(folder, &Disk(), nullptr, false, 0);
    SyncJob job(operation, host_);
    job.Run();
  }

 private:
  SyncBench()
      : disk_("bench-sync",
              [](BucketConfig& config) {
                config.encryptionKey.Set("bench sync key");
                config.maxCacheSize.Set(0);
              }),
        host_(disk_.Folder()) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL = ("http://127.0.0.1:" + std::to_string(server_.Port())).c_str();
    KestrelHosts::Set(hosts);
    std::string pattern = (fs::temp_directory_path() / "kd-bench-sync-XXXXXX").string();
    temp_ = mkdtemp(pattern.data()) ? pattern : std::string();
    std::atexit([] { fs::remove_all(Get().temp_); });
  }

  OkServer server_;
  BenchDisk<CountingDisk> disk_;
  BenchHost host_;
  std::string temp_;
};

// ---- the comparison

int FileCount() {
  const char* v = std::getenv("KD_SYNC_BENCH_FILES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 100000;
}

std::string TreeRoot() { return SyncBench::Get().Temp() + "/tree"; }

// Both sides: FileCount files of 16 to 48 bytes in 1,000 folders.
void BuildTree() {
  static bool built = false;
  if (built) return;
  built = true;
  SyncBench& b = SyncBench::Get();
  const int files = FileCount();
  b.EnsureRemoteFolder("/Tree");
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "/d" + std::to_string(f);
    fs::create_directories(TreeRoot() + folder);
    b.EnsureRemoteFolder("/Tree" + folder);
  }
  for (int i = 0; i < files; ++i) {
    const std::string relative = "/d" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".txt";
    const std::string bytes = Content(size_t(16 + i % 33), i);
    WriteLocal(TreeRoot() + relative, bytes);
    b.WriteRemote("/Tree" + relative, bytes);
  }
  SetFileTimes(TreeRoot().c_str(), kTime);
}

// Prepare and the comparison of one job; the plan is not carried out.
void Compare(benchmark::State& state, bool firstRun, bool changeSome) {
  BuildTree();
  SyncBench& b = SyncBench::Get();
  BackupDirectoryConfig folder;
  SyncBench::SetFolder(folder, TreeRoot(), "/Tree");
  int planned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (firstRun) fs::remove(TreeRoot() + "/" + SyncDB::kFileName);
    if (changeSome)
      for (int i = 0; i < FileCount(); i += 100)
        WriteLocal(TreeRoot() + "/d" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".txt",
                   Content(size_t(17 + i % 33), i + 1), kTime + 100);
    b.Disk().listings = 0;
    const int64_t before = ProcStatusKB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    state.ResumeTiming();

    QueuedSyncOperation operation(folder, &b.Disk(), nullptr, false, 0);
    SyncJob job(operation, b.Host());
    job.Prepare();
    const bool finished = job.PlanRun();
    job.Finish(finished && job.Plan().UploadCount() == 0);

    state.PauseTiming();
    planned = job.Plan().UploadCount();
    state.counters["rss_before_MB"] = double(before) / 1024;
    state.counters["peak_rss_MB"] = double(ProcStatusKB("VmHWM:")) / 1024;
    state.counters["listings_per_folder"] = double(b.Disk().listings.load()) / (kFolders + 1);
    state.counters["uploads_planned"] = planned;
    state.ResumeTiming();
  }
  state.counters["files"] = FileCount();
}

void BM_SyncCompareFirst(benchmark::State& state) { Compare(state, true, false); }
void BM_SyncCompareUnchanged(benchmark::State& state) { Compare(state, false, false); }
void BM_SyncCompareOnePercentChanged(benchmark::State& state) { Compare(state, false, true); }

// ---- transfers: a sync run beside the disk's own calls

// A sync folder with count files of size bytes on one side only.
struct TransferSet {
  std::string local;
  std::string remote;
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

TransferSet MakeSet(const char* name, int count, size_t size) {
  TransferSet set;
  set.local = SyncBench::Get().Temp() + "/" + name;
  set.remote = std::string("/") + name;
  for (int i = 0; i < count; ++i) {
    set.names.push_back("f" + std::to_string(i) + ".bin");
    set.contents.push_back(Content(size, i));
  }
  return set;
}

void ResetSides(const TransferSet& set, bool localFiles, bool remoteFiles) {
  SyncBench& b = SyncBench::Get();
  fs::remove_all(set.local);
  fs::create_directories(set.local);
  SetFileTimes(set.local.c_str(), kTime);
  b.DeleteRemoteTree(set.remote);
  b.EnsureRemoteFolder(set.remote);
  for (size_t i = 0; i < set.names.size(); ++i) {
    if (localFiles) WriteLocal(set.local + "/" + set.names[i], set.contents[i]);
    if (remoteFiles) b.WriteRemote(set.remote + "/" + set.names[i], set.contents[i]);
  }
}

int64_t SetBytes(const TransferSet& set) {
  int64_t bytes = 0;
  for (const std::string& c : set.contents) bytes += int64_t(c.size());
  return bytes;
}

void SyncTransfer(benchmark::State& state, const TransferSet& set, bool upload) {
  SyncBench& b = SyncBench::Get();
  BackupDirectoryConfig folder;
  SyncBench::SetFolder(folder, set.local, set.remote.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    ResetSides(set, upload, !upload);
    state.ResumeTiming();
    b.Run(folder);
  }
  state.SetBytesProcessed(state.iterations() * SetBytes(set));
  state.SetItemsProcessed(state.iterations() * int64_t(set.names.size()));
}

void DiskTransfer(benchmark::State& state, const TransferSet& set, bool write) {
  SyncBench& b = SyncBench::Get();
  ResetSides(set, false, !write);
  for (auto _ : state) {
    for (size_t i = 0; i < set.names.size(); ++i) {
      const std::string path = set.remote + "/" + set.names[i];
      if (write) {
        BenchSource source{&set.contents[i]};
        b.Disk().WriteFile(path.c_str(), int64_t(set.contents[i].size()), BenchSource::Read, &source, true, false,
                           nullptr, nullptr, nullptr, 0, nullptr);
      } else {
        int64_t received = 0;
        b.Disk().ReadFile(path.c_str(), BenchDiscard, &received, false, true, 0);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * SetBytes(set));
  state.SetItemsProcessed(state.iterations() * int64_t(set.names.size()));
}

const TransferSet& Large() {
  static const TransferSet set = MakeSet("large", 1, size_t(kLargeSize));
  return set;
}
const TransferSet& Small() {
  static const TransferSet set = MakeSet("small", kSmallFiles, kSmallSize);
  return set;
}

void BM_SyncUpload(benchmark::State& state) { SyncTransfer(state, Large(), true); }
void BM_DiskWrite(benchmark::State& state) { DiskTransfer(state, Large(), true); }
void BM_SyncDownload(benchmark::State& state) { SyncTransfer(state, Large(), false); }
void BM_DiskRead(benchmark::State& state) { DiskTransfer(state, Large(), false); }
void BM_SyncUploadSmall(benchmark::State& state) { SyncTransfer(state, Small(), true); }
void BM_DiskWriteSmall(benchmark::State& state) { DiskTransfer(state, Small(), true); }
void BM_SyncDownloadSmall(benchmark::State& state) { SyncTransfer(state, Small(), false); }
void BM_DiskReadSmall(benchmark::State& state) { DiskTransfer(state, Small(), false); }

}  // namespace

BENCHMARK(BM_SyncCompareFirst)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncCompareUnchanged)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncCompareOnePercentChanged)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncUpload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DiskWrite)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SyncDownload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DiskRead)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SyncUploadSmall)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DiskWriteSmall)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SyncDownloadSmall)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DiskReadSmall)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
