/*
 * Keeps a backup job's folders tied to their job and picks an upload count for jobs that name
 * none. Adding, reading and copying each set the folders' owner pointer, but new folder numbers
 * come only from adding and from a read with renumber.
 */
#include "config/BackupJobConfig.h"

#include <algorithm>

#include "config/ConfigNumbers.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/threads/KestrelThread.h"

BackupJobConfig::BackupJobConfig() : ConfigAggregate("BackupJobConfig") {
  char guid[17];
  RandomHexString(guid, 16);
  backupJobGUID.Set(guid);
  RegisterChildren(
      {&jobName,           &enabled,         &backupJobID,         &backupJobGUID,      &schedule,
       &maxBackupMin,      &runMissedAsap,   &wakeFromSleep,       &autoCleanup,        &useSnapshots,
       &ignoreTZChanges,   &multipleUploads, &customArchiveConfig, &archiveConfig,      &archiveCleanupConfig,
       &backupDirectories, &reportSummaries, &reportLogs,          &networkShares,      &backupJobType,
       &scriptsEnabled,    &preBackupScript, &postBackupScript,    &failureBackupScript});
}

BackupJobConfig::BackupJobConfig(const BackupJobConfig& other, bool keepModified) : BackupJobConfig() {
  CopyFrom(other, keepModified);
}

void BackupJobConfig::AddBackupDirectory(BackupDirectoryConfig* folder) {
  folder->backupJobConfig = this;
  folder->backupDirectoryID.Set(NextBackupDirectoryNumber());
  backupDirectories.modified = true;
  backupDirectories.Append(folder);
}

void BackupJobConfig::TakeSelectionFrom(BackupJobConfig& source) {
  // Marked as modified only if there is something to drop, so moving an empty selection into an
  // empty job leaves the flags alone. The source must be another job: this Clear would empty it
  // before the loop below.
  if (backupDirectories.Count() > 0) {
    backupDirectories.modified = true;
    backupDirectories.Clear();
  }
  // The list links live in the folder itself, so it has to leave the source before it joins this
  // list.
  while (BackupDirectoryConfig* folder = source.backupDirectories.First()) {
    source.backupDirectories.Unlink(folder);
    AddBackupDirectory(folder);
  }
  if (networkShares.Count() > 0) {
    networkShares.modified = true;
    networkShares.Clear();
  }
  while (NetworkShareConfig* share = source.networkShares.First()) {
    source.networkShares.Unlink(share);
    networkShares.modified = true;
    networkShares.Append(share);
  }
}

void BackupJobConfig::AfterRead(bool renumber) {
  for (BackupDirectoryConfig* folder : backupDirectories) {
    folder->backupJobConfig = this;
    if (renumber) folder->backupDirectoryID.Set(NextBackupDirectoryNumber());
  }
}

void BackupJobConfig::AfterCopy(const ConfigAggregate&, bool) {
  // Copied folders come without an owner. Their numbers are not renewed here.
  for (BackupDirectoryConfig* folder : backupDirectories) folder->backupJobConfig = this;
}

int AutomaticUploadCount(int storageStreams) {
  // With 16 CPUs and 4 streams this gives 4, with one CPU and 4 streams 2; with 0 streams it gives
  // 1, as the storage's limit outweighs the minimum of 2.
  return std::min(std::max(UsableCpuCount(), 2), std::max(storageStreams, 1));
}
