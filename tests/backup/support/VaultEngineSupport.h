// A backup vault with its engine for the tests of snapshots and backup runs: a format 2.0
// disk on a bucket in memory (whose snapshot downloads can be cut short and whose listing
// can hide a snapshot) or on s3rver (through a port the test gives, the fault proxy),
// started as the per-disk manager starts it, with backend options that leave chunk
// validation on and switch gateway cleanups off, and the vault's BlockBackupManager.
// Used from the test thread; the engine's worker runs the queued operations.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "disk/base/KestrelDiskS3.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "foundation/base/KestrelSetting.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/DiskTestSupport.h"

constexpr const char* kTestVaultGUID = "7d6c5b4a-3928-4716-a5b4-c3d2e1f00a1b";

class FaultyVaultDisk : public AdvMemoryDisk {
 public:
  // Each snapshot download delivers at most this many bytes and then ends without an
  // error (-1: the whole snapshot).
  std::atomic<int64_t> cutDownloadsAt{-1};
  // Left out of the snapshot listing (-1: none), by the next hiddenListings listings
  // (-1: by every one), as by a store whose listings lag behind its writes.
  std::atomic<int> hiddenSnapshot{-1};
  std::atomic<int> hiddenListings{-1};
  std::atomic<int> snapshotDownloads{0};

  // Called on the engine's thread before each snapshot or journal upload and each chunk
  // deletion goes ahead (set before the engine runs); a throw fails the call.
  std::function<void(int sequence, bool journal)> onDatabaseUpload;
  std::function<void(int64_t chunkId)> onDeleteChunk;
  // Called before each repack step of a cleanup session goes ahead.
  std::function<void(int64_t chunkId)> onRepack;

  void DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal, HTTPDataCallback data,
                              void* context, int64_t logID) override;
  std::vector<BackupDatabaseInfo> GetBackupDatabaseList(const char* vaultGUID) override;
  int64_t UploadBackupDatabase(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal, int64_t size,
                               HTTPBodySource source, void* context, int64_t logID) override;
  void DeleteChunk(const char* vaultGUID, int64_t chunkID, int64_t logID) override;
  // When each snapshot listing was asked for, in milliseconds of the current KClock.
  std::vector<int64_t> SnapshotListingTimes();

  // The cleanup-session calls so far: "start", "create <id>", "repack <id>", "upload <id>",
  // "complete".
  std::vector<std::string> SessionCalls();
  void ClearSessionCalls();
  CStr GCStart(const char* vaultGUID, int64_t logID, const std::atomic<bool>* cancel = nullptr) override;
  void GCCreateChunk(const char* sessionID, int64_t chunkID, int64_t logID) override;
  bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, const char* repackText,
                                int64_t logID) override;
  bool GCUploadChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, int64_t logID) override;
  void GCComplete(const char* sessionID, int64_t logID) override;

 private:
  void RecordSessionCall(const std::string& call);
  std::mutex sessionLock_;
  std::vector<std::string> sessionCalls_;  // guarded by sessionLock_
  std::vector<int64_t> listingTimes_;      // guarded by sessionLock_
};

// Backend options read from document, fetched once for the program.
BackendOptions& FixedBackendOptions(const std::string& document);
// Those of the test vaults: serversidegc "0" (cleanups repack through the disk's local
// collector), chunk validation at its default (on); and the same with chunkvalidation "0".
BackendOptions& DefaultTestOptions();
BackendOptions& NoValidationOptions();

// The account and options of a vault's disk.
struct VaultDiskSetup {
  // The backend options document ("": those of DefaultTestOptions).
  std::string options;
  // The account's gateway (host:port of the program's gateway stand-in); "": none.
  std::string gatewayHost;
  // Makes the disk of a vault on s3rver in place of a plain KestrelDiskAdvS3 (retry
  // pauses are taken out of it all the same); empty: the plain one.
  std::function<KestrelDiskS3<KestrelDiskAdv>*()> makeS3Disk;
};

class TestVault {
 public:
  // s3Port 0: the bucket in memory; otherwise a bucket of s3rver (a new one unless
  // bucket names one) reached at that port (PointS3At must already point there).
  // cacheFolder: an existing caches folder (of another process of the test).
  explicit TestVault(int s3Port = 0, const std::string& bucket = "", const std::string& cacheFolder = "",
                     const VaultDiskSetup& setup = {});
  ~TestVault();
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  KestrelDiskBase& Disk() { return *manager_.Disk(); }
  FaultyVaultDisk& MemoryDisk() { return static_cast<FaultyVaultDisk&>(*manager_.Disk()); }
  BlockBackupManager& Engine() { return *engine_; }
  RecordingActivityLog& Log() { return manager_.Log(); }
  GlobalConfig& Settings() { return settings_.Root(); }
  const std::string& CachesFolder() const { return settings_.CacheFolder(); }
  const std::string& Bucket() const { return bucket_; }
  BucketConfig& Config() { return *config_; }
  // The disk's cache folder (ends in '/'), which holds the vault's local files.
  std::string CacheFolder() const;
  std::string DatabasePath() { return std::string(engine_->GetDatabasePath().c_str()); }
  // Names in the cache folder that begin with the vault's GUID, sorted.
  std::vector<std::string> VaultFiles() const;

  // The wall clock of every engine made from now on (week indexes, retention, backup
  // start dates); call before Create or Reopen.
  void SetWallClock(BlockBackupManager::WallClock clock) { clock_ = std::move(clock); }
  // The vault's GUID (kTestVaultGUID unless set); call before Create or Reopen.
  void SetVaultGUID(const std::string& guid) { guid_ = guid; }
  const std::string& VaultGUID() const { return guid_; }
  // Chunk validation on (DefaultTestOptions, as made) or off (NoValidationOptions).
  void SetChunkValidation(bool on);
  // Creates the vault (mode 0).
  void Create();
  // Stops the engine; a new one opens the vault in mode, and its queued open work runs
  // to the end. Answers its downloadProgress.
  int Reopen(int mode);
  // Waits (real time) until downloadProgress is neither 0 nor 50, and for the worker to
  // finish what it runs.
  int AwaitOpened();
  // Waits (real time) until the engine runs nothing and has nothing queued.
  bool AwaitIdle();

  // Snapshot numbers as listed, sorted.
  std::vector<int> Snapshots();
  // Stores raw bytes as snapshot number (or journal).
  void PutSnapshot(int number, const std::string& bytes, bool journal = false);

  // Queues a backup of the job (the engine takes it) and waits until the engine is idle.
  void RunBackup(BackupJobConfig* job);
  // The first column of every row of a query on the engine's open database.
  std::vector<std::string> Query(const std::string& sql);
  // The backup stream of a stored file version rebuilt from its inline bytes or its
  // blocks (read through the chunk manager); its data alone (header and metadata left
  // out).
  std::string RebuildStream(int64_t fileId);
  std::string RebuildFileData(int64_t fileId);

 private:
  TestRoot root_;
  TestSettings settings_;
  BucketConfig* config_ = nullptr;
  std::string bucket_;
  BucketManagerStandIn manager_;
  std::unique_ptr<BlockBackupManager> engine_;
  BlockBackupManager::WallClock clock_;
  std::string guid_ = kTestVaultGUID;
};

// n bytes that neither compress nor repeat, the same for the same seed.
std::string RandomTestBytes(size_t n, int seed);

// "<result>/<errors>" of every run summary the log holds, in order.
std::vector<std::string> RunSummaries(RecordingActivityLog& log);

// A block job of one folder, without reports (the caller or the engine takes it).
// What TestVault offers on its engine, for any engine: waits (real time) until it runs
// nothing and has nothing queued; the first column of every row of a query on its open
// database; a stored version's backup stream and its data alone, rebuilt from its inline
// bytes or its blocks.
bool AwaitEngineIdle(BlockBackupManager& engine);
std::vector<std::string> QueryEngine(BlockBackupManager& engine, const std::string& sql);
std::string RebuildEngineStream(BlockBackupManager& engine, int64_t fileId);
std::string RebuildEngineFileData(BlockBackupManager& engine, int64_t fileId);
// The lowercase hex MD5 of a chunk object of the test vault as its storage gives it back.
std::string StoredChunkMD5(KestrelDiskBase& disk, int64_t chunkId);

BackupJobConfig* NewBlockJob(const std::string& folder, const char* name = "Documents");

// The services a backup run reports to, on one HTTPS stand-in of the test program: the
// online check (answering "OK"), the event service and the backup-report service. While
// the object lives, the hosts and the CA bundle point there.
class RunServices {
 public:
  RunServices();
  ~RunServices();
  RunServices(const RunServices&) = delete;
  RunServices& operator=(const RunServices&) = delete;

  void Clear();
  // The online check answers "OK" (online) or something else (offline).
  void SetOnline(bool online);
  struct Request {
    std::string path;  // with the query
    std::string body;  // decoded
  };
  // Event posts ("/api/event?...") and report posts, in order of arrival.
  std::vector<Request> Events();
  std::vector<Request> Reports();
  // The body of the last event with that message ("" when none came).
  std::string LastEvent(const std::string& message);

 private:
  std::vector<Request> Requests(const std::string& pathPrefix);
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<ScopedKestrelSetting> reportHost_;
  std::unique_ptr<KestrelHostSettings> savedHosts_;
};

// For a child process of the test (StartTestChild) that runs a vault engine: environment
// that puts its paths layer (its log among them) under root, made when missing, and
// names this process's online-check host and CA bundle, which the child takes with
// UseParentOnlineCheck. Its online check never leaves the machine.
std::vector<std::string> ChildEnvironment(const std::string& root);
void UseParentOnlineCheck();
