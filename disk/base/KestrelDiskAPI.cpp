#include "disk/base/KestrelDiskAPI.h"

#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelPathText.h"

bool PathExists(KestrelDiskAPI& disk, const char* path) {
  if (!path || !*path) return true;
  return disk.GetFileInfo(path) != nullptr;
}

void CreateDiskDirectoryTree(KestrelDiskAPI& disk, const char* path, int64_t logID) {
  try {
    CStr directory(path ? path : "");
    if (directory.EndsWith('/')) directory.Truncate(directory.Length() - 1);
    const CStr parent = GetParentDiskPath(directory.c_str(), true);
    if (parent != directory && !parent.IsEmpty() && !PathExists(disk, parent.c_str()))
      CreateDiskDirectoryTree(disk, parent.c_str(), logID);
    disk.CreateDirectory(directory.c_str(), logID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
