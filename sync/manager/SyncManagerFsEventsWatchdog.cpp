/*
 * Checks the configured folders in a loop on its own thread and remembers which were gone, so that
 * a return is acted on once and not in each later pass. The stop flag is tested between folders
 * and during the pause; RequestStop sets it first and then wakes the pause through the mutex and
 * condition variable that Run waits on.
 */
#include "sync/manager/SyncManagerFsEventsWatchdog.h"

#include <chrono>
#include <map>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelVolumes.h"
#include "sync/manager/SyncManager.h"

namespace {

template <class T>
T* Required(T* p, const char* expression) {
  if (!p) KD_THROW(xAssertFailed, "%s", expression);
  return p;
}

}  // namespace

SyncManagerFsEventsWatchdog::SyncManagerFsEventsWatchdog(SyncManager* syncManager, ISyncBucket* bucketManager)
    : AsyncThread("SyncManagerFsEventsWatchdog"),
      syncManager_(Required(syncManager, "NULL != syncManager")),
      bucketManager_(Required(bucketManager, "NULL != bucketManager")) {}

// Stopped here because Run uses waitLock_ and wake_, which are destroyed before the base class's
// destructor runs.
SyncManagerFsEventsWatchdog::~SyncManagerFsEventsWatchdog() { Stop(); }

void SyncManagerFsEventsWatchdog::Run() {
  passes_.store(0, std::memory_order_release);
  // The folders as configured when the thread started; each starts available.
  std::vector<CStr> folders;
  if (const BucketConfig* config = bucketManager_->GetBucketConfig())
    for (const BackupDirectoryConfig* folder : config->syncConfig) folders.push_back(folder->directoryName.value);
  std::map<size_t, bool> unavailable;
  while (!StopRequested()) {
    for (size_t i = 0; i < folders.size() && !StopRequested(); i++) {
      CStr path = folders[i];
      const bool available = IsVolumeAvailable(path) && DirectoryExists(folders[i].c_str());
      // An index not yet in the map reads as false, so a folder absent in the first pass is just
      // marked below; only an absent pass followed by a present one restarts the monitor.
      if (available && unavailable[i]) {
        unavailable[i] = false;
        syncManager_->RestartFileSystemMonitor();
        syncManager_->QueueFullSync(false);
      } else if (!available) {
        unavailable[i] = true;
      }
    }
    passes_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(waitLock_);
    wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_.load(std::memory_order_acquire)),
                   [this] { return StopRequested(); });
  }
}

void SyncManagerFsEventsWatchdog::RequestStop() {
  AsyncThread::RequestStop();
  // Taking the lock after the flag is set keeps the notice from falling between Run's test of the
  // flag and its sleep, where it would be lost for a whole interval.
  std::lock_guard<std::mutex> lock(waitLock_);
  wake_.notify_all();
}
