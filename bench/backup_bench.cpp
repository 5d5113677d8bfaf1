// Block backup runs into a vault on s3rver (started here, on 127.0.0.1): a 1 GiB tree of
// new data (64 files of 16 MiB), its rerun without changes, and 100,000 small files.
// Each run is one iteration; the counters give MB/s of the tree (or files/s), the time
// of each stage (search, file backup, removal and commit, snapshot, the rest) and the
// process's peak RSS.
// Run: scripts/install-peers.sh build-release, then build-release/bench/bench_backup_bench
// (KD_BENCH_S3RVER may name s3rver.js elsewhere).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupReporting.h"
#include "backup/BlockBackupManager.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/KestrelDiskAdvS3.h"
#include "disk/OperationReport.h"
#include "disk/OperationType.h"
#include "net/KestrelHosts.h"
#include "net/KestrelOnlineCheck.h"
#include "net/S3Request.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int kLargeFiles = 64;
constexpr int64_t kLargeFileSize = 16 * kMiB;
constexpr int kSmallFolders = 100;
constexpr int kSmallFilesPerFolder = 1000;
constexpr char kVault[] = "0b9e4c7a-1d2f-4a38-9c5e-bench-vault";

std::string TempPath(const std::string& tag) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-" + tag;
}

// A child process started here whose output announces its port, stopped with the
// program.
class Peer {
 public:
  // argv: the program and its arguments; marker: the text just before the port.
  Peer(const std::vector<std::string>& argv, const char* marker) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    stream_ = fdopen(out[0], "r");
    char line[512];
    while (stream_ && std::fgets(line, sizeof line, stream_)) {
      if (const char* at = std::strstr(line, marker)) {
        port_ = std::atoi(at + std::strlen(marker));
        break;
      }
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stream_) std::fclose(stream_);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* stream_ = nullptr;
};

// s3rver with a data folder of its own, and the backend options ("chunkvalidation" 0:
// that stage belongs to a later part of the engine) on a plain HTTP server, for the
// program's life.
class Servers {
 public:
  Servers() : data_(TempPath("s3rver")), options_(TempPath("options")) {
    const char* given = std::getenv("KD_BENCH_S3RVER");
    const std::string script = given ? given : "build-release/peers/node_modules/s3rver/bin/s3rver.js";
    if (access(script.c_str(), R_OK) != 0) {
      error_ = "s3rver not found at " + script + " (run scripts/install-peers.sh build-release)";
      return;
    }
    fs::create_directories(data_);
    fs::create_directories(options_);
    std::ofstream(options_ + "/options.txt") << "<options><chunkvalidation>0</chunkvalidation></options>";
    s3rver_ = std::make_unique<Peer>(
        std::vector<std::string>{"node", script, "-d", data_, "-a", "127.0.0.1", "-p", "0", "--service-endpoint",
                                 "localhost", "--allow-mismatched-signatures"},
        "listening on 127.0.0.1:");
    web_ = std::make_unique<Peer>(std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind",
                                                           "127.0.0.1", "--directory", options_},
                                  " port ");
    if (s3rver_->Port() == 0 || web_->Port() == 0) error_ = "s3rver or the options server did not start";
  }
  ~Servers() {
    s3rver_.reset();
    web_.reset();
    fs::remove_all(data_);
    fs::remove_all(options_);
  }
  int S3Port() const { return s3rver_ ? s3rver_->Port() : 0; }
  int WebPort() const { return web_ ? web_->Port() : 0; }
  const std::string& Error() const { return error_; }

 private:
  std::string data_;
  std::string options_;
  std::unique_ptr<Peer> s3rver_;
  std::unique_ptr<Peer> web_;
  std::string error_;
};

Servers& Server() {
  static Servers servers;
  return servers;
}

// A vault on a new bucket of the server, with its engine, and the times of the run's
// stages as a watcher thread sees them.
class BenchVault {
 public:
  explicit BenchVault(const std::string& bucket) : caches_(TempPath("caches-" + bucket)) {
    fs::create_directories(caches_);
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.s3UseHTTPS = false;
    hosts.s3Host = "s3.localhost";
    hosts.s3Port = Server().S3Port();
    hosts.s3XmlNamespace = "http://doc.s3.amazonaws.com/2006-03-01/";
    hosts.onlineCheckURL = CStr::Format("http://127.0.0.1:%d", Server().WebPort());
    KestrelHosts::Set(hosts);
    backupEventHostSetting.Set("127.0.0.1:9");
    S3Request maker;
    maker.SetCredentials("S3RVER", "S3RVER");
    maker.CreateAndSetBucket(bucket.c_str(), nullptr);

    root_.cacheDirectory.Set((caches_ + "/").c_str());
    root_.amazonAccounts.Append(ConfigAmazonAccount::Create("bench", "S3RVER", "S3RVER"));
    auto* config = new BucketConfig();
    config->bucketName.Set(bucket.c_str());
    config->accessKey.Set("S3RVER");
    config->accountType.Set(atAmazonPersonal);
    root_.AddBucket(config);
    disk_.Configure(config, nullptr, nullptr);
    engine_ = std::make_unique<BlockBackupManager>();
    engine_->OpenVault(&disk_, kVault, kVaultCreate);
  }
  ~BenchVault() {
    engine_.reset();
    disk_.Shutdown();
    fs::remove_all(caches_);
  }

  // Runs a backup of the folder; answers its seconds and adds the stage times.
  double Run(const std::string& folder, benchmark::State& state) {
    auto* job = new BackupJobConfig();
    job->jobName.Set("bench");
    job->backupJobGUID.Set("0123456789abcdef");
    job->backupJobType.Set(bjBlock);
    job->reportSummaries.Set(false);
    job->multipleUploads.Set(4);
    auto* directory = new BackupDirectoryConfig();
    directory->directoryName.Set(folder.c_str());
    job->AddBackupDirectory(directory);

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
    engine_->QueueBackup(job);
    // Idle twice in a row: nothing queued, nothing running.
    for (int idle = 0; idle < 2;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      OperationReport pending;
      engine_->FillPendingOperationReport(pending);
      idle = pending.Count() == 0 && !engine_->IsRunning() ? idle + 1 : 0;
    }
    done.store(true);
    watcher.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const char* names[5] = {"search_s", "files_s", "commit_s", "snapshot_s", "other_s"};
    for (int i = 0; i < 5; i++) state.counters[names[i]] = stage[i];
    return seconds;
  }

 private:
  std::string caches_;
  GlobalConfig root_;
  KestrelDiskAdvS3 disk_;
  std::unique_ptr<BlockBackupManager> engine_;
};

void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string buffer(kMiB, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t done = 0; done < size; done += kMiB) {
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&buffer[i], &x, 8);
    }
    out.write(buffer.data(), std::streamsize(std::min<int64_t>(kMiB, size - done)));
  }
}

double PeakRSSMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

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
