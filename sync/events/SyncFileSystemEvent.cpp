/*
 * Gives a sync event its paths on both sides, although its source reported just one of them. The
 * constructor does this for the item and SetDestination for the place it moved to, both through
 * SwapRoot.
 */
#include "sync/events/SyncFileSystemEvent.h"

#include <algorithm>
#include <cstring>

namespace {

// path with its first strlen(fromRoot) characters replaced by toRoot.
CStr SwapRoot(const char* path, const char* fromRoot, const char* toRoot) {
  const size_t pathLength = std::strlen(path);
  // With the roots "/data/Sync" and "/Docs", 10 characters are skipped and "/data/Sync/a.txt"
  // becomes "/Docs/a.txt". The cap keeps path + skip inside a path shorter than its root.
  const size_t skip = std::min(std::strlen(fromRoot), pathLength);
  CStr result(toRoot);
  result.Append(path + skip, pathLength - skip);
  return result;
}

}  // namespace

SyncFileSystemEvent::SyncFileSystemEvent(int bucketID, bool rescan, int fse, int type, const char* path, int side,
                                         const char* localRoot, const char* remoteRoot)
    : bucketID(bucketID), rescan(rescan), fse(fse), type(type), side(side) {
  if (side == kSyncSideLocal) {
    localPath = path;
    remotePath = SwapRoot(path, localRoot, remoteRoot);
  } else {
    remotePath = path;
    localPath = SwapRoot(path, remoteRoot, localRoot);
  }
}

void SyncFileSystemEvent::SetDestination(const char* path, int side, const char* localRoot, const char* remoteRoot) {
  // The event has one side for both pairs of paths, so this replaces the constructor's.
  this->side = side;
  if (side == kSyncSideLocal) {
    destLocalPath = path;
    destRemotePath = SwapRoot(path, localRoot, remoteRoot);
  } else {
    destRemotePath = path;
    destLocalPath = SwapRoot(path, remoteRoot, localRoot);
  }
}

bool SyncFileSystemEvent::operator==(const SyncFileSystemEvent& other) const {
  return side == other.side && fse == other.fse && type == other.type && localPath == other.localPath &&
         remotePath == other.remotePath && destLocalPath == other.destLocalPath &&
         destRemotePath == other.destRemotePath;
}
