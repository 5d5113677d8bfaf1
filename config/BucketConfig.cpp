/*
 * Ties an online disk to its jobs and to the root configuration. Reading and copying both end in
 * AdoptJobsAndResolveAccountType, which sets the jobs' owner and settles an undetermined account
 * type. The lookups of secret key, provider name and cache path go through Root() and throw while
 * no root holds the disk, whereas HasAccountFeature then answers false. Format and shown name are
 * worked out from the bucket name by the functions of BucketNames.
 */
#include "config/BucketConfig.h"

#include "config/BucketNames.h"
#include "config/ConfigNumbers.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"

KestrelSetting storageGatewayHostSetting("storageGatewayHost", "gateway.kestreldisk.com");

// The default of plusServer is read from the setting whenever a disk is constructed, which is why
// it is set here and not in the class.
BucketConfig::BucketConfig()
    : ConfigAggregate("BucketConfig"), plusServer("plusServer", storageGatewayHostSetting.Get().c_str()) {
  RegisterChildren({&bucketName,
                    &plusServer,
                    &bucketID,
                    &accountType,
                    &accessKey,
                    &secretKey,
                    &cacheCheckInterval,
                    &maxCacheSize,
                    &retryCount,
                    &asyncOperations,
                    &uploadDsstore,
                    &encryptionKey,
                    &decryptionKeys,
                    &useFastCopy,
                    &uploadResume,
                    &deltaUpdates,
                    &plusFallback,
                    &archiveFlag,
                    &archiveConfig,
                    &archiveCleanupConfig,
                    &networkDrive,
                    &localhostDriveMapping,
                    &archivePath,
                    &bucketAccess,
                    &blockBackupGUID,
                    &backupJobs,
                    &syncConfig,
                    &linuxAllowOthers,
                    &lastBackupValidationResult,
                    &bucketDisabledFeatures});
}

BucketConfig::BucketConfig(const BucketConfig& other, bool keepModified) : BucketConfig() {
  CopyFrom(other, keepModified);
}

// Only the job gets a new number; its folders keep theirs.
void BucketConfig::AddBackupJob(BackupJobConfig* job) {
  job->bucketConfig = this;
  job->backupJobID.Set(NextBackupJobNumber());
  backupJobs.modified = true;
  backupJobs.Append(job);
}

void BucketConfig::AfterRead(bool renumber) {
  for (BackupJobConfig* job : backupJobs) {
    job->bucketConfig = this;
    if (renumber) job->backupJobID.Set(NextBackupJobNumber());
  }
  AdoptJobsAndResolveAccountType();
}

void BucketConfig::AfterCopy(const ConfigAggregate& other, bool keepModified) {
  // backendBucketID is not among the registered children, so it has to be copied by hand. The cast
  // requires other to be a BucketConfig.
  backendBucketID.CopyFrom(static_cast<const BucketConfig&>(other).backendBucketID, keepModified);
  AdoptJobsAndResolveAccountType();
}

void BucketConfig::AdoptJobsAndResolveAccountType() {
  for (BackupJobConfig* job : backupJobs) job->bucketConfig = this;
  // This has to run while secretKey still holds what was read: with the key already emptied, a
  // personal disk would resolve to atAmazonHosted. Once settled, the type is not changed here
  // again.
  if (accountType.value == atUndetermined)
    accountType.Set(secretKey.value.IsEmpty() ? atAmazonHosted : atAmazonPersonal);
}

const GlobalConfig& BucketConfig::Root() const {
  if (!globalConfig) KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "globalConfig != NULL");
  return *globalConfig;
}

// The disk's own secretKey field is not consulted, only the root's stored accounts.
CStr BucketConfig::GetSecretKey() const { return Root().FindAccountSecretKey(accessKey.value.c_str()); }

CStr BucketConfig::GetProviderName() const {
  // Fetched before the switch, so a disk without root throws even for the types whose name is
  // fixed.
  const GlobalConfig& root = Root();
  switch (accountType.value) {
    case atAmazonHosted:
      return CStr("Amazon S3");
    case atCloudFiles:
      return CStr("Rackspace Cloud Files");
    case atAmazonPersonal:
      if (const ConfigAmazonAccount* account = root.FindAccount(accessKey.value.c_str()))
        return account->nickname.value;
      return CStr("Unknown");
    default:
      return CStr("Unknown");
  }
}

int BucketConfig::GetBucketType() const {
  return GetBucketTypeFromName(bucketName.value.c_str(), accessKey.value.c_str(), accountType.value);
}

CStr BucketConfig::GetDisplayName() const {
  return GetBucketDisplayName(bucketName.value.c_str(), accessKey.value.c_str(), accountType.value);
}

CStr BucketConfig::GetCachePath() const {
  const GlobalConfig& root = Root();
  // Checked before the path is built, since a name such as ".." would lead out of the cache
  // folder. A 2.0 name with a '/' passes and gives two nested folders.
  CheckBucketNameForPath(bucketName.value);
  CStr path = root.cacheDirectory.value;
  if (!path.EndsWith('/')) path.Append('/');
  path.Append(bucketName.value);
  path.Append('/');
  return path;
}

int BucketConfig::CountBackupJobsOfType(int type) const {
  int count = 0;
  for (const BackupJobConfig* job : backupJobs) count += job->backupJobType.value == type;
  return count;
}

BackupJobConfig* BucketConfig::FindBackupJob(int backupJobID) const {
  for (BackupJobConfig* job : backupJobs)
    if (job->backupJobID.value == backupJobID) return job;
  return nullptr;
}

bool BucketConfig::HasAccountFeature(int mask) const {
  // All bits must be present: featureBits 4 satisfies mask 4 but not mask 6.
  return globalConfig && (globalConfig->featureBits.value & mask) == mask;
}

bool BucketConfig::IsFeatureDisabled(int mask) const {
  // A local copy, so the bit added for btCompat never reaches the stored setting. With -9 stored,
  // bit 8 is the only one clear: mask 4 gives true, mask 8 and mask 12 give false.
  int disabled = bucketDisabledFeatures.value;
  if (GetBucketType() == btCompat) disabled |= kFeatureSyncFolders;
  return (disabled & mask) == mask;
}
