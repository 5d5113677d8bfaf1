// IKDManager: everything the monitor, or a remote caller through the relay, can ask the
// service to do. The disk manager implements it in the service; the monitor's manager
// proxy implements it by sending each operation over the service link as "mgr." and its
// name. Objects an operation returns belong to the caller; objects passed in with
// ownership (std::unique_ptr) belong to the callee from then on. A bucket id is a disk's
// bucketID; 0 never names a disk.
//
// Threads: any thread may call any operation; each implementation serialises its own
// state (the disk manager through its manager mutex, which some queries do not take).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backup/db/BackupData.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/CStr.h"
#include "net/services/FoundBucketInfo.h"
#include "net/storage/BaseStorageRequest.h"
#include "service/logs/BackupLog.h"

class BackupJobConfig;
class BucketConfig;
class DeletedFileList;
class DirectoryList;
class GlobalConfig;
class KDException;
class KestrelStringArray;
class OperationReport;
class RestoreFileList;
struct BackupStats;

// Lists whose pointer deletes the records with the list.
using BackupInfoListPtr = std::unique_ptr<BackupInfoList, OwningListDeleter<BackupInfoList>>;
using FoundBucketListPtr = std::unique_ptr<FoundBucketList, OwningListDeleter<FoundBucketList>>;

class IKDManager {
 public:
  virtual ~IKDManager() = default;

  // ---- configuration and life cycle

  virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                          const char* overrideConfigFilename) = 0;
  virtual void SetConfig(std::unique_ptr<GlobalConfig> configuration) = 0;
  virtual void Reconfigure(std::unique_ptr<GlobalConfig> configuration) = 0;
  virtual void SaveConfig(bool allowUserInteraction) = 0;
  virtual void DeleteConfig() = 0;
  // 0 unconfigured, 1 configured, 2 started.
  virtual int GetManagerState() = 0;
  // The new disk's bucket id.
  virtual int AddBucket(std::unique_ptr<BucketConfig> configuration) = 0;
  // The new job's backupJobID.
  virtual int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> configuration) = 0;
  virtual void RemoveBackupJob(int bucketID, int backupJobID) = 0;
  virtual void RemoveBucket(int bucketID) = 0;
  virtual void Login(bool firstLogin) = 0;
  virtual void Startup() = 0;
  virtual void Shutdown() = 0;
  // now: seconds since 1970.
  virtual void Tick(int64_t now) = 0;
  // The online check's last failure, or null.
  virtual std::unique_ptr<KDException> CopyLastOnlineException() = 0;
  virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
  virtual std::unique_ptr<GlobalConfig> GetEmptyConfiguration() = 0;
  virtual void FlushLogs() = 0;
  // The newest backup run of the backup history, or null when the history has not
  // changed since lastModifiedTime (updated to the history's time) or holds no backup.
  virtual std::unique_ptr<BackupLog> GetLastBackupLogEntry(int64_t& lastModifiedTime) = 0;

  // ---- per-disk operations

  virtual std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) = 0;
  virtual std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) = 0;
  virtual void CancelActiveOperation(int bucketID, int64_t operationID) = 0;
  virtual void CancelQueuedOperations(int bucketID) = 0;
  // cacheType 0 both caches, 1 the directory cache, 2 the file cache; clear empties,
  // else expires.
  virtual void ExpireClearCache(int bucketID, int cacheType, bool clear) = 0;
  virtual void RunBackup(int bucketID, int backupJobID) = 0;
  virtual void CancelBackupRestore(int bucketID, int backupJobID) = 0;
  virtual void RunConsistencyCheck(int bucketID) = 0;
  virtual std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) = 0;
  virtual std::vector<BackupVaultInfo> GetBackupVaultList(int bucketID) = 0;
  virtual BackupInfoListPtr GetBackupList(int bucketID, const char* backupGUID) = 0;
  virtual int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) = 0;
  virtual std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                                   const char* path, bool includeDirectories,
                                                                   bool includeFiles) = 0;
  // fileCount and totalSize are left as they are when the disk does not run.
  virtual void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                      bool includeSubdirs, int& fileCount, int64_t& totalSize) = 0;
  // snapshotTime: seconds since 1970.
  virtual std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                     int64_t snapshotTime) = 0;
  virtual void StartBlockRestore(int bucketID, const char* backupGUID, std::unique_ptr<RestoreFileList> rfList) = 0;
  virtual void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> rfList) = 0;
  virtual bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) = 0;
  // The list names its disk.
  virtual bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list) = 0;
  virtual bool StartBackupGarbageCollection(int bucketID) = 0;
  virtual bool StartBackupOptimization(int bucketID) = 0;

  // ---- schedules, drives, backups and sync

  // True when nothing is scheduled; else false with the next run's time (seconds since
  // 1970) and job name.
  virtual bool GetNextBackupJobInfo(int64_t& time, CStr& name) = 0;
  virtual void RestartKeyManagerForBucketByID(int bucketID) = 0;
  virtual void StartDrives() = 0;
  virtual void ShutdownDrives() = 0;
  virtual void RemapDrive(int bucketID) = 0;
  virtual void EnableAllBackups(bool enable) = 0;
  virtual bool IsAllBackupsEnabled() = 0;
  virtual void EnableSync(bool enable) = 0;
  virtual bool IsSyncEnabled() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsConfigured() = 0;
  virtual void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                             bool encryptFilenames, bool deleteOld) = 0;

  // ---- platform and local folders

  virtual int GetPlatform() = 0;
  virtual int GetWindowsVersion() = 0;
  virtual int GetMacVersion() = 0;
  virtual int GetAvailableDrives() = 0;
  virtual bool NetAddConnection(const char* path, const char* username, const char* password) = 0;
  virtual int NetCancelConnection(const char* path) = 0;
  virtual bool ImpersonateNetworkUser(const char* username, const char* password) = 0;
  virtual void RevertNetworkUserToSelf() = 0;
  virtual bool DirectoryExistsUTF8(const char* path) = 0;
  virtual bool IsDirectoryWriteableUTF8(const char* path) = 0;
  virtual bool HasBackupPrivilege() = 0;
  virtual bool TestServiceNetConnection() = 0;
  virtual std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) = 0;
  virtual bool CreateLocalDirectory(const char* path) = 0;
  virtual CStr GetWebAccessURLByBucketID(int bucketID) = 0;

  // ---- online checks and accounts

  // lastException, when given, receives the failure or null.
  virtual bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* lastException) = 0;
  virtual bool IsOnline(bool useCache, std::unique_ptr<KDException>* lastException) = 0;
  virtual void UpdateNetworkDrives() = 0;
  virtual bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) = 0;
  // True when password is the configure password (the login account's) of the active
  // configuration; the link remembers the caller as having passed it (Reconfigure and
  // SaveConfig are refused to callers that have not while securityFlags has 8).
  virtual bool CheckConfigurePassword(const char* password) = 0;
  // False for a wrong password.
  virtual bool CheckBucketPassword(const BucketConfig& configuration, const char* password) = 0;
  // The new disk's configuration, or null.
  virtual std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                                     const char* accessKey) = 0;
  // oldPassword, password and legacyKeys may be null.
  virtual bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                                    const KestrelStringArray* legacyKeys) = 0;
  virtual FoundBucketListPtr GetBucketList() = 0;
  virtual void DeleteBucket(int accountType, const char* name, const char* accessKey) = 0;
  virtual void DeleteBackupVault(int bucketID, const char* backupGUID) = 0;
  virtual void CreateBackupVault(int bucketID) = 0;
  // stats is filled only when a query of the vault has results.
  virtual bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) = 0;
  virtual bool UpdateSubAccount(const char* password) = 0;
  virtual bool IsSubAccountPasswordUpdatable() = 0;

  // Copies the settings file to the next free numbered backup copy.
  virtual void BackupConfig() = 0;
};
