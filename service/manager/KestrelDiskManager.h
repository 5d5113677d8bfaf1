// KestrelDiskManager: the service's one disk manager and the implementation of its
// operation surface (IKDManager). It owns the configuration tree, loads and writes the
// settings file, starts and stops one per-disk manager (BucketManager) for each
// configured online disk, runs the service's periodic work (the per-disk managers'
// schedules, task purging, re-login, update checks), keeps the delete and upgrade tasks,
// and tells its owner about changes through KestrelDiskManagerEvents.
//
// Threads: the service loop (Tick, start-up) and the service link's workers call the
// operations; each takes the recursive manager mutex, so they never overlap, except the
// configuration state, the online-check, platform, local-folder and sub-account queries,
// which take no lock. The update checker's thread calls the IUpdaterResponse operations;
// the remote change monitor's and the change-notice proxy's threads only queue their
// work on the RemoteChangeQueue, which Tick carries out. The upgrade task calls
// IUpgradeBucketHost on its own thread, also while the owner of the mutex waits for that
// thread in Shutdown: such a call runs at once when the mutex is free, else it is handed
// to the mutex's holder, which runs it in Tick or while it waits for the tasks to stop.
// Lock order: manager mutex, then a task list's or a per-disk manager's locks, then the
// small queue locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/ManagerTask.h"
#include "backup/engine/TaskList.h"
#include "config/GlobalConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/KObservable.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "net/http/RateLimiter.h"
#include "net/services/KestrelUpdater.h"
#include "net/services/RemoteRequestSigner.h"
#include "service/bucket/BucketManager.h"
#include "service/bucket/BucketManagerOwner.h"
#include "service/login/AccountLogin.h"
#include "service/login/AccountLoginHost.h"
#include "service/logs/KestrelLogger.h"
#include "service/manager/IKDVolumeServer.h"
#include "service/manager/ManagerMethodHandlers.h"
#include "service/remote/RemoteChangeQueue.h"
#include "service/surface/IKDManager.h"
#include "service/tasks/IUpgradeBucketHost.h"
#include "sync/events/SyncFileSystemEvent.h"

class BucketFileChangesProxy;
class CloudSyncFsEventsMonitor;
class S3Request;
class KestrelDiskManagerEvents;

// Manager states (GetManagerState).
enum ManagerState : int {
  msUnconfigured = 0,
  msStopped = 1,  // configured, no disk started
  msStarted = 2,
};

// The service host's part: the proxy text a new configuration starts with.
class KestrelDiskManagerDelegate {
 public:
  virtual CStr GetProxySetting() = 0;

 protected:
  ~KestrelDiskManagerDelegate() = default;
};

class KestrelDiskManager : public IKDManager,
                           public KFastMutex,
                           public KXRCallable,
                           public IUpdaterResponse,
                           public BucketManagerOwner,
                           public IUpgradeBucketHost,
                           public AccountLoginHost,
                           public IRemoteChangeHost {
 public:
  // The first update check comes this long after construction, then once a day.
  static constexpr int64_t kFirstUpdateCheckSeconds = 300;
  static constexpr int64_t kUpdateCheckSeconds = 86400;
  // The activity logs' retention until a configuration sets logDuration: never expire.
  static constexpr int kKeepLogsForever = 2147483647;

  // Seconds since 1970; the system clock unless a test gives another.
  using Clock = std::function<int64_t()>;
  // Logs in to the account service (firstLogin: at start or after a change of account); by
  // default the AccountLogin's Login.
  using LoginHandler = std::function<void(KestrelDiskManager& manager, bool firstLogin)>;
  // Starts an update check (by default the embedded KestrelUpdater's CheckForUpdate).
  using UpdateCheck = std::function<void(const char* proxy, IUpdaterResponse* response, bool download, int skip)>;
  // Called on each per-disk manager before it starts (tests set clocks, remove pauses).
  using BucketManagerHook = std::function<void(BucketManager& disk)>;

  // events and delegate are not owned; events is required, delegate may be null.
  KestrelDiskManager(KestrelDiskManagerEvents* events, KestrelDiskManagerDelegate* delegate, Clock clock = {});
  // Per-disk managers and tasks are not stopped here: the owner calls Shutdown first.
  ~KestrelDiskManager() override;
  KestrelDiskManager(const KestrelDiskManager&) = delete;
  KestrelDiskManager& operator=(const KestrelDiskManager&) = delete;

  // The one manager of the process, null when none exists.
  static KestrelDiskManager* Instance();

  // ---- seams, set before Startup
  void SetLoginHandler(LoginHandler handler) { login_ = std::move(handler); }
  void SetUpdateCheck(UpdateCheck check) { updateCheck_ = std::move(check); }
  void SetBucketManagerHook(BucketManagerHook hook) { bucketHook_ = std::move(hook); }

  // ---- configuration

  // Loads the settings file (name: "" for kServiceSettingsFileName) and installs what it
  // holds with SetConfig; false when there is nothing to load. Load errors pass on.
  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* fileName) override;
  // Stops everything and installs the configuration (taken); starts nothing.
  void SetConfig(std::unique_ptr<GlobalConfig> config) override;
  // Takes a changed copy of the configuration and applies what changed to the running
  // disks.
  void Reconfigure(std::unique_ptr<GlobalConfig> config) override;
  // Writes the settings file. Never throws; a failure other than "user interaction
  // required" is logged and reported to the events sink.
  void SaveConfig(bool allowUserInteraction) override;
  // Deletes the settings file.
  void DeleteConfig() override;
  // The settings as the settings file holds them (what this manager last loaded or
  // wrote), or null when it holds none of this manager's (none loaded, or deleted).
  const GlobalConfig* SavedSettings() const { return saved_.get(); }
  // Copies the settings file to the next free "-backup-<n>". Never throws.
  void BackupConfig() override;
  // A copy of the configuration (an empty one when none is loaded); the caller owns it.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
  std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override;
  bool IsConfigured() override { return configured_; }
  int GetManagerState() override { return state_; }
  const CStr& SettingsFileName() const { return settingsFileName_; }

  // ---- start and stop

  // Logs in to the account service through the login handler; failures pass on.
  void Login(bool firstLogin) override;
  // Logs in, starts the disks; state 2.
  void Startup() override;
  // Stops tasks and disks and frees the configuration; state 1, unconfigured.
  void Shutdown() override;
  // Adds the disk (taken) to the configuration, starts it when the manager runs; its
  // bucket id. A disk that cannot be started is taken out again and freed. Any thread,
  // also the upgrade task's (IUpgradeBucketHost).
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override;
  // Stops the disk and takes it out of the configuration; when the settings file holds
  // the disk it goes from there too, and nothing else of the file changes (a removal
  // answered is never undone by the next start).
  void RemoveBucket(int bucketID) override;
  // The service loop's periodic call (now: seconds since 1970).
  void Tick(int64_t now) override;
  // True while a disk or a task is working; false without a configuration.
  bool IsActive() override;

  // ---- the rest of the operation surface (IKDManager), in its order

  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> configuration) override;
  void RemoveBackupJob(int bucketID, int backupJobID) override;
  std::unique_ptr<KDException> CopyLastOnlineException() override;
  void FlushLogs() override;
  std::unique_ptr<BackupLog> GetLastBackupLogEntry(int64_t& lastModifiedTime) override;
  std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) override;
  std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) override;
  void CancelActiveOperation(int bucketID, int64_t operationID) override;
  void CancelQueuedOperations(int bucketID) override;
  void ExpireClearCache(int bucketID, int cacheType, bool clear) override;
  void RunBackup(int bucketID, int backupJobID) override;
  void CancelBackupRestore(int bucketID, int backupJobID) override;
  void RunConsistencyCheck(int bucketID) override;
  std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) override;
  std::vector<BackupVaultInfo> GetBackupVaultList(int bucketID) override;
  BackupInfoListPtr GetBackupList(int bucketID, const char* backupGUID) override;
  int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) override;
  std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                           const char* path, bool includeDirectories,
                                                           bool includeFiles) override;
  void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path, bool includeSubdirs,
                              int& fileCount, int64_t& totalSize) override;
  std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                             int64_t snapshotTime) override;
  void StartBlockRestore(int bucketID, const char* backupGUID, std::unique_ptr<RestoreFileList> rfList) override;
  void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> rfList) override;
  bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) override;
  bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list) override;
  bool StartBackupGarbageCollection(int bucketID) override;
  bool StartBackupOptimization(int bucketID) override;
  bool GetNextBackupJobInfo(int64_t& time, CStr& name) override;
  void RestartKeyManagerForBucketByID(int bucketID) override;
  // Drives: the monitor mounts the disk's network-drive value (OnMapDrive, OnUnmapDrive).
  // With enableWebVolume and a volume-server factory installed, StartDrives also starts
  // the local WebDAV volume and each running disk is served there under its mount path
  // ("/name", "/name1" for a second disk of that name), which the events carry;
  // ShutdownDrives stops it.
  void StartDrives() override;
  void ShutdownDrives() override;
  void RemapDrive(int bucketID) override;
  void EnableAllBackups(bool enable) override;
  bool IsAllBackupsEnabled() override;
  void EnableSync(bool enable) override;
  bool IsSyncEnabled() override;
  int GetPlatform() override;
  int GetWindowsVersion() override;
  int GetMacVersion() override;
  int GetAvailableDrives() override;
  bool NetAddConnection(const char* path, const char* username, const char* password) override;
  int NetCancelConnection(const char* path) override;
  bool ImpersonateNetworkUser(const char* username, const char* password) override;
  void RevertNetworkUserToSelf() override;
  bool DirectoryExistsUTF8(const char* path) override;
  bool IsDirectoryWriteableUTF8(const char* path) override;
  bool HasBackupPrivilege() override;
  std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) override;
  bool CreateLocalDirectory(const char* path) override;
  // "http://localhost:<the volume's port><mount path>/"; empty for a disk that does not
  // run and while no volume serves (off, or its port still held by another program).
  CStr GetWebAccessURLByBucketID(int bucketID) override;
  // The same, with "?rv=<token>" of the volume for a caller that may act on the volume's
  // pages (the service link's authenticated callers).
  CStr GetWebAccessURL(int bucketID, bool withRV);
  // The running volume server, or null (tests).
  IKDVolumeServer* VolumeServer();
  bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* lastException) override;
  bool IsOnline(bool useCache, std::unique_ptr<KDException>* lastException) override;
  void UpdateNetworkDrives() override;
  void DeleteBackupVault(int bucketID, const char* backupGUID) override;
  void CreateBackupVault(int bucketID) override;
  bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) override;
  bool UpdateSubAccount(const char* password) override;
  bool IsSubAccountPasswordUpdatable() override;

  // ---- KXRCallable: the "mgr." methods of the service link (ManagerMethodHandlers.h)
  // Runs the handler of the call's method name (compared exactly); an unknown name throws
  // xMethodNotFound "Method %s not recognized.".
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;
  // Filled by the constructor, read-only afterwards.
  ManagerMethodTable& MethodTable() { return methods_; }

  // ---- for the other parts of the manager

  // Starts a per-disk manager of the configured disk.
  void AddBucketManager(BucketConfig* bucket, bool mapDrive, bool newFolder);
  void RemoveBucketManager(BucketManager* disk);
  void StartDisks(bool forceDrives);
  void StopDisks();
  void RemoveBucket(int bucketID, bool notify);
  BucketManager* FindBucketManager(int bucketID) override;
  void ForEachBucketManager(const std::function<void(BucketManager&)>& visit) override;
  int BucketManagerCount();
  // The request signer for disks of account type 1, else null.
  S3RequestSigner* GetRequestSigner(int accountType);
  BandwidthReporter* GetBandwidthReporter(int accountType);
  void RefreshSyncFolderIcon(const char* path);
  void MoveToTrashOrDelete(const char* path);
  void ShowConfiguration(int value);
  void SyncFoldersChanged() {}
  // Removes the observer of file changes from every running disk.
  void DetachFromAllDisks(IObserver<FileChangeEvent, int>* observer);
  // Takes a task (delete or upgrade) into the task list.
  void AddTask(ManagerTask* task);
  GlobalConfig* Config() { return config_.get(); }
  KestrelDiskManagerEvents* Events() { return events_; }
  RateLimiterPair& Limiters() { return limiters_; }
  KestrelLogger& Logger() { return logger_; }
  RemoteRequestSigner& Signer() { return signer_; }
  AccountLogin& Account() { return accountLogin_; }
  RemoteChangeQueue& RemoteChanges() { return remoteChanges_; }
  CloudSyncFsEventsMonitor* RemoteChangeMonitor() { return monitor_.get(); }
  BucketFileChangesProxy* RemoteChangeProxy() { return noticeProxy_.get(); }
  int64_t NextUpdateCheckTime() const { return nextUpdateCheck_; }

  // ---- account operations (KestrelDiskManagerAccount.cpp): online disks that are not,
  // or not yet, running. Each takes the manager mutex. A wrong disk password is an answer
  // (false), never a failure: "xIncorrectBucketPassword" anywhere in a failure's chain.

  // The host TestServiceNetConnection asks; "" (the default) for "snet-" and the first
  // part of the running Cloud Files disk's access key.
  static KestrelSetting serviceNetHostSetting;
  // "0" switches update checks off whatever the configuration says: the service checks
  // none, and the configuration it hands out (GetActiveConfiguration) says they are off,
  // so that no monitor checks either. "1" (the default) leaves them to the configuration.
  static KestrelSetting updateCheckSetting;
  static bool UpdateChecksSwitchedOff();

  // The process's own check: false without a configuration.
  bool CheckConfigurePassword(const char* password) override;
  // A caller's check: a right password marks its identity (KXRCaller::Identity; "" is
  // never marked) as having passed for this manager's life. Wrong ones are throttled per
  // identity (PasswordThrottle): a try while the identity waits throws xAccessDenied.
  bool CheckConfigurePassword(const char* password, const std::string& identity);
  // True unless the active configuration asks the configure password (securityFlags 8
  // and a login password) and that identity has not passed it.
  bool MayConfigure(const std::string& identity);
  // Which monitor password a "Hello" now passes: 0 while none is asked, else a number
  // that changes, process-wide unique, whenever the monitor password is switched on or
  // changed. Any thread; takes no lock the manager's operations hold.
  uint64_t MonitorPasswordStamp() const { return monitorPasswordStamp_.load(std::memory_order_acquire); }

  // Opens the format 2.0 disk with the password on a temporary configuration; true at
  // once for the older formats, which have no password.
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override;
  // Account types 1 and 2: the account service creates the disk; 0: the bucket is created
  // in the stored account of accessKey. location 1 is Europe, any other the US.
  std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                             const char* accessKey) override;
  // The running disk's key file under the new password; "xAssertFailed" "bucket" when the
  // disk does not run. The new password goes into the running configuration, and at
  // once into the settings file when the file holds the disk (only that disk's password
  // changes there): a disk not saved yet reaches the file only with the next SaveConfig.
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const KestrelStringArray* legacyKeys) override;
  // The account service's disks of the login, then those of each stored account (an
  // account whose listing fails is logged and skipped); disks being deleted are left out.
  FoundBucketListPtr GetBucketList() override;
  // Account types 1 and 2 through the account service; 0 by a DeleteBucketTask, which
  // runs on in the task list. Also the upgrade task's call (IUpgradeBucketHost), from its
  // thread.
  void DeleteBucket(int accountType, const char* name, const char* accessKey) override;
  // True when the keys list the account's buckets.
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override;
  // Turns the running 1.0 disk into a new format 2.0 disk named name, converted by an
  // UpgradeBucketTask; nothing for a bucket id that does not run.
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                     bool deleteOld) override;
  // Whether the storage provider's internal network answers; false at once without a
  // running Cloud Files disk.
  bool TestServiceNetConnection() override;
  // Rewrites the key file of a format 2.0 disk on S3 (secretKey "" for the account
  // service's disks) under newPassword; false when oldPassword is wrong.
  bool SetBucketKeyPassword(const char* accessKey, const char* secretKey, const char* bucketName,
                            const char* oldPassword, const char* newPassword, bool encryptFilenames,
                            const KestrelStringArray* legacyKeys, const ConfigProxyServer& proxy);
  // True while a DeleteBucketTask of that bucket name runs in the task list.
  bool IsBeingDeleted(const CStr& bucketName);
  // The host of the service network from a Cloud Files access key: "snet-" and the key up
  // to its first '/' (a '/' at the start does not count).
  static CStr ServiceNetHost(const char* accessKey);
  // The login's refresh of the managed disks takes the full list.
  FoundBucketList* GetBucketList(const GlobalConfig& config) override;

  // ---- BucketManagerOwner
  void RegisterDiskWithMonitor(BucketManager* disk) override;
  void UnregisterDiskWithMonitor(BucketManager* disk) override;

  // ---- AccountLoginHost (with the manager mutex held), besides SaveConfig and Shutdown
  GlobalConfig* ActiveConfig() override { return config_.get(); }
  RemoteRequestSigner& RequestSigner() override { return signer_; }
  void UpdateDiskLogins() override;
  void ApplyDisabledFeatures() override;
  void RaiseException(int level, const KDException& e, const char* text) override;

  // ---- IUpgradeBucketHost (the upgrade task's thread), besides AddBucket and DeleteBucket
  void SaveConfig(int allowUserInteraction) override;

  // ---- IUpdaterResponse (the updater's thread)
  void OnUpdaterMessage(bool isError, CStr text) override;
  void OnUpdateAvailable(int versionNumber, CStr title, CStr downloadURL, CStr downloadedFile) override;

 private:
  // A call of the upgrade task waiting for the manager mutex.
  struct TaskCall {
    std::function<void()> work;
    bool done = false;
    std::exception_ptr error;
  };

  int AddBucketLocked(std::unique_ptr<BucketConfig> bucket);
  // The entry of settings that is the same disk as bucket (bucket name, access key and
  // account type), or null.
  static BucketConfig* FindSavedBucket(GlobalConfig& settings, const BucketConfig& bucket);
  // When the settings file holds the disk: writes the saved settings with change made to
  // the disk's entry (and nothing else), which are the saved settings once written; a
  // failure is handled as SaveConfig's are and leaves file and saved settings as they
  // were. False when the file does not hold the disk. With the manager mutex.
  bool ChangeSavedBucket(const BucketConfig& bucket,
                         const std::function<void(GlobalConfig& settings, BucketConfig& entry)>& change);
  // A request of the stored account of accessKey, set to the bucket, which it creates
  // when needed (a bucket the account already owns counts as made); with mustBeNew, one
  // the account holds already is "xFileExists". The caller holds the manager mutex with
  // a configuration.
  std::unique_ptr<S3Request> CreateAccountBucket(const char* accessKey, const CStr& bucket, bool eu, bool mustBeNew);
  // The running per-disk manager of the disk, or null; the caller holds the manager mutex.
  BucketManager* RunningDisk(int bucketID);
  void MapDrive(BucketManager& disk);
  // Maps the disk on the volume server under the first free "/name", "/name1", ... and
  // records that as its mount path.
  void MapOnVolume(BucketManager& disk);
  void UnmapDrive(BucketManager& disk);
  // Starts the volume server when the settings ask for it (stops it when they no longer
  // do); StopVolumeServer stops and destroys it; TakeVolumeServer hands it over to be
  // stopped after the mutex is released. The caller holds the manager mutex.
  void StartVolumeServer();
  void StopVolumeServer();
  std::unique_ptr<IKDVolumeServer> TakeVolumeServer();
  // While the volume's port is held by another program: tries it again (each tick), and
  // once bound maps the running disks on it and announces their drives. The caller holds
  // the manager mutex.
  void RetryVolumeServer();
  // The port the drive events name: the volume's own while it runs, else listenPort.
  int DrivePort() const;
  void StopTasks();
  // Runs work under the manager mutex for a task thread (see the class comment).
  void RunForTask(const std::function<void()>& work);
  // Runs the queued task calls; the caller holds the manager mutex.
  void DrainTaskCalls();
  void ApplyProxy(bool recheck);
  void PointSQLiteTemp();
  // Removes running backup jobs that the new settings of their disk no longer hold.
  void DropRemovedJobs(const GlobalConfig& newConfig);
  // Moves the cache to the new folder; false (the move undone) when an entry failed.
  bool MoveCache(const CStr& oldFolder, const CStr& newFolder);
  int64_t Now() const;

  ManagerMethodTable methods_;
  CStr settingsFileName_;
  KestrelUpdater updater_;
  RateLimiterPair limiters_;
  KestrelLogger logger_;
  std::unique_ptr<GlobalConfig> config_;           // guarded by the manager mutex
  std::atomic<bool> configured_{false};            // config_ != nullptr, for the callers without the mutex
  std::unique_ptr<GlobalConfig> previousConfig_;   // guarded by the manager mutex
  std::unique_ptr<GlobalConfig> saved_;            // guarded by the manager mutex: SavedSettings
  std::set<std::string> configurePasswordPassed_;  // identities; guarded by the manager mutex
  std::atomic<uint64_t> monitorPasswordStamp_{0};
  CStr monitorPassword_;  // guarded by the manager mutex: the one the stamp stands for
  // Renews the stamp when the configuration now in place asks a monitor password while
  // none was asked, or another one; 0 when it asks none. With the manager mutex.
  void NoteMonitorPassword();
  KestrelDiskManagerEvents* const events_;
  KestrelDiskManagerDelegate* const delegate_;
  std::vector<std::unique_ptr<BucketManager>> disks_;  // guarded by the manager mutex; start order
  TaskList<ManagerTask> tasks_{false};
  std::atomic<int> state_{msUnconfigured};
  int64_t nextUpdateCheck_ = 0;
  RemoteRequestSigner signer_;
  AccountLogin accountLogin_{*this};
  RemoteChangeQueue remoteChanges_;
  std::unique_ptr<CloudSyncFsEventsMonitor> monitor_;    // guarded by the manager mutex; while started
  std::unique_ptr<BucketFileChangesProxy> noticeProxy_;  // guarded by the manager mutex; once disks start
  std::unique_ptr<IKDVolumeServer> volumeServer_;        // guarded by the manager mutex; while drives run
  bool volumeWaiting_ = false;  // guarded by the manager mutex: asked for, its port not yet ours

  Clock clock_;
  LoginHandler login_;
  UpdateCheck updateCheck_;
  BucketManagerHook bucketHook_;

  std::mutex taskCallLock_;
  std::condition_variable taskCallWake_;
  std::deque<TaskCall*> taskCalls_;  // guarded by taskCallLock_
};
