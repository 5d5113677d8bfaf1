/*
 * Holds what one queued sync was made for, together with its running counters. Each counter method
 * takes countersLock_ for a single read or change, so two calls in a row may show different
 * moments of the run. The other members used here are fixed at construction and need no lock.
 */
#include "sync/events/QueuedSyncOperation.h"

#include <algorithm>
#include <climits>

#include "foundation/text/KestrelNumbers.h"

QueuedSyncOperation::QueuedSyncOperation(const BackupDirectoryConfig& folder, KestrelDiskBase* disk,
                                         std::unique_ptr<SyncFileSystemEvent> event, bool newFolder, int64_t queueTime)
    : folder_(folder, true), disk_(disk), event_(std::move(event)), newFolder_(newFolder), queueTime_(queueTime) {}

QueuedSyncOperation::~QueuedSyncOperation() = default;

int64_t QueuedSyncOperation::GetMaxProgress() {
  KScopedLock lock(countersLock_);
  return maxProgress_;
}

int64_t QueuedSyncOperation::GetProgress() {
  KScopedLock lock(countersLock_);
  return bytesDownloaded_ + bytesUploaded_;
}

int32_t QueuedSyncOperation::GetElapsedTime() {
  const int64_t elapsed = GetCurrentTime() - queueTime_;
  // Clamped before the cast, so a huge difference stays at the limit instead of wrapping; a clock
  // set back gives a negative result.
  return int32_t(std::clamp<int64_t>(elapsed, INT32_MIN, INT32_MAX));
}

// bytes may be negative: RestoreTask takes back what a failed attempt had added.
void QueuedSyncOperation::AddBytesDownloaded(int64_t bytes) {
  KScopedLock lock(countersLock_);
  bytesDownloaded_ += bytes;
}

void QueuedSyncOperation::AddBytesUploaded(int64_t bytes) {
  KScopedLock lock(countersLock_);
  bytesUploaded_ += bytes;
}

void QueuedSyncOperation::AddMaxProgress(int64_t bytes) {
  KScopedLock lock(countersLock_);
  maxProgress_ += bytes;
}

void QueuedSyncOperation::SetPendingActions(int count) {
  KScopedLock lock(countersLock_);
  pendingActions_ = count;
}

int64_t QueuedSyncOperation::BytesDownloaded() {
  KScopedLock lock(countersLock_);
  return bytesDownloaded_;
}

int64_t QueuedSyncOperation::BytesUploaded() {
  KScopedLock lock(countersLock_);
  return bytesUploaded_;
}

int QueuedSyncOperation::PendingActions() {
  KScopedLock lock(countersLock_);
  return pendingActions_;
}
