// BackupJobConfig: one backup job of an online disk, element "BackupJobConfig".
// One thread at a time, as every item (ConfigItem.h).
#pragma once

#include "config/BackupDirectoryConfig.h"
#include "config/ConfigAggregate.h"
#include "config/ConfigEnums.h"
#include "config/ConfigList.h"
#include "config/ConfigSections.h"
#include "foundation/base/KestrelList.h"

class BucketConfig;

// The chunk uploads of a run whose job names no count: the CPUs this process may use
// (UsableCpuCount), at least 2 (uploads mostly wait for the network), at most the
// storage's preferred streams (at least 1).
int AutomaticUploadCount(int storageStreams);

// The object stores' preferred streams, the count the windows show for a job that names none.
constexpr int kObjectStoreUploadStreams = 4;

class BackupJobConfig : public ConfigAggregate, public KestrelListNode<1> {
 public:
  // Every default, and a new random backupJobGUID (marked modified).
  BackupJobConfig();
  // A deep copy whose folders point at the copy; the copy itself has no owner until its
  // disk sets it.
  BackupJobConfig(const BackupJobConfig& other, bool keepModified);

  // Takes the folder (ownership passes to the job): the folder's owner becomes the job,
  // it takes the next folder number, and backupDirectories is marked modified.
  void AddBackupDirectory(BackupDirectoryConfig* folder);
  // Moves the source's folders and network shares into this job, replacing the job's
  // own: each folder joins through AddBackupDirectory (new owner, new number), the shares
  // keep their order and fields. The source ends with neither.
  void TakeSelectionFrom(BackupJobConfig& source);

  // The disk that holds the job; null until the job is added or read into a disk.
  BucketConfig* bucketConfig = nullptr;

  ConfigString jobName{"jobName", "My Backup"};
  ConfigBool enabled{"enabled", true};
  ConfigInt backupJobID{"backupJobID", 0};
  ConfigString backupJobGUID{"backupJobGUID", ""};  // 16 lowercase hex digits
  ConfigBackupSchedule schedule{"schedule"};
  ConfigInt maxBackupMin{"maxBackupMin", 0};  // minutes; 0 no limit
  ConfigBool runMissedAsap{"runMissedAsap", false};
  ConfigBool wakeFromSleep{"wakeFromSleep", true};
  ConfigBool autoCleanup{"autoCleanup", false};
  ConfigBool useSnapshots{"useSnapshots", true};
  ConfigBool ignoreTZChanges{"ignoreTZChanges", false};
  // Chunk uploads at once; absent (not written), the run takes a count from the CPUs and
  // the storage (AutomaticUploadCount).
  ConfigOptionalInt multipleUploads{"multipleUploads", 1};
  ConfigBool customArchiveConfig{"customArchiveConfig", false};  // the job's own archive settings apply
  ConfigArchiveSettings archiveConfig{"archiveConfig"};
  ConfigArchiveCleanup archiveCleanupConfig{"archiveCleanupConfig"};
  ConfigList<BackupDirectoryConfig> backupDirectories{"backupDirectories"};
  ConfigBool reportSummaries{"reportSummaries", true};
  ConfigBool reportLogs{"reportLogs", true};
  ConfigList<NetworkShareConfig> networkShares{"networkShares"};
  ConfigEnum<BackupJobType> backupJobType{"backupJobType", bjSimple};
  ConfigBool scriptsEnabled{"scriptsEnabled", false};
  ConfigString preBackupScript{"preBackupScript", ""};
  ConfigString postBackupScript{"postBackupScript", ""};
  ConfigString failureBackupScript{"failureBackupScript", ""};

 protected:
  // The folders point at the job; with renumber each takes the next folder number.
  void AfterRead(bool renumber) override;
  void AfterCopy(const ConfigAggregate& other, bool keepModified) override;
};
