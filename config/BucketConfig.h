// BucketConfig: one online disk, element "BucketConfig" (items of GlobalConfig's buckets).
// One thread at a time, as every item (ConfigItem.h).
#pragma once

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigAggregate.h"
#include "config/ConfigEnums.h"
#include "config/ConfigList.h"
#include "config/ConfigSections.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"

class GlobalConfig;

// The host of the maker's storage gateway: the default plusServer of a new disk.
extern KestrelSetting storageGatewayHostSetting;

// Bits of bucketDisabledFeatures: what the account service does not allow on the disk.
constexpr int kFeatureNetworkDrive = 1;
constexpr int kFeatureSyncFolders = 2;
constexpr int kFeatureSimpleBackups = 4;
constexpr int kFeatureBlockBackups = 8;
// A new disk, and a disk listed from a stored account, before any account service says
// otherwise: everything but backups into a backup vault.
constexpr int kNewDiskDisabledFeatures = -9;
// A disk of the user's own storage account (type 0) answers to no account service, so
// nothing would ever lift those bits: its network drive and sync folders are the user's.
constexpr int OwnAccountDisabledFeatures(int disabled) {
  return disabled & ~(kFeatureNetworkDrive | kFeatureSyncFolders);
}
// Bit of the account's featureBits (GlobalConfig): the storage gateway's delta and
// resumable uploads.
constexpr int kAccountFeatureGateway = 4;

class BucketConfig : public ConfigAggregate, public KestrelListNode<1> {
 public:
  BucketConfig();
  // A deep copy whose jobs point at the copy, with accountType 3 resolved (as after
  // reading); the copy has no root until the root sets it.
  BucketConfig(const BucketConfig& other, bool keepModified);

  // Takes the job (ownership passes to the disk): its owner becomes the disk, it takes
  // the next job number, and backupJobs is marked modified.
  void AddBackupJob(BackupJobConfig* job);

  // The secret key of the stored account with the disk's accessKey ("" for none).
  // Throws "xAssertFailed" "globalConfig != NULL" for a disk without root.
  CStr GetSecretKey() const;
  // "Amazon S3" (account type 1), "Rackspace Cloud Files" (2), for 0 the nickname of the
  // stored account with the disk's accessKey, else "Unknown". Needs the root as above.
  CStr GetProviderName() const;
  int GetAccountType() const { return accountType.value; }
  // The disk's format (BucketType) from its name and account type.
  int GetBucketType() const;
  // The name shown to the user.
  CStr GetDisplayName() const;
  // The disk's cache folder: the root's cacheDirectory, the bucket name and '/'. A
  // bucket name that cannot be a folder name throws "xInvalidBucketName"
  // (CheckBucketNameForPath); a disk without root throws "xAssertFailed".
  CStr GetCachePath() const;
  int CountBackupJobsOfType(int type) const;
  // The job of that backupJobID, or null.
  BackupJobConfig* FindBackupJob(int backupJobID) const;
  // True when the root's featureBits hold every bit of the mask (false without root).
  bool HasAccountFeature(int mask) const;
  // True when every bit of the mask is disabled for the disk: bucketDisabledFeatures,
  // plus sync folders (2) for disks of format 0.
  bool IsFeatureDisabled(int mask) const;

  // The root that holds the disk; null until the root adds or reads it.
  GlobalConfig* globalConfig = nullptr;
  // The disk's id at the account service (decimal text); never read from or written to
  // the file.
  ConfigEncryptedString backendBucketID{"backendBucketID", "0"};

  ConfigString bucketName{"bucketName", ""};
  ConfigString plusServer;  // the storage-gateway host
  ConfigInt bucketID{"bucketID", 0};
  ConfigEnum<BucketAccountType> accountType{"accountType", atUndetermined};
  ConfigString accessKey{"accessKey", ""};
  ConfigEncryptedString secretKey{"secretKey", ""};         // moved into amazonAccounts on reading
  ConfigInt cacheCheckInterval{"cacheCheckInterval", 120};  // seconds; -1 never
  ConfigInt maxCacheSize{"maxCacheSize", 1000};             // MB of the local file cache
  ConfigInt retryCount{"retryCount", 6};
  ConfigBool asyncOperations{"asyncOperations", true};
  ConfigBool uploadDsstore{"uploadDsstore", false};
  ConfigEncryptedString encryptionKey{"encryptionKey", ""};
  ConfigEncryptedStringArray decryptionKeys{"decryptionKeys"};
  ConfigBool useFastCopy{"useFastCopy", true};
  ConfigBool uploadResume{"uploadResume", true};
  ConfigBool deltaUpdates{"deltaUpdates", true};
  ConfigBool plusFallback{"plusFallback", false};
  // Bit value 1 keeps previous versions of files written by simple backup jobs, 2 of all
  // other changed files.
  ConfigInt archiveFlag{"archiveFlag", 3};
  ConfigArchiveSettings archiveConfig{"archiveConfig"};
  ConfigArchiveCleanup archiveCleanupConfig{"archiveCleanupConfig"};
  ConfigNetworkDrive networkDrive{"networkDrive"};
  ConfigBool localhostDriveMapping{"localhostDriveMapping", false};
  ConfigString archivePath{"archivePath", "/~VersionArchive"};
  ConfigInt bucketAccess{"bucketAccess", 3};
  ConfigString blockBackupGUID{"blockBackupGUID", ""};  // the disk's backup vault; "" for none
  ConfigList<BackupJobConfig> backupJobs{"backupJobs"};
  ConfigList<BackupDirectoryConfig> syncConfig{"syncConfig"};  // the disk's sync folders
  ConfigBool linuxAllowOthers{"linuxAllowOthers", false};
  ConfigInt lastBackupValidationResult{"lastBackupValidationResult", 0};
  ConfigInt bucketDisabledFeatures{"bucketDisabledFeatures", 0};  // kFeature... bits

 protected:
  // The children are always read with renumbering, so a disk's job folders get fresh
  // numbers whatever the caller asks.
  bool ChildRenumber(bool) const override { return true; }
  // Jobs point at the disk (and with renumber take the next job numbers); accountType 3
  // becomes 0 with a secretKey, else 1 (marked modified).
  void AfterRead(bool renumber) override;
  void AfterCopy(const ConfigAggregate& other, bool keepModified) override;

 private:
  void AdoptJobsAndResolveAccountType();
  const GlobalConfig& Root() const;
};
