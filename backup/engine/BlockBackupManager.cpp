// BlockBackupManager: construction, opening a vault, the local vault database (prepare,
// verify, open, roll back, reset, set aside) and the queueing of operations.

#include "backup/engine/BlockBackupManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "backup/chunks/ChunkTransfers.h"
#include "backup/db/VaultGUID.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/db/DatabaseFiles.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"

namespace {

// The settings root of the vault's disk.
const GlobalConfig& RootOf(KestrelDiskBase* disk) {
  // The reference points into the disk's configuration, so it must not be kept longer than that
  // configuration lives.
  BucketConfig* config = disk->Config();
  KD_ASSERT(config != NULL);
  KD_ASSERT(config->globalConfig != NULL);
  return *config->globalConfig;
}

// The empty snapshot of a new vault.
bool NoData(char*, int* count, int, void*) {
  *count = 0;
  return false;
}

}  // namespace

// The worker starts in the constructor body, when the manager's members exist; its thread may use
// the queue and the database at once.
BlockBackupManager::BlockBackupManager(bool startWorker) : AsyncThread("BlockBackupManager") {
  SetLastActivity();
  if (startWorker) StartWorker();
}

// Stopping here, before members are destroyed, matters: the base class destructor runs after the
// queue, semaphore and database are gone.
BlockBackupManager::~BlockBackupManager() { Stop(); }

void BlockBackupManager::SetLastActivity() { lastActivityTime.store(GetCurrentTime()); }

// Needs kestrelDisk and backupGUID to be set already, so OpenVault calls it after storing both.
void BlockBackupManager::BindChunkManager() {
  chunkManager.SetKeyManager(&kestrelDisk->Keys());
  BindChunkTransfers(chunkManager, kestrelDisk, backupGUID.c_str());
}

// ---- Opening

void BlockBackupManager::OpenVault(KestrelDiskBase* disk, const CStr& backupGUID, int mode) {
  SetLastActivity();
  try {
    KD_ASSERT(!backupGUID.IsEmpty());
    KD_ASSERT(disk != NULL);
    KD_ASSERT(mode >= kVaultCreate && mode <= kVaultRestore);
    CheckVaultGUID(backupGUID.c_str());
    BucketConfig* config = disk->Config();
    KD_ASSERT(config != NULL);
    this->backupGUID = backupGUID;
    kestrelDisk = disk;
    bucketID = config->bucketID.value;
    BindChunkManager();

    // A new vault gets the empty snapshot 0 first and its name record second, so an upload that
    // throws leaves no named vault behind. It is ready on return, with nothing queued; the other
    // modes leave the final state to an operation queued by PrepareDatabase.
    if (mode == kVaultCreate) {
      disk->UploadBackupDatabase(backupGUID.c_str(), 0, 0, false, 0, NoData, nullptr, 0);
      const GlobalConfig& root = RootOf(disk);
      disk->CreateBackupVaultName(backupGUID.c_str(), root.configGUID.value.c_str(), GetMachineID().c_str(),
                                  root.computerName.value.c_str(), GetCurrentTime(), nullptr, nullptr, nullptr);
      ResetDatabase();
      OpenDatabase();
      downloadProgress.store(kVaultReady);
      return;
    }
    // Restore mode skips the owner check, so a vault belonging to another computer can be opened
    // for restoring.
    if (mode == kVaultTakeOver || mode == kVaultConfigured) CheckVaultOwner(mode == kVaultTakeOver);
    PrepareDatabase();
  } catch (KDException& e) {
    downloadProgress.store(kVaultFailed);
    KD_RETHROW(e);
  }
}

void BlockBackupManager::CheckVaultOwner(bool takeOver) {
  try {
    KD_ASSERT(!backupGUID.IsEmpty());
    KD_ASSERT(kestrelDisk != NULL);
    const std::vector<BackupVaultInfo> vaults = kestrelDisk->GetBackupVaultList();
    const BackupVaultInfo* entry = nullptr;
    for (const BackupVaultInfo& vault : vaults) {
      if (vault.backupGUID == backupGUID) {
        entry = &vault;
        break;
      }
    }
    if (!entry) KD_THROW(xMissingBackupVault, "The configured Backup Vault was not found");
    const GlobalConfig& root = RootOf(kestrelDisk);
    const CStr machineID = GetMachineID();
    // Both the configuration GUID and the machine ID must match. The computer name is not
    // compared, so renaming the computer does not lose the vault.
    if (entry->configGUID == root.configGUID.value && entry->machineID == machineID) return;
    if (!takeOver) KD_THROW(xBackupVaultMismatch, "The configured Backup Vault is being used by a different computer");
    // Taking over keeps the vault's original time stamp and passes the previous owner's three
    // identifiers along with the new ones.
    kestrelDisk->CreateBackupVaultName(backupGUID.c_str(), root.configGUID.value.c_str(), machineID.c_str(),
                                       root.computerName.value.c_str(), entry->timeStamp, entry->configGUID.c_str(),
                                       entry->machineID.c_str(), entry->computerName.c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BlockBackupManager::PrepareDatabase() {
  // Opened anew: an open database would fail the open below and be taken for damaged.
  if (backupDB.IsOpen()) CloseDatabase();
  // Stays -1 when storage lists no snapshot; any local database then counts as new enough.
  int newest = -1;
  try {
    for (const BackupDatabaseInfo& info : kestrelDisk->GetBackupDatabaseList(backupGUID.c_str()))
      if (info.sequence > newest) newest = info.sequence;
    if (newest > lastUploadedSnapshot.load()) lastUploadedSnapshot.store(newest);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }

  int local = 0;
  try {
    OpenDatabase();
    local = backupDB.GetMaxBackupId();
  } catch (KDException& e) {
    CloseDatabase();
    KD_REPORT(3, kReportError, e, "Failed to open local copy of backup database. Attempting to redownload.");
    SetAsideBadDatabase();
    QueueOperation(new BackupOperationDownloadBackupDB(newest), true);
    return;
  }

  try {
    // A local database behind storage is replaced: with local 5 and newest 7 it is deleted and
    // snapshot 7 downloaded. With local 7 or 8 it is kept and checked. It is deleted rather than
    // set aside because it is merely old, not damaged.
    if (local < newest) {
      CloseDatabase();
      ResetDatabase();
      QueueOperation(new BackupOperationDownloadBackupDB(newest), true);
      return;
    }
    // Set before queueing, because the worker may finish the check at once; storing it afterwards
    // could overwrite kVaultReady.
    downloadProgress.store(kVaultVerifyQueued);
    QueueOperation(new BackupOperationVerifiyBackupDB(newest), true);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BlockBackupManager::VerifyDatabase(BackupOperationVerifiyBackupDB& op) {
  // Published so that Cancel, on another thread, can interrupt the running check. It is cleared
  // again on both ways out, before the database is closed or the vault reported ready.
  op.database.store(&backupDB);
  try {
    const int64_t start = GetCurrentTime();
    CStr result;
    // A cancelled check counts as passed, whether the cancel came before it or interrupted it.
    // Otherwise a cancel would throw away the local database and start a download.
    bool passed = op.IsCancelled();
    if (!passed) {
      try {
        passed = backupDB.QuickCheck(result);
      } catch (KDException&) {
        // An interrupted check ends with a database error.
        if (!op.IsCancelled()) throw;
      }
      passed = passed || op.IsCancelled();
    }
    if (!passed)
      KD_THROW(xBackupDatabaseIntegrityCheck,
               "Local backup database failed integrity check. Reverting to previous backup database. %s", result);
    KD_LOG(4, "DB verify time: %d", int(GetCurrentTime() - start));
  } catch (KDException& e) {
    op.database.store(nullptr);
    CloseDatabase();
    KD_REPORT(3, kReportError, e, "Failed to open local copy of backup database - downloading previous version");
    SetAsideBadDatabase();
    QueueOperation(new BackupOperationDownloadBackupDB(op.databaseNumber), true);
    return;
  }
  op.database.store(nullptr);
  downloadProgress.store(kVaultReady);
}

// The order matters: the rollback computes a week index and so needs gcOffset loaded, and it may
// write "lastgcindex", which is therefore read after it. If a step fails the database stays open;
// PrepareDatabase closes it before setting the file aside.
void BlockBackupManager::OpenDatabase() {
  KD_ASSERT(!backupDB.IsOpen());
  const CStr path = GetDatabasePath();
  backupDB.Open(path.c_str());
  backupState.store(bsIdle);
  try {
    int64_t offset = backupDB.GetKeyValue("gcoffset", -1);
    // The offset is drawn once, between 0 and one second less than a week, and stored, so later
    // opens count weeks the same way. It is never negative, which lets -1 mean "not stored yet".
    if (offset == -1) {
      offset = int64_t(RandomUInt32() % uint32_t(kSecondsPerWeek));
      backupDB.SetKeyValue("gcoffset", offset);
    }
    gcOffset.store(int(offset));

    RollBackIncompleteBackups();

    int64_t last = backupDB.GetKeyValue("lastgcindex", 0);
    // A database without a cleanup index starts at the current week, so it does not look overdue
    // from week 0.
    if (last == 0) {
      last = GetWeekIndex();
      backupDB.SetKeyValue("lastgcindex", last);
    }
    lastGCIndex.store(int(last));

    constants.Select(backupDB, GetFileSize(path.c_str()));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BlockBackupManager::CloseDatabase() {
  {
    // The list is copied under the database lock, before the close makes it unreadable. No value
    // means unknown, either because the database was not open or because reading failed; an empty
    // vector means it held no backups.
    KScopedLock lock(backupDB);
    std::optional<std::vector<std::pair<int, int64_t>>> rows;
    if (backupDB.IsOpen()) {
      try {
        std::unique_ptr<BackupInfoList> list(backupDB.GetBackupList());
        rows.emplace();
        for (BackupInfo* info = list->First(); info; info = BackupInfoList::Next(info))
          rows->emplace_back(info->backupId, info->startDate);
        list->RemoveAll(true);
      } catch (const KDException& e) {
        KD_LOG(3, "Backup Vault: backup list not kept at close: %s", e.errorDetails);
        rows.reset();
      }
    }
    {
      // closedListLock is taken inside the database lock. Code needing both must keep that order
      // to avoid a deadlock.
      std::lock_guard<std::mutex> guard(closedListLock);
      closedBackupList = std::move(rows);
    }
    backupDB.Close();
  }
  backupState.store(bsClosed);
}

void BlockBackupManager::ForgetClosedBackupList() {
  std::lock_guard<std::mutex> guard(closedListLock);
  closedBackupList.reset();
}

void BlockBackupManager::RollBackIncompleteBackups() {
  // The loop ends because each rollback marks its backup as discarded, so the next lookup no
  // longer finds it. A rollback that fails throws and leaves the loop.
  int backupId = 0;
  while (backupDB.GetIncompleteBackup(backupId)) RollBackIncompleteBackup(backupId);
}

void BlockBackupManager::RollBackIncompleteBackup(int backupId) {
  KScopedLock lock(backupDB);
  // One transaction covers the state change and the deletions, so an error leaves the backup
  // incomplete and the next open tries again.
  backupDB.BeginTransaction();
  try {
    backupDB.SetBackupState(backupId, kBackupDiscarded);
    backupDB.BeginBlockCleanupIndexUpdate();
    backupDB.ResetFilesAddedInBackup(backupId);
    // Blocks are collected while the file rows still exist; after the deletion nothing would tell
    // which blocks these files used.
    backupDB.CollectBlocksOfFilesAddedIn(backupId);
    backupDB.DeleteFilesAddedInBackup(backupId);
    backupDB.ApplyBlockCleanupIndexUpdate();
    // Last week's index makes this week's cleanup count as not yet done: in week 2800 it stores
    // 2799.
    const int last = GetWeekIndex() - 1;
    backupDB.SetKeyValue("lastgcindex", last);
    backupDB.CommitTransaction();
    // Updated after the commit, so memory never holds an index that the rollback took back.
    lastGCIndex.store(last);
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

int BlockBackupManager::GetWeekIndex() { return WeekIndex(Now(), gcOffset.load()); }

void BlockBackupManager::SetWallClock(WallClock clock) {
  wallClock = std::move(clock);
  backupDB.SetClock(wallClock);
}

// An empty clock means system time. Just the callers of Now, such as GetWeekIndex, follow a
// replaced clock; the activity time and file names use GetCurrentTime directly.
int64_t BlockBackupManager::Now() const { return wallClock ? wallClock() : GetCurrentTime(); }

// ---- Local files

CStr BlockBackupManager::GetDatabasePath() {
  KD_ASSERT(kestrelDisk != NULL);
  KD_ASSERT(kestrelDisk->Config() != NULL);
  return VaultFilePath(kestrelDisk->Config()->GetCachePath(), backupGUID.c_str(), "-backup.db");
}

CStr BlockBackupManager::GetSearchDatabasePath() {
  KD_ASSERT(kestrelDisk != NULL);
  KD_ASSERT(kestrelDisk->Config() != NULL);
  return VaultFilePath(kestrelDisk->Config()->GetCachePath(), backupGUID.c_str(), "-search.db");
}

// Renaming first frees the name even if the deletion then fails, though that still returns false.
// A file that does not exist counts as removed.
bool BlockBackupManager::RemoveFile(const CStr& path) {
  const CStr temporary = path + CStr::Format(".%u-%u.tmp", RandomUInt32(), unsigned(GetCurrentTime()));
  if (std::rename(path.c_str(), temporary.c_str()) != 0) {
    // Saved at once, since FileExists may change errno before the log line uses it.
    const int error = errno;
    if (!FileExists(path.c_str())) return true;
    KD_LOG(4, "Could not rename before delete from \"%s\" to \"%s\" (%d)", path, temporary, error);
    return false;
  }
  return std::remove(temporary.c_str()) == 0;
}

// The database must be closed first. The kept backup list is dropped because it describes the file
// being deleted. If a companion cannot be removed, the database file is left in place too.
void BlockBackupManager::ResetDatabase() {
  ForgetClosedBackupList();
  const CStr path = GetDatabasePath();
  // The companions go first: one left beside a later file of this name would be
  // replayed into it.
  if (!RemoveDatabaseCompanions(path) || !RemoveFile(path)) KD_THROW(xFileDeleteFailed, "Could not remove backup DB");
}

void BlockBackupManager::ResetSearchDatabase() {
  const CStr path = GetSearchDatabasePath();
  if (!RemoveDatabaseCompanions(path) || !RemoveFile(path))
    KD_THROW(xFileDeleteFailed, "Could not reset backup search DB");
}

// Keeps the damaged file under a free name containing the time. Unlike ResetDatabase it does not
// throw when a file cannot be moved or removed.
void BlockBackupManager::SetAsideBadDatabase() {
  ForgetClosedBackupList();
  const CStr path = GetDatabasePath();
  const CStr aside = FreeDatabaseName(path + CStr::Format(".%u-bad", unsigned(GetCurrentTime())));
  if (!MoveDatabaseFile(path, aside)) {
    char text[128];
    KD_LOG(3, "Could not move the backup database %s aside: %s (%d)", path, strerror_r(errno, text, sizeof text),
           errno);
  }
  // What could not be moved is deleted, so the next open starts afresh.
  RemoveDatabaseCompanions(path);
  // After a successful move there is nothing left under this name, and RemoveFile simply returns
  // true.
  RemoveFile(path);
}

// ---- Queueing

int64_t BlockBackupManager::QueueOperation(BackupOperation* op, bool atFront) {
  KD_ASSERT(op != NULL);
  // Read before the worker may take and end it.
  const int64_t id = op->operationID.load();
  // Operations put at the front run in reverse order of queueing. The signal follows the
  // insertion, so a woken worker finds the entry; from then on the caller may use the id but not
  // the pointer.
  if (atFront)
    queue.AddHead(op);
  else
    queue.AddTail(op);
  workSemaphore.Signal();
  return id;
}

int64_t BlockBackupManager::QueueBackup(BackupJobConfig* job) {
  return QueueOperation(new BackupOperationRunBackup(job), false);
}

int64_t BlockBackupManager::QueueBackupSearch(BackupJobConfig* job, BackupJobEvents* sink, int notifyParam) {
  return QueueOperation(new BackupOperationRunBackupSearch(job, sink, notifyParam), false);
}

int64_t BlockBackupManager::StartGarbageCollection(ConfigList<BackupJobConfig>* jobs) {
  // Cleared before queueing, so a flag raised by or after this cleanup is not wiped out.
  cleanupDue.store(false);
  return QueueOperation(new BackupOperationGarbageCollection(jobs, false), false);
}

int64_t BlockBackupManager::StartOptimization(ConfigList<BackupJobConfig>* jobs) {
  // An optimization includes a cleanup, so it settles a due one as well.
  cleanupDue.store(false);
  return QueueOperation(new BackupOperationGarbageCollection(jobs, true), false);
}

int64_t BlockBackupManager::StartChunkValidation(const CStr& text) {
  // The queued operation works through the unprocessed validations, so the pending mark goes
  // before it can start.
  validationPending.store(false);
  return QueueOperation(new BackupOperationCleanupChunkValidation(text), false);
}
