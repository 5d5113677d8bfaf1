// File-information lookups of an online disk through its directory cache, with 100,000
// cached entries: either one directory of 100,000 entries or 1,000 directories of 100.
// Each lookup splits the path into folder and name and asks the cache for the entry, as
// the disk's GetFileInfo does (directory lock, listing row, entry row). items_per_second
// counts lookups; scripts/bench.sh prints the ratio to the same two rows read straight
// from the cache database, the cost of the cache's own layer.
// kd-bench-pair: BM_GetFileInfo BM_CacheDBEntryLookup

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IDirectoryProvider.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr int kEntries = 100000;
constexpr int64_t kNow = 1700000000;

// Every listing is cached and current, so storage is never asked.
class NoStorage : public IDirectoryProvider {
 public:
  std::unique_ptr<DirectoryList> FetchDirectoryListing(const char*, CStr&, bool&) override { return nullptr; }
  bool FetchDirectoryObject(const char*, bool, CStr&, int64_t*) override { return false; }
  void TouchDirectory(const char*, CStr&) override {}
};

// A cache database with kEntries entries in the given number of directories, and the
// paths of all entries in random order.
class CachedDisk {
 public:
  explicit CachedDisk(int directories) {
    const char* tmp = std::getenv("TMPDIR");
    file_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-cache.db";
    Remove();
    db.SetClock([] { return kNow; });
    db.Open(file_.c_str());
    const int perDirectory = kEntries / directories;
    for (int d = 0; d < directories; d++) {
      const std::string dir = "/Documents/Projects/folder-" + std::to_string(d);
      DirectoryList list;
      for (int i = 0; i < perDirectory; i++) {
        const std::string path = dir + "/file-" + std::to_string(i) + ".txt";
        DirectoryEntry* e = list.AddEntry(path.c_str(), false, 1000 + i, kNow - i, 4096);
        e->SetMTime(kNow - i);
        paths.push_back(path);
      }
      db.AddDirectoryList(dir.c_str(), CStr("etag"), &list);
    }
    std::shuffle(paths.begin(), paths.end(), std::mt19937(42));
    cache.Configure(&storage_, &db, 120, -1);
  }
  ~CachedDisk() {
    db.Close();
    Remove();
  }

  CacheDB db;
  DirectoryCache cache;
  std::vector<std::string> paths;

 private:
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((file_ + suffix).c_str());
  }
  NoStorage storage_;
  std::string file_;
};

// Looks up every path in turn: lookup(disk, folder, leaf) gives the entry.
template <class Lookup>
void RunLookups(benchmark::State& state, Lookup lookup) {
  CachedDisk disk(static_cast<int>(state.range(0)));
  size_t i = 0;
  CStr folder, leaf;
  for (auto _ : state) {
    const std::string& path = disk.paths[i++ % disk.paths.size()];
    SplitPath(path.c_str(), folder, leaf, '/');
    std::unique_ptr<DirectoryEntry> entry = lookup(disk, folder, leaf);
    if (!entry) {
      state.SkipWithError("entry not found");
      break;
    }
    benchmark::DoNotOptimize(entry->fileSize);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetFileInfo(benchmark::State& state) {
  RunLookups(state, [](CachedDisk& disk, const CStr& folder, const CStr& leaf) {
    return disk.cache.GetEntry(folder.c_str(), leaf.c_str());
  });
}
BENCHMARK(BM_GetFileInfo)->Arg(1)->Arg(1000);

void BM_CacheDBEntryLookup(benchmark::State& state) {
  RunLookups(state, [](CachedDisk& disk, const CStr& folder, const CStr& leaf) {
    CacheEntryPtr listing = disk.db.GetCacheEntry(folder.c_str());
    return disk.db.GetDatabaseDirectoryEntry(listing->cacheID, leaf.c_str(), folder.c_str());
  });
}
BENCHMARK(BM_CacheDBEntryLookup)->Arg(1)->Arg(1000);

}  // namespace
