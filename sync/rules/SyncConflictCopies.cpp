/*
 * Sets a file aside by trying numbered names from 1 upward until one is free. The look-up before
 * each attempt skips names known to be taken; the rename or move itself also refuses a taken name,
 * and that refusal sends the loop on to the next number.
 */
#include "sync/rules/SyncConflictCopies.h"

#include <cerrno>
#include <utility>

#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelFileOps.h"
#include "sync/rules/SyncUtil.h"

CStr RenameLocalToConflict(const char* localPath) {
  KD_ASSERT(localPath);
  for (int n = 1;; n++) {
    const CStr candidate = SyncUtil::MakeConflictName(localPath, n);
    KFoundFile found;
    if (GetFileInfo(candidate.c_str(), found)) continue;  // lstat: a link is taken even when dangling
    const int error = RenameNoReplace(localPath, candidate.c_str());
    if (error == 0) return candidate;
    if (error != EEXIST)
      KD_THROW(xFileRenameFailed, "%s to %s: %s (%d)", localPath, candidate.c_str(), SystemErrorText(error).c_str(),
               error);
  }
}

namespace {

// A local static is built on first use, so the hook exists whenever it is first set or tested.
std::function<void(const char*)>& ProbeHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

}  // namespace

void SetRemoteConflictProbeHook(std::function<void(const char* candidate)> hook) { ProbeHook() = std::move(hook); }

CStr MoveRemoteToConflict(KestrelDiskAPI& disk, const char* remotePath, int64_t logID) {
  KD_ASSERT(remotePath);
  for (int n = 1;; n++) {
    const CStr candidate = SyncUtil::MakeConflictName(remotePath, n);
    if (disk.GetFileInfo(candidate.c_str())) continue;
    if (ProbeHook()) ProbeHook()(candidate.c_str());
    try {
      disk.CopyMovePath(remotePath, candidate.c_str(), false, true, false, logID);
      return candidate;
    } catch (const KDException& e) {
      // If name 1 is taken after the check, the disk reports xFileExists and the loop goes on with
      // 2; an exception without that code ends the search.
      if (!e.FindCode(xFileExists)) throw;
    }
  }
}
