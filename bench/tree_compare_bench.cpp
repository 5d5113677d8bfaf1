// The demo's tree comparison: two equal trees of 4 folders with a 64 MiB file and 250
// small files each (256 MiB a tree) compared while walking them. Counters give MB/s of
// both trees and the process's peak RSS, which stays far below the trees' size.
// Run: build-release/bench/bench_tree_compare_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tools/LocalVault.h"
#include "tools/TreeCompare.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 4;
constexpr int kSmallFiles = 250;

// Every entry's time set to one value, so two trees made one after the other are equal.
void FixTimes(const std::string& root) {
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const auto& item : fs::recursive_directory_iterator(root))
    utimensat(AT_FDCWD, item.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int64_t MakeTree(const std::string& root) {
  int64_t bytes = 0;
  for (int f = 0; f < kFolders; f++) {
    const std::string folder = root + "/folder" + std::to_string(f);
    fs::create_directories(folder);
    localvault::WriteRandomFile(folder + "/large.bin", 64 * localvault::kMiB, uint64_t(f));
    bytes += 64 * localvault::kMiB;
    for (int i = 0; i < kSmallFiles; i++) {
      localvault::WriteTextFile(folder + "/small" + std::to_string(i) + ".txt", 4096, uint64_t(i));
      bytes += 4096;
    }
  }
  FixTimes(root);
  return bytes;
}

void BM_CompareTreesWhileWalking(benchmark::State& state) {
  const std::string work = localvault::TempPath("treecompare");
  const int64_t bytes = MakeTree(work + "/a");
  MakeTree(work + "/b");
  int64_t differences = 0;
  for (auto _ : state) {
    differences += CompareTreesWhileWalking(work + "/a", work + "/b", [](const std::string&) {}).differences;
  }
  if (differences != 0) state.SkipWithError("the trees differ");
  state.counters["MB/s"] =
      benchmark::Counter(double(2 * bytes) / double(localvault::kMiB), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak RSS MiB"] = localvault::PeakRSSMiB();
  fs::remove_all(work);
}
BENCHMARK(BM_CompareTreesWhileWalking)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
