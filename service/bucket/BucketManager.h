// BucketManager: the service's manager of one online disk. It owns what works on that
// disk: the format object chosen by the disk's type, the write-back queue around it
// (KestrelDiskAsync, whose watcher it is), the disk's folder sync (SyncManager), its
// backup jobs, its running restores, one vault engine (BlockBackupManager) per backup
// vault in use and its running vault deletions. The disk manager starts, reconfigures,
// ticks and shuts it down and forwards the disk's operations of the service interface.
// Its timers: the archive cleanup weekly, the online check twice a day, the configured
// vault opened once shortly after the start; its engine upkeep closes vaults whose
// opening failed or that have been idle for 20 minutes.
//
// Threads: every operation is called with the owner's manager mutex held, so they never
// overlap; the block backup jobs call in (IBlockBackupJobHost) from those same calls.
// Lock order: the owner's manager mutex, then one task list's lock, then what a task
// locks. OnConsistencyCheckDone comes from the write-back thread without that mutex: it
// only records the event, and Tick acts on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/TaskList.h"
#include "backup/jobs/BackupJobBase.h"
#include "backup/jobs/BlockBackupJob.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/FileChangeEvent.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/base/CStr.h"
#include "foundation/threads/KObservable.h"
#include "service/tasks/DeleteBackupVaultTask.h"
#include "sync/job/RestoreTask.h"
#include "sync/manager/SyncManager.h"

class BackupJobConfig;
class BackupJobEvents;
class BandwidthReporter;
class BucketConfig;
class BucketManagerOwner;
class DeletedFileList;
class IKDActivityLog;
class KestrelDiskAPI;
class KestrelDiskBase;
class KestrelStringArray;
class OperationReport;
class RestoreFileList;
class S3RequestSigner;
class SyncFileSystemEvent;
struct BackupStats;
struct RateLimiterPair;

class BucketManager : public IObservable<FileChangeEvent, int>,
                      public KestrelDiskAsyncWatcher,
                      private IBlockBackupJobHost,
                      private ISyncManagerOwner {
 public:
  static constexpr int64_t kArchiveCleanupSeconds = 604800;
  static constexpr int64_t kOverdueArchiveCleanupSeconds = 1800;
  static constexpr int64_t kOnlineCheckSeconds = 43200;
  static constexpr int64_t kVaultOpenDelaySeconds = 10;
  // Idle this long, another vault's engine is closed and the disk's own frees its
  // snapshot's parts.
  static constexpr int64_t kVaultIdleSeconds = 1200;

  // Seconds since 1970; the system clock unless a test installs another.
  using WallClock = std::function<int64_t()>;
  // Called on each format object right after it is made, and on each vault engine
  // before it opens its vault (tests take the pauses out, set clocks).
  using DiskHook = std::function<void(KestrelDiskBase& disk)>;
  using EngineHook = std::function<void(BlockBackupManager& engine)>;
  // Draws the GUID of a new vault: 32 lowercase hexadecimal characters.
  using GUIDSource = std::function<CStr()>;

  // config and owner are not owned; owner is required by Reconfigure and Shutdown.
  BucketManager(BucketConfig* config, BucketManagerOwner* owner);
  ~BucketManager() override;
  BucketManager(const BucketManager&) = delete;
  BucketManager& operator=(const BucketManager&) = delete;

  // ---- seams, set before what they serve is made
  void SetWallClock(WallClock clock) { clock_ = std::move(clock); }
  void SetDiskHook(DiskHook hook) { diskHook_ = std::move(hook); }
  void SetEngineHook(EngineHook hook) { engineHook_ = std::move(hook); }
  // The pauses of the write-back thread (retries, offline polls); none: real sleeps.
  using WriteBackSleeper = std::function<void(int milliseconds)>;
  void SetWriteBackSleeper(WriteBackSleeper sleeper) { writeBackSleeper_ = std::move(sleeper); }
  void SetGUIDSource(GUIDSource source) { guidSource_ = std::move(source); }

  // ---- life cycle

  // Starts the disk: format object, write-back queue, backup jobs, timers, folder sync
  // (newFolder: the full syncs are of new folders), the remote-change monitor. Any
  // pointer may be null. A failure leaves no format object and no queue.
  void Initialize(bool newFolder, IKDActivityLog* logger, RateLimiterPair* limiters, S3RequestSigner* signer,
                  BandwidthReporter* reporter);
  // Takes the new settings of the disk (config replaces the old one, not owned).
  void Reconfigure(BucketConfig* config);
  // Stops everything; the owner destroys the object afterwards.
  void Shutdown();
  // Periodic work with the main loop's time (seconds since 1970).
  void Tick(int64_t now);

  // ---- IObservable: the format object's own observers

  void AddObserver(IObserver<FileChangeEvent, int>* observer, int cookie) override;
  void RemoveObserver(IObserver<FileChangeEvent, int>* observer) override;

  // ---- KestrelDiskAsyncWatcher (the write-back thread)

  void OnConsistencyCheckDone() override;
  // True from the end of a consistency check until the next Tick acts on it (tests wait
  // on it).
  bool ConsistencyCheckDonePending() const { return consistencyCheckDone_.load(); }

  // ---- disk operations

  bool IsActive();
  // New reports; the caller owns them.
  OperationReport* GetActiveOperationReport();
  OperationReport* GetPendingOperationReport();
  // The first of the jobs, restores, vault engines, sync, vault deletions that claims the
  // id cancels it; else the format object's operation (-1: all).
  void CancelActiveOperation(int64_t operationID);
  void CancelQueuedOperations();
  // cacheType 0 both caches, 1 the directory cache, 2 the file cache; clear empties,
  // else expires. Then a full sync.
  void ExpireClearCache(int cacheType, bool clear);
  // Pauses folder sync while the write-back queue runs a consistency check.
  void RunConsistencyCheck();
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path);
  void RestartKeyManager();
  void UpdateLoginTicket();
  void UpdatePlusServer();
  // Format 2.0 disks only; false for a wrong old password.
  bool ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                            const KestrelStringArray* legacyKeys);
  // "fchg-" and the MD5 of bucketName followed by accessKey, in hexadecimal.
  static CStr GetFileChangeChannel(const BucketConfig& config);
  bool IsDriveMappingAllowed();
  bool IsNetworkDriveEnabled();
  bool IsDriveServedElsewhere() { return false; }
  void PrepareDriveMapping() {}
  void ReleaseDriveMapping() {}
  // Where the local WebDAV volume serves the disk ("/name"); empty while it does not.
  // Read and set under the disk manager's mutex.
  const CStr& MountPath() const { return mountPath_; }
  void SetMountPath(const CStr& path) { mountPath_ = path; }
  CStr GetEncryptionKey();

  // ---- folder sync and remote changes

  void EnableSync();
  void DisableSync();
  void ResyncAll();
  void CancelSync();
  // Takes the event.
  void ForwardSyncEvent(SyncFileSystemEvent* event);
  void AddFileChangeObserver(IObserver<FileChangeEvent, int>* observer);
  // Drops the folder's cached listing and files; observers are not told.
  void AnnounceRemoteFolderChanged(const char* path) override;
  void ApplyRemoteChange(const FileChangeEvent& event);
  // Applies the change, then tells the format object's observers.
  void PostRemoteChange(const FileChangeEvent& event);
  // The file manager has nothing to refresh here.
  void NotifyFinder() {}
  void NotifyFinder(const char*) {}

  // ---- backup jobs

  // id 0: every job.
  void RunBackup(int backupJobID);
  void CancelBackupRestore(int backupJobID);
  // The search's operation id; 0 when no job has the id.
  int64_t StartBackupSearch(int backupJobID, BackupJobEvents* sink, int notifyParam);
  // Takes the list; 0 when no job has its id.
  int64_t StartBackupCleanup(DeletedFileList* list);
  void EnableAllBackups(bool enabled);
  bool IsAllBackupsEnabled();
  // The job with the earliest next start: false with its time and name, true when none.
  bool GetNextBackupJobInfo(int64_t& time, CStr& jobName);
  // Takes the job configuration; answers its backupJobID.
  int AddBackupJob(BackupJobConfig* job);
  void RemoveBackupJob(int backupJobID);
  BackupJobBase* FindBackupJob(int backupJobID);

  // ---- backup vaults

  // Without the vaults being deleted; empty for disks of type 0 and 1.
  std::vector<BackupVaultInfo> GetBackupVaultList();
  // The engine's state, -1 when it could not be opened (logged).
  int OpenBackupVaultForRestore(const CStr& vaultGUID, bool openIfMissing);
  BackupInfoList* GetBackupList(const CStr& vaultGUID);
  DirectoryList* GetBackupDirectoryListing(const CStr& vaultGUID, int backupID, const CStr& path, bool withFolders,
                                           bool withFiles);
  void GetBackupDirectorySize(const CStr& vaultGUID, int backupID, const CStr& path, bool recursive, int& count,
                              int64_t& bytes);
  // Take the list; the operation id.
  int64_t StartBlockRestore(const CStr& vaultGUID, RestoreFileList* files);
  int64_t StartLegacyRestore(RestoreFileList* files);
  bool StartBackupGarbageCollection();
  bool StartBackupOptimization();
  // True without filling stats when no engine of the vault is open.
  bool AsyncQueryBackupStats(const CStr& vaultGUID, bool startNew, BackupStats& stats);
  void CreateBackupVault();
  void DeleteBackupVault(const CStr& vaultGUID);
  // Used before a block backup run of the job named jobName: the configured vault opened
  // and checked; a failure goes into the backup history under that job.
  bool CheckConfiguredVault(const CStr& jobName);
  // A backup of the job named jobName that could not start (its vault did not open) goes
  // into the backup history as a failed run with the failure's text (text: what the user
  // was told).
  void RecordFailedBackup(const KDException& e, const CStr& text, const CStr& jobName);
  // The engine of the vault; opened (and kept) when missing and openIfMissing.
  BlockBackupManager* GetBackupVaultEngine(const CStr& vaultGUID, bool openIfMissing);
  BlockBackupManager* FindBackupVaultEngine(const CStr& vaultGUID);
  void CloseBackupVault(const CStr& vaultGUID);

  // ---- state

  bool IsReady() const { return ready_; }
  int GetBucketType() const { return bucketType_; }
  BucketConfig* Config() const { return config_; }
  KestrelDiskBase* Disk() const { return disk_.get(); }
  KestrelDiskAsync* WriteBack() const { return async_.get(); }
  // The wrapper or the format object, by the disk's asyncOperations.
  KestrelDiskAPI* ActiveDisk() const { return activeDisk_; }
  SyncManager* Sync() const { return sync_.get(); }
  int64_t NextArchiveCleanup() const { return nextArchiveCleanup_; }
  int64_t NextOnlineCheck() const { return nextOnlineCheck_; }
  int64_t VaultOpenTime() const { return vaultOpenTime_; }
  int EngineCount() { return engines_.Count(); }
  int JobCount() { return jobs_.Count(); }
  int VaultDeletionCount() { return vaultDeletions_.Count(); }

  CStr mappedDriveName;  // read by the drive mapping

 private:
  // ---- IBlockBackupJobHost
  bool OpenConfiguredVault(const BackupJobConfig& job) override { return CheckConfiguredVault(job.jobName.value); }
  void QueueBackupRun(const BackupJobConfig& job) override;
  void QueueBackupSearch(const BackupJobConfig& job, BackupJobEvents* sink, int notifyParam) override;
  // ---- ISyncManagerOwner (the sync manager's threads)
  BucketConfig* GetBucketConfig() override { return config_; }
  void SyncFoldersChanged(const char* localFolder) override;

  KestrelDiskBase* CreateDisk(int type);
  void StartDisk(bool newFolder, IKDActivityLog* logger, RateLimiterPair* limiters, S3RequestSigner* signer,
                 BandwidthReporter* reporter);
  void StopWriteBack();
  void CreateBackupJob(BackupJobConfig* config);
  void SwitchBackupVault(const CStr& oldGUID, const CStr& newGUID);
  void ReportVaultValidation(int result);
  // A new engine of this disk (the hook applied).
  std::unique_ptr<BlockBackupManager> NewEngine();
  // Forgets the configured vault after an open found it missing or another computer's.
  bool ForgetVaultOn(const KDException& e);
  void TickEngines(int64_t now);
  void ApplyConsistencyCheckDone();
  void SelectActiveDisk();
  int64_t WallNow() const;
  CStr NewVaultGUID();

  BucketManagerOwner* const owner_;
  BucketConfig* config_;
  std::atomic<bool> resumeSyncAfterCheck_{false};
  // Set by the write-back thread when a queued check ended; Tick acts on it.
  std::atomic<bool> consistencyCheckDone_{false};
  std::unique_ptr<KestrelDiskBase> disk_;
  std::unique_ptr<KestrelDiskAsync> async_;
  KestrelDiskAPI* activeDisk_ = nullptr;
  CStr mountPath_;  // guarded by the disk manager's mutex
  std::unique_ptr<SyncManager> sync_;
  int64_t nextArchiveCleanup_ = 0;
  int64_t vaultOpenTime_ = 0;
  int64_t nextOnlineCheck_ = 0;
  bool ready_ = false;
  int bucketType_ = 2;
  TaskList<BackupJobBase> jobs_{true};
  TaskList<RestoreTask> restores_{false};
  TaskList<BlockBackupManager> engines_{true};
  TaskList<DeleteBackupVaultTask> vaultDeletions_{false};

  WallClock clock_;
  DiskHook diskHook_;
  EngineHook engineHook_;
  WriteBackSleeper writeBackSleeper_;
  GUIDSource guidSource_;
};
