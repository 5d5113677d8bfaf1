// KestrelDiskBase: the backup-vault slots of the formats that keep no vaults.

#include "disk/base/KestrelDiskBase.h"
#include "foundation/base/KDException.h"

// Answers every vault, chunk and garbage-collection call with a thrown xNotImplemented, so a disk
// that relies on these bodies fails loudly instead of handing back an empty list, a zero or a
// false that a caller could take for a real answer. The bodies read no argument, call no callback
// and change no state. Those with a return type have no return statement, so the throw must stay
// the way out: a body that ran on past it would be undefined behaviour.
std::vector<BackupVaultInfo> KestrelDiskBase::GetBackupVaultList() { KD_THROW(xNotImplemented); }

std::vector<BackupDatabaseInfo> KestrelDiskBase::GetBackupDatabaseList(const char*) { KD_THROW(xNotImplemented); }

std::vector<BackupObjectInfo> KestrelDiskBase::GetCleanupJournalList(const char*) { KD_THROW(xNotImplemented); }

void KestrelDiskBase::DownloadBackupDatabase(const char*, int, bool, HTTPDataCallback, void*, int64_t) {
  KD_THROW(xNotImplemented);
}

int64_t KestrelDiskBase::UploadBackupDatabase(const char*, int, int, bool, int64_t, HTTPBodySource, void*, int64_t) {
  KD_THROW(xNotImplemented);
}

void KestrelDiskBase::DownloadChunk(const char*, int64_t, HTTPDataCallback, void*, int64_t, MD5Hasher*) {
  KD_THROW(xNotImplemented);
}

bool KestrelDiskBase::UploadChunk(const char*, int64_t, int64_t, HTTPBodySource, void*, int64_t, const unsigned char*) {
  KD_THROW(xNotImplemented);
}

void KestrelDiskBase::DeleteChunk(const char*, int64_t, int64_t) { KD_THROW(xNotImplemented); }

void KestrelDiskBase::CreateBackupVaultName(const char*, const char*, const char*, const char*, int64_t, const char*,
                                            const char*, const char*) {
  KD_THROW(xNotImplemented);
}

void KestrelDiskBase::DeleteBackupVault(const char*, int64_t) { KD_THROW(xNotImplemented); }

void KestrelDiskBase::DeleteBackupDatabase(const char*, int, int64_t) { KD_THROW(xNotImplemented); }
void KestrelDiskBase::WriteNewestSnapshotNumber(const char*, int) { KD_THROW(xNotImplemented); }
int KestrelDiskBase::ReadNewestSnapshotNumber(const char*) { KD_THROW(xNotImplemented); }

std::vector<ChunkObjectInfo> KestrelDiskBase::GetChunkList(const char*, int) { KD_THROW(xNotImplemented); }

// Returning an empty set here would tell the caller that no chunk is missing, hence the exception.
std::set<int64_t> KestrelDiskBase::FindMissingChunks(const char*, const std::set<int64_t>&) {
  KD_THROW(xNotImplemented);
}

bool KestrelDiskBase::GetChunkObjectInfo(const char*, int64_t, ChunkObjectInfo&) { KD_THROW(xNotImplemented); }

CStr KestrelDiskBase::GCStart(const char*, int64_t, const std::atomic<bool>*) { KD_THROW(xNotImplemented); }

void KestrelDiskBase::GCCreateChunk(const char*, int64_t, int64_t) { KD_THROW(xNotImplemented); }

bool KestrelDiskBase::GCDownloadAndRepackChunk(const char*, const char*, int64_t, const char*, int64_t) {
  KD_THROW(xNotImplemented);
}

bool KestrelDiskBase::GCUploadChunk(const char*, const char*, int64_t, int64_t) { KD_THROW(xNotImplemented); }

void KestrelDiskBase::GCComplete(const char*, int64_t) { KD_THROW(xNotImplemented); }

// Even this yes-or-no question throws, so it cannot serve as a harmless probe for vault support: a
// caller has to be ready for xNotImplemented or know the disk's format beforehand.
bool KestrelDiskBase::IsChunkValidationEnabled() { KD_THROW(xNotImplemented); }
