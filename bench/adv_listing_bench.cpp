// Listing a format 2.0 directory of 10,000 files from a bucket held in memory, with
// plain and with encrypted names: one prefix listing whose every pointer-object name is
// parsed, its attributes decoded, its name decrypted (AES-256-CBC) when names are
// encrypted, and the list sorted for duplicate names. items_per_second counts listed
// entries; scripts/bench.sh prints the ratio of each to the storage's listing alone.
// kd-bench-pair: BM_ListDirectory BM_StorageListingOnly

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "disk/AdvObjectNames.h"
#include "disk/DirectoryList.h"
#include "tests/disk/AdvDisk.h"

namespace {

constexpr int kFiles = 10000;

// A configured disk in a temporary caches folder (removed at exit) holding the directory
// "/big" of kFiles pointer objects.
class BenchDisk {
 public:
  explicit BenchDisk(bool encryptNames) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kd-bench-adv-XXXXXX";
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string();
    root_.cacheDirectory.Set((folder_ + "/").c_str());
    root_.amazonAccounts.Append(ConfigAmazonAccount::Create("bench", "BENCH", "bench secret"));
    auto* config = new BucketConfig();
    config->bucketName.Set("bench-adv");
    config->accessKey.Set("BENCH");
    config->accountType.Set(atAmazonPersonal);
    if (encryptNames) config->encryptionKey.Set("bench disk key");
    root_.AddBucket(config);
    disk_.Configure(config, nullptr, nullptr);
    if (encryptNames) disk_.ChangeBucketPassword("", "bench disk key", true, nullptr);
    disk_.CreateDirectory("/big", 0);
    CStr parent;
    disk_.GetMarkerForPath("/big", parent);
    for (int i = 0; i < kFiles; i++) {
      CStr attributes;
      attributes.SetPair("mtime", std::to_string(1700000000 + i).c_str());
      attributes.SetPair("md5", "5d41402abc4b2a76b9719d911017c592");
      const CStr marker = KestrelDiskAdv::NewMarker();
      const std::string leaf = "Quarterly report " + std::to_string(i) + ".pdf";
      const CStr name =
          disk_.BuildPointerObjectName(leaf.c_str(), marker.c_str(), parent.c_str(), false, 100000 + i, 0, attributes);
      disk_.Storage().Put(name.c_str(), std::string(16, 'p'));
    }
    prefix_ = std::string(parent.c_str()) + "/";
  }
  ~BenchDisk() {
    disk_.Shutdown();
    if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  AdvMemoryDisk& Disk() { return disk_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string folder_;
  GlobalConfig root_;
  AdvMemoryDisk disk_;
  std::string prefix_;
};

BenchDisk& Shared(bool encryptNames) {
  static BenchDisk* const plain = new BenchDisk(false);
  static BenchDisk* const encrypted = new BenchDisk(true);
  return encryptNames ? *encrypted : *plain;
}

void BM_ListDirectory(benchmark::State& state) {
  BenchDisk& bench = Shared(state.range(0) != 0);
  CStr version("known");  // as the directory cache passes it: no version query
  for (auto _ : state) {
    bool touched = false;
    std::unique_ptr<DirectoryList> list = bench.Disk().FetchDirectoryListing("/big", version, touched);
    if (!list || list->Count() != kFiles) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(list.get());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetLabel(state.range(0) ? "encrypted names" : "plain names");
}

bool CountObject(FoundObjectType, const char*, int64_t, int64_t, const char*, void* count) {
  ++*static_cast<int*>(count);
  return true;
}

// The reference: the same prefix listing with nothing done per name.
void BM_StorageListingOnly(benchmark::State& state) {
  BenchDisk& bench = Shared(state.range(0) != 0);
  for (auto _ : state) {
    int count = 0;
    bench.Disk().Storage().GetObjectListCB(bench.Prefix().c_str(), CountObject, &count, nullptr, 0, nullptr);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_ListDirectory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageListingOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
