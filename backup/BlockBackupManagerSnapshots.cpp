// BlockBackupManager: snapshots of the vault database in storage (upload, confirmation,
// retention, download and installation). Compression is done; the rest is not built yet
// and refuses with xNotImplemented.

#include "backup/BlockBackupManager.h"
#include "backup/VaultDatabaseArchive.h"
#include "foundation/base/KDException.h"

int64_t BlockBackupManager::UploadDatabase(int, int) { KD_THROW(xNotImplemented, "Snapshot upload"); }

void BlockBackupManager::ConfirmDatabaseUpload(int) { KD_THROW(xNotImplemented, "Snapshot upload"); }

void BlockBackupManager::DeleteOldSnapshots(int, const CStr&, int, int) {
  KD_THROW(xNotImplemented, "Snapshot retention");
}

void BlockBackupManager::DownloadDatabase(BackupOperationDownloadBackupDB&) {
  // The vault cannot become ready without its database.
  downloadProgress.store(kVaultFailed);
  KD_THROW(xNotImplemented, "Snapshot download");
}

bool BlockBackupManager::CanRevertSnapshot(const CStr&, int) { KD_THROW(xNotImplemented, "Snapshot revert"); }

void BlockBackupManager::CheckInstalledDatabase(BackupOperationDownloadBackupDB&) {
  KD_THROW(xNotImplemented, "Snapshot check");
}

CStr BlockBackupManager::CompressDatabase(int64_t* bytesRead) {
  return CompressVaultDatabase(GetDatabasePath(), constants.Current().GetDatabaseCompression(), bytesRead);
}

CStr BlockBackupManager::DecompressDatabase(const CStr& archivePath) { return DecompressVaultDatabase(archivePath); }
