// SyncLogic: the decision rules of folder sync. Given a sync folder's direction and the
// three states of one path (its local copy, its last-synced record in the folder's sync
// state database, its remote copy), it names what the sync job does with the path.
// Folders are decided by presence alone, from a constant table; files by presence and by
// equality of modification times (which time is newer never counts). Pure functions;
// any thread may call them.
#pragma once

#include <cstdint>

// What the sync job does with a folder.
enum SyncFolderLogicAction : int {
  sfolaNothing = 0,
  sfolaCreateLocal = 1,
  sfolaCreateRemote = 2,
  sfolaDeleteLocal = 3,
  sfolaDeleteRemote = 4,
  sfolaRecord = 5,  // present on both sides: record it as synced
  sfolaForget = 6,  // present only in the database: drop the record
};

// What the sync job does with a file.
enum SyncFileLogicAction : int {
  sfilaNothing = 0,
  sfilaDownload = 1,  // the remote copy over the local one (or created locally)
  sfilaUpload = 2,    // the local copy over the remote one (or created remotely)
  sfilaDeleteLocal = 3,
  sfilaDeleteRemote = 4,
  sfilaRecord = 5,    // both copies carry the same time: record it as synced
  sfilaForget = 6,    // gone on both sides: drop the record
  sfilaConflict = 7,  // changed on both sides: download, keeping the local copy as a conflict copy
};

// The folder actions of the directions two-way (0), upload only (1) and download only (2),
// each indexed by local * 4 + database * 2 + remote (each 0 absent or 1 present).
extern const int SyncFolderActionTable[3][8];

class SyncLogic {
 public:
  // direction: the folder's syncDirection (DirectionSetting); any value but 1 and 2 is
  // two-way. database: the path's row exists (its lastmodified is not 0).
  static SyncFolderLogicAction GetFolderAction(int direction, bool local, bool database, bool remote);

  // Times in seconds since 1970 of the local copy, the database row (lastmodified) and the
  // remote copy ("mtime"); 0 means absent, so a present copy must never be passed as 0.
  static SyncFileLogicAction GetFileAction(int direction, int64_t local, int64_t database, int64_t remote);
  // A side changed since the last sync (time other than the record's) wins over one that
  // did not; a deletion is carried over only when the other side is unchanged; two changed
  // sides, or two different times without a record, are a conflict.
  static SyncFileLogicAction GetTwoWayFileAction(int64_t local, int64_t database, int64_t remote);
  // The remote copy follows the local one; remote copies without a local one are deleted.
  static SyncFileLogicAction GetUploadOnlyFileAction(int64_t local, int64_t database, int64_t remote);
  // The local copy follows the remote one; local copies without a remote one are deleted.
  static SyncFileLogicAction GetDownloadOnlyFileAction(int64_t local, int64_t database, int64_t remote);
};
