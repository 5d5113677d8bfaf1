// The cleanup of a vault on s3rver (started here, on 127.0.0.1): 10 or 50 weekly backups
// of a tree of 1 GiB (KD_BENCH_CLEANUP_MIB MiB) of random bytes in files of 16 MiB, 5 % of
// its bytes rewritten before each later backup, the retention set so that the older half
// of the backups has expired when the cleanup runs. The cleanup repacks in a local
// session ("serversidegc" 0) or on the gateway stand-in (tests/standins, over TLS with a
// CA made here), which copies the runs itself on s3rver. Counters: seconds of each stage
// (retention, plan, repack, snapshot: expiry, journal and snapshot uploads, deletions),
// repack MB/s over the old chunks repacked against a plain download and upload of the
// same chunks (copy_MB/s), and the process's peak RSS.
// Run: scripts/install-peers.sh build-release, then build-release/bench/bench_cleanup_bench
// from the source tree (KD_BENCH_S3RVER may name s3rver.js elsewhere, KD_BENCH_STANDINS
// the folder of gateway_standin.py).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "backup/db/BackupData.h"
#include "backup/engine/BlockBackupManager.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelLogSink.h"
#include "foundation/text/KestrelNumbers.h"
#include "tools/LocalVault.h"

namespace fs = std::filesystem;

namespace {

using localvault::kMiB;

constexpr int64_t kFileSize = 16 * kMiB;
constexpr int64_t kRegion = 256 * 1024;  // the unit of churn
constexpr char kVault[] = "3c5e7a9b-2d4f-4e61-8a0c-cleanup-bench";
constexpr char kCopyVault[] = "3c5e7a9b-2d4f-4e61-8a0c-copy-bench";
constexpr char kTicket[] = "bench-ticket";
constexpr char kLocalOptions[] =
    "<options><chunkvalidation>0</chunkvalidation><serversidegc>0</serversidegc></options>";
constexpr char kGatewayOptions[] = "<options><chunkvalidation>0</chunkvalidation></options>";

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

localvault::Servers& Server() {
  static localvault::Servers servers(EnvOr("KD_BENCH_S3RVER", "build-release/peers/node_modules/s3rver/bin/s3rver.js"));
  return servers;
}

// Backend options fetched from the servers while they serve document.
BackendOptions& Options(const std::string& document) {
  static std::map<std::string, std::unique_ptr<BackendOptions>> fetched;
  std::unique_ptr<BackendOptions>& options = fetched[document];
  if (!options) {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL = CStr::Format("http://127.0.0.1:%d", Server().WebPort());
    KestrelHosts::Set(hosts);
    Server().ServeOptions(document);
    options = std::make_unique<BackendOptions>();
    options->GetOption(kOptionServerSideGC, "1", nullptr);
  }
  return *options;
}

// The gateway stand-in over TLS with a CA of its own, which the process trusts.
class Gateway {
 public:
  Gateway() : folder_(localvault::TempPath("gateway-ca")) {
    fs::create_directories(folder_);
    const std::string d = folder_, q = " >/dev/null 2>&1";
    const std::string commands[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout " + d + "/ca.key -out " + d +
            "/ca.pem" + q,
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
            "/server.csr" + q,
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/ext.cnf" + q};
    for (const std::string& command : commands) {
      if (std::system(command.c_str()) != 0) {
        error_ = "could not make the gateway's certificate (openssl)";
        return;
      }
    }
    const std::string script = EnvOr("KD_BENCH_STANDINS", "tests/standins") + "/gateway_standin.py";
    peer_ = std::make_unique<localvault::Peer>(
        std::vector<std::string>{"python3", "-u", script, "--ticket", kTicket, "--s3",
                                 "s3.localhost:" + std::to_string(Server().S3Port()), "--cert", d + "/server.pem",
                                 "--key", d + "/server.key"},
        "listening on 127.0.0.1:");
    if (peer_->Port() == 0) error_ = "the gateway stand-in did not start (" + script + ")";
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.extraCABundle = (d + "/ca.pem").c_str();
    KestrelHosts::Set(hosts);
  }
  ~Gateway() {
    peer_.reset();
    fs::remove_all(folder_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(peer_ ? peer_->Port() : 0); }
  const std::string& Error() const { return error_; }

 private:
  std::string folder_;
  std::unique_ptr<localvault::Peer> peer_;
  std::string error_;
};

Gateway& SharedGateway() {
  static Gateway gateway;
  return gateway;
}

// When each "Cleanup: " line of the debug log came.
class StageLog : public KestrelLogSink {
 public:
  using Clock = std::chrono::steady_clock;
  void OnDebugPrint(const CStr& line) override {
    if (!line.Contains("Cleanup: ")) return;
    std::lock_guard<std::mutex> guard(lock_);
    marks_.push_back({std::string(line.c_str()), Clock::now()});
  }
  void OnException(int type, const KDException&, const CStr&) override {
    if (type == kReportWarning) warnings++;
  }
  void OnClearException(int) override {}
  // When the first line holding text came (the start when none did).
  Clock::time_point When(const char* text, Clock::time_point start) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [line, at] : marks_)
      if (line.find(text) != std::string::npos) return at;
    return start;
  }

  std::atomic<int> warnings{0};  // a gateway that would not open a session gives one

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// Rewrites regions of kRegion bytes at random places until 5 % of the tree changed.
void Churn(const std::string& tree, int files, int run) {
  std::mt19937_64 random(uint64_t(run) * 7919u + 1);
  const int64_t regions = int64_t(files) * kFileSize / 20 / kRegion;
  std::string bytes(kRegion, '\0');
  for (int64_t r = 0; r < regions; r++) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t x = random();
      std::memcpy(&bytes[i], &x, 8);
    }
    const std::string path = tree + "/f" + std::to_string(random() % uint64_t(files));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(random() % uint64_t(kFileSize / kRegion)) * kRegion);
    file.write(bytes.data(), std::streamsize(bytes.size()));
  }
}

int64_t QueryInt(BlockBackupManager& engine, const std::string& sql) {
  int rows = 0, columns = 0;
  char** table = engine.Database().GetTable(sql.c_str(), &rows, &columns);
  const int64_t value = rows > 0 && table[columns] ? std::atoll(table[columns]) : 0;
  BaseDB::FreeTable(table);
  return value;
}

std::vector<int64_t> QueryIds(BlockBackupManager& engine, const std::string& sql) {
  int rows = 0, columns = 0;
  char** table = engine.Database().GetTable(sql.c_str(), &rows, &columns);
  std::vector<int64_t> ids;
  for (int row = 1; row <= rows; row++) ids.push_back(std::atoll(table[row * columns]));
  BaseDB::FreeTable(table);
  return ids;
}

struct Sink {
  std::string data;
  static void Write(const char* bytes, int length, HTTPDataReceivedContext& context) {
    static_cast<Sink*>(context.userData)->data.append(bytes, size_t(length));
  }
};

struct Source {
  const std::string* data;
  size_t at = 0;
  static bool Read(char* buffer, int* got, int wanted, void* self) {
    auto* source = static_cast<Source*>(self);
    const size_t n = std::min(size_t(wanted), source->data->size() - source->at);
    std::memcpy(buffer, source->data->data() + source->at, n);
    source->at += n;
    *got = int(n);
    return true;
  }
};

// args: number of backups; 1 for gateway sessions.
void BM_Cleanup(benchmark::State& state) {
  if (!Server().Error().empty()) {
    state.SkipWithError(Server().Error().c_str());
    return;
  }
  const int backups = int(state.range(0));
  const bool gateway = state.range(1) == 1;
  if (gateway && !SharedGateway().Error().empty()) {
    state.SkipWithError(SharedGateway().Error().c_str());
    return;
  }
  const int64_t treeMiB = std::atoll(EnvOr("KD_BENCH_CLEANUP_MIB", "1024").c_str());
  const int files = int(std::max<int64_t>(1, treeMiB * kMiB / kFileSize));
  const int retentionDays = 7 * (backups / 2 - 1);

  std::atomic<int64_t> shift{0};
  localvault::VaultSetup setup;
  setup.options = &Options(gateway ? kGatewayOptions : kLocalOptions);
  if (gateway) {
    setup.gatewayHost = SharedGateway().Host();
    setup.loginTicket = kTicket;
  }
  setup.clock = [&shift] { return GetCurrentTime() + shift.load(); };
  const std::string name = "cleanup-" + std::to_string(backups) + (gateway ? "-gateway" : "-local");
  const std::string tree = localvault::TempPath(name);
  fs::create_directories(tree);
  for (int i = 0; i < files; i++)
    localvault::WriteRandomFile(tree + "/f" + std::to_string(i), kFileSize, uint64_t(i) + 1);

  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    localvault::Vault vault(Server(), name, kVault, setup);
    BlockBackupManager& engine = vault.Engine();
    // Day 0 lies half a day into a week of the vault; backup k runs on day 7k.
    const int64_t offset = QueryInt(engine, "select intvalue from keyvalues where key = 'gcoffset'");
    const int64_t now = GetCurrentTime();
    const int64_t dayZero = now + ((43200 - (now + offset) % kSecondsPerWeek) + kSecondsPerWeek) % kSecondsPerWeek;
    const auto setDay = [&](int day) { shift = dayZero + int64_t(day) * kSecondsPerDay - GetCurrentTime(); };
    for (int run = 0; run < backups; run++) {
      if (run > 0) Churn(tree, files, run);
      setDay(7 * run);
      BackupJobConfig* job = localvault::Vault::NewJob(tree);
      job->archiveCleanupConfig.archiveDuration.Set(retentionDays);
      vault.Backup(job);
    }
    setDay(7 * (backups - 1) + 1);

    // The chunks the cleanup will repack (a quarter dead or more, some of it live), and
    // a plain copy of them to another vault's folder.
    const std::string d = std::to_string(engine.GetWeekIndex());
    const std::string dead =
        "coalesce((select sum(size) from blocks b where b.chunkid = c.chunkid and b.cleanupindex < " + d + "), 0)";
    const std::vector<int64_t> repacked = QueryIds(
        engine, "select chunkid from chunks c where " + dead + " * 100 / totalsize >= 25 and " + dead + " < totalsize");
    int64_t repackedBytes = 0;
    const auto copyStart = std::chrono::steady_clock::now();
    for (int64_t id : repacked) {
      Sink sink;
      vault.Disk().DownloadChunk(kVault, id, Sink::Write, &sink, 0);
      Source source{&sink.data};
      vault.Disk().UploadChunk(kCopyVault, id, int64_t(sink.data.size()), Source::Read, &source, 0);
      repackedBytes += int64_t(sink.data.size());
    }
    const double copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();
    for (int64_t id : repacked) vault.Disk().DeleteChunk(kCopyVault, id, 0);

    StageLog log;
    SetApplicationEventsSink(&log);
    SetDebugLevel(4);
    state.ResumeTiming();
    const auto start = StageLog::Clock::now();
    auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
    BackupJobConfig* job = localvault::Vault::NewJob(tree);
    job->archiveCleanupConfig.archiveDuration.Set(retentionDays);
    jobs->Append(job);
    engine.StartGarbageCollection(jobs);
    vault.WaitIdle();
    const auto end = StageLog::Clock::now();
    state.PauseTiming();
    SetDebugLevel(3);
    SetApplicationEventsSink(nullptr);

    const auto seconds = [](StageLog::Clock::time_point a, StageLog::Clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    const char* marks[] = {"Cleanup: retention applied", "Cleanup: plan of", "Cleanup: repack done",
                           "Cleanup: snapshot", "Cleanup: deletions done"};
    const char* names[] = {"retention_s", "plan_s", "repack_s", "snapshot_s", "deletions_s"};
    auto last = start;
    for (int i = 0; i < 5; i++) {
      const auto at = log.When(marks[i], last);
      state.counters[names[i]] = seconds(last, at);
      last = at;
    }
    state.SetIterationTime(seconds(start, end));
    const double repackSeconds = state.counters["repack_s"];
    state.counters["repacked_MiB"] = double(repackedBytes) / kMiB;
    state.counters["repack_MB/s"] = repackSeconds > 0 ? double(repackedBytes) / kMiB / repackSeconds : 0;
    state.counters["copy_MB/s"] = copySeconds > 0 ? double(repackedBytes) / kMiB / copySeconds : 0;
    state.counters["warnings"] = log.warnings.load();
    state.counters["expired_backups"] =
        double(backups - QueryInt(engine, "select count(*) from backups where state = 1"));
    if (vault.Log().Last().rfind("CLEANUP,", 0) != 0) failure = "cleanup: " + vault.Log().Last();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = localvault::PeakRSSMiB();
  fs::remove_all(tree);
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_Cleanup)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
