// KDManagerProxy: the monitor's side of the disk manager on the service link. As an
// IKDManager it sends each operation as one "mgr." call through the process-wide
// transport (wire forms: docs/manager-methods.md) and turns the results back into the
// interface's values; what it returns belongs to the caller. How each operation treats a
// failed call (passed on, or a default answer when the service cannot be reached) is in
// docs/manager-proxy.md: a fault of the service always reaches the caller, with the
// link's report key. It also holds the event poll: "GetEvents" fetches the service's
// queued event records and its status, the records are read into the received list, and
// the replay delivers them to the monitor's own KestrelDiskManagerEvents. Records and
// status: docs/link-events.md.
//
// Threads: any thread may call the operations; each blocks for up to its time-out and
// takes no lock of the proxy. The monitor's service-connection thread polls
// (PollEvents, ParseEvents), the user-interface side replays (ReplayEvents); the
// received list is guarded by listLock_, a replay holds the recursive replayLock_
// throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "link/manager/KProxiedEvent.h"
#include "service/surface/IKDManager.h"

struct KXMLElement;
class KDManagerMonitorData;
class KestrelDiskManagerEvents;
class KXRMethodCall;
class KXRMethodResponse;
class KXRStruct;

class KDManagerProxy : public IKDManager {
 public:
  static constexpr int kPollTimeoutSeconds = 60;
  // Every call but the listings below.
  static constexpr int kCallTimeoutSeconds = 60;
  // "mgr.GetDirectoryListing" and "mgr.GetSnapshotDirectoryListing": a send that cannot
  // reach the service is repeated with the time-out doubled, kListingRepeats times.
  // "mgr.GetBackupDirectoryListing" and "mgr.GetBackupDirectorySize" take it once.
  static constexpr int kListingTimeoutSeconds = 300;
  static constexpr int kListingRepeats = 2;
  // No handle: the dispatcher never makes -1 (its low byte names no slot).
  static constexpr int kNoHandle = -1;

  // Sends an ended call and fills the response; throws as KXRTransport::Send does.
  using Sender = std::function<void(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds)>;

  // events: where replayed events go (not owned; null drops them). Sends nothing.
  explicit KDManagerProxy(KestrelDiskManagerEvents* events);
  // Sends "ManagerRelease" when a handle is held; a failure is logged ("Error") and
  // otherwise ignored.
  ~KDManagerProxy() override;
  KDManagerProxy(const KDManagerProxy&) = delete;
  KDManagerProxy& operator=(const KDManagerProxy&) = delete;

  // Told of every call of an operation that failed because the link is gone: the service
  // cannot be reached (109, 134), no longer knows this caller's greeting (112, a
  // restarted service) or this handle (110 in the chain: another client took the
  // service over). Runs on the calling thread before the failure goes on as usual; set
  // before calls run.
  using LinkFailureHandler = std::function<void(const KDException& failure)>;
  void SetLinkFailureHandler(LinkFailureHandler handler) { linkFailure_ = std::move(handler); }

  // The manager's handle in the service, sent with every call; kNoHandle for none.
  void SetObjectHandle(int handle) { objectHandle_.store(handle); }
  int ObjectHandle() const { return objectHandle_.load(); }

  // Sends "ManagerRetain" and keeps the handle it answers, replacing the one held (every
  // retain of the same caller makes the service forget the caller's older handle).
  void ManagerRetain();
  // "mgr.IsConfigured", every failure passed on.
  bool IsConfiguredStrict();
  // How calls are sent: the current transport unless a test gives another (a test sends
  // through the transport with its time-outs scaled down). Not while calls run.
  void SetSender(Sender sender);

  // ---- IKDManager
  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                  const char* overrideConfigFilename) override;
  void SetConfig(std::unique_ptr<GlobalConfig> configuration) override;
  void Reconfigure(std::unique_ptr<GlobalConfig> configuration) override;
  void SaveConfig(bool allowUserInteraction) override;
  // "mgr.SaveConfig" with that allowUserInteraction value (the monitor's dialogs send 2).
  void SaveConfigAllowing(int allowUserInteraction);
  void DeleteConfig() override;
  int GetManagerState() override;
  int AddBucket(std::unique_ptr<BucketConfig> configuration) override;
  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> configuration) override;
  void RemoveBackupJob(int bucketID, int backupJobID) override;
  void RemoveBucket(int bucketID) override;
  void Login(bool firstLogin) override;
  void Startup() override;
  void Shutdown() override;
  void Tick(int64_t now) override;
  std::unique_ptr<KDException> CopyLastOnlineException() override;
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
  std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override;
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
  void StartDrives() override;
  void ShutdownDrives() override;
  void RemapDrive(int bucketID) override;
  void EnableAllBackups(bool enable) override;
  bool IsAllBackupsEnabled() override;
  void EnableSync(bool enable) override;
  bool IsSyncEnabled() override;
  bool IsActive() override;
  bool IsConfigured() override;
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                     bool deleteOld) override;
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
  bool TestServiceNetConnection() override;
  std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) override;
  bool CreateLocalDirectory(const char* path) override;
  CStr GetWebAccessURLByBucketID(int bucketID) override;
  bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* lastException) override;
  bool IsOnline(bool useCache, std::unique_ptr<KDException>* lastException) override;
  void UpdateNetworkDrives() override;
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override;
  bool CheckConfigurePassword(const char* password) override;
  bool CheckBucketPassword(const BucketConfig& configuration, const char* password) override;
  std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                             const char* accessKey) override;
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const KestrelStringArray* legacyKeys) override;
  FoundBucketListPtr GetBucketList() override;
  void DeleteBucket(int accountType, const char* name, const char* accessKey) override;
  void DeleteBackupVault(int bucketID, const char* backupGUID) override;
  void CreateBackupVault(int bucketID) override;
  bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) override;
  bool UpdateSubAccount(const char* password) override;
  bool IsSubAccountPasswordUpdatable() override;
  void BackupConfig() override;

  // Calls "GetEvents" through the current transport with the handle and the logger time,
  // queues the records of its `events` and, when monitorData is given and the reply holds
  // `data`, replaces the status in it; `lastLoggerModifiedTime` of the data becomes the
  // logger time. True when received events wait for a replay. Failures are passed on
  // with this place appended.
  bool PollEvents(int64_t& lastLoggerTime, KDManagerMonitorData* monitorData);

  // Reads the records inside an `events` value element, in order, into the received list.
  // Unknown types are skipped; an "exception" record without type, exception or
  // description ends the reading (the records before it stay). True when received events
  // wait.
  bool ParseEvents(const KXMLElement& events);

  // Delivers the received events in order, then deletes them. Returns at once when a
  // handler calls back into a replay. A handler's KDException is reported and the replay
  // goes on.
  void ReplayEvents();

  // Appends one received event.
  void QueueEvent(std::unique_ptr<KProxiedEvent> event);
  size_t ReceivedCount() const;

 private:
  // What an operation does when its call fails. A fault of the service is always
  // passed on; these differ only for a service that cannot be reached (109, 134).
  enum class OnFailure {
    kPass,      // passed on unchanged
    kPassHere,  // passed on with this place appended
    kError,     // reported as an error "Error"; the operation's default answer
    kWarning,   // reported as a warning "XML-RPC error"; the operation's default answer
    kOwnText,   // reported as an error with the operation's own text; its default answer
    kQuiet,     // nothing reported; the caller handles the failure
  };
  class Call;

  // Sends the ended call with its time-out. True when it answered; false when the
  // failure was handled by `how` (the caller answers its default), else throws.
  // failure, when given, receives a copy of a handled failure.
  bool Send(Call& call, OnFailure how, const char* ownText = nullptr, std::unique_ptr<KDException>* failure = nullptr);
  void SendOnce(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds);

  void ReadStatus(const KXRStruct& data, int64_t& lastLoggerTime, KDManagerMonitorData& monitorData);
  void Deliver(KProxiedEvent& event, bool& configurationChanged);

  KestrelDiskManagerEvents* const events_;
  Sender sender_;  // empty: the current transport
  LinkFailureHandler linkFailure_;
  std::atomic<int> objectHandle_{kNoHandle};
  mutable std::mutex listLock_;
  std::vector<std::unique_ptr<KProxiedEvent>> received_;  // guarded by listLock_, in arrival order
  std::recursive_mutex replayLock_;
  bool replaying_ = false;  // guarded by replayLock_
};
