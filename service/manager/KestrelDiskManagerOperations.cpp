// The disk manager's operation surface beyond its life cycle: backup jobs, the per-disk
// operations forwarded to the running per-disk managers, the schedule and sync
// switches, drives, the platform and local-folder queries and the online checks.
#include <cstring>

#include "backup/db/BackupStats.h"
#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/surface/ManagerMethods.h"

namespace {

constexpr const char* kConfigAssert = "globalConfig != NULL";

// Entries of the backup history that are not backups: restores and cleanups.
bool IsBackupRun(const BackupLog& entry) {
  // Only the first seven characters are compared, so any result beginning with RESTORE or CLEANUP
  // is left out. An empty result matches neither and counts as a backup.
  return std::strncmp(entry.result.c_str(), "RESTORE", 7) != 0 && std::strncmp(entry.result.c_str(), "CLEANUP", 7) != 0;
}

// Takes ownership of a raw listing and turns null into an empty list, so the caller can walk the
// result without a null check.
std::unique_ptr<DirectoryList> OrEmpty(DirectoryList* list) {
  return list ? std::unique_ptr<DirectoryList>(list) : std::make_unique<DirectoryList>();
}

// Takes ownership of a raw exception, so the pointer passed in must be one that may be deleted.
// Null gives an empty pointer, which stands for no error.
std::unique_ptr<KDException> Owned(KDException* exception) { return std::unique_ptr<KDException>(exception); }

}  // namespace

// Searches the running disks only: a bucket that is configured but has no manager in disks_ gives
// null. The pointer is borrowed from disks_ and no lock is taken here, so callers hold the manager
// lock for as long as they use it.
BucketManager* KestrelDiskManager::RunningDisk(int bucketID) {
  for (const auto& disk : disks_)
    if (disk->Config()->bucketID.value == bucketID) return disk.get();
  return nullptr;
}

// ---- backup jobs

int KestrelDiskManager::AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> configuration) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
    BucketManager* disk = RunningDisk(bucketID);
    // A disk that is not running is an error here, while RemoveBackupJob just returns: this method
    // has to answer with a job ID and would have none to give.
    KD_ASSERT_TEXT(disk != nullptr, "bucket");
    KD_ASSERT_TEXT(configuration != nullptr, "backupJobConfig");
    // The release hands the job to the disk and leaves configuration empty, so the null check has
    // to come before it. The change event follows only when the disk has accepted the job, since
    // an exception skips it.
    const int id = disk->AddBackupJob(configuration.release());
    events_->OnConfigurationChanged();
    return id;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskManager::RemoveBackupJob(int bucketID, int backupJobID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  // With no running disk nothing was removed, so no change event is sent either.
  if (!disk) return;
  disk->RemoveBackupJob(backupJobID);
  events_->OnConfigurationChanged();
}

// ---- online check and logs

std::unique_ptr<KDException> KestrelDiskManager::CopyLastOnlineException() {
  return Owned(KestrelOnlineCheck::Global().GetLastException());
}

void KestrelDiskManager::FlushLogs() {
  KScopedLock guard(this);
  logger_.FlushLogs();
}

// Returns the backup that ended last, and passes its ownership to the caller. The time is both
// input and output: the caller hands back the value from its previous call, and gets null while
// the log has not changed since. Null also comes back when there is no history or it holds no
// backup.
std::unique_ptr<BackupLog> KestrelDiskManager::GetLastBackupLogEntry(int64_t& lastModifiedTime) {
  KScopedLock guard(this);
  // FlushLogs takes the manager lock a second time on the same thread, so that lock has to be
  // recursive. Flushing comes before the modified time is read, so that entries still waiting to
  // be written count as a change.
  FlushLogs();
  const int64_t modified = logger_.GetLastModifiedTime();
  if (modified == lastModifiedTime) return nullptr;
  // Stored before the history is examined, so a change that brought only a restore or cleanup is
  // not examined again by the next call.
  lastModifiedTime = modified;
  BackupLogListPtr history = logger_.LoadBackupLog();
  if (!history) return nullptr;
  BackupLog* newest = nullptr;
  for (BackupLog* entry = history->First(); entry; entry = BackupLogList::Next(entry)) {
    if (!IsBackupRun(*entry)) continue;
    // The end time decides, not the start. A backup started at 100 that took 50 ends at 150 and
    // beats one started at 120 that took 10 and ended at 130. On equal end times the entry met
    // first stays.
    if (!newest || entry->startTime + entry->duration > newest->startTime + newest->duration) newest = entry;
  }
  if (!newest) return nullptr;
  // The entry has to leave the list before it gets its own pointer, or the list and the caller
  // would both own it.
  history->Remove(newest);
  return std::unique_ptr<BackupLog>(newest);
}

// ---- per-disk operations

std::unique_ptr<OperationReport> KestrelDiskManager::GetActiveOperationReport(int bucketID) {
  KScopedLock guard(this);
  if (!config_) return std::make_unique<OperationReport>();
  // ID 0 asks for the manager's own operations, kept in tasks_, rather than those of a disk.
  // CancelActiveOperation uses the same convention, so an operation reported under 0 is cancelled
  // under 0.
  if (bucketID == 0) {
    auto report = std::make_unique<OperationReport>();
    tasks_.FillOperationReports(*report);
    return report;
  }
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return std::make_unique<OperationReport>();
  return std::unique_ptr<OperationReport>(disk->GetActiveOperationReport());
}

std::unique_ptr<OperationReport> KestrelDiskManager::GetPendingOperationReport(int bucketID) {
  KScopedLock guard(this);
  // ID 0 has no special meaning here and is looked up like any other. A missing configuration
  // gives an empty report instead of an assertion, as in GetActiveOperationReport.
  BucketManager* disk = config_ ? RunningDisk(bucketID) : nullptr;
  if (!disk) return std::make_unique<OperationReport>();
  return std::unique_ptr<OperationReport>(disk->GetPendingOperationReport());
}

void KestrelDiskManager::CancelActiveOperation(int bucketID, int64_t operationID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (bucketID == 0) {
    tasks_.CancelOperation(operationID);
    return;
  }
  if (BucketManager* disk = RunningDisk(bucketID)) disk->CancelActiveOperation(operationID);
}

// Like the forwarding methods after it, this one treats a missing configuration as an error but a
// disk that is not running as nothing to do. The caller is not told which disks were running.
void KestrelDiskManager::CancelQueuedOperations(int bucketID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->CancelQueuedOperations();
}

void KestrelDiskManager::ExpireClearCache(int bucketID, int cacheType, bool clear) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->ExpireClearCache(cacheType, clear);
}

void KestrelDiskManager::RunBackup(int bucketID, int backupJobID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->RunBackup(backupJobID);
}

void KestrelDiskManager::CancelBackupRestore(int bucketID, int backupJobID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->CancelBackupRestore(backupJobID);
}

void KestrelDiskManager::RunConsistencyCheck(int bucketID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->RunConsistencyCheck();
}

std::unique_ptr<DirectoryList> KestrelDiskManager::GetDirectoryListing(int bucketID, const char* path) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return std::make_unique<DirectoryList>();
  // A null path is passed on as the empty string.
  std::unique_ptr<DirectoryList> list = disk->GetDirectoryListing(path ? path : "");
  // The explicit move is required: a unique_ptr inside a conditional expression is not moved
  // implicitly as it would be in a plain return.
  return list ? std::move(list) : std::make_unique<DirectoryList>();
}

// Only disks_ is consulted, so there is no configuration check: without running disks the answer
// is simply an empty vector.
std::vector<BackupVaultInfo> KestrelDiskManager::GetBackupVaultList(int bucketID) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  return disk ? disk->GetBackupVaultList() : std::vector<BackupVaultInfo>();
}

BackupInfoListPtr KestrelDiskManager::GetBackupList(int bucketID, const char* backupGUID) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  BackupInfoListPtr list(disk ? disk->GetBackupList(CStr(backupGUID ? backupGUID : "")) : nullptr);
  return list ? std::move(list) : BackupInfoListPtr(new BackupInfoList());
}

int KestrelDiskManager::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  // The -1 stands for a disk that is not running; any other number is the disk's own answer.
  return disk ? disk->OpenBackupVaultForRestore(CStr(backupGUID ? backupGUID : ""), openIfNotPresent) : -1;
}

std::unique_ptr<DirectoryList> KestrelDiskManager::GetBackupDirectoryListing(int bucketID, const char* backupGUID,
                                                                             int backupID, const char* path,
                                                                             bool includeDirectories,
                                                                             bool includeFiles) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return std::make_unique<DirectoryList>();
  return OrEmpty(disk->GetBackupDirectoryListing(CStr(backupGUID ? backupGUID : ""), backupID, CStr(path ? path : ""),
                                                 includeDirectories, includeFiles));
}

// The two results are written by the disk alone. When it is not running they keep the values the
// caller passed in, so the caller should set them to zero first.
void KestrelDiskManager::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                                bool includeSubdirs, int& fileCount, int64_t& totalSize) {
  KScopedLock guard(this);
  if (BucketManager* disk = RunningDisk(bucketID))
    disk->GetBackupDirectorySize(CStr(backupGUID ? backupGUID : ""), backupID, CStr(path ? path : ""), includeSubdirs,
                                 fileCount, totalSize);
}

// Shows a folder as it stood at a point in time by merging its present listing with that of the
// matching archive folder, then thinning the merged list down to the versions that count.
std::unique_ptr<DirectoryList> KestrelDiskManager::GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                               int64_t snapshotTime) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  KD_ASSERT_TEXT(path != nullptr, "path");
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return std::make_unique<DirectoryList>();
  const CStr archive = disk->Config()->archivePath.value;
  // An empty archive path would match as a prefix of every path in the comparison below, and both
  // listings would then come from the same folder.
  KD_ASSERT_TEXT(!archive.IsEmpty(), "archivePathLen > 0");

  // The folder now and its versions in the archive, whichever of the two the path names.
  CStr current;
  CStr archived;
  // With the archive at "/arc", the path "/arc/docs" gives "/arc/docs" as archived and "/docs" as
  // current. The path "docs" takes the other branch: current stays "docs" and archived becomes
  // "/arc/docs".
  if (std::strncmp(path, archive.c_str(), archive.Length()) == 0) {
    archived = path;
    current = path + archive.Length();
  } else {
    current = path;
    archived = archive;
    // An empty path means the root, so archived stays the archive folder itself with no slash
    // added.
    if (*path) {
      if (*path != '/') archived.Append("/");
      archived.Append(path);
    }
  }
  std::unique_ptr<DirectoryList> list = disk->GetDirectoryListing(current.c_str());
  if (!list) list = std::make_unique<DirectoryList>();
  std::unique_ptr<DirectoryList> versions = disk->GetDirectoryListing(archived.c_str());
  // Each listing is filtered by time before the merge, while the two last passes run on the merged
  // list, because the versions of one file can be spread over both. Merging later would judge each
  // half without the other.
  list->FilterToSnapshot(snapshotTime);
  if (versions) {
    versions->FilterToSnapshot(snapshotTime);
    for (DirectoryEntry* e = versions->First(); e; e = DirectoryList::Next(e)) list->AddEntryCopy(*e);
  }
  // The archive entries went over as copies, so their list can be dropped before the final passes.
  versions.reset();
  list->KeepVersionsStandingAtSnapshot();
  list->KeepNewestVersions();
  return list;
}

void KestrelDiskManager::StartBlockRestore(int bucketID, const char* backupGUID,
                                           std::unique_ptr<RestoreFileList> rfList) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  // The list is released only when a disk is there to receive it; otherwise rfList still owns it
  // and frees it on return. StartLegacyRestore works the same way.
  if (BucketManager* disk = RunningDisk(bucketID))
    disk->StartBlockRestore(CStr(backupGUID ? backupGUID : ""), rfList.release());
}

void KestrelDiskManager::StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> rfList) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->StartLegacyRestore(rfList.release());
}

bool KestrelDiskManager::StartBackupSearch(int bucketID, int backupJobID, int notifyParam) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  // The disk gets the manager's event sink together with notifyParam for its notifications. The
  // nonzero test turns its answer into a bool, and a disk that is not running gives false.
  return disk && disk->StartBackupSearch(backupJobID, events_, notifyParam) != 0;
}

bool KestrelDiskManager::StartBackupCleanup(std::unique_ptr<DeletedFileList> list) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  KD_ASSERT_TEXT(list != nullptr, "list");
  // The disk is named by the list itself, so the ID has to be read before the list is released to
  // the disk.
  BucketManager* disk = RunningDisk(list->bucketID);
  return disk && disk->StartBackupCleanup(list.release()) != 0;
}

bool KestrelDiskManager::StartBackupGarbageCollection(int bucketID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  return disk && disk->StartBackupGarbageCollection();
}

bool KestrelDiskManager::StartBackupOptimization(int bucketID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  return disk && disk->StartBackupOptimization();
}

// ---- schedule, drives, backups and sync

bool KestrelDiskManager::GetNextBackupJobInfo(int64_t& time, CStr& name) {
  KScopedLock guard(this);
  if (!config_) return true;
  bool found = false;
  int64_t best = 0;
  CStr bestName;
  for (const auto& disk : disks_) {
    int64_t next = 0;
    CStr jobName;
    if (disk->GetNextBackupJobInfo(next, jobName)) continue;  // nothing scheduled there
    // With disks due at 500, 300 and 300, the second replaces the first and the third is skipped,
    // because 300 is not earlier than 300.
    if (found && next >= best) continue;                      // the earlier disk keeps a tie
    found = true;
    best = next;
    bestName = jobName;
  }
  if (!found) return true;
  time = best;
  name = bestName;
  return false;
}

void KestrelDiskManager::RestartKeyManagerForBucketByID(int bucketID) {
  KScopedLock guard(this);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->RestartKeyManager();
}

// Puts a disk on the local volume and then announces its network drive. The steps are separate: a
// disk with no drive configured is still mapped on the volume and can be reached by its web
// address.
void KestrelDiskManager::MapDrive(BucketManager& disk) {
  KD_LOG(5, "MapDrive(%p)\n", static_cast<const void*>(&disk));
  BucketConfig& bucket = *disk.Config();
  const CStr drive = bucket.networkDrive.GetPlatformValue(GetPlatformType());
  // The check comes before MapOnVolume, so a disk that may not be mapped gets no path on the
  // volume either. A message is logged only if a drive was configured, since otherwise nobody
  // expected one.
  if (!disk.IsDriveMappingAllowed()) {
    if (!drive.IsEmpty())
      KD_LOG(3, "Drive mapping failed: Drive mapping not allowed for online disk \"%s\"\n",
             bucket.GetDisplayName().c_str());
    return;
  }
  if (volumeServer_) MapOnVolume(disk);
  if (drive.IsEmpty()) {
    KD_LOG(5, "MapDrive(%p): network drive is disabled\n", static_cast<const void*>(&disk));
    return;
  }
  // Another program holds the volume's port: a mount now would reach it. The drive is
  // announced once the volume is bound.
  if (volumeWaiting_) return;
  if (config_->proxyServer.enabled.value && !bucket.localhostDriveMapping.value) bucket.localhostDriveMapping.Set(true);
  // Preparation precedes the event, and MapOnVolume has already set the mount path by now, so the
  // receiver of the event gets a path and port that are ready for use.
  disk.PrepareDriveMapping();
  events_->OnMapDrive(disk.MountPath(), DrivePort(), drive, bucket.localhostDriveMapping.value);
  KD_LOG(5, "MapDrive(%p): completed attempt to map drive\n", static_cast<const void*>(&disk));
}

// Gives the disk a path on the volume that no other disk uses. Without an active disk there is
// nothing to serve, and the mount path stays as it was.
void KestrelDiskManager::MapOnVolume(BucketManager& disk) {
  KestrelDiskAPI* served = disk.ActiveDisk();
  // The old mapping goes first: otherwise the disk's own earlier path would count as taken and
  // each new mapping would raise the number.
  if (!served) return;
  // A disk mapped before (a second MapDrive without UnmapDrive) takes its name afresh.
  volumeServer_->RemoveDiskMapping(served);
  const BucketConfig& bucket = *disk.Config();
  const CStr name = bucket.GetDisplayName();
  CStr candidate;
  // The first try has no number. For three disks all named Photos the paths become "/Photos",
  // "/Photos1" and "/Photos2".
  for (int i = 0;; ++i) {
    candidate = i == 0 ? "/" + name : CStr::Format("/%s%d", name, i);
    if (!volumeServer_->IsPathMapped(candidate.c_str())) break;
  }
  volumeServer_->AddDiskMapping(served, candidate.c_str(), bucket.uploadDsstore.value, bucket.bucketName.value.c_str());
  disk.SetMountPath(candidate);
}

void KestrelDiskManager::UnmapDrive(BucketManager& disk) {
  KD_LOG(5, "UnmapDrive(%p)\n", static_cast<const void*>(&disk));
  // The volume path is withdrawn before the drive is looked at, because MapDrive also maps disks
  // that have no drive configured.
  if (volumeServer_) {
    KestrelDiskAPI* served = disk.ActiveDisk();
    if (served) volumeServer_->RemoveDiskMapping(served);
    disk.SetMountPath(CStr());
  }
  const CStr drive = disk.Config()->networkDrive.GetPlatformValue(GetPlatformType());
  if (drive.IsEmpty()) return;  // nothing was mounted
  disk.ReleaseDriveMapping();
  events_->OnUnmapDrive(drive);
}

// Starts the volume once: a running server is kept, so a changed listenPort takes effect only
// after the server has been stopped.
void KestrelDiskManager::StartVolumeServer() {
  if (!config_->enableWebVolume.value) {
    StopVolumeServer();
    return;
  }
  if (volumeServer_) return;
  const VolumeServerFactory factory = GetVolumeServerFactory();
  // Without a factory no volume can be made, so this is neither a failure nor a reason to wait.
  if (!factory) return;
  try {
    volumeServer_ =
        factory(*this, static_cast<uint16_t>(config_->listenPort.value), config_->webVolumeLogCapacity.value);
    volumeWaiting_ = false;
  } catch (KDException&) {
    // The flag makes MapDrive and UpdateNetworkDrives hold back their events until
    // RetryVolumeServer succeeds. The exception still goes on, so that StartDrives can report the
    // first failure.
    volumeWaiting_ = true;  // tried again by the tick
    throw;
  }
}

void KestrelDiskManager::RetryVolumeServer() {
  if (!volumeWaiting_ || volumeServer_) return;
  const VolumeServerFactory factory = GetVolumeServerFactory();
  // Waiting has become pointless if the volume was switched off in the meantime, so the flag is
  // cleared and later calls return at once.
  if (!factory || !config_->enableWebVolume.value) {
    volumeWaiting_ = false;
    return;
  }
  try {
    volumeServer_ =
        factory(*this, static_cast<uint16_t>(config_->listenPort.value), config_->webVolumeLogCapacity.value);
  } catch (KDException&) {
    return;  // reported when it first failed
  }
  // This has to happen before the loop: MapDrive returns without announcing a drive while
  // volumeWaiting_ is set.
  volumeWaiting_ = false;
  KD_LOG(3, "The local WebDAV volume is serving on port %d now", int(volumeServer_->Port()));
  for (const auto& disk : disks_) {
    // Each disk has its own try block, so one that cannot be mapped does not keep the following
    // disks from their drives.
    try {
      MapDrive(*disk);
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
    }
  }
}

// A running server is asked for its real port; the configured one is only the fallback when no
// server is held here.
int KestrelDiskManager::DrivePort() const {
  return volumeServer_ ? int(volumeServer_->Port()) : config_->listenPort.value;
}

// Detaches the server without stopping it, which lets the caller choose when to stop it. The mount
// paths are cleared because they name places on this server, and the waiting flag is cleared so
// that no retry brings up a new one.
std::unique_ptr<IKDVolumeServer> KestrelDiskManager::TakeVolumeServer() {
  volumeWaiting_ = false;
  std::unique_ptr<IKDVolumeServer> server = std::move(volumeServer_);
  if (server)
    for (const auto& disk : disks_) disk->SetMountPath(CStr());
  return server;
}

void KestrelDiskManager::StopVolumeServer() {
  if (std::unique_ptr<IKDVolumeServer> server = TakeVolumeServer()) server->StopServing();
}

void KestrelDiskManager::StartDrives() {
  KD_LOG(5, "StartDrives()\n");
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  try {
    StartVolumeServer();
  } catch (KDException& e) {
    // A volume failure is reported and the loop below still runs. MapDrive then sees
    // volumeWaiting_ and leaves the drives to the retry.
    KD_REPORT(1, kReportError, e, "The local WebDAV volume could not be started on port %d", config_->listenPort.value);
  }
  for (const auto& disk : disks_) {
    try {
      MapDrive(*disk);
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
    }
  }
}

void KestrelDiskManager::ShutdownDrives() {
  std::unique_ptr<IKDVolumeServer> stopping;
  {
    KScopedLock guard(this);
    // Unmapping comes before the server is taken, because UnmapDrive removes a disk from the
    // volume only while volumeServer_ is still set.
    for (const auto& disk : disks_) UnmapDrive(*disk);
    stopping = TakeVolumeServer();
  }
  // Stopped without the manager mutex, which a request in service may be waiting for.
  if (stopping) stopping->StopServing();
}

void KestrelDiskManager::RemapDrive(int bucketID) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return;
  // A full unmap followed by a map lets MapOnVolume choose the path again, so a changed display
  // name shows up in the new mount path.
  UnmapDrive(*disk);
  MapDrive(*disk);
}

// Sends the map event again for drives that are configured, with the current path and port.
// Nothing is unmapped or prepared, and nothing is sent while the volume waits for its port.
void KestrelDiskManager::UpdateNetworkDrives() {
  KScopedLock guard(this);
  if (!config_) return;
  for (const auto& disk : disks_) {
    const BucketConfig& bucket = *disk->Config();
    const CStr drive = bucket.networkDrive.GetPlatformValue(GetPlatformType());
    if (!drive.IsEmpty() && !volumeWaiting_)
      events_->OnMapDrive(disk->MountPath(), DrivePort(), drive, bucket.localhostDriveMapping.value);
  }
}

CStr KestrelDiskManager::GetWebAccessURLByBucketID(int bucketID) { return GetWebAccessURL(bucketID, false); }

CStr KestrelDiskManager::GetWebAccessURL(int bucketID, bool withRV) {
  KScopedLock guard(this);
  BucketManager* disk = config_ ? RunningDisk(bucketID) : nullptr;
  // Only the volume's own port: whatever else listens at listenPort is not ours.
  if (!disk || !volumeServer_) return CStr();
  const CStr path = URLEncode(disk->MountPath().c_str(), false, false,
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()");
  CStr url = CStr::Format("http://localhost:%d%s/", int(volumeServer_->Port()), path);
  // The verification value is added only on request and only for a disk that has a path on the
  // volume.
  if (withRV && !disk->MountPath().IsEmpty()) url.AppendFormat("?rv=%s", volumeServer_->RequestVerification());
  return url;
}

IKDVolumeServer* KestrelDiskManager::VolumeServer() {
  KScopedLock guard(this);
  // The manager keeps ownership. The pointer ends with the server, so a caller should fetch it
  // anew rather than store it.
  return volumeServer_.get();
}

void KestrelDiskManager::EnableAllBackups(bool enable) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  for (const auto& disk : disks_) disk->EnableAllBackups(enable);
}

bool KestrelDiskManager::IsAllBackupsEnabled() {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  // One disk with backups off is enough for false; with no running disks the answer is true.
  for (const auto& disk : disks_)
    if (!disk->IsAllBackupsEnabled()) return false;
  return true;
}

void KestrelDiskManager::EnableSync(bool enable) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  config_->enableSync.Set(enable);
  // The choice is saved before the disks are switched, so it is on record even if a disk throws
  // while it is being switched.
  SaveConfig(true);
  for (BucketConfig* bucket : config_->buckets) {
    BucketManager* disk = RunningDisk(bucket->bucketID.value);
    // The loop goes over the configured buckets, and one of them may have no running manager.
    if (!disk) continue;
    if (enable)
      disk->EnableSync();
    else
      disk->DisableSync();
  }
}

bool KestrelDiskManager::IsSyncEnabled() {
  KScopedLock guard(this);
  return config_ && config_->enableSync.value;
}

// ---- platform and local folders: no lock

int KestrelDiskManager::GetPlatform() { return GetPlatformType(); }
// The leading :: is essential, here and in HasBackupPrivilege: without it the name would find this
// method and call itself without end.
int KestrelDiskManager::GetWindowsVersion() { return ::GetWindowsVersion(); }
int KestrelDiskManager::GetMacVersion() { return GetOSXPlatformCode(); }
int KestrelDiskManager::GetAvailableDrives() { return 0; }

// The Windows-style network calls throw here rather than return false, which a caller could take
// for a failed connection.
bool KestrelDiskManager::NetAddConnection(const char*, const char*, const char*) { KD_THROW(xNotSupported); }
int KestrelDiskManager::NetCancelConnection(const char*) { KD_THROW(xNotSupported); }
bool KestrelDiskManager::ImpersonateNetworkUser(const char*, const char*) { KD_THROW(xNotSupported); }
void KestrelDiskManager::RevertNetworkUserToSelf() { KD_THROW(xNotSupported); }

bool KestrelDiskManager::DirectoryExistsUTF8(const char* path) { return DirectoryExists(path); }
bool KestrelDiskManager::IsDirectoryWriteableUTF8(const char* path) { return IsFolderWritable(path); }
bool KestrelDiskManager::HasBackupPrivilege() { return ::HasBackupPrivilege(); }

std::unique_ptr<DirectoryList> KestrelDiskManager::GetLocalDirectoryListing(const char* path, bool includeFiles) {
  auto list = std::make_unique<DirectoryList>();
  KFileFinder finder;
  for (KFoundFile* found = finder.FindFirst(path, "*", true, false, false); found; found = finder.FindNext()) {
    // The type bits are masked out and compared as a whole, so other attribute bits do not affect
    // whether an entry is a folder.
    const bool folder = (found->fileAttributes & KFoundFile::kTypeMask) == KFoundFile::kTypeFolder;
    if (!folder && !includeFiles) continue;
    list->AddEntry(found->fileName, folder, found->fileSize, found->modifiedTime, 0);
  }
  return list;
}

bool KestrelDiskManager::CreateLocalDirectory(const char* path) {
  KD_ASSERT_TEXT(path != nullptr, "path");
  // A path that already exists gives false without an attempt to create it, so false does not
  // prove that the folder is missing.
  if (FileExists(path)) return false;
  return CreateDirectory(path);
}

bool KestrelDiskManager::RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* lastException) {
  KDException* failure = nullptr;
  const bool online = KestrelOnlineCheck::TestConnection(configuration, &failure);
  // The exception is wrapped even when the caller did not ask for it, because it would leak
  // otherwise. On success an empty pointer overwrites whatever lastException held before.
  std::unique_ptr<KDException> owned = Owned(failure);
  if (lastException) *lastException = std::move(owned);
  return online;
}

bool KestrelDiskManager::IsOnline(bool useCache, std::unique_ptr<KDException>* lastException) {
  KDException* failure = nullptr;
  const bool online = KestrelOnlineCheck::Global().IsOnline(useCache, &failure);
  std::unique_ptr<KDException> owned = Owned(failure);
  if (lastException) *lastException = std::move(owned);
  return online;
}

// ---- backup vaults and sub-accounts

void KestrelDiskManager::DeleteBackupVault(int bucketID, const char* backupGUID) {
  KScopedLock guard(this);
  if (BucketManager* disk = RunningDisk(bucketID)) disk->DeleteBackupVault(CStr(backupGUID ? backupGUID : ""));
}

void KestrelDiskManager::CreateBackupVault(int bucketID) {
  KScopedLock guard(this);
  KD_ASSERT_TEXT(config_ != nullptr, kConfigAssert);
  BucketManager* disk = RunningDisk(bucketID);
  if (!disk) return;
  // The event follows the creation, so listeners that read the configuration again find the new
  // state.
  disk->CreateBackupVault();
  events_->OnConfigurationChanged();
}

bool KestrelDiskManager::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                               BackupStats& stats) {
  KScopedLock guard(this);
  BucketManager* disk = RunningDisk(bucketID);
  // Without a running disk the result is true and stats is left untouched.
  return disk ? disk->AsyncQueryBackupStats(CStr(backupGUID ? backupGUID : ""), startNewQuery, stats) : true;
}

bool KestrelDiskManager::UpdateSubAccount(const char*) { return true; }
bool KestrelDiskManager::IsSubAccountPasswordUpdatable() { return false; }

// ---- the service link

void KestrelDiskManager::Invoke(KXRDispatcher&, KXRMethodCall& call, KXRMethodResponse& response) {
  const ManagerMethodCallHandler* entry = methods_.Find(call.MethodName().c_str());
  if (!entry) KD_THROW(xMethodNotFound, "Method %s not recognized.", call.MethodName().c_str());
  // While the configure password is asked, changes come only from those who gave it.
  if (call.Caller() && entry->decl.rule == ManagerCallerRule::kConfigurePassword &&
      !MayConfigure(call.Caller()->Identity()))
    KD_THROW(xAccessDenied, "The configure password is required: %s", entry->key);
  entry->handler(*this, call, response);
}
