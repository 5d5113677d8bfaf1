/*
 * Runs one online disk and everything that works on it: the write-back queue, folder sync, backup
 * jobs, restores, backup vault engines and vault deletions. Initialize builds the disk and
 * StartDisk puts the rest on top of it; Tick then drives the timed work, and Shutdown takes the
 * parts down before the disk they use. Backup jobs come back through QueueBackupRun and
 * QueueBackupSearch to reach the engine of the configured vault, which GetBackupVaultEngine opens
 * on demand. The GUID in config_ decides which engine that is, and the task lists are walked under
 * their own locks.
 */
#include "service/bucket/BucketManager.h"

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/jobs/SimpleBackupJob.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/base/KestrelDiskBulk.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/format20/KestrelDiskAdvCF.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/simple/KestrelDiskCompat.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/bucket/BucketManagerOwner.h"
#include "service/tasks/DeleteBackupVaultTask.h"
#include "sync/manager/SyncManager.h"

// Nothing is started here. Initialize accepts a null owner, but Reconfigure and Shutdown assert
// that there is one.
BucketManager::BucketManager(BucketConfig* config, BucketManagerOwner* owner) : owner_(owner), config_(config) {}

BucketManager::~BucketManager() = default;

// Deadlines are set from this clock and compared with the time passed to Tick, so a replacement
// clock_ and the caller of Tick must use the same time base.
int64_t BucketManager::WallNow() const { return clock_ ? clock_() : GetCurrentTime(); }

// ---- life cycle

KestrelDiskBase* BucketManager::CreateDisk(int type) {
  switch (type) {
    case btCompat:
      return new KestrelDiskCompatS3();
    case btLegacy:
      return new KestrelDiskLegacyS3();
    case btAdv:
      return new KestrelDiskAdvS3();
    case btAdvCF:
      return new KestrelDiskAdvCF();
  }
  KD_ASSERT_TEXT(false, "Invalid online disk type");
  return nullptr;
}

// Works in two stages with separate clean-up. If configuring fails, only the disk exists and is
// shut down; if StartDisk fails, sync and write-back are stopped first, because both hold a
// pointer to the disk. Either way disk_ is null again when the exception reaches the caller.
void BucketManager::Initialize(bool newFolder, IKDActivityLog* logger, RateLimiterPair* limiters,
                               S3RequestSigner* signer, BandwidthReporter* reporter) {
  KD_ASSERT(disk_ == NULL && async_ == NULL);
  KD_ASSERT(config_ != NULL);
  try {
    bucketType_ = GetBucketTypeFromName(config_->bucketName.value.c_str(), config_->accessKey.value.c_str(),
                                        config_->accountType.value);
    disk_.reset(CreateDisk(bucketType_));
    // The collector and the hook are applied before Configure, so they are in place by the time
    // the disk receives its settings.
    InstallCleanupCollector(*disk_);
    if (diskHook_) diskHook_(*disk_);
    disk_->Configure(config_, signer, reporter);
  } catch (KDException& e) {
    if (disk_) disk_->Shutdown();
    disk_.reset();
    KD_RETHROW(e);
  }
  try {
    StartDisk(newFolder, logger, limiters, signer, reporter);
  } catch (KDException& e) {
    if (sync_) sync_->Stop();
    sync_.reset();
    activeDisk_ = nullptr;
    StopWriteBack();
    disk_->Shutdown();
    disk_.reset();
    KD_RETHROW(e);
  }
}

// Signer and reporter go unused because Configure has already given them to the disk. Registration
// with the monitor and ready_ come last, so the manager is not announced before its parts run.
void BucketManager::StartDisk(bool newFolder, IKDActivityLog* logger, RateLimiterPair* limiters, S3RequestSigner*,
                              BandwidthReporter*) {
  // The disk is set up before the write-back thread starts using it.
  disk_->SetLogger(logger);
  disk_->SetRateLimiter(limiters);
  async_ = std::make_unique<KestrelDiskAsync>();
  // Watcher and sleeper are set before Start, so the queue has both from its first operation.
  async_->SetWatcher(this);
  if (writeBackSleeper_) async_->SetSleeper(writeBackSleeper_);
  async_->Start(disk_.get());

  for (BackupJobConfig* job : config_->backupJobs) CreateBackupJob(job);

  const int64_t now = WallNow();
  // The next clean-up is counted from the last one on the disk, not from the program start. With
  // an interval of 500, a last run at 1000 and now at 2000, the deadline 1500 has passed, and the
  // next line sets it to 2000 plus the shorter wait for overdue work instead of running it at
  // once.
  nextArchiveCleanup_ = disk_->ReadLastArchiveTime() + kArchiveCleanupSeconds;
  if (nextArchiveCleanup_ < now) nextArchiveCleanup_ = now + kOverdueArchiveCleanupSeconds;
  nextOnlineCheck_ = now + kOnlineCheckSeconds;
  // The vault is opened later, from Tick, so a slow or failing vault does not hold up the start of
  // the disk. Tick treats 0 as nothing to open.
  if (!config_->blockBackupGUID.value.IsEmpty()) vaultOpenTime_ = now + kVaultOpenDelaySeconds;

  SelectActiveDisk();

  // Sync gets the disk itself and not activeDisk_, so it does not pass through the write-back
  // queue.
  sync_ = std::make_unique<SyncManager>(static_cast<ISyncManagerOwner*>(this), disk_.get());
  sync_->Start();
  sync_->QueueFullSync(newFolder);

  if (owner_) owner_->RegisterDiskWithMonitor(this);
  ready_ = true;
}

// Does nothing without a queue. The watcher is removed only after the queue has shut down, so
// events raised while it closes still arrive.
void BucketManager::StopWriteBack() {
  if (!async_) return;
  async_->Shutdown();
  async_->SetWatcher(nullptr);
  async_.reset();
}

// activeDisk_ only borrows one of the two objects, so it has to be chosen again when the setting
// changes and cleared when they are destroyed.
void BucketManager::SelectActiveDisk() {
  activeDisk_ = config_->asyncOperations.value ? static_cast<KestrelDiskAPI*>(async_.get())
                                               : static_cast<KestrelDiskAPI*>(disk_.get());
}

// Swaps the configuration while the disk stays open. Sync is stopped and the disk unregistered for
// the duration; ready_ becomes true again only at the end, so it stays false after an exception.
// The previous configuration must live until the call returns, because sync is handed both.
void BucketManager::Reconfigure(BucketConfig* config) {
  ready_ = false;
  KD_ASSERT(NULL != owner_);
  KD_ASSERT(NULL != disk_);
  try {
    if (sync_) sync_->Stop();
    owner_->UnregisterDiskWithMonitor(this);

    BucketConfig* old = config_;
    // The old GUID is taken before config_ changes, since SwitchBackupVault needs it to find the
    // engine to close.
    const CStr oldGUID = old ? old->blockBackupGUID.value : CStr();
    config_ = config;
    disk_->ApplySettings(config_);

    if (config_->blockBackupGUID.IsModified()) SwitchBackupVault(oldGUID, config_->blockBackupGUID.value);

    for (BackupJobConfig* job : config_->backupJobs)
      if (BackupJobBase* running = FindBackupJob(job->backupJobID.value)) running->SetConfiguration(job);

    SelectActiveDisk();

    if (sync_) {
      sync_->Reconfigure(*old, *config_);
      sync_->Start();
    }
    owner_->RegisterDiskWithMonitor(this);
    ready_ = true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// The order matters: first the monitor and sync let go, then the tasks that use the disk are
// purged, then the write-back queue stops, and only then does the disk shut down. activeDisk_ is
// cleared because both objects it could point to are gone.
void BucketManager::Shutdown() {
  KD_ASSERT(NULL != disk_);
  KD_ASSERT(NULL != owner_);
  try {
    owner_->UnregisterDiskWithMonitor(this);
    if (sync_) sync_->Stop();
    sync_.reset();

    jobs_.Purge(false);
    restores_.Purge(false);
    engines_.Purge(false);
    vaultDeletions_.Purge(false);

    if (async_) async_->Shutdown();
    disk_->Shutdown();
    if (async_) async_->SetWatcher(nullptr);
    async_.reset();
    disk_.reset();
    activeDisk_ = nullptr;
    ready_ = false;
    resumeSyncAfterCheck_ = false;
    consistencyCheckDone_ = false;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- periodic work

void BucketManager::Tick(int64_t now) {
  ApplyConsistencyCheckDone();

  jobs_.Tick(now);
  restores_.Tick(now);
  vaultDeletions_.Tick(now);

  // The deadline moves on only when the check finds a connection; offline it stays due and the
  // check is repeated on the next Tick.
  if (nextOnlineCheck_ > 0 && now >= nextOnlineCheck_ && KestrelOnlineCheck::Global().IsOnline(true))
    nextOnlineCheck_ = WallNow() + kOnlineCheckSeconds;

  // Offline the clean-up stays due and is queued on the first Tick with a connection. The deadline
  // is moved before queueing, so one that is due is not queued twice.
  if (nextArchiveCleanup_ > 0 && now >= nextArchiveCleanup_ && async_ && KestrelOnlineCheck::Global().IsOnline(false)) {
    nextArchiveCleanup_ = WallNow() + kArchiveCleanupSeconds;
    async_->ArchiveCleanup(-1);
  }

  if (vaultOpenTime_ > 0 && vaultOpenTime_ < now && !config_->blockBackupGUID.value.IsEmpty()) {
    try {
      GetBackupVaultEngine(config_->blockBackupGUID.value, true);
      const int result = config_->lastBackupValidationResult.value;
      ReportVaultValidation(result);
      // The stored result is reset once reported, so the same finding is not announced again at
      // the next start.
      if (result != 0) config_->lastBackupValidationResult.Set(0);
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "Failed to open Backup Vault");
    }
  }
  // Cleared after a failure too, so the delayed opening is tried once; later attempts come from
  // whoever asks for the engine.
  if (vaultOpenTime_ > 0 && vaultOpenTime_ < now) vaultOpenTime_ = 0;

  TickEngines(now);
}

namespace {

// Walks a task list under its lock (held for the whole walk, released also when visit
// throws). visit answers true to stop; it may remove the task it is given.
template <class T, class Visit>
T* WalkTasks(TaskList<T>& list, Visit visit) {
  // A null answer is taken to mean that no lock is held, so that path returns without calling
  // Unlock.
  T* task = list.LockFirst();
  if (!task) return nullptr;
  struct Unlocker {
    TaskList<T>& list;
    ~Unlocker() { list.Unlock(); }
  } unlocker{list};
  while (task) {
    // The next task is read before visit runs, because visit may remove and delete the current
    // one.
    T* next = TaskList<T>::Next(task);
    if (visit(task)) return task;
    task = next;
  }
  return nullptr;
}

// Taken off the list first, so that no later walk finds an engine that is stopping, and deleted
// only after Stop has returned.
void DestroyTask(TaskList<BlockBackupManager>& list, BlockBackupManager* engine) {
  list.Remove(engine);
  engine->Stop();
  delete engine;
}

}  // namespace

// Looks after each open engine. A failed one is closed even if it serves the configured vault, so
// the next request opens it afresh. The configured one otherwise stays open and starts its pending
// validation or clean-up, and any other is closed when idle. With an idle limit of 600 and last
// activity at 1000, an engine is still kept at 1600 and closed at 1601.
void BucketManager::TickEngines(int64_t now) {
  const CStr configured = config_->blockBackupGUID.value;
  WalkTasks(engines_, [&](BlockBackupManager* engine) {
    if (engine->DownloadProgress() == kVaultFailed) {
      DestroyTask(engines_, engine);
    } else if (engine->GetBackupGUID() == configured) {
      // The disk's own vault stays open; idle, it gives back its snapshot's parts.
      if (!engine->IsRunning() && now - engine->LastActivityTime() > kVaultIdleSeconds) engine->ReleaseSnapshotParts();
      if (engine->IsValidationPending()) engine->StartChunkValidation(engine->GetBackupGUID());
      if (engine->IsCleanupDue())
        engine->StartGarbageCollection(new ConfigList<BackupJobConfig>(config_->backupJobs, false));
    } else if (!engine->IsRunning() && now - engine->LastActivityTime() > kVaultIdleSeconds) {
      DestroyTask(engines_, engine);
    }
    return false;
  });
}

// Only sets an atomic flag, so it can be called from another thread; the next Tick does the work
// in ApplyConsistencyCheckDone.
void BucketManager::OnConsistencyCheckDone() { consistencyCheckDone_.store(true); }

void BucketManager::ApplyConsistencyCheckDone() {
  // exchange reads and clears in one step, so one finished check resumes sync at most once, even
  // if another finish arrives meanwhile.
  if (!consistencyCheckDone_.exchange(false)) return;
  if (resumeSyncAfterCheck_.exchange(false) && sync_) sync_->EnableSync();
}

// ---- observers

void BucketManager::AddObserver(IObserver<FileChangeEvent, int>* observer, int cookie) {
  KD_ASSERT(NULL != disk_);
  disk_->AddObserver(observer, cookie);
}

void BucketManager::RemoveObserver(IObserver<FileChangeEvent, int>* observer) {
  KD_ASSERT(NULL != disk_);
  disk_->RemoveObserver(observer);
}

// ---- disk operations

bool BucketManager::IsActive() {
  KD_ASSERT(NULL != disk_);
  if (disk_->IsBusy()) return true;
  return jobs_.AnyRunning() || restores_.AnyRunning() || vaultDeletions_.AnyRunning() || engines_.AnyRunning();
}

OperationReport* BucketManager::GetActiveOperationReport() {
  KD_ASSERT(NULL != disk_);
  // The disk's report is the base and each task list adds its own operations. The caller owns the
  // result.
  std::unique_ptr<OperationReport> report(disk_->GetOperationReport(nullptr));
  jobs_.FillOperationReports(*report);
  restores_.FillOperationReports(*report);
  engines_.FillOperationReports(*report);
  vaultDeletions_.FillOperationReports(*report);
  if (sync_) sync_->FillOperationReport(*report);
  return report.release();
}

OperationReport* BucketManager::GetPendingOperationReport() {
  KD_ASSERT(NULL != async_);
  std::unique_ptr<OperationReport> report(async_->GetOperationReport(nullptr));
  WalkTasks(engines_, [&](BlockBackupManager* engine) {
    engine->FillPendingOperationReport(*report);
    return false;
  });
  return report.release();
}

void BucketManager::CancelActiveOperation(int64_t operationID) {
  KD_ASSERT(NULL != disk_);
  // The lists and sync say whether the operation was theirs, and the search ends at the first that
  // claims it. The disk comes last because its call gives no answer to go by.
  if (jobs_.CancelOperation(operationID)) return;
  if (restores_.CancelOperation(operationID)) return;
  if (engines_.CancelOperation(operationID)) return;
  if (sync_ && sync_->CancelOperation(operationID)) return;
  if (vaultDeletions_.CancelOperation(operationID)) return;
  disk_->CancelOperation(int(operationID));
}

void BucketManager::CancelQueuedOperations() {
  KD_ASSERT(NULL != async_);
  async_->ClearQueue();
}

void BucketManager::ExpireClearCache(int cacheType, bool clear) {
  KD_ASSERT(NULL != disk_);
  // cacheType 0 means both caches, 1 the directories and 2 the files. Any other value leaves both
  // alone but still queues a full sync below.
  if (cacheType == 0 || cacheType == 1) {
    if (clear)
      disk_->ClearDirectoryCache();
    else
      disk_->ExpireDirectoryCache();
  }
  if (cacheType == 0 || cacheType == 2) {
    if (clear)
      disk_->ClearFileCache();
    else
      disk_->ExpireFileCache();
  }
  if (sync_) sync_->QueueFullSync(false);
}

// Pauses sync for the check and remembers whether it was on, so that the end of the check does not
// switch on a sync that was already disabled.
void BucketManager::RunConsistencyCheck() {
  KD_ASSERT(NULL != async_);
  if (sync_ && sync_->IsEnabled()) {
    resumeSyncAfterCheck_ = true;
    sync_->DisableSync();
  } else {
    resumeSyncAfterCheck_ = false;
  }
  async_->CheckConsistency(false);
}

std::unique_ptr<DirectoryList> BucketManager::GetDirectoryListing(const char* path) {
  KD_ASSERT(NULL != disk_);
  return disk_->GetDirectoryListing(path, nullptr);
}

void BucketManager::RestartKeyManager() {
  KD_ASSERT(NULL != disk_ && NULL != config_);
  // The cast is not checked at run time: disk_ has to be a KestrelDiskBulk.
  static_cast<KestrelDiskBulk&>(*disk_).LoadKeys();
}

void BucketManager::UpdateLoginTicket() {
  KD_ASSERT(NULL != disk_);
  disk_->SetLoginTicket();
}

void BucketManager::UpdatePlusServer() {
  KD_ASSERT(NULL != disk_);
  disk_->SetPlusServer();
}

bool BucketManager::ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                         const KestrelStringArray* legacyKeys) {
  KD_ASSERT(NULL != config_);
  const int bt = config_->GetBucketType();
  // The type is asserted before the cast below, since only these two disk types are treated as a
  // KestrelDiskAdv.
  KD_ASSERT(bt == btAdv || bt == btAdvCF);
  KD_ASSERT(NULL != disk_);
  try {
    static_cast<KestrelDiskAdv&>(*disk_).ChangeBucketPassword(oldPassword, newPassword, encryptFileNames, legacyKeys);
  } catch (KDException& e) {
    // A wrong old password is an expected answer and becomes false; every other failure stays an
    // exception.
    if (e.FindCode(xIncorrectBucketPassword)) return false;
    KD_RETHROW(e);
  }
  return true;
}

CStr BucketManager::GetFileChangeChannel(const BucketConfig& config) {
  CStr digest;
  // The name depends only on bucket name and access key, in that order, so whoever computes it
  // from the same pair gets the same channel: "fchg-" and 32 hex digits.
  MD5Hex(config.bucketName.value + config.accessKey.value, digest);
  return CStr::Format("fchg-%s", digest.c_str());
}

bool BucketManager::IsDriveMappingAllowed() {
  KD_ASSERT(config_ != NULL);
  return !config_->IsFeatureDisabled(kFeatureNetworkDrive);
}

bool BucketManager::IsNetworkDriveEnabled() {
  KD_ASSERT(config_ != NULL);
  return config_->networkDrive.IsEnabled(GetPlatformType());
}

CStr BucketManager::GetEncryptionKey() {
  if (!disk_) return CStr();
  try {
    return disk_->Keys().GetCurrentKey();
  } catch (const KDException&) {
    return CStr();  // a disk whose key is missing has no key to show
  }
}

// ---- folder sync and remote changes

void BucketManager::SyncFoldersChanged(const char* localFolder) {
  KD_LOG(5, "Sync folder state changed: %s\n", localFolder);
}

void BucketManager::EnableSync() {
  if (sync_) sync_->EnableSync();
}

void BucketManager::DisableSync() {
  if (sync_) sync_->DisableSync();
}

void BucketManager::ResyncAll() {
  if (sync_) sync_->ResyncAll();
}

void BucketManager::CancelSync() {
  if (sync_) sync_->Cancel();
}

void BucketManager::ForwardSyncEvent(SyncFileSystemEvent* event) {
  // Takes ownership at once, so the event is freed even when no sync is running.
  std::unique_ptr<SyncFileSystemEvent> owned(event);
  if (sync_) sync_->OnSyncFileSystemEvent(0, std::move(owned));
}

void BucketManager::AddFileChangeObserver(IObserver<FileChangeEvent, int>* observer) {
  // The bucket ID serves as the cookie, by which an observer of several disks can tell where an
  // event came from.
  AddObserver(observer, config_->bucketID.value);
}

void BucketManager::AnnounceRemoteFolderChanged(const char* path) {
  KD_ASSERT(NULL != disk_);
  disk_->OnRemoteFileChange(FileChangeEvent(path, kChangeKindDirectory, kChangeChanged, kChangeSourceRemote));
}

void BucketManager::ApplyRemoteChange(const FileChangeEvent& event) {
  KD_ASSERT(NULL != disk_);
  disk_->OnRemoteFileChange(event);
}

// Unlike ApplyRemoteChange this also tells the observers, and only after the disk has taken the
// change, so one that reads the folder in response does not run ahead of it.
void BucketManager::PostRemoteChange(const FileChangeEvent& event) {
  KD_ASSERT(NULL != disk_);
  disk_->OnRemoteFileChange(event);
  disk_->NotifyObservers(event);
}

// ---- backup jobs

void BucketManager::CreateBackupJob(BackupJobConfig* config) {
  KD_ASSERT(NULL != disk_);
  std::unique_ptr<BackupJobBase> job;
  switch (config->backupJobType.value) {
    case bjSimple:
      job = std::make_unique<SimpleBackupJob>(disk_.get(), config);
      break;
    // A block job gets this manager as its host and the disk's database rather than the disk,
    // because its runs go through QueueBackupRun to a vault engine.
    case bjBlock:
      job = std::make_unique<BlockBackupJob>(static_cast<IBlockBackupJobHost*>(this), &disk_->Database(), config);
      break;
    default:
      KD_ASSERT_TEXT(false, "Unknown backupJobType");
  }
  // Reload runs while the job is still owned here: if it throws, the job is freed and never enters
  // the list that Tick works on.
  job->Reload();
  jobs_.Add(job.release());
}

// Returns null when no job has the ID; jobs without a configuration are passed over.
BackupJobBase* BucketManager::FindBackupJob(int backupJobID) {
  return WalkTasks(jobs_, [&](BackupJobBase* job) {
    const BackupJobConfig* config = job->Configuration();
    return config && config->backupJobID.value == backupJobID;
  });
}

// An ID of 0 starts every job, since the visitor then answers false and the walk goes on. Any
// other ID starts the first match and ends the walk; an unknown one does nothing.
void BucketManager::RunBackup(int backupJobID) {
  WalkTasks(jobs_, [&](BackupJobBase* job) {
    if (backupJobID == 0) {
      job->StartBackup();
      return false;
    }
    const BackupJobConfig* config = job->Configuration();
    if (!config || config->backupJobID.value != backupJobID) return false;
    job->StartBackup();
    return true;
  });
}

void BucketManager::CancelBackupRestore(int backupJobID) {
  WalkTasks(jobs_, [&](BackupJobBase* job) {
    if (backupJobID == 0) {
      job->Cancel();
      return false;
    }
    const BackupJobConfig* config = job->Configuration();
    if (!config || config->backupJobID.value != backupJobID) return false;
    job->Cancel();
    return true;
  });
}

// Returns the job's operation ID for later cancelling, or 0 when there is no such job.
int64_t BucketManager::StartBackupSearch(int backupJobID, BackupJobEvents* sink, int notifyParam) {
  BackupJobBase* job = FindBackupJob(backupJobID);
  if (!job) return 0;
  job->StartSearch(sink, notifyParam);
  return job->GetOperationID();
}

// Takes ownership of list in every case: it is freed here when the job is unknown and passed on to
// the job otherwise.
int64_t BucketManager::StartBackupCleanup(DeletedFileList* list) {
  std::unique_ptr<DeletedFileList> owned(list);
  BackupJobBase* job = FindBackupJob(list->backupJobID);
  if (!job) return 0;
  job->StartCleanup(owned.release());
  return job->GetOperationID();
}

void BucketManager::EnableAllBackups(bool enabled) {
  WalkTasks(jobs_, [&](BackupJobBase* job) {
    job->SetEnabled(enabled);
    return false;
  });
}

bool BucketManager::IsAllBackupsEnabled() {
  // Searches for a disabled job and negates the result, so a disk without jobs counts as enabled.
  return !WalkTasks(jobs_, [&](BackupJobBase* job) {
    const BackupJobConfig* config = job->Configuration();
    return config && !config->enabled.value;
  });
}

// The result reads the other way round from what one might expect: true means that no job has a
// next run and leaves the outputs alone, false means that they were filled. For next runs of 0,
// 500 and 300 the 0 is skipped, 300 replaces 500, and time becomes 300.
bool BucketManager::GetNextBackupJobInfo(int64_t& time, CStr& jobName) {
  BackupJobBase* first = nullptr;
  int64_t best = 0;
  WalkTasks(jobs_, [&](BackupJobBase* job) {
    const int64_t next = job->NextRun();
    if (next > 0 && (!first || next < best)) {
      first = job;
      best = next;
    }
    return false;
  });
  if (!first) return true;
  time = best;
  const BackupJobConfig* config = first->Configuration();
  jobName = config ? config->jobName.value : CStr();
  return false;
}

// Takes over job even on failure, when it is unlinked and deleted, so the caller must not use the
// pointer after an exception. The first block job also creates the vault, before the job itself is
// built.
int BucketManager::AddBackupJob(BackupJobConfig* job) {
  KD_ASSERT(NULL != config_);
  // Without the backup privilege the snapshot setting is switched off in the configuration itself,
  // so the stored job matches what it can do.
  if (!HasBackupPrivilege() && job->useSnapshots.value) job->useSnapshots.Set(false);
  config_->AddBackupJob(job);
  try {
    if (job->backupJobType.value == bjBlock && config_->blockBackupGUID.value.IsEmpty()) CreateBackupVault();
    CreateBackupJob(job);
  } catch (KDException& e) {
    config_->backupJobs.modified = true;
    config_->backupJobs.Unlink(job);
    delete job;
    KD_RETHROW(e);
  }
  return job->backupJobID.value;
}

void BucketManager::RemoveBackupJob(int backupJobID) {
  BackupJobBase* job = FindBackupJob(backupJobID);
  if (!job) return;
  // The configuration is fetched while the job still exists but deleted last, because the job may
  // use it until Stop has returned.
  BackupJobConfig* config = job->Configuration();
  jobs_.Remove(job);
  job->Stop();
  delete job;
  config_->backupJobs.modified = true;
  if (config) {
    config_->backupJobs.Unlink(config);
    delete config;
  }
}

// ---- IBlockBackupJobHost

void BucketManager::QueueBackupRun(const BackupJobConfig& job) {
  try {
    BlockBackupManager* engine = GetBackupVaultEngine(config_->blockBackupGUID.value, true);
    // The engine gets its own copy of the settings, so a queued run does not depend on a job that
    // may be edited or removed before its turn.
    engine->QueueBackup(new BackupJobConfig(job, false));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BucketManager::QueueBackupSearch(const BackupJobConfig& job, BackupJobEvents* sink, int notifyParam) {
  try {
    BlockBackupManager* engine = GetBackupVaultEngine(config_->blockBackupGUID.value, true);
    engine->QueueBackupSearch(new BackupJobConfig(job, false), sink, notifyParam);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- backup vaults

std::unique_ptr<BlockBackupManager> BucketManager::NewEngine() {
  auto engine = std::make_unique<BlockBackupManager>();
  // The hook runs before the vault is opened, so it can prepare the engine for that step too.
  if (engineHook_) engineHook_(*engine);
  return engine;
}

// Only a missing or mismatched vault clears the configured GUID; other errors, such as a lost
// connection, leave it for another attempt. Returns whether it was cleared; saving is left to the
// caller.
bool BucketManager::ForgetVaultOn(const KDException& e) {
  if (e.code != xMissingBackupVault && e.code != xBackupVaultMismatch) return false;
  config_->blockBackupGUID.Set("");
  return true;
}

BlockBackupManager* BucketManager::FindBackupVaultEngine(const CStr& vaultGUID) {
  return WalkTasks(engines_, [&](BlockBackupManager* engine) { return engine->GetBackupGUID() == vaultGUID; });
}

// Returns the open engine or opens one. With openIfMissing false the answer may be null; with true
// it is an engine or an exception, which is why callers use the result unchecked.
BlockBackupManager* BucketManager::GetBackupVaultEngine(const CStr& vaultGUID, bool openIfMissing) {
  BlockBackupManager* found = FindBackupVaultEngine(vaultGUID);
  if (found || !openIfMissing) return found;
  if (vaultGUID.IsEmpty())
    KD_THROW(xNoBackupVaultConfigured, "No Backup Vault is currently configured for this Online Disk");
  KD_ASSERT(NULL != disk_);
  std::unique_ptr<BlockBackupManager> engine = NewEngine();
  try {
    // The disk's own vault is opened as configured; any other GUID is opened for restoring only.
    const int mode = vaultGUID == config_->blockBackupGUID.value ? kVaultConfigured : kVaultRestore;
    engine->OpenVault(disk_.get(), vaultGUID, mode);
  } catch (KDException& e) {
    if (ForgetVaultOn(e) && owner_) owner_->SaveConfig(true);
    engine.reset();
    KD_RETHROW(e);
  }
  BlockBackupManager* opened = engine.release();
  // The engine joins the list only after OpenVault has succeeded, so a failed attempt here leaves
  // no entry behind.
  engines_.Add(opened);
  return opened;
}

void BucketManager::CloseBackupVault(const CStr& vaultGUID) {
  BlockBackupManager* engine = FindBackupVaultEngine(vaultGUID);
  if (engine) DestroyTask(engines_, engine);
}

void BucketManager::SwitchBackupVault(const CStr& oldGUID, const CStr& newGUID) {
  // The new vault may already be open for a restore, so it is closed too and opened again below in
  // the take-over mode.
  CloseBackupVault(newGUID);
  CloseBackupVault(oldGUID);
  if (newGUID.IsEmpty()) return;
  std::unique_ptr<BlockBackupManager> engine = NewEngine();
  try {
    engine->OpenVault(disk_.get(), newGUID, kVaultTakeOver);
  } catch (KDException& e) {
    // The failure is reported and not thrown, so Reconfigure can finish; a later request for the
    // engine tries again.
    KD_REPORT(3, kReportError, e, "Failed to open Backup Vault");
    return;
  }
  engines_.Add(engine.release());
}

// 1 schedules an optimization as the repair, 2 only warns, and any other value, including 0, does
// nothing.
void BucketManager::ReportVaultValidation(int result) {
  if (result == 1) {
    KD_REPORT(3, kReportWarning,
              KD_EXCEPTION(xBackupVaultValidationFailed,
                           "Kestrel Disk Server Edition discovered a minor problem with your backup vault. A cleanup "
                           "and optimization operation has been scheduled to repair the problem."),
              "Backup vault integrity check failed");
    StartBackupOptimization();
  } else if (result == 2) {
    KD_REPORT(3, kReportWarning,
              KD_EXCEPTION(xBackupVaultValidationFailed,
                           "Kestrel Disk Server Edition discovered a problem with your backup vault that cannot be "
                           "repaired automatically. Please contact support at your earliest convenience."),
              "Please contact support concerning your backup vault");
  }
}

// Tests before a backup whether the vault opens and its owner check passes. Without a configured
// vault it returns false silently; a failure is reported and also logged as a failed backup.
bool BucketManager::CheckConfiguredVault(const CStr& jobName) {
  if (config_->blockBackupGUID.value.IsEmpty()) return false;
  try {
    BlockBackupManager* engine = GetBackupVaultEngine(config_->blockBackupGUID.value, true);
    engine->CheckVaultOwner(false);
  } catch (KDException& e) {
    ForgetVaultOn(e);
    CStr text("Failed to open backup vault.");
    if (e.IsNetworkError() && !KestrelOnlineCheck::Global().IsOnline(false))
      text += " No Internet connection detected.";
    KD_REPORT(3, kReportError, e, "%s", text.c_str());
    RecordFailedBackup(e, text, jobName);
    return false;
  }
  return true;
}

// Writes a complete log run with a single failed operation, so a backup that could not begin still
// shows in the history. It needs the disk's logger and does nothing without one.
void BucketManager::RecordFailedBackup(const KDException& e, const CStr& text, const CStr& jobName) {
  IKDActivityLog* logger = disk_ ? disk_->Logger() : nullptr;
  if (!logger) return;
  const int64_t now = WallNow();
  const CStr bucket = config_->bucketName.value;
  const int64_t runID = logger->OpenBackupLog();
  const CStr details = e.errorDetails.IsEmpty() ? text : CStr::Format("%s %s", text.c_str(), e.errorDetails.c_str());
  logger->LogOperation(runID, OperationType::Backup, bucket.c_str(), "Overall backup", 0, 0, now, 0,
                       e.codeString.c_str(), details.c_str());
  logger->CloseBackupLog(runID, now, 0, bucket.c_str(), 0, 0, 0, 0, 1, "FAILED", jobName.c_str());
}

std::vector<BackupVaultInfo> BucketManager::GetBackupVaultList() {
  if (bucketType_ == btCompat || bucketType_ == btLegacy) return {};
  KD_ASSERT(NULL != disk_);
  std::vector<BackupVaultInfo> vaults = disk_->GetBackupVaultList();
  std::vector<BackupVaultInfo> shown;
  for (BackupVaultInfo& vault : vaults) {
    // The disk can still list a vault while its deletion task runs, so those are left out to keep
    // them from being chosen.
    const bool deleting = WalkTasks(vaultDeletions_, [&](DeleteBackupVaultTask* task) {
                            return task->VaultGUID() == vault.backupGUID;
                          }) != nullptr;
    if (!deleting) shown.push_back(std::move(vault));
  }
  return shown;
}

// Returns the engine's download progress, or -1 both when the vault is not open and when opening
// failed; the failure itself is reported here and not thrown.
int BucketManager::OpenBackupVaultForRestore(const CStr& vaultGUID, bool openIfMissing) {
  try {
    BlockBackupManager* engine = GetBackupVaultEngine(vaultGUID, openIfMissing);
    return engine ? engine->DownloadProgress() : -1;
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to open backup vault for restore");
    return -1;
  }
}

BackupInfoList* BucketManager::GetBackupList(const CStr& vaultGUID) {
  return GetBackupVaultEngine(vaultGUID, true)->GetBackupList();
}

DirectoryList* BucketManager::GetBackupDirectoryListing(const CStr& vaultGUID, int backupID, const CStr& path,
                                                        bool withFolders, bool withFiles) {
  return GetBackupVaultEngine(vaultGUID, true)->GetBackupDirectoryListing(backupID, path, withFolders, withFiles);
}

void BucketManager::GetBackupDirectorySize(const CStr& vaultGUID, int backupID, const CStr& path, bool recursive,
                                           int& count, int64_t& bytes) {
  GetBackupVaultEngine(vaultGUID, true)->GetBackupDirectorySize(backupID, path, recursive, count, bytes);
}

int64_t BucketManager::StartBlockRestore(const CStr& vaultGUID, RestoreFileList* files) {
  // Owned here until the engine is available, so the list is freed if opening the vault throws.
  std::unique_ptr<RestoreFileList> owned(files);
  BlockBackupManager* engine = GetBackupVaultEngine(vaultGUID, true);
  return engine->QueueRestore(owned.release());
}

int64_t BucketManager::StartLegacyRestore(RestoreFileList* files) {
  std::unique_ptr<RestoreFileList> owned(files);
  KD_ASSERT(NULL != disk_);
  auto task = std::make_unique<RestoreTask>(*disk_);
  if (!task->Start(std::move(owned))) return 0;
  // The ID is read while the task is still owned here, before the list takes it over.
  const int64_t id = task->GetOperationID();
  restores_.Add(task.release());
  return id;
}

bool BucketManager::StartBackupGarbageCollection() {
  const CStr configured = config_->blockBackupGUID.value;
  WalkTasks(engines_, [&](BlockBackupManager* engine) {
    if (engine->GetBackupGUID() == configured)
      engine->StartGarbageCollection(new ConfigList<BackupJobConfig>(config_->backupJobs, false));
    return false;
  });
  // The answer is true even when the configured vault has no open engine and nothing was started.
  return true;
}

bool BucketManager::StartBackupOptimization() {
  const CStr configured = config_->blockBackupGUID.value;
  WalkTasks(engines_, [&](BlockBackupManager* engine) {
    if (engine->GetBackupGUID() == configured)
      engine->StartOptimization(new ConfigList<BackupJobConfig>(config_->backupJobs, false));
    return false;
  });
  return true;
}

bool BucketManager::AsyncQueryBackupStats(const CStr& vaultGUID, bool startNew, BackupStats& stats) {
  BlockBackupManager* engine = FindBackupVaultEngine(vaultGUID);
  // The vault is not opened just for its statistics: without an engine the answer is true and
  // stats stays unchanged.
  if (!engine) return true;
  return engine->QueryStats(startNew, stats);
}

CStr BucketManager::NewVaultGUID() {
  if (guidSource_) return guidSource_();
  // Room for 32 hex digits and the terminating NUL.
  char buffer[33];
  RandomHexString(buffer, sizeof buffer);
  return CStr(buffer);
}

void BucketManager::CreateBackupVault() {
  if (!config_->blockBackupGUID.value.IsEmpty()) return;
  KD_ASSERT(NULL != disk_);
  try {
    CStr guid;
    {
      std::vector<BackupVaultInfo> vaults = disk_->GetBackupVaultList();
      guid = NewVaultGUID();
      for (size_t i = 0; i < vaults.size();) {
        if (vaults[i].backupGUID == guid) {
          guid = NewVaultGUID();
          // A new GUID has to be compared with the whole list again. If it equals the second of
          // three vaults, it is replaced and the search restarts at the first.
          i = 0;
        } else {
          i++;
        }
      }
    }
    BlockBackupManager* engine = NewEngine().release();
    engines_.Add(engine);
    engine->OpenVault(disk_.get(), guid, kVaultCreate);
    // The GUID is stored only after the vault has been created, so a failed creation leaves the
    // disk without a configured vault.
    config_->blockBackupGUID.Set(guid);
    if (owner_) owner_->SaveConfig(true);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BucketManager::DeleteBackupVault(const CStr& vaultGUID) {
  KD_ASSERT(NULL != disk_);
  // The engine is closed first, so that nothing works in the vault while the task deletes it. If
  // it was the configured vault, the setting is cleared and saved before the deletion starts.
  CloseBackupVault(vaultGUID);
  if (vaultGUID == config_->blockBackupGUID.value) {
    config_->blockBackupGUID.Set("");
    if (owner_) owner_->SaveConfig(true);
  }
  auto task = std::make_unique<DeleteBackupVaultTask>();
  task->Start(disk_.get(), vaultGUID.c_str());
  vaultDeletions_.Add(task.release());
}
