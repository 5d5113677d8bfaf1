// BlockBackupManager: snapshots of the vault database in storage (upload, confirmation,
// retention, download and installation; docs/vault-snapshots.md).
//
// Nothing here deletes a snapshot in storage or the local database because a download,
// its decompression or its check failed: a damaged snapshot stays where it is, its
// files are kept aside, and the vault reports that it cannot open (downloadProgress -1);
// going back to an earlier snapshot is the user's decision. Every installed snapshot
// gets id floors above what storage holds, so its next run never writes over a stored
// snapshot or chunk.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "backup/db/VaultDatabaseArchive.h"
#include "backup/engine/BlockBackupManager.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/db/DatabaseFiles.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/KClock.h"

namespace {

// Pause before the confirming listing of a new snapshot that the first listing, made at
// once, did not show yet (a store whose listings lag behind its writes).
constexpr int kConfirmDelayMs = 2000;
// Download attempts of one snapshot; the pause before attempt k+1 is k seconds.
constexpr int kDownloadAttempts = 3;

// The archive being uploaded, counted into the operation's progress.
struct UploadSource {
  FILE* file = nullptr;
  std::atomic<int64_t>* progress = nullptr;
  const BackupOperation* op = nullptr;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    const size_t n = maximum > 0 ? std::fread(buffer, 1, size_t(maximum), source->file) : 0;
    if (n == 0 && std::ferror(source->file)) {
      const int error = errno;
      KD_THROW(xFileReadFailed, "Failed to read local backup database archive: %s (%d)", SystemErrorText(error), error);
    }
    source->progress->fetch_add(int64_t(n));
    if (source->op && source->op->IsCancelled()) KD_THROW(xOperationAborted);
    *count = int(n);
    return n > 0;
  }
};

// The snapshot on its way into the download file.
struct DownloadSink {
  FILE* file = nullptr;
  CStr path;
  BackupOperationDownloadBackupDB* op = nullptr;
  std::atomic<int>* downloadProgress = nullptr;
  int64_t expected = 0;

  static void Write(const char* bytes, int length, HTTPDataReceivedContext& context) {
    auto* sink = static_cast<DownloadSink*>(context.userData);
    const int64_t received = sink->op->bytesReceived.fetch_add(length) + length;
    if (sink->expected > 0) {
      const int64_t percent = received * 100 / sink->expected;
      sink->downloadProgress->store(int(percent >= 100 ? 99 : percent));
    }
    if (length > 0 && std::fwrite(bytes, 1, size_t(length), sink->file) != size_t(length)) {
      const int error = errno;
      KD_THROW(xFileWriteFailed, "Failed to write to local backup database %s: %s (%d)", sink->path,
               SystemErrorText(error), error);
    }
    if (sink->op->IsCancelled()) KD_THROW(xOperationAborted);
  }
};

// Failures that come from this computer's own files rather than from the snapshot.
bool IsLocalFileError(const KDException& e) {
  switch (e.code) {
    case xFileOpenFailed:
    case xFileWriteFailed:
    case xFileRenameFailed:
    case xFileDeleteFailed:
    case xOverwriteFailed:
    case xCreateDirectoryFailed:
      return true;
    default:
      return false;
  }
}

const BackupDatabaseInfo* FindSnapshot(const std::vector<BackupDatabaseInfo>& list, int number) {
  for (const BackupDatabaseInfo& info : list)
    if (info.sequence == number) return &info;
  return nullptr;
}

int NewestSnapshot(const std::vector<BackupDatabaseInfo>& list) {
  int newest = 0;
  for (const BackupDatabaseInfo& info : list)
    if (info.sequence > newest) newest = info.sequence;
  return newest;
}

}  // namespace

// ---- Upload

int64_t BlockBackupManager::UploadDatabase(int number, int64_t logID) {
  BackupOperation* op = activeOperation.load();
  CloseDatabase();
  const CStr databasePath = GetDatabasePath();
  if (!FileExists(databasePath.c_str())) {
    PrepareDatabase();
    KD_THROW(xBackupDatabaseIntegrityCheck,
             "Local backup database was deleted outside the program. Reverting to previous backup database.");
  }

  if (op) {
    op->SetPhase(OperationType::VerifyDB);
    op->SetProgressCounters(nullptr, nullptr);
  }
  // The closed file is checked on a thread of its own while it is compressed; nothing
  // writes it until both are done, and the archive is uploaded only when it passed.
  CStr result;
  bool passed = false;
  const auto runCheck = [&] {
    try {
      passed = BackupDB::QuickCheckFile(databasePath.c_str(), result);
    } catch (const std::exception& e) {
      result = e.what();
    }
  };
  std::thread check;
  try {
    check = std::thread(runCheck);
  } catch (const std::system_error&) {
    runCheck();
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } joinCheck{check};

  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> maximum{GetFileSize(databasePath.c_str())};
  CStr archivePath;
  int64_t sent = 0;
  if (op) {
    op->SetPhase(OperationType::CompressBackupDB);
    op->SetProgressCounters(&progress, &maximum);
  }
  int64_t bytesRead = 0;
  std::unique_ptr<KDException> compressFailure;
  try {
    archivePath = CompressDatabase(&bytesRead);
  } catch (const KDException& e) {
    compressFailure = std::make_unique<KDException>(e);
  }
  if (check.joinable()) check.join();
  if (!passed) {
    if (!archivePath.IsEmpty()) RemoveFile(archivePath);
    if (op) op->SetProgressCounters(nullptr, nullptr);
    // Kept for inspection; the newest snapshot takes its place.
    SetAsideBadDatabase();
    PrepareDatabase();
    KD_THROW(xBackupDatabaseIntegrityCheck,
             "Local backup database failed integrity check. Reverting to previous backup database. %s", result);
  }
  try {
    if (compressFailure) throw KDException(*compressFailure);
    progress.store(bytesRead);

    try {
      if (op) op->SetPhase(OperationType::UploadBackupDB);
      UniqueFile file(std::fopen(archivePath.c_str(), "rbe"));
      if (!file) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", archivePath,
                 SystemErrorText(error), error);
      }
      UploadSource source{file.get(), &progress, op};
      const int64_t size = GetFileSize(archivePath.c_str());
      progress.store(0);
      maximum.store(size);
      const int base = lastUploadedSnapshot.load();
      sent = kestrelDisk->UploadBackupDatabase(backupGUID.c_str(), number, base > 0 ? base : 0, false, size,
                                               UploadSource::Read, &source, logID);
      file.reset();
      // Stores that list what they stored at once (S3 does) cost no pause; one whose
      // listing lags gets the pause and the confirming listing after it.
      if (!IsSnapshotListed(number)) {
        KD_LOG(3, "Snapshot %d of backup vault %s is not listed yet; listing again in %d ms", number, backupGUID,
               kConfirmDelayMs);
        SleepOnClock(kConfirmDelayMs);
        ConfirmDatabaseUpload(number);
      }
      lastUploadedSnapshot.store(number);
      // Read by name when the vault opens elsewhere: a listing that leaves this snapshot
      // out is then told from one that holds it.
      kestrelDisk->WriteNewestSnapshotNumber(backupGUID.c_str(), std::max(number, base));
    } catch (...) {
      if (op) op->SetProgressCounters(nullptr, nullptr);
      RemoveFile(archivePath);
      throw;
    }
    if (op) op->SetProgressCounters(nullptr, nullptr);
    RemoveFile(archivePath);
  } catch (KDException& e) {
    if (op) op->SetProgressCounters(nullptr, nullptr);
    try {
      OpenDatabase();
    } catch (const KDException& reopen) {
      KD_REPORT(3, kReportError, reopen, "Could not reopen the backup vault database");
    }
    KD_RETHROW(e);
  }
  OpenDatabase();
  return sent;
}

// The journal is the vault database as the cleanup left it, stored whole before the
// snapshot of the same number.
void BlockBackupManager::UploadCleanupJournal(BackupOperationGarbageCollection& op, int number) {
  CloseDatabase();
  CStr archivePath;
  try {
    int64_t bytesRead = 0;
    archivePath = CompressDatabase(&bytesRead);
    UniqueFile file(std::fopen(archivePath.c_str(), "rbe"));
    if (!file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", archivePath, SystemErrorText(error),
               error);
    }
    std::atomic<int64_t> sent{0};
    UploadSource source{file.get(), &sent, &op};
    kestrelDisk->UploadBackupDatabase(backupGUID.c_str(), number, 0, true, GetFileSize(archivePath.c_str()),
                                      UploadSource::Read, &source, op.logID);
  } catch (KDException& e) {
    if (!archivePath.IsEmpty()) RemoveFile(archivePath);
    try {
      OpenDatabase();
    } catch (const KDException& reopen) {
      KD_REPORT(3, kReportError, reopen, "Could not reopen the backup vault database");
    }
    KD_RETHROW(e);
  }
  RemoveFile(archivePath);
  OpenDatabase();
}

bool BlockBackupManager::IsSnapshotListed(int number) {
  try {
    return FindSnapshot(kestrelDisk->GetBackupDatabaseList(backupGUID.c_str()), number) != nullptr;
  } catch (const KDException& e) {
    // The confirming listing after the pause decides.
    if (e.IsUnrecoverable()) throw;
    KD_REPORT(4, kReportWarning, e, "Could not list the backup vault's snapshots after an upload");
    return false;
  }
}

void BlockBackupManager::ConfirmDatabaseUpload(int number) {
  try {
    if (!FindSnapshot(kestrelDisk->GetBackupDatabaseList(backupGUID.c_str()), number)) {
      KD_LOG(3, "Snapshot %d of backup vault %s (object %s) is not listed after its upload", number, backupGUID,
             GetBackupObjectName(backupGUID.c_str(), number, false, 0));
      KD_THROW(xBackupVaultUploadFailed,
               "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Retention

void BlockBackupManager::DeleteOldSnapshots(int keep, const CStr& vaultGUID, int current, int64_t logID) {
  try {
    const std::vector<BackupDatabaseInfo> list = kestrelDisk->GetBackupDatabaseList(vaultGUID.c_str());
    if (int64_t(list.size()) <= keep) return;
    for (const BackupDatabaseInfo& info : list)
      if (info.sequence < current - keep) kestrelDisk->DeleteBackupDatabase(vaultGUID.c_str(), info.sequence, logID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Download

void BlockBackupManager::DownloadDatabase(BackupOperationDownloadBackupDB& op) {
  KD_LOG(4, "Verifying Backup Database as the latest version");
  int number = op.databaseNumber;
  const CStr databasePath = GetDatabasePath();
  CStr downloadPath;
  try {
    std::vector<BackupDatabaseInfo> list = kestrelDisk->GetBackupDatabaseList(backupGUID.c_str());
    int newest = NewestSnapshot(list);
    if (number == newest) {
      // A listing may leave out the newest snapshots; the number stored by name tells.
      const int named = kestrelDisk->ReadNewestSnapshotNumber(backupGUID.c_str());
      for (int attempt = 1; named > newest; attempt++) {
        if (attempt >= kDownloadAttempts)
          KD_THROW(xBackupDatabaseUnavailable,
                   "The backup vault's object %s names snapshot %d, but storage lists no snapshot newer than %d",
                   GetNewestSnapshotObjectName(backupGUID.c_str()), named, newest);
        KD_LOG(3, "Object %s names snapshot %d of backup vault %s, the listing ends at %d; listing again",
               GetNewestSnapshotObjectName(backupGUID.c_str()), named, backupGUID, newest);
        SleepOnClock(1000 * attempt);
        if (op.IsCancelled()) KD_THROW(xOperationAborted);
        list = kestrelDisk->GetBackupDatabaseList(backupGUID.c_str());
        newest = NewestSnapshot(list);
      }
      number = newest;
      op.databaseNumber = number;
    }
    const BackupDatabaseInfo* listed = FindSnapshot(list, number);
    if (!listed) KD_THROW(xFileNotFound, "Snapshot %d of the backup vault is not in storage", number);
    const int64_t expected = listed->size;

    if (number == 0 && expected == 0) {
      // The empty snapshot of the vault's creation: a new, empty database.
      op.candidatePath = databasePath + CStr::Format(".%u-empty", unsigned(GetCurrentTime()));
      RemoveDatabaseCompanions(op.candidatePath);
      RemoveFile(op.candidatePath);
      BackupDB empty;
      empty.Open(op.candidatePath.c_str());
      empty.Close();
    } else {
      downloadPath = databasePath + CStr::Format(".%u", unsigned(GetCurrentTime()));
      op.SetProgressCounters(&op.bytesReceived, &op.totalSize);
      op.totalSize.store(expected);
      for (int attempt = 1;; attempt++) {
        try {
          op.bytesReceived.store(0);
          FILE* file = std::fopen(downloadPath.c_str(), "wbe");
          if (!file) {
            const int error = errno;
            KD_THROW(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", downloadPath,
                     SystemErrorText(error), error);
          }
          DownloadSink sink{file, downloadPath, &op, &downloadProgress, expected};
          try {
            kestrelDisk->DownloadBackupDatabase(backupGUID.c_str(), number, false, DownloadSink::Write, &sink, 0);
          } catch (...) {
            std::fclose(file);
            throw;
          }
          if (std::fclose(file) != 0) {
            const int error = errno;
            KD_THROW(xFileWriteFailed, "Failed to write to local backup database %s: %s (%d)", downloadPath,
                     SystemErrorText(error), error);
          }
          const int64_t received = op.bytesReceived.load();
          if (received != expected)
            KD_THROW(xInsufficientData,
                     "Snapshot %d of the backup vault (object %s) arrived with %lld of its %lld bytes", number,
                     GetBackupObjectName(backupGUID.c_str(), number, false, 0), (long long)received,
                     (long long)expected);
          break;
        } catch (KDException& e) {
          // A local file problem or a cancel does not get better by trying again.
          if (attempt >= kDownloadAttempts || e.IsUnrecoverable() || IsLocalFileError(e)) KD_RETHROW(e);
          KD_REPORT(3, kReportWarning, e, "Backup vault database download failed; trying again");
          SleepOnClock(1000 * attempt);
          if (op.IsCancelled()) KD_THROW(xOperationAborted);
        }
      }
      op.SetProgressCounters(nullptr, nullptr);

      try {
        op.candidatePath = DecompressDatabase(downloadPath);
      } catch (const KDException& e) {
        if (IsLocalFileError(e) || e.IsUnrecoverable()) throw;
        const CStr aside = downloadPath + "-bad-archive";
        if (std::rename(downloadPath.c_str(), aside.c_str()) == 0) downloadPath = CStr();
        KD_LOG(3, "Snapshot %d of backup vault %s (object %s) cannot be read: %s", number, backupGUID,
               GetBackupObjectName(backupGUID.c_str(), number, false, 0), e.errorDetails);
        ReportDamagedSnapshot(number, e);
        downloadProgress.store(kVaultFailed);
        if (!downloadPath.IsEmpty()) RemoveFile(downloadPath);
        return;
      }
      RemoveFile(downloadPath);
      downloadPath = CStr();
    }

    CheckInstalledDatabase(op);

    // Install: the checked file replaces the local database in one rename.
    if (backupDB.IsOpen()) CloseDatabase();
    if (!MoveDatabaseFile(op.candidatePath, databasePath) || !FileExists(databasePath.c_str()))
      KD_THROW(xOverwriteFailed, "Failed to rename backup database to final name (file in use?): %s", databasePath);
    op.candidatePath = CStr();
    OpenDatabase();

    // Whatever this computer or another stored after this snapshot keeps its objects.
    int64_t highestChunk = 0;
    for (const ChunkObjectInfo& chunk : kestrelDisk->GetChunkList(backupGUID.c_str(), INT_MAX))
      if (chunk.chunkID > highestChunk) highestChunk = chunk.chunkID;
    backupDB.RaiseIdFloors(newest, highestChunk);
    downloadProgress.store(kVaultReady);
  } catch (const KDException& e) {
    op.SetProgressCounters(nullptr, nullptr);
    // A damaged snapshot was reported where it was found.
    if (e.code != xOperationAborted && e.code != xBackupDatabaseIntegrityCheck) {
      if (IsLocalFileError(e))
        KD_REPORT(3, kReportError, e,
                  "Could not download and open the backup vault database: a file in the cache folder could not be "
                  "written");
      else
        KD_REPORT(3, kReportError, e, "Could not download and open the backup vault database");
    }
    if (!downloadPath.IsEmpty()) RemoveFile(downloadPath);
    if (!op.candidatePath.IsEmpty()) {
      RemoveDatabaseCompanions(op.candidatePath);
      RemoveFile(op.candidatePath);
      op.candidatePath = CStr();
    }
    downloadProgress.store(kVaultFailed);
  }
}

void BlockBackupManager::ReportDamagedSnapshot(int number, const KDException& e) {
  bool revertible = false;
  try {
    revertible = CanRevertSnapshot(backupGUID, number);
  } catch (const KDException& listing) {
    KD_REPORT(3, kReportError, listing, "Could not list the backup vault's snapshots");
  }
  if (revertible)
    KD_REPORT(3, kReportError, e,
              "Could not open the backup vault. Some of the data in the vault was invalid (snapshot %d). An earlier "
              "vault snapshot can be restored in its place.",
              number);
  else
    KD_REPORT(3, kReportError, e,
              "Could not open the backup vault. Some of the data in the vault was invalid, and could not be "
              "automatically repaired.");
}

bool BlockBackupManager::CanRevertSnapshot(const CStr& vaultGUID, int number) {
  try {
    const std::vector<BackupDatabaseInfo> snapshots = kestrelDisk->GetBackupDatabaseList(vaultGUID.c_str());
    if (snapshots.size() == 2 && snapshots[0].sequence == 0 && snapshots[0].size == 0) return true;
    const std::vector<BackupObjectInfo> journals = kestrelDisk->GetCleanupJournalList(vaultGUID.c_str());
    if (journals.empty()) return false;
    for (const BackupObjectInfo& journal : journals)
      if (journal.vaultGUID == vaultGUID && journal.sequence == number) return false;
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BlockBackupManager::CheckInstalledDatabase(BackupOperationDownloadBackupDB& op) {
  const int number = op.databaseNumber;
  CStr result;
  bool passed = false;
  try {
    BackupDB candidate;
    candidate.Open(op.candidatePath.c_str());
    try {
      passed = candidate.QuickCheck(result);
      // A snapshot numbered N holds backup N, unless it is the vault's empty beginning.
      if (passed && candidate.GetMaxBackupId() < number && !candidate.HasBackups() && !candidate.HasFiles()) {
        passed = false;
        result = "Failed to open most recent copy of the backup database";
      }
    } catch (...) {
      candidate.Close();
      throw;
    }
    candidate.Close();
  } catch (const KDException& e) {
    if (e.code == xOperationAborted) throw;
    KD_REPORT(3, kReportError, e, "Could not open the downloaded backup vault database");
    result = e.errorDetails;
  }
  if (passed) return;

  // Kept for inspection under the name of a set-aside database.
  const CStr aside = FreeDatabaseName(GetDatabasePath() + CStr::Format(".%u-bad", unsigned(GetCurrentTime())));
  if (MoveDatabaseFile(op.candidatePath, aside)) op.candidatePath = CStr();
  const KDException failure = KD_EXCEPTION(
      xBackupDatabaseIntegrityCheck,
      "Local backup database failed an integrity check and could not be reverted to a previous version. %s", result);
  ReportDamagedSnapshot(number, failure);
  throw failure;
}

// ---- Archives

CStr BlockBackupManager::CompressDatabase(int64_t* bytesRead) {
  return CompressVaultDatabase(GetDatabasePath(), constants.Current().GetDatabaseCompression(), bytesRead,
                               snapshotParts);
}

CStr BlockBackupManager::DecompressDatabase(const CStr& archivePath) { return DecompressVaultDatabase(archivePath); }
