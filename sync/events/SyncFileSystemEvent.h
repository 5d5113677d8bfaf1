// SyncFileSystemEvent: one change seen by folder sync, produced by the local monitor
// (OsxFsEventsMonitor) and the remote change monitor, queued by the sync manager. A plain
// record, copied freely; one thread at a time per copy.
#pragma once

#include "disk/vocabulary/FileChangeEvent.h"
#include "foundation/base/CStr.h"

// Kinds of item (the fse field), as FileChangeKind.
constexpr int fseFolder = kChangeKindDirectory;
constexpr int fseFile = kChangeKindFile;

// Sides: where the change happened, and so which path its source reported.
constexpr int kSyncSideLocal = 1;
constexpr int kSyncSideRemote = 2;

class SyncFileSystemEvent {
 public:
  SyncFileSystemEvent() = default;
  // path is stored on its side; the other side's path is path with its first
  // length-of-own-root characters replaced by the other root (local root to remote root
  // for side 1, the reverse for side 2). The caller guarantees that path begins with
  // its side's root.
  SyncFileSystemEvent(int bucketID, bool rescan, int fse, int type, const char* path, int side, const char* localRoot,
                      const char* remoteRoot);

  // Fills both destination paths from path the same way, and sets the side.
  void SetDestination(const char* path, int side, const char* localRoot, const char* remoteRoot);

  // Side, kind and type equal, and all four paths equal byte for byte (bucket id and
  // rescan are not compared).
  bool operator==(const SyncFileSystemEvent& other) const;
  bool operator!=(const SyncFileSystemEvent& other) const { return !(*this == other); }

  CStr localPath;
  CStr remotePath;
  CStr destLocalPath;   // for a move: where the item went; else empty
  CStr destRemotePath;  // the same on the online disk
  int bucketID = 0;
  // The folder is compared with its whole subtree; when false the sync job compares the
  // folder's own entries and does not walk into subfolders that exist on both sides.
  bool rescan = false;
  int fse = fseFolder;
  int type = kChangeChanged;  // a FileChangeType: 1 modified, 2 deleted, 3 moved, 4 created
  int side = kSyncSideLocal;
};
