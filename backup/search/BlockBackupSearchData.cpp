/*
 * Compares what a folder walk finds with the versions the vault holds and records the differences
 * as new, updated or deleted search entries. OnFile and OnDirectory both lead to Record, which
 * enters the entry's folder, looks the name up in table_ and takes a match out. Whatever is still
 * in table_ when the folder changes is therefore missing on disk. A folder's entries have to
 * arrive together, and FinishSearch has to follow the walk, because no folder change settles the
 * last folder.
 */
#include "backup/search/BlockBackupSearchData.h"

#include <cstring>
#include <string_view>

#include "backup/db/BackupDB.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

// A device or file number recorded as 0 or -1 was not known.
bool IsKnownId(int64_t id) { return id != 0 && id != -1; }

}  // namespace

BlockBackupSearchData::BlockBackupSearchData(BackupDB* db, BackupJobConfig* job, int backupJobId,
                                             const std::atomic<bool>* cancel)
    : db_(db), job_(job), backupJobId_(backupJobId), cancel_(cancel) {
  KD_ASSERT(db != nullptr);
  KD_ASSERT(job != nullptr);
}

int BlockBackupSearchData::EntryType(const KFoundFile& entry) {
  if (entry.IsDirectory()) return kFileTypeDirectory;
  if (entry.IsLink()) return kFileTypeLink;
  if (entry.IsSpecialFile()) return kFileTypeSpecial;
  return 0;
}

void BlockBackupSearchData::OnFile(const char* folder, const KFoundFile& entry, int, bool& stop) {
  Record(folder, entry, stop);
}

bool BlockBackupSearchData::OnDirectory(const char* folder, const KFoundFile& entry, int, bool& stop) {
  Record(folder, entry, stop);
  return true;
}

// Several jobs can hold a version of the same name. With versions of jobs 3 and 7 stored, job 7
// gets its own, while job 9 gets whichever Find returns first; null means no job has the name.
CurrentFile* BlockBackupSearchData::FindStored(const char* name) {
  CurrentFile* first = table_.Find(name);
  for (CurrentFile* e = first; e; e = table_.FindNext(e))
    if (e->backupJobId == backupJobId_) return e;
  return first;
}

bool BlockBackupSearchData::IsUnchanged(const CurrentFile& stored, const KFoundFile& entry, int type) const {
  if (backupDirectory_ && backupDirectory_->alwaysBackup.value) return false;
  if (stored.type != type) return false;
  // With ignoreTZChanges, a shift of 7200 or -3600 counts as the same time; 5400 is no whole hour
  // and 46800 (13 hours) exceeds the limit of 43200, so both mean changed.
  const int64_t shift = entry.modifiedTime - stored.lastModified;
  const bool sameTime = shift == 0 || (job_->ignoreTZChanges.value && shift % 3600 == 0 && shift >= -kMaxZoneShift &&
                                       shift <= kMaxZoneShift);
  if (!sameTime) return false;
  // Folders, links and special files are settled by type and time alone.
  if (type != 0) return true;
  // A regular file rewritten with its old time still differs in length or inode.
  if (stored.dataLength >= 0 && stored.dataLength != entry.fileSize) return false;
  // A stored number of 0 or -1 skips this test, otherwise a version saved without one would look
  // changed on every run.
  if (IsKnownId(stored.deviceFileId) && stored.deviceFileId != entry.deviceFileID) return false;
  return true;
}

void BlockBackupSearchData::Record(const char* folder, const KFoundFile& entry, bool& stop) {
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
    stop = true;
    return;
  }
  // Must precede the lookup: it loads table_ and sets the folder id used below.
  EnterFolder(folder);
  const int type = EntryType(entry);
  // A run's totals are of files, as the folder sizing counts them; a folder's own size is
  // no data of the backup.
  if (type != kFileTypeDirectory) {
    totalSize_ += entry.fileSize;
    foundCount_++;
  }

  int64_t oldFileId = -1;
  int status;
  if (CurrentFile* stored = FindStored(entry.fileName)) {
    // Taken out even when unchanged, or the entry would later be recorded as deleted. stored is
    // still read after this, so Remove must leave the entry's memory intact.
    table_.Remove(stored);
    if (IsUnchanged(*stored, entry, type)) return;
    oldFileId = stored->fileId;
    status = kSearchFileUpdated;
    KD_LOG(5, "Backup Vault: Search - UPDATED %s/%s", currentFolder_, entry.fileName);
  } else {
    status = kSearchFileNew;
    KD_LOG(5, "Backup Vault: Search - NEW %s/%s", currentFolder_, entry.fileName);
  }
  changedSize_ += entry.fileSize;
  changedCount_++;
  if (type != kFileTypeDirectory) db_->RemoveSearchFile(currentFolderId_, entry.fileName, type);
  // The entry found is the one the backup reads: it is checked again before it is read.
  db_->AddSearchFile(oldFileId, currentFolderId_, entry.fileName, entry.fileSize, type, status, entry.deviceID,
                     entry.deviceFileID);
}

void BlockBackupSearchData::EnterFolder(const char* folder) {
  // Vault folder paths carry no trailing separator ("/" itself is the root, "").
  if (!folder) folder = "";
  size_t n = std::strlen(folder);
  while (n > 0 && folder[n - 1] == '/') n--;
  // currentFolder_ starts as a placeholder instead of "", so the root is loaded even when it is
  // the first folder.
  if (n == currentFolder_.Length() && std::memcmp(folder, currentFolder_.c_str(), n) == 0) return;
  const CStr path{std::string_view(folder, n)};
  // Has to run before the id and path change, since the leftovers are recorded under the previous
  // folder. It also leaves table_ empty for the next load.
  MarkMissingFilesDeleted();
  currentFolderId_ = db_->GetDirectoryId(path.c_str(), true);
  currentFolder_ = path;
  db_->GetCurrentFiles(currentFolderId_, table_);
  db_->MarkDirectoryVisited(currentFolderId_, path.c_str());
}

// Clearing the table at the end means a second call in a row records nothing.
void BlockBackupSearchData::MarkMissingFilesDeleted() {
  table_.ForEach([this](CurrentFile* e) {
    if (e->backupJobId != backupJobId_) return;
    KD_LOG(5, "BlockBackupSearchData::MarkMissingFilesDeleted - MISSING %s/%s", currentFolder_, e->name);
    db_->AddSearchFile(e->fileId, currentFolderId_, e->name, e->size, e->type, kSearchFileDeleted);
  });
  table_.Clear();
}

// Call it only after a complete walk: after a cancelled one, entries not yet reached would be
// recorded as deleted.
void BlockBackupSearchData::FinishSearch() {
  MarkMissingFilesDeleted();
  db_->AddFilesOfUnvisitedDirectories(backupJobId_);
}
