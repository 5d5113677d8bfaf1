/*
 * Gives tests a vault to run backups against, on a disk held in memory or on an S3 bucket. The
 * disk factory given to the manager picks the kind and hands it shared backend options with chunk
 * validation off. The memory disk can cut snapshot downloads short or leave one snapshot out of
 * the listing. Engine calls queue work and return, so a test opens the vault, acts, then waits for
 * idle before it looks at results.
 */
#include "tests/backup/VaultEngineSupport.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/KestrelDiskAdvS3.h"
#include "disk/OperationReport.h"
#include "net/BackendOptions.h"
#include "net/KestrelHosts.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/backup/VaultManagerSupport.h"

// ---- the disk in memory

namespace {

// Stands between a download and the real callback and lets only the first `left` bytes through.
// With 10 left and pieces of 8, it forwards 8, then 2, then nothing; the excess is dropped without
// an error, so the receiver just gets a short file.
struct CutSink {
  HTTPDataCallback data;
  void* context;
  int64_t left;

  static void Write(const char* bytes, int length, HTTPDataReceivedContext& http) {
    auto* self = static_cast<CutSink*>(http.userData);
    const int n = int(std::min<int64_t>(length, self->left));
    self->left -= n;
    // The copy carries the caller's own userData, since the one in `http` points to this sink.
    HTTPDataReceivedContext inner = http;
    inner.userData = self->context;
    if (n > 0) self->data(bytes, n, inner);
  }
};

}  // namespace

void FaultyVaultDisk::DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal,
                                             HTTPDataCallback data, void* context, int logID) {
  snapshotDownloads++;
  // Read once, so one download keeps to one limit; a negative value means no cut, while 0 delivers
  // no bytes.
  const int64_t cut = cutDownloadsAt.load();
  if (cut < 0) return AdvMemoryDisk::DownloadBackupDatabase(vaultGUID, sequence, cleanupJournal, data, context, logID);
  CutSink sink{data, context, cut};
  AdvMemoryDisk::DownloadBackupDatabase(vaultGUID, sequence, cleanupJournal, CutSink::Write, &sink, logID);
}

std::vector<BackupDatabaseInfo> FaultyVaultDisk::GetBackupDatabaseList(const char* vaultGUID) {
  std::vector<BackupDatabaseInfo> list = AdvMemoryDisk::GetBackupDatabaseList(vaultGUID);
  // Only the listing is filtered: a download that names the hidden number still goes through.
  const int hidden = hiddenSnapshot.load();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [hidden](const BackupDatabaseInfo& info) { return info.sequence == hidden; }),
             list.end());
  return list;
}

// ---- options

BackendOptions& NoValidationOptions() {
  // Built on the first call and shared by every later one. The check takes no lock, so the first
  // call must not run on two threads at once.
  static HttpStandin* server = nullptr;
  static BackendOptions* options = nullptr;
  if (!options) {
    server = new HttpStandin();
    server->SetOptions("<options><chunkvalidation>0</chunkvalidation></options>");
    const KestrelHostSettings saved = KestrelHosts::Get();
    KestrelHostSettings hosts = saved;
    hosts.onlineCheckURL = server->BaseURL().c_str();
    KestrelHosts::Set(hosts);
    options = new BackendOptions([](int) {});
    options->GetOption(kOptionChunkValidation, "1", nullptr);
    KestrelHosts::Set(saved);
    // The document is kept for the program; the stand-in is no longer needed.
    delete server;
    server = nullptr;
  }
  return *options;
}

// ---- the vault

TestVault::TestVault(int s3Port)
    : manager_([s3Port](const BucketConfig&) -> KestrelDiskBase* {
        KestrelDiskAdv* disk;
        if (s3Port == 0) {
          auto* memory = new FaultyVaultDisk();
          // Retries on the memory disk go on at once instead of sleeping.
          memory->SetRetrySleeper([](int) {});
          disk = memory;
        } else {
          disk = WithoutPauses(new KestrelDiskAdvS3());
        }
        disk->SetBackendOptions(&NoValidationOptions());
        return disk;
      }) {
  Settings().computerName.Set("Test Mac");
  config_ = &settings_.AddDisk(s3Port == 0 ? "memory-disk" : NewS3rverBucket());
  manager_.Start(*config_);
}

// The engine works on the manager's disk, so it is stopped and destroyed before the manager stops.
TestVault::~TestVault() {
  if (engine_) engine_->Stop();
  engine_.reset();
  manager_.Stop();
}

std::string TestVault::CacheFolder() const { return std::string(config_->GetCachePath().c_str()); }

std::vector<std::string> TestVault::VaultFiles() const { return FilesStartingWith(CacheFolder(), kTestVaultGUID); }

void TestVault::Create() {
  if (engine_) engine_->Stop();
  engine_ = std::make_unique<BlockBackupManager>();
  engine_->OpenVault(&Disk(), kTestVaultGUID, kVaultCreate);
}

// When opening throws, the progress reached so far is the answer, without waiting.
int TestVault::Reopen(int mode) {
  if (engine_) engine_->Stop();
  engine_.reset();
  engine_ = std::make_unique<BlockBackupManager>();
  try {
    engine_->OpenVault(&Disk(), kTestVaultGUID, mode);
  } catch (const KDException&) {
    return engine_->DownloadProgress();
  }
  return AwaitOpened();
}

// Neither wait's outcome is checked here, so callers judge by the progress returned.
int TestVault::AwaitOpened() {
  Eventually([&] {
    const int progress = engine_->DownloadProgress();
    return progress == kVaultReady || progress == kVaultFailed;
  });
  AwaitIdle();
  return engine_->DownloadProgress();
}

bool TestVault::AwaitIdle() {
  auto idle = [&] {
    OperationReport pending;
    engine_->FillPendingOperationReport(pending);
    return pending.Count() == 0 && !engine_->IsRunning();
  };
  // Twice, a little apart: an operation just taken from the queue is not yet active.
  for (int i = 0; i < 100; i++) {
    if (!Eventually(idle)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (idle()) return true;
  }
  // Reached only when work turned up again after each of 100 quiet moments.
  return false;
}

std::vector<int> TestVault::Snapshots() {
  std::vector<int> numbers;
  for (const BackupDatabaseInfo& info : Disk().GetBackupDatabaseList(kTestVaultGUID)) numbers.push_back(info.sequence);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void TestVault::PutSnapshot(int number, const std::string& bytes, bool journal) {
  StringSource source(bytes);
  Disk().UploadBackupDatabase(kTestVaultGUID, number, 0, journal, int64_t(bytes.size()), StringSource::Read, &source,
                              0);
}
