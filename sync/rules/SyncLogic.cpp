#include "sync/rules/SyncLogic.h"

#include "config/ConfigEnums.h"
#include "foundation/base/KDException.h"

const int SyncFolderActionTable[3][8] = {
    // local, database, remote: 000 001 010 011 100 101 110 111
    {sfolaNothing, sfolaCreateLocal, sfolaForget, sfolaDeleteRemote, sfolaCreateRemote, sfolaRecord, sfolaDeleteLocal,
     sfolaNothing},
    {sfolaNothing, sfolaDeleteRemote, sfolaForget, sfolaDeleteRemote, sfolaCreateRemote, sfolaRecord, sfolaCreateRemote,
     sfolaNothing},
    {sfolaNothing, sfolaCreateLocal, sfolaForget, sfolaCreateLocal, sfolaDeleteLocal, sfolaRecord, sfolaDeleteLocal,
     sfolaNothing},
};

namespace {

// The relations of the three times a file decision tells apart, each listed once.
enum FileCase : int {
  kAllEqual,  // L = D = R (all three absent included)
  kOnlyLocal,
  kOnlyRemote,
  kOnlyDatabase,
  kNoRecordSame,              // L and R, no D, L = R
  kNoRecordDiffer,            // L and R, no D, L != R
  kDeletedLocally,            // D and R, no L, D = R
  kGoneLocallyRemoteChanged,  // D and R, no L, D != R
  kDeletedRemotely,           // L and D, no R, L = D
  kGoneRemotelyLocalChanged,  // L and D, no R, L != D
  kRemoteChanged,             // all, L = D != R
  kBothSame,                  // all, L = R != D
  kLocalChanged,              // all, D = R != L
  kAllDiffer,                 // all three different
  kFileCaseCount,
};

// Actions by case: two-way, upload only, download only.
constexpr SyncFileLogicAction kFileActions[kFileCaseCount][3] = {
    {sfilaNothing, sfilaNothing, sfilaNothing},
    {sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {sfilaForget, sfilaForget, sfilaForget},
    {sfilaRecord, sfilaRecord, sfilaRecord},
    {sfilaConflict, sfilaUpload, sfilaDownload},
    {sfilaDeleteRemote, sfilaDeleteRemote, sfilaDownload},
    {sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {sfilaDeleteLocal, sfilaUpload, sfilaDeleteLocal},
    {sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {sfilaDownload, sfilaUpload, sfilaDownload},
    {sfilaRecord, sfilaRecord, sfilaRecord},
    {sfilaUpload, sfilaUpload, sfilaDownload},
    {sfilaConflict, sfilaUpload, sfilaDownload},
};

FileCase ClassifyFile(int64_t l, int64_t d, int64_t r) {
  const bool hasL = l != 0, hasD = d != 0, hasR = r != 0;
  if (l == d && d == r) return kAllEqual;
  if (hasL && !hasD && !hasR) return kOnlyLocal;
  if (!hasL && !hasD && hasR) return kOnlyRemote;
  if (!hasL && hasD && !hasR) return kOnlyDatabase;
  if (hasL && !hasD && hasR) return l == r ? kNoRecordSame : kNoRecordDiffer;
  if (!hasL && hasD && hasR) return d == r ? kDeletedLocally : kGoneLocallyRemoteChanged;
  if (hasL && hasD && !hasR) return l == d ? kDeletedRemotely : kGoneRemotelyLocalChanged;
  if (l == d) return kRemoteChanged;
  if (l == r) return kBothSame;
  if (d == r) return kLocalChanged;
  if (l != d && d != r && l != r) return kAllDiffer;
  KD_ASSERT(false);  // every combination is one of the cases above
  return kAllEqual;
}

SyncFileLogicAction FileAction(int column, int64_t l, int64_t d, int64_t r) {
  return kFileActions[ClassifyFile(l, d, r)][column];
}

}  // namespace

SyncFolderLogicAction SyncLogic::GetFolderAction(int direction, bool local, bool database, bool remote) {
  const int row = direction == dsUploadOnly ? 1 : direction == dsDownloadOnly ? 2 : 0;
  return SyncFolderLogicAction(SyncFolderActionTable[row][(local ? 4 : 0) + (database ? 2 : 0) + (remote ? 1 : 0)]);
}

SyncFileLogicAction SyncLogic::GetFileAction(int direction, int64_t local, int64_t database, int64_t remote) {
  if (direction == dsDownloadOnly) return GetDownloadOnlyFileAction(local, database, remote);
  if (direction == dsUploadOnly) return GetUploadOnlyFileAction(local, database, remote);
  return GetTwoWayFileAction(local, database, remote);
}

SyncFileLogicAction SyncLogic::GetTwoWayFileAction(int64_t local, int64_t database, int64_t remote) {
  return FileAction(0, local, database, remote);
}

SyncFileLogicAction SyncLogic::GetUploadOnlyFileAction(int64_t local, int64_t database, int64_t remote) {
  return FileAction(1, local, database, remote);
}

SyncFileLogicAction SyncLogic::GetDownloadOnlyFileAction(int64_t local, int64_t database, int64_t remote) {
  return FileAction(2, local, database, remote);
}
