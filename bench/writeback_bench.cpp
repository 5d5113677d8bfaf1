// The write-back queue of an online disk over the plain test format in memory.
// BM_QueuedOperations: operations queued and carried out per second (each stores its
// row in cache.db and deletes it once done), against BM_CacheDBQueueRows, the same row
// inserted and deleted straight in cache.db: the cost of the queue around its rows.
// BM_QueuedWriteFile: the latency of WriteFile through the queue (copy into the file
// cache, synced, and the queued row) for 4 KiB and 16 MiB, p50 and p99 in microseconds,
// against BM_PlainCopy, the same bytes written and synced into a file of the cache folder.
// The online check is answered by a small server on 127.0.0.1.
// kd-bench-pair: BM_QueuedOperations BM_CacheDBQueueRows
// kd-bench-pair: BM_QueuedWriteFile BM_PlainCopy

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchOkServer.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/disk/support/PlainDisk.h"

namespace {

// Operations that cost the disk nothing, so the queue's own work is measured.
class IdleDisk : public PlainMemoryDisk {
 public:
  void ArchiveCleanup(int) override {}
};

// A disk in a temporary caches folder, its queue started.
class QueuedDisk {
 public:
  QueuedDisk() {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-writeback";
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL = ("http://127.0.0.1:" + std::to_string(server_.Port())).c_str();
    KestrelHosts::Set(hosts);
    root_.cacheDirectory.Set((folder_ + "/").c_str());
    root_.amazonAccounts.Append(ConfigAmazonAccount::Create("bench", "BENCHKEY", "BENCHSECRET"));
    auto* config = new BucketConfig();
    config->bucketName.Set("bench-disk");
    config->accessKey.Set("BENCHKEY");
    config->maxCacheSize.Set(4096);
    root_.AddBucket(config);
    disk_.Configure(config, nullptr, nullptr);
    disk_.SetOnlineCheck(&online_);
    queue_.Start(&disk_);
  }
  ~QueuedDisk() {
    queue_.Shutdown();
    disk_.Shutdown();
    online_.Stop();
    std::filesystem::remove_all(folder_);
  }
  KestrelDiskAsync& Queue() { return queue_; }
  IdleDisk& Disk() { return disk_; }
  std::string CacheFolder() const { return folder_ + "/bench-disk/"; }
  void Drain() {
    while (queue_.QueuedCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  OkServer server_;
  std::string folder_;
  GlobalConfig root_;
  KestrelOnlineCheck online_;
  IdleDisk disk_;
  KestrelDiskAsync queue_;
};

void BM_QueuedOperations(benchmark::State& state) {
  QueuedDisk disk;
  for (auto _ : state) disk.Queue().ArchiveCleanup(30);
  disk.Drain();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedOperations)->UseRealTime();

void BM_CacheDBQueueRows(benchmark::State& state) {
  QueuedDisk disk;
  CacheDB& db = disk.Disk().Database();
  QueuedOperation row;
  row.optype = ArchiveCleanup;
  row.path = "30";
  for (auto _ : state) {
    db.AddQueuedOperation(row);
    db.DeleteQueuedOperation(row.operationid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheDBQueueRows)->UseRealTime();

struct Bytes {
  std::string data;
  size_t at = 0;
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* bytes = static_cast<Bytes*>(self);
    const size_t n = std::min(size_t(maximum), bytes->data.size() - bytes->at);
    std::memcpy(buffer, bytes->data.data() + bytes->at, n);
    bytes->at += n;
    *count = int(n);
    return true;
  }
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_QueuedWriteFile(benchmark::State& state) {
  QueuedDisk disk;
  const std::string data(size_t(state.range(0)), 'w');
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    Bytes source{data};
    const std::string path = "/file-" + std::to_string(n++ % 4);
    const auto start = std::chrono::steady_clock::now();
    disk.Queue().WriteFile(path.c_str(), int64_t(data.size()), Bytes::Read, &source, false, true, nullptr, nullptr,
                           nullptr, 0, nullptr);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    // The uploads run meanwhile; at most a few copies wait, as with a steady caller.
    while (disk.Queue().QueuedCount() > 8) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  disk.Drain();
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_QueuedWriteFile)->Arg(4096)->Arg(16 << 20)->UseManualTime();

void BM_PlainCopy(benchmark::State& state) {
  QueuedDisk disk;
  const std::string data(size_t(state.range(0)), 'w');
  std::vector<double> micros;
  std::vector<char> buffer(KestrelDiskAsync::kCopyBlockSize);
  int n = 0;
  for (auto _ : state) {
    Bytes source{data};
    const std::string file = disk.CacheFolder() + "plain-" + std::to_string(n++ % 4);
    const auto start = std::chrono::steady_clock::now();
    FILE* out = std::fopen(file.c_str(), "wb");
    int64_t copied = 0;
    while (copied < state.range(0)) {
      int count = 0;
      Bytes::Read(buffer.data(), &count, int(std::min<int64_t>(state.range(0) - copied, int64_t(buffer.size()))),
                  &source);
      std::fwrite(buffer.data(), 1, size_t(count), out);
      copied += count;
    }
    std::fflush(out);
    fdatasync(fileno(out));
    std::fclose(out);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_PlainCopy)->Arg(4096)->Arg(16 << 20)->UseManualTime();

}  // namespace
