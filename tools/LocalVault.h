// A backup vault on this machine for the demo and the benchmarks: s3rver and a small web
// server for the backend options started here on 127.0.0.1 (children of this process,
// stopped with it, killed by the kernel when it dies), a format 2.0 disk on a new bucket
// of s3rver, encrypted with a password when one is given, the vault's engine, backup runs
// and restores that the caller waits for, and sample data. Header-only, as the
// benchmarks' other helpers.
//
// One thread (the caller's) drives it; the engine's worker runs the operations.
#pragma once

#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationReport.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/storage/S3Request.h"

namespace localvault {

constexpr int64_t kMiB = 1048576;

// "<TMPDIR or /tmp>/kd-<tag>-<pid>".
inline std::string TempPath(const std::string& tag) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kd-" + tag + "-" + std::to_string(getpid());
}

// A password for a new vault: 20 characters from RAND_bytes (100 bits) in groups of five,
// without look-alike characters. Empty when the generator fails.
inline std::string NewPassword() {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";  // 32
  unsigned char random[20];
  if (RAND_bytes(random, sizeof random) != 1) return "";
  std::string password;
  for (size_t i = 0; i < sizeof random; i++) {
    if (i > 0 && i % 5 == 0) password += '-';
    password += kAlphabet[random[i] % 32];
  }
  return password;
}

// A child process whose output announces its port after marker; killed with its group
// when the object goes, and by the kernel when this process dies.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const char* marker) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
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
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* stream_ = nullptr;
};

// s3rver with a data folder, and the backend options ("chunkvalidation" 0) on a plain web
// server. s3rverScript: s3rver.js (see scripts/install-peers.sh). The data folder is a
// temporary one removed with the object, or dataFolder, which stays.
class Servers {
 public:
  explicit Servers(const std::string& s3rverScript, const std::string& dataFolder = "")
      : data_(dataFolder.empty() ? TempPath("s3rver") : dataFolder),
        keepData_(!dataFolder.empty()),
        options_(TempPath("options")) {
    if (access(s3rverScript.c_str(), R_OK) != 0) {
      error_ = "s3rver not found at " + s3rverScript + " (run scripts/install-peers.sh build-release)";
      return;
    }
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(options_);
    std::ofstream(options_ + "/options.txt") << "<options><chunkvalidation>0</chunkvalidation></options>";
    s3rver_ = std::make_unique<Peer>(
        std::vector<std::string>{"node", s3rverScript, "-d", data_, "-a", "127.0.0.1", "-p", "0", "--service-endpoint",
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
    if (!keepData_) std::filesystem::remove_all(data_);
    std::filesystem::remove_all(options_);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  int S3Port() const { return s3rver_ ? s3rver_->Port() : 0; }
  int WebPort() const { return web_ ? web_->Port() : 0; }
  // Serves document as the backend options from now on.
  void ServeOptions(const std::string& document) { std::ofstream(options_ + "/options.txt") << document; }
  const std::string& Error() const { return error_; }

 private:
  std::string data_;
  bool keepData_;
  std::string options_;
  std::unique_ptr<Peer> s3rver_;
  std::unique_ptr<Peer> web_;
  std::string error_;
};

// The summaries of the runs and restores (the engine's run logs), nothing on disk.
class SummaryLog : public IKDActivityLog {
 public:
  void LogOperation(int64_t, int, const char*, const char* path, int64_t, int64_t, int64_t, int, const char* result,
                    const char* details) override {
    if (!result || std::strcmp(result, "OK") == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    failed_.push_back(std::string(result) + " " + (path ? path : "") + ": " + (details ? details : ""));
  }
  int64_t OpenBackupLog() override { return ++last_; }
  void CloseBackupLog(int64_t, int64_t, int, const char*, int totalFileCount, int64_t totalBackupSize, int, int64_t,
                      int errorCount, const char* result, const char*) override {
    std::lock_guard<std::mutex> guard(lock_);
    results_.push_back(std::string(result) + ", " + std::to_string(totalFileCount) + " entries, " +
                       std::to_string(totalBackupSize) + " bytes, " + std::to_string(errorCount) + " errors");
    outcomes_.push_back(std::string(result) + ", " + std::to_string(errorCount) + " errors");
    errors_ += errorCount;
  }
  // The last run's summary with the engine's own counts (a backup counts the files and
  // links it read, a restore what it wrote), or only its result and errors.
  std::string Last() {
    std::lock_guard<std::mutex> guard(lock_);
    return results_.empty() ? std::string() : results_.back();
  }
  std::string LastOutcome() {
    std::lock_guard<std::mutex> guard(lock_);
    return outcomes_.empty() ? std::string() : outcomes_.back();
  }
  int Errors() {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  // The operation lines that did not end "OK", in order.
  std::vector<std::string> Failed() {
    std::lock_guard<std::mutex> guard(lock_);
    return failed_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> results_;   // guarded by lock_
  std::vector<std::string> outcomes_;  // guarded by lock_
  std::vector<std::string> failed_;    // guarded by lock_
  int errors_ = 0;                     // guarded by lock_
  std::atomic<int> last_{0};
};

// What a Vault may have besides the defaults.
struct VaultSetup {
  // The disk's backend options (null: the process's).
  BackendOptions* options = nullptr;
  // The account's storage gateway ("host:port") and login ticket; empty: none.
  std::string gatewayHost;
  std::string loginTicket;
  // The engine's wall clock (empty: the system clock).
  BlockBackupManager::WallClock clock;
  // The disk's password (empty: not encrypted); its key file is written before the vault
  // is made.
  std::string password;
  // A folder that keeps the vault's local files (its caches folder) and this computer's
  // settings id from one process to the next; empty: a temporary one, removed with the
  // Vault. With open, the vault made there by an earlier process (on its bucket) is
  // opened, as the service opens its configured vault when it starts, in place of a new
  // one.
  std::string stateFolder;
  bool open = false;
  // s3rver speaks TLS with a certificate of this CA (a PEM file; its names: localhost,
  // s3.localhost and *.s3.localhost); empty: plain HTTP.
  std::string tlsCA;
};

// A new vault on a new bucket of the servers, with its engine. The hosts of the process
// point at the servers from then on; events go nowhere.
class Vault {
 public:
  Vault(const Servers& servers, const std::string& bucket, const char* vaultGUID, const VaultSetup& setup = {})
      : Vault(servers.S3Port(), servers.WebPort(), bucket, vaultGUID, setup) {}
  // The same on servers this process did not start: s3rver at s3Port (plain HTTP unless
  // setup.tlsCA is given), and a web server whose "/options.txt" holds the backend options
  // at webPort.
  Vault(int s3Port, int webPort, const std::string& bucket, const char* vaultGUID, const VaultSetup& setup = {})
      : caches_(setup.stateFolder.empty() ? TempPath("caches-" + bucket) : setup.stateFolder + "/caches",
                setup.stateFolder.empty()) {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.s3UseHTTPS = !setup.tlsCA.empty();
    if (!setup.tlsCA.empty()) hosts.extraCABundle = setup.tlsCA.c_str();
    hosts.s3Host = "s3.localhost";
    hosts.s3Port = s3Port;
    hosts.onlineCheckURL = CStr::Format("http://127.0.0.1:%d", webPort);
    KestrelHosts::Set(hosts);
    backupEventHostSetting.Set("127.0.0.1:9");
    if (!setup.open) {
      S3Request maker;
      maker.SetCredentials("S3RVER", "S3RVER");
      maker.CreateAndSetBucket(bucket.c_str(), nullptr);
    }
    if (!setup.stateFolder.empty()) {
      // The vault's owner is this computer's settings: the same id in every process.
      const std::string idFile = setup.stateFolder + "/config-guid";
      std::string id;
      std::ifstream(idFile) >> id;
      if (id.empty())
        std::ofstream(idFile) << root_.configGUID.value.c_str();
      else
        root_.configGUID.Set(id.c_str());
    }

    root_.cacheDirectory.Set((caches_.path + "/").c_str());
    root_.amazonAccounts.Append(ConfigAmazonAccount::Create("local", "S3RVER", "S3RVER"));
    auto* config = new BucketConfig();
    config->bucketName.Set(bucket.c_str());
    config->accessKey.Set("S3RVER");
    config->accountType.Set(atAmazonPersonal);
    if (!setup.gatewayHost.empty()) {
      root_.loginTicket.Set(setup.loginTicket.c_str());
      root_.featureBits.Set(root_.featureBits.value | kAccountFeatureGateway);
      config->plusServer.Set(setup.gatewayHost.c_str());
    }
    if (!setup.password.empty()) config->encryptionKey.Set(setup.password.c_str());
    root_.AddBucket(config);
    disk_.Configure(config, nullptr, nullptr);
    if (!setup.password.empty() && !setup.open) disk_.ChangeBucketPassword("", setup.password.c_str(), false, nullptr);
    disk_.SetLogger(&log_);
    // Cleanups repack on this machine when the gateway is not used.
    InstallCleanupCollector(disk_);
    if (setup.options) disk_.SetBackendOptions(setup.options);
    engine_ = std::make_unique<BlockBackupManager>();
    if (setup.clock) engine_->SetWallClock(setup.clock);
    engine_->OpenVault(&disk_, vaultGUID, setup.open ? kVaultConfigured : kVaultCreate);
  }
  ~Vault() {
    engine_.reset();
    disk_.Shutdown();
  }
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  BlockBackupManager& Engine() { return *engine_; }
  KestrelDiskAdvS3& Disk() { return disk_; }
  SummaryLog& Log() { return log_; }

  // A block job of one folder, without reports.
  static BackupJobConfig* NewJob(const std::string& folder) {
    auto* job = new BackupJobConfig();
    job->jobName.Set("local");
    job->backupJobGUID.Set("0123456789abcdef");
    job->backupJobType.Set(bjBlock);
    job->reportSummaries.Set(false);
    auto* directory = new BackupDirectoryConfig();
    directory->directoryName.Set(folder.c_str());
    job->AddBackupDirectory(directory);
    return job;
  }

  // Queues the job's backup run (the engine takes the job) and waits for it; seconds.
  double Backup(BackupJobConfig* job) {
    const auto start = std::chrono::steady_clock::now();
    engine_->QueueBackup(job);
    WaitIdle();
    return Seconds(start);
  }
  double Backup(const std::string& folder) { return Backup(NewJob(folder)); }

  // The newest completed backup's id, 0 when there is none.
  int NewestBackup() {
    std::unique_ptr<BackupInfoList> backups(engine_->GetBackupList());
    const int id = backups->First() ? backups->First()->backupId : 0;
    backups->RemoveAll(true);
    return id;
  }

  // Restores the folder of a backup into destination (a folder item) and waits; seconds.
  double Restore(int backupId, const std::string& folder, const std::string& destination) {
    auto* list = new RestoreFileList;
    list->AddFile(folder.c_str(), destination.c_str(), true, false, backupId, true, 0);
    const auto start = std::chrono::steady_clock::now();
    engine_->QueueRestore(list);
    WaitIdle();
    return Seconds(start);
  }

  // Idle twice in a row, 2 ms apart: nothing queued, nothing running. The steps' times
  // include up to twice this pause.
  void WaitIdle() {
    for (int idle = 0; idle < 2;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      OperationReport pending;
      engine_->FillPendingOperationReport(pending);
      idle = pending.Count() == 0 && !engine_->IsRunning() ? idle + 1 : 0;
    }
  }

 private:
  static double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Made first and removed last, also when the constructor throws.
  struct OwnedFolder {
    OwnedFolder(std::string folder, bool owned) : path(std::move(folder)), owned(owned) {
      std::filesystem::create_directories(path);
    }
    ~OwnedFolder() {
      std::error_code ignored;
      if (owned) std::filesystem::remove_all(path, ignored);
    }
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    std::string path;
    bool owned;
  };

  OwnedFolder caches_;
  GlobalConfig root_;
  KestrelDiskAdvS3 disk_;
  SummaryLog log_;
  std::unique_ptr<BlockBackupManager> engine_;
};

// size bytes of a seeded xorshift stream (incompressible), written in 1 MiB pieces.
inline void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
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

// size bytes of seeded words and spaces (deflates to about a third).
inline void WriteTextFile(const std::string& path, int64_t size, uint64_t seed) {
  static const char* const kWords[] = {"vault", "chunk",  "block", "restore", "backup", "the",  "of",   "a",
                                       "file",  "folder", "time",  "bytes",   "key",    "data", "copy", "\n"};
  std::ofstream out(path, std::ios::binary);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::string buffer;
  buffer.reserve(kMiB + 16);
  for (int64_t done = 0; done < size;) {
    buffer.clear();
    while (int64_t(buffer.size()) < std::min<int64_t>(kMiB, size - done)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      buffer += kWords[x % 16];
      buffer += ' ';
    }
    buffer.resize(size_t(std::min<int64_t>(kMiB, size - done)));
    out.write(buffer.data(), std::streamsize(buffer.size()));
    done += int64_t(buffer.size());
  }
}

inline double PeakRSSMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace localvault
