// Block backup runs into a vault on s3rver (started here, on 127.0.0.1): a 1 GiB tree of
// new data (64 files of 16 MiB), its rerun without changes, and 100,000 small files.
// Each run is one iteration; the counters give MB/s of the tree (or files/s), the time
// of each stage (search, file backup, removal and commit, snapshot, the rest) and the
// process's peak RSS.
// Run: scripts/install-peers.sh build-release, then build-release/bench/bench_backup_bench
// (KD_BENCH_S3RVER may name s3rver.js elsewhere).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backup/engine/BlockBackupManager.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "tools/LocalVault.h"

namespace fs = std::filesystem;

namespace {

using localvault::kMiB;
using localvault::PeakRSSMiB;
using localvault::Servers;
using localvault::TempPath;
using localvault::WriteRandomFile;

constexpr int kLargeFiles = 64;
constexpr int64_t kLargeFileSize = 16 * kMiB;
constexpr int kSmallFolders = 100;
constexpr int kSmallFilesPerFolder = 1000;
constexpr char kVault[] = "0b9e4c7a-1d2f-4a38-9c5e-bench-vault";

Servers& Server() {
  static Servers servers(std::getenv("KD_BENCH_S3RVER") ? std::getenv("KD_BENCH_S3RVER")
                                                        : "build-release/peers/node_modules/s3rver/bin/s3rver.js");
  return servers;
}

// A vault on a new bucket of the server, with its engine, and the times of the run's
// stages as a watcher thread sees them.
class BenchVault {
 public:
  explicit BenchVault(const std::string& bucket) : vault_(Server(), bucket, kVault), engine_(&vault_.Engine()) {}

  // Runs a backup of the folder; answers its seconds and adds the stage times.
  double Run(const std::string& folder, benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    double stage[5] = {};  // search, files, removal and commit, snapshot, other
    std::thread watcher([&] {
      auto last = Clock::now();
      int current = 4;
      while (!done.load()) {
        int now = 4;
        const int backupState = engine_->GetBackupState();
        OperationReport report;
        engine_->FillOperationReport(report);
        const int type = report.Count() > 0 ? report.First()->opType : -1;
        if (type == OperationType::BackupSearch || backupState == bsSearching)
          now = 0;
        else if (backupState == bsFileBackup)
          now = 1;
        else if (backupState == bsRemoving || backupState == bsRemovalComplete)
          now = 2;
        else if (type == OperationType::VerifyDB || type == OperationType::CompressBackupDB ||
                 type == OperationType::UploadBackupDB)
          now = 3;
        const auto t = Clock::now();
        stage[current] += std::chrono::duration<double>(t - last).count();
        last = t;
        current = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stage[current] += std::chrono::duration<double>(Clock::now() - last).count();
    });
    vault_.Backup(folder);
    done.store(true);
    watcher.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const char* names[5] = {"search_s", "files_s", "commit_s", "snapshot_s", "other_s"};
    for (int i = 0; i < 5; i++) state.counters[names[i]] = stage[i];
    return seconds;
  }

 private:
  localvault::Vault vault_;
  BlockBackupManager* engine_;
};

void BM_BackupNewDataThenUnchangedRerun(benchmark::State& state) {
  if (!Server().Error().empty()) {
    state.SkipWithError(Server().Error().c_str());
    return;
  }
  const std::string tree = TempPath("large");
  fs::create_directories(tree);
  for (int i = 0; i < kLargeFiles; i++) WriteRandomFile(tree + "/f" + std::to_string(i), kLargeFileSize, i + 1);
  const double bytes = double(kLargeFiles * kLargeFileSize);
  const bool rerun = state.range(0) == 1;
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchVault vault("large-" + std::to_string(rerun) + "-" + std::to_string(++serial));
    if (rerun) vault.Run(tree, state);  // the first run's counters are replaced below
    state.ResumeTiming();
    const double seconds = vault.Run(tree, state);
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = bytes / kMiB / seconds;
  }
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  fs::remove_all(tree);
}
BENCHMARK(BM_BackupNewDataThenUnchangedRerun)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BackupSmallFiles(benchmark::State& state) {
  if (!Server().Error().empty()) {
    state.SkipWithError(Server().Error().c_str());
    return;
  }
  const std::string tree = TempPath("small");
  for (int d = 0; d < kSmallFolders; d++) {
    const std::string folder = tree + "/folder" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kSmallFilesPerFolder; f++)
      std::ofstream(folder + "/file" + std::to_string(f) + ".txt") << "small file " << d << "/" << f << "\n";
  }
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchVault vault("small-" + std::to_string(++serial));
    state.ResumeTiming();
    const double seconds = vault.Run(tree, state);
    state.SetIterationTime(seconds);
    state.counters["files/s"] = double(kSmallFolders * kSmallFilesPerFolder) / seconds;
  }
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  fs::remove_all(tree);
}
BENCHMARK(BM_BackupSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
