/*
 * Finds the volume or device behind a path and tells whether that volume is present. The mount
 * table is read anew on each call that needs it, so no list can go stale. Device lookups go to
 * stat unless a probe is installed in the one process-wide holder, whose atomic flag spares the
 * usual case the mutex.
 */
#include "foundation/port/KestrelVolumes.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/text/KestrelPathText.h"

namespace {

struct DeviceProbe {
  std::mutex lock;
  FolderDeviceProbe probe;  // guarded by lock
  std::atomic<bool> set{false};
};

DeviceProbe& TheDeviceProbe() {
  static DeviceProbe probe;
  return probe;
}

}  // namespace

bool GetFolderDevice(const char* path, uint64_t& device) {
  if (!path || !*path) return false;
  DeviceProbe& replaced = TheDeviceProbe();
  if (replaced.set.load(std::memory_order_acquire)) {
    FolderDeviceProbe probe;
    {
      std::lock_guard<std::mutex> guard(replaced.lock);
      // Copied under the lock but called outside it, so a probe may itself call
      // SetFolderDeviceProbe without a deadlock. A probe removed since the flag was read comes out
      // empty and stat answers.
      probe = replaced.probe;
    }
    if (probe) return probe(path, device);
  }
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  device = uint64_t(st.st_dev);
  return true;
}

void SetFolderDeviceProbe(FolderDeviceProbe probe) {
  DeviceProbe& replaced = TheDeviceProbe();
  std::lock_guard<std::mutex> guard(replaced.lock);
  replaced.set.store(bool(probe), std::memory_order_release);
  replaced.probe = std::move(probe);
}

CStr GetVolumeMountPath(const char* path) {
  KestrelStringArray volumes;
  if (!path || !EnumerateMountedVolumes(volumes)) return CStr();
  CStr best;
  for (int i = 0; i < volumes.Count(); i++) {
    const CStr& volume = volumes.Get(i);
    if (IsSubPath(volume.c_str(), path, '/') && volume.Length() >= best.Length()) best = volume;
  }
  return best;
}

bool IsVolumeAvailable(CStr& path) {
  if (!path.StartsWith("./")) {
    KestrelStringArray volumes;
    // The result is not needed: with an empty list only the walk over existing folders decides.
    EnumerateMountedVolumes(volumes);
    for (int i = 0; i < volumes.Count(); i++) {
      const CStr& volume = volumes.Get(i);
      if (volume.Equals("/")) {
        if (path.Equals("/")) return true;
      } else if (!volume.IsEmpty() && path.CompareNoCase(volume.c_str(), volume.Length()) == 0) {
        return true;
      }
    }
  }
  // A lone "/" becomes empty here, so the loop is skipped and the answer is false.
  if (path.EndsWith('/')) path.Truncate(path.Length() - 1);
  // Walk up; the root itself is never tested.
  while (!path.IsEmpty()) {
    if (DirectoryExists(path.c_str())) return true;
    path = GetParentDirectory(path.c_str(), '/');
  }
  return false;
}
