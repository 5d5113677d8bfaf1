/*
 * Builds multi-step changes from the basic operations of any disk: creating a directory with its
 * missing parents, and a move that is undone when it fails. MoveOrReturn leaves the undo to
 * ReturnMovedSource, which logs its own failure so that the caller still receives the first one.
 */
#include "disk/base/KestrelDiskAPI.h"

#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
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
    // The recursion ends at an empty parent, a parent equal to the path, or one that exists. For
    // "/a/b/" on an empty disk, the slash is cut, then "/a" is created before "/a/b".
    if (parent != directory && !parent.IsEmpty() && !PathExists(disk, parent.c_str()))
      CreateDiskDirectoryTree(disk, parent.c_str(), logID);
    disk.CreateDirectory(directory.c_str(), logID);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void ReturnMovedSource(KestrelDiskAPI& disk, const char* source, const char* origin, int64_t logID) {
  try {
    if (origin)
      disk.CopyMovePath(source, origin, false, true, false, logID);
    else
      disk.DeletePath(source, logID, nullptr);
  } catch (const KDException& e) {
    // Shown in the error list: the entry stays under this name for the user to recover.
    if (origin)
      KD_REPORT(1, kReportError, e, "The undone move leaves \"%s\" (it was to go back to \"%s\")", source, origin);
    else
      KD_REPORT(1, kReportError, e, "The undone copy leaves \"%s\" (it was to be deleted)", source);
  }
}

void KestrelDiskAPI::MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) {
  try {
    CopyMovePath(source, destination, false, true, false, logID);
  } catch (KDException& e) {
    // Must not throw a KDException of its own, or the reason for the failed move would be lost.
    ReturnMovedSource(*this, source, origin, logID);
    KD_RETHROW(e);
  }
}
