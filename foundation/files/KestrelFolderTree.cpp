/*
 * Answers questions about folders and deletes trees, using listings from a KFileFinder local to
 * each call or loop pass. Since a listing cannot tell an empty folder from one that could not be
 * opened, the availability check falls back on a write test.
 */
#include "foundation/files/KestrelFolderTree.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"

int DeleteDirectoryTree(const char* path) {
  if (!path || !*path) return 0;
  KFileFinder finder;
  // Links are not asked for, so the recursion enters listed folders only, and an entry left behind
  // makes the final rmdir fail.
  for (KFoundFile* found = finder.FindFirst(path, "*", true, false, false); found; found = finder.FindNext()) {
    const CStr child = JoinPath(path, found->fileName);
    if (found->IsDirectory())
      DeleteDirectoryTree(child.c_str());
    else
      unlink(child.c_str());
  }
  finder.Close();
  return rmdir(path) == 0 ? 0 : -1;
}

bool IsDirectoryEmpty(const char* path) {
  if (!path || !*path) return false;
  KFileFinder finder;
  return finder.FindFirst(path, "*", true, true, false) == nullptr;
}

bool HasSubdirectories(const char* path) {
  if (!path || !*path) return false;
  KFileFinder finder;
  // Plain files are listed even when only folders are asked for, so each entry's type must be
  // tested.
  for (KFoundFile* found = finder.FindFirst(path, "*", true, false, false); found; found = finder.FindNext())
    if (found->IsDirectory()) return true;
  return false;
}

bool IsDirectoryAvailable(const char* backupDir, bool walkUp) {
  KD_ASSERT(0 != backupDir);
  CStr folder(backupDir);
  for (;;) {
    KFileFinder finder;
    if (KFoundFile* found = finder.FindFirst(folder.c_str(), "*", true, true, false)) {
      // Reading the first entry wakes a sleeping volume.
      if (!found->IsDirectory()) {
        if (FILE* file = std::fopen(JoinPath(folder.c_str(), found->fileName).c_str(), "rbe")) std::fclose(file);
      }
      return true;
    }
    const bool writable = IsFolderWritable(folder.c_str());
    if (writable || !walkUp) return writable;
    folder = GetParentDirectory(folder.c_str(), '/');
    // The climb ends at a parent such as "/home", which has no slash from index 2 on; "/home/data"
    // has one at 5 and is tried next.
    if (folder.Length() < 3 || folder.Find('/', 2) == CStr::npos) return false;
  }
}

bool WaitForDirectoryAvailable(const char* backupDir, bool walkUp) {
  if (IsDirectoryAvailable(backupDir, walkUp)) return true;
  SleepOnClock(250);
  return IsDirectoryAvailable(backupDir, walkUp);
}
