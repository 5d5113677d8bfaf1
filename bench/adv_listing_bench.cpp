// Listing a format 2.0 directory of 10,000 files from a bucket held in memory, with
// plain and with encrypted names: one prefix listing whose every pointer-object name is
// parsed, its attributes decoded, its name decrypted (AES-256-CBC) when names are
// encrypted, and the list sorted for duplicate names. items_per_second counts listed
// entries; scripts/bench.sh prints the ratio of each to the storage's listing alone.
// kd-bench-pair: BM_ListDirectory BM_StorageListingOnly

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchDisk.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "tests/disk/support/AdvDisk.h"

namespace {

constexpr int kFiles = 10000;

// A disk holding the directory "/big" of kFiles pointer objects (never destroyed:
// benchmarks run to the exit).
class ListedDisk {
 public:
  explicit ListedDisk(bool encryptNames)
      : bench_("bench-adv", [encryptNames](BucketConfig& config) {
          if (encryptNames) config.encryptionKey.Set("bench disk key");
        }) {
    AdvMemoryDisk& disk = bench_.Get();
    if (encryptNames) disk.ChangeBucketPassword("", "bench disk key", true, nullptr);
    disk.CreateDirectory("/big", 0);
    CStr parent;
    disk.GetMarkerForPath("/big", parent);
    for (int i = 0; i < kFiles; i++) {
      CStr attributes;
      attributes.SetPair("mtime", std::to_string(1700000000 + i).c_str());
      attributes.SetPair("md5", "5d41402abc4b2a76b9719d911017c592");
      const CStr marker = KestrelDiskAdv::NewMarker();
      const std::string leaf = "Quarterly report " + std::to_string(i) + ".pdf";
      const CStr name =
          disk.BuildPointerObjectName(leaf.c_str(), marker.c_str(), parent.c_str(), false, 100000 + i, 0, attributes);
      disk.Storage().Put(name.c_str(), std::string(16, 'p'));
    }
    prefix_ = std::string(parent.c_str()) + "/";
  }
  AdvMemoryDisk& Disk() { return bench_.Get(); }
  const std::string& Prefix() const { return prefix_; }

 private:
  BenchDisk<AdvMemoryDisk> bench_;
  std::string prefix_;
};

ListedDisk& Shared(bool encryptNames) {
  static ListedDisk* const plain = new ListedDisk(false);
  static ListedDisk* const encrypted = new ListedDisk(true);
  return encryptNames ? *encrypted : *plain;
}

void BM_ListDirectory(benchmark::State& state) {
  ListedDisk& bench = Shared(state.range(0) != 0);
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
  ListedDisk& bench = Shared(state.range(0) != 0);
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
