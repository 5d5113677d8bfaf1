// BlockBackupManager: restore from the vault's chunks, the restore stream that hands one
// stored version to KFileAccess, and the browsing of backups.
//
// The vault database is outside input (it may come from another computer or be damaged):
// every name is checked before it reaches the file system, every folder is opened below
// the item's destination without following links (KRestoreFolder) and everything is made
// through folder descriptors with the filesystem ids of the list's default owner (what
// that user may not write is refused, whatever links lead there), symbolic links are
// restored only after everything else, folders take their owners and permissions once
// their contents are in, and every block is checked against its MD5, so a wrong key or
// damaged data is a counted error, never a file of garbage.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelFailureGroups.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreNotes.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// Folder levels below a restored folder: depths 0 to 99.
constexpr int kMaxRestoreDepth = 100;

bool IsKnownDeviceNumber(int64_t n) { return n != 0 && n != -1; }

char SeparatorOf(const CStr& path) { return IsUnixStylePath(path.c_str()) ? '/' : '\\'; }

CStr WithoutTrailingSeparators(CStr path, char separator) {
  while (path.EndsWith(separator)) path.DeleteRight(1);
  return path;
}

// The KFileAccess kind of a version's type: a link to a folder is a link.
int EntryKindOf(int type) {
  if (type & kFileTypeLink) return kEntryLink;
  return type & (kFileTypeDirectory | kFileTypeSpecial);
}

// The named attributes of a stored version, for times set apart from its stream.
class StoredAttributes : public IRestoreCallback {
 public:
  explicit StoredAttributes(const CStr& metadata) : metadata_(metadata) {}
  void GetStreamInfo(int& platform, int64_t& metadataLength) override {
    platform = 0;
    metadataLength = 0;
  }
  int64_t ReadMetadata(void*, size_t) override { return 0; }
  void GetDataSize(int64_t& length) override { length = 0; }
  int64_t ReadData(void*, size_t) override { return 0; }
  CStr GetAttribute(const char* name) override {
    const char* value = metadata_.GetPair(name);
    return CStr(value ? value : "");
  }

 private:
  CStr metadata_;
};

// A copy of a version's row, without its block list (records are not copyable).
std::unique_ptr<BackupFileRecord> CopyRecord(const BackupFileRecord& r) {
  auto copy = std::make_unique<BackupFileRecord>();
  copy->fileId = r.fileId;
  copy->directoryId = r.directoryId;
  copy->deviceId = r.deviceId;
  copy->deviceFileId = r.deviceFileId;
  copy->metadata = r.metadata;
  copy->filename = r.filename;
  copy->blockData = r.blockData;
  copy->size = r.size;
  copy->dataOffset = r.dataOffset;
  copy->type = r.type;
  copy->lastModified = r.lastModified;
  copy->addedInBackupId = r.addedInBackupId;
  copy->backupJobId = r.backupJobId;
  return copy;
}

// The permission bits of an "attr" text; nothing for an empty or malformed one.
std::optional<mode_t> ParseMode(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != 0 || value <= 0) return std::nullopt;
  return mode_t(value) & 07777;
}

// A short name for a new entry of the folder that nothing there has now.
CStr UnusedTemporaryName(KRestoreFolder& folder) {
  CStr name = NewRestoreTemporaryName();
  for (int attempt = 0; attempt < 100 && folder.KindOf(name.c_str()) != KRestoreFolder::Kind::kNone; attempt++)
    name = NewRestoreTemporaryName();
  return name;
}

template <class List>
struct ListOwner {
  List& list;
  ~ListOwner() { list.RemoveAll(true); }
};

// Plans the chunks of the files from next on, in the order they will be restored, until
// the chunks planned ahead would fill the prefetch limits; next moves past the files
// planned, and passed counts them. Links wait for the end of the restore and folders hold
// no blocks.
void PlanFileChunks(BackupDB& db, ChunkManager& chunks, BackupFileRecord*& next, int& passed) {
  const ChunkPrefetcher::Limits& limits = chunks.Prefetcher().GetLimits();
  if (limits.chunksInFlight <= 0) {
    next = nullptr;
    return;
  }
  const int64_t ahead = std::max<int64_t>(limits.chunksInFlight, limits.bytesHeld / ChunkManager::kTargetChunkSize);
  for (; next && chunks.PlannedChunkCount() < ahead; next = BackupFileRecordList::Next(next), passed++) {
    if (next->type & (kFileTypeLink | kFileTypeDirectory)) continue;
    BlockLocationList blocks;
    ListOwner<BlockLocationList> ownBlocks{blocks};
    db.GetFileBlocks(next->fileId, blocks);
    for (BlockLocation* block = blocks.First(); block; block = BlockLocationList::Next(block))
      chunks.PlanChunk(block->chunkId);
  }
}

// The chunk manager's plan-ahead hook for a scope, the one before it back at its end.
class PlanAheadScope {
 public:
  PlanAheadScope(ChunkManager& chunks, std::function<void()> planAhead)
      : chunks_(chunks), previous_(chunks.SwapPlanAhead(std::move(planAhead))) {}
  ~PlanAheadScope() { chunks_.SwapPlanAhead(std::move(previous_)); }
  PlanAheadScope(const PlanAheadScope&) = delete;
  PlanAheadScope& operator=(const PlanAheadScope&) = delete;

 private:
  ChunkManager& chunks_;
  std::function<void()> previous_;
};

}  // namespace

struct BlockBackupManager::RestoreContext {
  // The local folder of the item being restored: everything it writes lies under it.
  CStr destination;
  // The folder last opened below it, and what it was opened on.
  KRestoreFolder folder;
  CStr folderDestination;
  CStr folderRelative;

  // Symbolic links wait for the end of the restore; then linksPhase is set.
  struct Link {
    int backupId;
    std::unique_ptr<BackupFileRecord> record;
    CStr destination;
    CStr localFolder;
    CStr localName;
    bool overwrite;
  };
  std::vector<Link> links;
  bool linksPhase = false;

  // The file being restored had its chunks planned with the files before it. Planning them
  // again would put a chunk left out then (its cache file has since been trimmed) after
  // the later files' chunks, and taking it would drop those: the worker fetches it itself.
  bool chunksPlanned = false;

  // Folders whose owner, permissions, ACL, attributes, times and flags are set once their
  // contents are in, in the order they were restored (a folder before everything below
  // it): until then they are the restore owner's own, so it can fill them.
  struct FolderTimes {
    CStr destination;
    CStr localFolder;
    CStr localName;
    CStr metadata;
    KFolderAttributes attributes;
  };
  std::vector<FolderTimes> folderTimes;

  // The files written that may be linked to again (stored with more than one name), by
  // target: a link is made only to the very file written there.
  std::map<std::string, FileIdentity> linkSources;

  // A note of each destination while the restore runs: the service's next start removes
  // what a restore cut short left below them.
  std::map<std::string, std::unique_ptr<RunningRestoreNote>> notes;
  void NoteDestination() {
    std::unique_ptr<RunningRestoreNote>& note = notes[std::string(destination.View())];
    if (!note) note = std::make_unique<RunningRestoreNote>(destination, folder.Owner());
  }

  // The files that failed: one row and one journal line per cause, with the count.
  KestrelFailureGroups failures{"restore", "file", "files", kReportError};
};

// ---- Queueing

BackupOperationRestore::~BackupOperationRestore() { delete itemsToRestore; }

int64_t BlockBackupManager::QueueRestore(RestoreFileList* files) {
  KD_ASSERT(files != NULL);
  return QueueOperation(new BackupOperationRestore(files), false);
}

// ---- The restore

void BlockBackupManager::Restore(BackupOperationRestore& op) {
  KD_ASSERT_TEXT(op.itemsToRestore != nullptr, "op->itemsToRestore != NULL");
  KD_ASSERT_TEXT(backupDB.IsOpen(), "backupDB.IsOpen()");
  RestoreFileList& items = *op.itemsToRestore;
  const int64_t t0 = GetCurrentTime();
  const CStr initiating = CStr::Format("Initiating Restoration of %d items", items.Count());
  KD_LOG(1, "%s", initiating);
  SendRestoreEvent(op, kEventTagRestore, kEventStarted, CStr());
  WriteSyslog(initiating.c_str());

  IKDActivityLog* logger = kestrelDisk ? kestrelDisk->Logger() : nullptr;
  const CStr bucketName = kestrelDisk && kestrelDisk->Config() ? kestrelDisk->Config()->bucketName.value : CStr();
  if (logger) op.logID = logger->OpenBackupLog();
  chunkManager.SetLogID(op.logID);
  const int64_t t1 = GetCurrentTime();

  RestoreContext context;
  restoreContext = &context;
  struct ContextEnd {
    BlockBackupManager& manager;
    ~ContextEnd() { manager.restoreContext = nullptr; }
  } contextEnd{*this};
  bool searchAttached = false;
  try {
    op.restoreTotal.store(GetRestoreSize(items));
    op.bytesDone.store(0);
    op.SetProgressCounters(&op.bytesDone, &op.restoreTotal);
    op.downloadBase.store(chunkManager.DownloadedBytes());
    op.chunkManager.store(&chunkManager);

    // What is made locally is made for the list's owner.
    context.folder.SetRestoreOwner(ParseRestoreOwner(items.defaultOwner));
    ResetSearchDatabase();
    backupDB.AttachSearchDB(GetSearchDatabasePath().c_str());
    searchAttached = true;
    chunkManager.ResetForRun();

    try {
      const bool overwrite = (items.restoreOptions & kRestoreKeepExisting) == 0;
      for (RestoreFileInfo* item = items.First(); item; item = RestoreFileList::Next(item)) {
        KD_LOG(5, "Path=%s, File=%s", item->remoteFolder, item->remoteFileName);
        const int backupId = int(item->lastModified);
        if (item->isDir) {
          const char remoteSeparator = SeparatorOf(item->remoteFolder);
          const CStr remotePath = WithoutTrailingSeparators(item->remoteFolder, remoteSeparator);
          const CStr localPath = WithoutTrailingSeparators(item->localFolder, '/');
          CStr remoteParent, remoteLeaf, localParent, localLeaf;
          SplitPath(remotePath.c_str(), remoteParent, remoteLeaf, remoteSeparator);
          SplitPath(localPath.c_str(), localParent, localLeaf, '/');
          // The folder the user chose to restore into; the restored folder's own name is
          // walked like every name below it.
          context.destination = localParent.IsEmpty() ? CStr("/") : localParent;
          context.NoteDestination();
          RestoreItem(backupId, remoteParent, remoteLeaf, localParent, localLeaf, overwrite, false);
          RestoreFolder(backupId, remotePath, localPath, overwrite, true);
        } else {
          context.destination = item->localFolder;
          context.NoteDestination();
          RestoreItem(backupId, item->remoteFolder, item->remoteFileName, item->localFolder, item->localFileName,
                      overwrite, true);
        }
      }
      RestoreDeferredEntries(op, true);
      if (logger)
        logger->LogOperation(op.logID, OperationType::Restore, bucketName.c_str(), "Overall restore", 0, 0, t1,
                             int(GetCurrentTime() - t1), "OK", "");
    } catch (KDException& e) {
      // What was restored keeps the times of its folders.
      RestoreDeferredEntries(op, false);
      if (e.IsNetworkError()) RefreshOnlineState();
      if (logger)
        logger->LogOperation(op.logID, OperationType::Restore, bucketName.c_str(), "Overall restore", 0, 0, t1,
                             int(GetCurrentTime() - t1), e.codeString.c_str(), e.errorDetails.c_str());
      KD_RETHROW(e);
    }

    context.failures.Flush();
    const char* result = op.restoreErrors > 0 ? "RESTORE COMPLETE WITH ERRORS" : "RESTORE COMPLETE";
    if (logger)
      logger->CloseBackupLog(op.logID, t0, int(GetCurrentTime() - t0), bucketName.c_str(), op.restoredCount,
                             op.restoredBytes, 0, 0, op.restoreErrors, result, "");
    SendRestoreEvent(op, kEventTagRestore, kEventSuccess,
                     CStr::Format("\"items_to_restore\":%d,\"items_restored\":%d,\"total_restore_size\":%lld,"
                                  "\"error_count\":%d",
                                  items.Count(), op.restoredCount, (long long)op.restoredBytes, op.restoreErrors));
  } catch (KDException& e) {
    context.failures.Flush();
    const bool aborted = e.code == xOperationAborted;
    SendRestoreEvent(op, kEventTagRestore, aborted ? kEventAborted : kEventFailed, op.GetErrorJSON(e));
    if (!aborted) KD_REPORT(3, kReportError, e, "Restore Failed");
    const char* result = aborted ? "RESTORE CANCELED" : "RESTORE FAILED";
    if (logger)
      logger->CloseBackupLog(op.logID, t0, int(GetCurrentTime() - t0), bucketName.c_str(), op.restoredCount,
                             op.restoredBytes, 0, 0, op.restoreErrors + 1, result, "");
  }
  context.folder.Close();
  chunkManager.DeleteChunkCache();
  if (searchAttached) DetachSearchDatabase(3, "Restore: the search database could not be detached");
}

int64_t BlockBackupManager::GetRestoreSize(RestoreFileList& files) {
  int64_t total = 0;
  for (RestoreFileInfo* item = files.First(); item; item = RestoreFileList::Next(item)) {
    const int backupId = int(item->lastModified);
    if (item->isDir) {
      int count = 0;
      int64_t bytes = 0;
      GetBackupDirectorySize(backupId, item->remoteFolder, true, count, bytes);
      total += bytes;
    } else {
      BackupFileRecord record;
      if (backupDB.FindFileInBackup(backupId, item->remoteFolder.c_str(), item->remoteFileName.c_str(), record))
        total += record.size;
    }
  }
  return total;
}

void BlockBackupManager::RestoreItem(int backupId, const CStr& remoteFolder, const CStr& remoteName,
                                     const CStr& localFolder, const CStr& localName, bool overwrite,
                                     bool reportMissing) {
  BackupFileRecord record;
  if (backupDB.FindFileInBackup(backupId, remoteFolder.c_str(), remoteName.c_str(), record)) {
    RestoreFile(backupId, record, localFolder, localName, overwrite);
  } else if (reportMissing) {
    const KDException e = KD_EXCEPTION(xMissingRestoreFile, "File to restore not found in Backup Vault");
    KD_REPORT(3, kReportError, e, "Restore: Failed to restore file: %s%c%s", remoteFolder, SeparatorOf(remoteFolder),
              remoteName);
  }
}

void BlockBackupManager::RestoreFolder(int backupId, const CStr& remoteFolder, const CStr& localFolder, bool overwrite,
                                       bool reportMissing) {
  const CStr remotePath = WithoutTrailingSeparators(remoteFolder, SeparatorOf(remoteFolder));
  const int64_t directoryId = backupDB.GetDirectoryId(remotePath.c_str(), false);
  if (directoryId >= 0) {
    RestoreDirectory(backupId, directoryId, remotePath, localFolder, remotePath, 0, overwrite);
  } else if (reportMissing) {
    const KDException e = KD_EXCEPTION(xMissingRestoreFile, "Folder to restore not found in Backup Vault");
    KD_REPORT(3, kReportError, e, "Restore: Failed to restore folder: %s", remoteFolder);
  }
}

void BlockBackupManager::RestoreDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath,
                                          const CStr& baseLocalPath, const CStr& currentRemotePath, int depth,
                                          bool overwrite) {
  BackupOperationRestore& op = ActiveRestore();
  if (op.IsCancelled()) KD_THROW(xOperationAborted, "Restore cancelled");
  if (depth >= kMaxRestoreDepth)
    KD_THROW(xInvalidDirectory, "Exceeding maximum nested directories during restore: %s", currentRemotePath);
  KD_ASSERT_TEXT(currentRemotePath.StartsWith(baseRemotePath.c_str()),
                 "rCurrentRemotePath.StartsWith(rBaseRemotePath)");

  // The local folder: the base followed by the rest of the vault path, in this platform's
  // separators (only paths of other platforms have others). Its names are checked when
  // it is opened.
  const char separator = SeparatorOf(baseRemotePath.IsEmpty() ? currentRemotePath : baseRemotePath);
  CStr rest = currentRemotePath.Mid(baseRemotePath.Length());
  if (separator != '/') rest = SetPathSeparators(rest.c_str(), '/');
  CStr localFolder = WithoutTrailingSeparators(baseLocalPath, '/');
  if (!rest.StartsWith('/')) localFolder.Append("/");
  localFolder.Append(rest);
  if (!localFolder.EndsWith('/')) localFolder.Append("/");

  BackupFileRecordList files;
  ListOwner<BackupFileRecordList> ownFiles{files};
  backupDB.GetFilesInDirectory(backupId, directoryId, files);
  BackupFileRecord* planned = files.First();
  int plannedFiles = 0;
  {
    // A file of more chunks than the plan holds would leave the prefetch idle at its end
    // until the next file began: its own chunk reads plan the files after it.
    PlanAheadScope planAhead(chunkManager, [this, &planned, &plannedFiles] {
      try {
        PlanFileChunks(backupDB, chunkManager, planned, plannedFiles);
      } catch (const KDException& e) {
        // Only fetching ahead is lost; the loop below plans (and reports) again.
        KD_LOG(4, "Restore: could not plan the chunks ahead: %s", e.errorDetails);
      }
    });
    RestoreContext& context = *restoreContext;
    struct PlannedEnd {
      bool& flag;
      ~PlannedEnd() { flag = false; }
    } plannedEnd{context.chunksPlanned};
    int index = 0;
    for (BackupFileRecord* file = files.First(); file; file = BackupFileRecordList::Next(file), index++) {
      PlanFileChunks(backupDB, chunkManager, planned, plannedFiles);
      context.chunksPlanned = index < plannedFiles;
      RestoreFile(backupId, *file, localFolder, file->filename, overwrite);
    }
  }

  DirectoryInfoList subdirectories;
  ListOwner<DirectoryInfoList> ownSubdirectories{subdirectories};
  backupDB.GetSubdirectories(directoryId, subdirectories);
  for (DirectoryInfo* sub = subdirectories.First(); sub; sub = DirectoryInfoList::Next(sub)) {
    // A child is its parent's path, one separator and one plain name (the root's
    // children may lack the separator).
    CStr leaf;
    if (sub->path.StartsWith(currentRemotePath.c_str())) {
      leaf = sub->path.Mid(currentRemotePath.Length());
      if (leaf.StartsWith(separator))
        leaf = leaf.Mid(1);
      else if (!currentRemotePath.IsEmpty())
        leaf = CStr();
    }
    if (!IsPlainFileName(leaf) || (separator != '/' && leaf.Find(separator) != CStr::npos)) {
      CountRestoreError(
          op,
          KD_EXCEPTION(xInvalidPath, "Refusing the folder \"%s\" of the backup below %s", sub->path, currentRemotePath),
          localFolder);
      continue;
    }
    RestoreDirectory(backupId, sub->directoryId, baseRemotePath, baseLocalPath, sub->path, depth + 1, overwrite);
  }
}

KRestoreFolder& BlockBackupManager::OpenRestoreFolder(const CStr& localFolder, bool create) {
  KD_ASSERT(restoreContext != NULL);
  RestoreContext& context = *restoreContext;
  CStr base = WithoutTrailingSeparators(context.destination, '/');
  if (base.IsEmpty()) base = "/";
  const CStr folder = WithoutTrailingSeparators(localFolder, '/');
  if (!IsSubPath(base.c_str(), folder.IsEmpty() ? "/" : folder.c_str(), '/'))
    KD_THROW(xInvalidPath, "Refusing to restore into %s: it lies outside %s", localFolder, context.destination);
  const CStr relative = folder.Length() > base.Length() ? folder.Mid(base.Length()) : CStr();
  if (!(context.folder.IsOpen() && context.folderDestination == base && context.folderRelative == relative)) {
    context.folderDestination = CStr();
    context.folder.Open(base.c_str(), relative.c_str(), create);
    context.folderDestination = base;
    context.folderRelative = relative;
  }
  return context.folder;
}

void BlockBackupManager::RestoreFile(int backupId, BackupFileRecord& record, const CStr& localFolder,
                                     const CStr& localName, bool overwrite) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(restoreContext != NULL);
  RestoreContext& context = *restoreContext;
  if (op.IsCancelled()) KD_THROW(xOperationAborted, "Restore cancelled");
  const CStr target = JoinPath(localFolder.c_str(), localName.c_str());
  const int64_t start = GetCurrentTime();
  const bool isLink = (record.type & kFileTypeLink) != 0;
  const bool isFolder = !isLink && (record.type & kFileTypeDirectory) != 0;
  const bool isPlainFile = (record.type & (kFileTypeLink | kFileTypeDirectory | kFileTypeSpecial)) == 0;

  KRestoreFolder* folder = nullptr;
  CStr tempName;  // the write path's name when it is not the target's
  try {
    if (!IsPlainFileName(localName))
      KD_THROW(xInvalidPath, "Refusing to restore an entry named \"%s\" into %s", localName, localFolder);
    if (isLink && !context.linksPhase) {
      context.links.push_back({backupId, CopyRecord(record), context.destination, localFolder, localName, overwrite});
      return;
    }
    folder = &OpenRestoreFolder(localFolder, true);
    const KRestoreFolder::Kind existing = folder->KindOf(localName.c_str());
    if (!overwrite && existing != KRestoreFolder::Kind::kNone) {
      KD_LOG(4, "Skipping restore of existing file: %s", target);
      return;
    }

    // A file that shared its inode with one this restore wrote becomes a link to it.
    // Only files written as link sources are in the restore log: with none yet there is
    // nothing to look up.
    if (!isFolder && !context.linkSources.empty() && IsKnownDeviceNumber(record.deviceId) &&
        IsKnownDeviceNumber(record.deviceFileId)) {
      const CStr previous = backupDB.FindRestoredPath(backupId, record.deviceId, record.deviceFileId,
                                                      record.addedInBackupId, record.directoryId, record.filename);
      const auto source = context.linkSources.find(std::string(previous.View()));
      if (!previous.IsEmpty()) {
        KD_LOG(4, "Hardlink Restoring to Path=%s, PrevPath=%s", target, previous);
        // Linked under a short name of its own, then put in place over whatever is there;
        // only to the file this restore wrote there, whatever became of its path.
        const CStr linkName = UnusedTemporaryName(*folder);
        int error = source == context.linkSources.end() ? ESTALE
                                                        : folder->LinkIdentical(previous.c_str(), source->second.device,
                                                                                source->second.inode, linkName.c_str());
        if (error == 0) {
          error = folder->Rename(linkName.c_str(), localName.c_str());
          folder->Remove(linkName.c_str());  // left over when the target already was that file
        }
        if (error == 0) {
          LogRestoredEntry(op, target, record.size, 0, start, nullptr);
          return;
        }
        const KDException e = KD_EXCEPTION(xCreateHardlinkFailed, "%s (%d)", SystemErrorText(error), error);
        LogRestoredEntry(op, target, record.size, 0, start, &e);
        KD_LOG(3, "Unable to restore hardlink for %s (restoring as normal file)", target);
      }
    }

    if (isFolder) {
      // A link standing where the folder belongs is replaced; anything else stays.
      if (existing == KRestoreFolder::Kind::kLink) {
        const int error = folder->Remove(localName.c_str());
        if (error != 0)
          KD_THROW(xFileDeleteFailed, "Cannot replace the link %s by a folder: %s (%d)", target, SystemErrorText(error),
                   error);
      } else if (existing != KRestoreFolder::Kind::kNone && existing != KRestoreFolder::Kind::kFolder) {
        KD_THROW(xFileExists, "Cannot restore the folder %s: a file of that name is in the way", target);
      }
    }
    // Half-way (complete, but not yet at its name), so a backup or sync leaves it alone.
    ScopedRestoreTemporary registration;
    if (!isFolder && !isPlainFile) {
      tempName = UnusedTemporaryName(*folder);
      registration.Set(folder->PathOf(tempName.c_str()).c_str());
    }
    StoredAttributes attributes(record.metadata);
    // The file written is remembered when it may be linked to or locked once in place.
    const char* links = record.metadata.GetPair("nlinks");
    const bool linkSource = IsKnownDeviceNumber(record.deviceId) && IsKnownDeviceNumber(record.deviceFileId) && links &&
                            std::atoi(links) > 1;
    const bool locking = isPlainFile && HasLockingFlags(attributes);
    FileIdentity written;

    BlockLocationList blocks;
    ListOwner<BlockLocationList> ownBlocks{blocks};
    KFolderAttributes folderAttributes;
    try {
      // Progress shows the bytes downloaded for this file as they come (the counter less
      // this base), and counts them as done once the file is written.
      const int64_t downloadedBefore = chunkManager.DownloadedBytes();
      op.downloadBase.store(downloadedBefore);
      backupDB.GetFileBlocks(record.fileId, blocks);
      if (!context.chunksPlanned) {
        for (BlockLocation* block = blocks.First(); block; block = BlockLocationList::Next(block))
          chunkManager.PlanChunk(block->chunkId);
      }

      KD_LOG(4, "Restoring to Path=%s, Filename=%s", localFolder, localName);
      // A plain file goes into a new file that takes the stored owner, permissions and
      // times while still open; only then is it renamed onto the target. Each chunk is
      // downloaded into its cache file (and checked) when the reads ahead of the writes
      // first need it, so the file's first bytes are written while the prefetch threads
      // still fetch its later chunks.
      RestoreFileData(record, blocks, [&](KFileAccess& access, int options) {
        if (isPlainFile)
          access.RestoreNewFile(*folder, target.c_str(), *this, options, existing != KRestoreFolder::Kind::kNone,
                                tempName, registration, linkSource || locking ? &written : nullptr);
        else
          access.RestoreEntry(EntryKindOf(record.type), *folder, isFolder ? localName.c_str() : tempName.c_str(),
                              target.c_str(), *this, options, isFolder ? &folderAttributes : nullptr);
      });
      const int64_t downloadedAfter = chunkManager.DownloadedBytes();
      const int64_t downloaded = downloadedAfter - downloadedBefore;
      op.downloadBase.store(downloadedAfter);
      op.bytesDone.fetch_add(downloaded);
      op.restoreTotal.fetch_add(downloaded - record.size);
      chunkManager.TrimChunkCache();

      if (!tempName.IsEmpty()) {
        // One step from the complete new entry to the target: no moment without either.
        const CStr tempPath = folder->PathOf(tempName.c_str());
        NotifyRestorePlacement(tempPath.c_str(), target.c_str());
        const int error = folder->Rename(tempName.c_str(), localName.c_str());
        if (error != 0)
          KD_THROW(xOverwriteFailed, "Failed to rename file during restore. Restored file saved as %s: %s (%d)",
                   tempPath, SystemErrorText(error), error);
        registration.Clear();
      }
      // A plain file's times were set while it was open, a link's or special file's
      // before it was renamed into place.
      if (isFolder)
        context.folderTimes.push_back(
            {context.destination, localFolder, localName, record.metadata, std::move(folderAttributes)});
      else if (locking)
        RestoreLockingFlags(*folder, localName.c_str(), written, target.c_str(), attributes);
      // A file no later one can be linked to stays out of the restore log: a row (and a
      // commit) per restored file was most of a small file's database time.
      const bool recordedSource = linkSource && written.known;
      if (recordedSource) context.linkSources[std::string(target.View())] = written;

      op.restoredCount++;
      op.restoredBytes += record.size;
      LogRestoredEntry(op, target, record.size, record.size, start, nullptr);
      if (recordedSource)
        backupDB.AddRestoreLog(backupId, record.deviceId, record.deviceFileId, record.addedInBackupId,
                               record.directoryId, record.filename, target);
    } catch (KDException& e) {
      if (e.code != xOperationAborted && e.IsNetworkError()) RefreshOnlineState();
      KD_RETHROW(e);
    }
  } catch (KDException& e) {
    if (folder && !tempName.IsEmpty()) {
      if (e.code == xExcessRestoreData && isPlainFile) {
        // Damaged data: what was read stays beside the target for the user to judge, for
        // its owner alone and never more open than stored. A name too long for ".failed"
        // keeps the temporary one.
        const auto stored = ParseMode(record.metadata.GetPair("attr"));
        const bool security = !(op.itemsToRestore && (op.itemsToRestore->restoreOptions & kStreamNoSecurity));
        folder->SetMode(tempName.c_str(), 0600 & (security && stored ? *stored : 0600));
        CStr keptName = localName + ".failed";
        const CStr tempPath = folder->PathOf(tempName.c_str());
        NotifyRestorePlacement(tempPath.c_str(), folder->PathOf(keptName.c_str()).c_str());
        if (folder->Rename(tempName.c_str(), keptName.c_str()) != 0) keptName = tempName;
        e.errorDetails.Append(CStr::Format("; the data read is kept as %s", folder->PathOf(keptName.c_str())));
      } else if (e.code != xOverwriteFailed || !isPlainFile) {
        folder->Remove(tempName.c_str());
      }
    }
    if (e.code == xOperationAborted) KD_RETHROW(e);
    LogRestoredEntry(op, target, record.size, 0, start, &e);
    CountRestoreError(op, e, target);
  }
}

void BlockBackupManager::RestoreDeferredEntries(BackupOperationRestore& op, bool linksToo) {
  KD_ASSERT(restoreContext != NULL);
  RestoreContext& context = *restoreContext;
  if (linksToo) {
    context.linksPhase = true;
    for (RestoreContext::Link& link : context.links) {
      context.destination = link.destination;
      RestoreFile(link.backupId, *link.record, link.localFolder, link.localName, link.overwrite);
    }
  }
  context.links.clear();
  // Innermost first: setting a folder's times changes nothing of its parent's.
  for (auto it = context.folderTimes.rbegin(); it != context.folderTimes.rend(); ++it) {
    try {
      context.destination = it->destination;
      KRestoreFolder& folder = OpenRestoreFolder(it->localFolder, false);
      if (folder.KindOf(it->localName.c_str()) != KRestoreFolder::Kind::kFolder) continue;
      StoredAttributes attributes(it->metadata);
      RestoreTimesOfFolder(folder, it->localName.c_str(), folder.PathOf(it->localName.c_str()).c_str(), attributes,
                           &it->attributes);
    } catch (KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Unable to set the times of the folder %s%s", it->localFolder, it->localName);
    }
  }
  context.folderTimes.clear();
  (void)op;
}

bool BlockBackupManager::RefreshOnlineState() {
  KestrelOnlineCheck* check = kestrelDisk ? kestrelDisk->OnlineCheck() : nullptr;
  return (check ? *check : KestrelOnlineCheck::Global()).IsOnline(false);
}

void BlockBackupManager::LogRestoredEntry(BackupOperationRestore& op, const CStr& target, int64_t size, int64_t bytes,
                                          int64_t start, const KDException* failure) {
  IKDActivityLog* logger = kestrelDisk ? kestrelDisk->Logger() : nullptr;
  if (!logger) return;
  const CStr bucketName = kestrelDisk->Config() ? kestrelDisk->Config()->bucketName.value : CStr();
  logger->LogOperation(op.logID, OperationType::Write, bucketName.c_str(), target.c_str(), size, bytes, start,
                       int(GetCurrentTime() - start), failure ? failure->codeString.c_str() : "OK",
                       failure ? failure->errorDetails.c_str() : "");
}

void BlockBackupManager::CountRestoreError(BackupOperationRestore& op, const KDException& e, const CStr& target) {
  if (restoreContext)
    restoreContext->failures.Add(e, target);
  else
    KD_REPORT(3, kReportError, e, "Failed to restore file: %s", target);
  op.restoreErrors++;
}

void BlockBackupManager::SendRestoreEvent(BackupOperation& op, const char* tag, const char* message,
                                          const CStr& result) {
  SendVaultEvent(op, tag, message, result);
}

// ---- The restore stream

void BlockBackupManager::LoadBlock(BlockLocation* block) {
  BackupOperationRestore& op = ActiveRestore();
  op.currentBlock = block;
  op.blockPosition = 0;
  op.currentBlockData = CStr();
  if (!block) return;
  const char* name = op.currentFile ? op.currentFile->filename.c_str() : "";
  // The blocks after it are decoded ahead, as far as the decode limits allow; they come
  // back in order, this one first.
  if (chunkManager.QueuedBlockReads() == 0) op.nextBlockRead = block;
  while (op.nextBlockRead &&
         chunkManager.QueueBlockRead(op.nextBlockRead->chunkId, op.nextBlockRead->offset, op.nextBlockRead->size,
                                     op.nextBlockRead->hash1, op.nextBlockRead->hash2))
    op.nextBlockRead = BlockLocationList::Next(op.nextBlockRead);
  std::unique_ptr<BlockDecoderPool::Job> read = chunkManager.TakeBlockRead();
  KD_ASSERT(read != nullptr);
  if (read->error) {
    // A record that does not decode: a key other than the one it was stored under, or
    // damaged bytes.
    KDException e(*read->error);
    if (e.code != xAssertFailed && e.code != xInvalidBlockData) {
      e.AddLocation(__FILE__, __LINE__, "");
      throw e;
    }
    KD_THROW(xInvalidBlockData, "The block at %d of chunk %lld of %s cannot be read: %s", block->offset,
             (long long)block->chunkId, name, e.errorDetails);
  }
  if (block->hash1 == 0 && block->hash2 == 0)
    KD_THROW(xInvalidBlockData, "The block at %d of chunk %lld of %s was lost from the backup vault", block->offset,
             (long long)block->chunkId, name);
  if (!read->digestMatches)
    KD_THROW(xContentVerificationFailed,
             "The block at %d of chunk %lld of %s does not match its MD5: it was stored under another key or "
             "is damaged",
             block->offset, (long long)block->chunkId, name);
  op.currentBlockData = std::move(read->data);
}

int64_t BlockBackupManager::ReadStream(void* buffer, int64_t count) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  const CStr& inlineBytes = op.currentFile->blockData;
  int64_t n = 0;
  if (op.streamPosition < int64_t(inlineBytes.Length())) {
    n = std::min<int64_t>(count, int64_t(inlineBytes.Length()) - op.streamPosition);
    std::memcpy(buffer, inlineBytes.c_str() + op.streamPosition, size_t(n));
  } else {
    // Blocks without bytes left are passed over.
    while (op.currentBlock && op.blockPosition >= int(op.currentBlockData.Length()))
      LoadBlock(BlockLocationList::Next(op.currentBlock));
    if (!op.currentBlock) return 0;
    n = std::min<int64_t>(count, int64_t(op.currentBlockData.Length()) - op.blockPosition);
    std::memcpy(buffer, op.currentBlockData.c_str() + op.blockPosition, size_t(n));
  }
  SkipStream(n, true);
  return n;
}

void BlockBackupManager::SkipStream(int64_t count, bool counted) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  const int64_t inlineLength = int64_t(op.currentFile->blockData.Length());
  if (op.streamPosition < inlineLength) {
    const int64_t part = std::min(count, inlineLength - op.streamPosition);
    if (counted) op.streamPosition += part;
    count -= part;
  }
  while (count > 0) {
    if (!op.currentBlock)
      KD_THROW(xInvalidBlockData, "The stored data of %s ends %lld bytes early", op.currentFile->filename,
               (long long)count);
    const int64_t part = std::min<int64_t>(count, int64_t(op.currentBlockData.Length()) - op.blockPosition);
    op.blockPosition += int(part);
    if (counted) op.streamPosition += part;
    count -= part;
    if (op.blockPosition >= int(op.currentBlockData.Length())) LoadBlock(BlockLocationList::Next(op.currentBlock));
  }
}

void BlockBackupManager::RestoreFileData(BackupFileRecord& record, BlockLocationList& blocks,
                                         const std::function<void(KFileAccess&, int options)>& write) {
  BackupOperationRestore& op = ActiveRestore();
  op.chunkManager.store(&chunkManager);
  op.currentFile = &record;
  op.blockList = &blocks;
  op.streamPosition = 0;
  struct StreamEnd {
    BackupOperationRestore& op;
    ~StreamEnd() {
      op.currentFile = nullptr;
      op.blockList = nullptr;
      op.currentBlock = nullptr;
      op.nextBlockRead = nullptr;
      op.blockPosition = 0;
      op.currentBlockData = CStr();
    }
  } streamEnd{op};
  // Block reads queued for a stream that ended early are not this file's.
  struct ReadsEnd {
    ChunkManager& chunks;
    ~ReadsEnd() { chunks.DropBlockReads(); }
  } readsEnd{chunkManager};
  try {
    LoadBlock(blocks.First());
    KFileAccess access;
    write(access, op.itemsToRestore ? op.itemsToRestore->restoreOptions & (kStreamNoSecurity | kStreamNoExtended) : 0);
  } catch (KDException& e) {
    // More bytes than the version's size: its blocks are not its own. Never shifted and
    // tried again.
    if (e.code == xExcessRestoreData)
      KD_THROW(xExcessRestoreData, "The stored data of %s runs %s bytes past its size of %lld bytes", record.filename,
               e.errorDetails, (long long)(record.size - record.dataOffset));
    KD_RETHROW(e);
  }
}

void BlockBackupManager::GetStreamInfo(int& platform, int64_t& metadataLength) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  const BackupFileRecord& record = *op.currentFile;
  platform = 0;
  metadataLength = 0;
  if (record.dataOffset < 2) return;
  uint8_t header[2];
  int64_t got = 0;
  while (got < 2) {
    const int64_t n = ReadStream(header + got, 2 - got);
    if (n == 0) return;
    got += n;
  }
  const int headerLength = header[0];
  if (headerLength < 2 || headerLength > record.dataOffset)
    KD_THROW(xInvalidBlockData, "The stored stream of %s has a header of %d bytes before %lld bytes of metadata",
             record.filename, headerLength, (long long)record.dataOffset);
  if (headerLength >= 3) SkipStream(headerLength - 2, true);
  platform = header[1];
  metadataLength = record.dataOffset - headerLength;
}

int64_t BlockBackupManager::ReadMetadata(void* buffer, size_t capacity) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  const int64_t wanted = std::min<int64_t>(int64_t(capacity), op.currentFile->dataOffset - op.streamPosition);
  int64_t got = 0;
  while (got < wanted) {
    const int64_t n = ReadStream(static_cast<char*>(buffer) + got, wanted - got);
    if (n == 0)
      KD_THROW(xInvalidBlockData, "The stored metadata of %s ends after %lld of %lld bytes", op.currentFile->filename,
               (long long)op.streamPosition, (long long)op.currentFile->dataOffset);
    got += n;
  }
  return got;
}

void BlockBackupManager::GetDataSize(int64_t& length) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  length = op.currentFile->size - op.currentFile->dataOffset;
  if (length < 0 || op.currentFile->dataOffset < 0)
    KD_THROW(xInvalidBlockData, "The stored stream of %s has %lld bytes of metadata in a size of %lld bytes",
             op.currentFile->filename, (long long)op.currentFile->dataOffset, (long long)op.currentFile->size);
}

int64_t BlockBackupManager::ReadData(void* buffer, size_t capacity) {
  BackupOperationRestore& op = ActiveRestore();
  if (op.IsCancelled()) KD_THROW(xOperationAborted, "Restore cancelled");
  KD_ASSERT(op.currentFile != NULL);
  const BackupFileRecord& record = *op.currentFile;
  if (op.streamPosition < record.dataOffset) SkipStream(record.dataOffset - op.streamPosition, true);
  int64_t got = 0;
  while (got < int64_t(capacity)) {
    const int64_t n = ReadStream(static_cast<char*>(buffer) + got, int64_t(capacity) - got);
    if (n == 0) break;
    got += n;
  }
  if (got < int64_t(capacity) && op.streamPosition < record.size)
    KD_THROW(xInvalidBlockData, "The stored data of %s ends after %lld of %lld bytes", record.filename,
             (long long)(op.streamPosition - record.dataOffset), (long long)(record.size - record.dataOffset));
  return got;
}

CStr BlockBackupManager::GetAttribute(const char* name) {
  BackupOperationRestore& op = ActiveRestore();
  KD_ASSERT(op.currentFile != NULL);
  const char* value = op.currentFile->metadata.GetPair(name);
  return CStr(value ? value : "");
}

// ---- Browsing

DirectoryList* BlockBackupManager::GetBackupDirectoryListing(int backupId, const CStr& path, bool withFolders,
                                                             bool withFiles) {
  SetLastActivity();
  // Other threads ask too: checked and read under the database's lock (the worker
  // closes it while a run uploads its snapshot).
  KScopedLock lock(backupDB);
  RequireOpenDatabase();
  auto list = std::make_unique<DirectoryList>();
  const int64_t directoryId =
      backupDB.GetDirectoryId(WithoutTrailingSeparators(path, SeparatorOf(path)).c_str(), false);
  if (directoryId < 0) return list.release();
  if (withFolders)
    backupDB.ListSubdirectories(directoryId,
                                [&](const BackupListingEntry& e) { list->AddEntry(e.path, true, 0, 0, 0); });
  if (withFiles)
    backupDB.ListDirectoryFiles(directoryId, backupId, true, [&](const BackupListingEntry& e) {
      list->AddEntry(e.path, false, e.fileSize, e.modifiedTime, 0);
    });
  list->SortByNameNoCase();
  return list.release();
}

void BlockBackupManager::GetBackupDirectorySize(int backupId, const CStr& path, bool recursive, int& count,
                                                int64_t& bytes) {
  count = 0;
  bytes = 0;
  SetLastActivity();
  KScopedLock lock(backupDB);
  RequireOpenDatabase();
  const int64_t directoryId =
      backupDB.GetDirectoryId(WithoutTrailingSeparators(path, SeparatorOf(path)).c_str(), false);
  if (directoryId < 0) return;
  // Depth first; a folder is counted once even when the database links folders in a circle.
  std::vector<int64_t> pending{directoryId};
  std::set<int64_t> seen{directoryId};
  while (!pending.empty()) {
    const int64_t id = pending.back();
    pending.pop_back();
    int n = 0;
    int64_t size = 0;
    backupDB.GetDirectoryTotals(id, backupId, n, size);
    count += n;
    bytes += size;
    if (!recursive) break;
    std::unique_ptr<KestrelBasicArray<long long, KNullMutex>> children(backupDB.GetSubdirectoryIds(id));
    for (int i = children->Count() - 1; i >= 0; i--)
      if (seen.insert((*children)[i]).second) pending.push_back((*children)[i]);
  }
}

void BlockBackupManager::RequireOpenDatabase() {
  if (!backupDB.IsOpen())
    KD_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable while a backup stores it; try again.");
}

BackupInfoList* BlockBackupManager::GetBackupList() {
  SetLastActivity();
  {
    // Checked and read under the database's lock: the worker closes and reopens it.
    KScopedLock lock(backupDB);
    if (backupDB.IsOpen()) return backupDB.GetBackupList();
  }
  // Held so the worker starts no operation while this thread prepares the database.
  std::lock_guard<std::recursive_mutex> guard(operationMutex);
  if (activeOperation.load()) {
    // The running operation has the database closed for now and reopens it itself.
    std::lock_guard<std::mutex> listGuard(closedListLock);
    if (closedBackupList) {
      auto list = std::make_unique<BackupInfoList>();
      for (const auto& [backupId, startDate] : *closedBackupList) {
        auto* info = new BackupInfo;
        info->backupId = backupId;
        info->startDate = startDate;
        list->AddTail(info);
      }
      return list.release();
    }
  } else {
    try {
      PrepareDatabase();
    } catch (KDException& e) {
      KD_REPORT(3, kReportError, e, "Backup Vault database could not be prepared");
    }
  }
  KD_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
}
