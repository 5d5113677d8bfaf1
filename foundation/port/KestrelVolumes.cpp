#include "foundation/port/KestrelVolumes.h"

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/text/KestrelPathText.h"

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
  if (path.EndsWith('/')) path.Truncate(path.Length() - 1);
  // Walk up; the root itself is never tested.
  while (!path.IsEmpty()) {
    if (DirectoryExists(path.c_str())) return true;
    path = GetParentDirectory(path.c_str(), '/');
  }
  return false;
}
