// Import of the 1.0 client's queue log into the write-back queue.
//
// Crash safety: the rows of every imported operation, the rows of their copies and a
// marker naming the log (its inode, size and time) are committed in one transaction;
// each copy's file is a hard link to the old temporary file made before that commit.
// Only then are the log and the old names removed. A crash before the commit leaves the
// log as it was (links without rows are found by their inode and removed at the next
// try); a crash after it leaves the marker, and the next start only finishes the
// clean-up. So the log and its imported operations never both take effect.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "disk/cache/FileCache.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "disk/writeback/LegacyQueueLog.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"

namespace {

constexpr const char* kImportMarkerKey = "legacyQueueImport";
constexpr int kFailedNameAttempts = 100;

CStr Identity(const struct stat& st) {
  return CStr::Format("%llu:%lld:%lld", static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtime));
}

// Keeps a log that could not be imported whole beside the cache as "<log>.failed"
// (never over an earlier one); answers the new name, "" when it could not be moved.
CStr KeepFailedLog(const CStr& log) {
  for (int n = 1; n <= kFailedNameAttempts; n++) {
    const CStr name = n == 1 ? log + ".failed" : CStr::Format("%s.failed-%d", log, n);
    const int error = RenameNoReplace(log.c_str(), name.c_str());
    if (error == 0) return name;
    if (error != EEXIST) break;
  }
  return CStr();
}

// Links that an import killed before its commit left: cache files of no row whose
// inode is one of the temporary files being imported again.
void RemoveStaleLinks(FileCache& files, CacheDB& db, const std::set<ino_t>& inodes) {
  if (inodes.empty()) return;
  KFileFinder finder;
  for (KFoundFile* f = finder.FindFirst(files.Folder().c_str(), "cf-*.tmp", false, false, false); f;
       f = finder.FindNext()) {
    const CStr local = files.Folder() + f->fileName;
    struct stat st;
    if (lstat(local.c_str(), &st) != 0 || !inodes.count(st.st_ino)) continue;
    const long long id = std::strtoll(f->fileName + 3, nullptr, 10);
    if (id > 0 && !db.GetCacheEntryByID(id)) unlink(local.c_str());
  }
}

}  // namespace

void KestrelDiskAsync::ImportLegacyQueue() {
  const CStr folder = files_->Folder();
  const CStr log = folder + kLegacyQueueLog;
  struct stat logStat;
  if (stat(log.c_str(), &logStat) != 0) return;
  const CStr identity = Identity(logStat);
  const LegacyQueueLog parsed = ParseLegacyQueueLog(log.c_str());

  // Removes what the committed import no longer needs: the old names of the copies and
  // the log (kept as ".failed" when it was broken).
  auto finish = [&]() {
    for (const LegacyQueueRecord& record : parsed.records)
      if (record.code == Write && record.hasTemp) unlink((folder + LegacyTempFileName(record.tempNumber)).c_str());
    if (parsed.broken) {
      const CStr kept = KeepFailedLog(log);
      KD_REPORT(3, kReportWarning,
                KD_EXCEPTION(xFileReadFailed, "Broken record in %s, %s; the log is kept as %s", log, parsed.problem,
                             kept.IsEmpty() ? log.c_str() : kept.c_str()),
                "Error while importing KD1.0 queued operations");
    } else {
      unlink(log.c_str());
    }
    try {
      db_->AddUpdateKeyValue(kImportMarkerKey, "");
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Error while importing KD1.0 queued operations");
    }
  };

  CStr marker;
  try {
    db_->GetKeyValue(kImportMarkerKey, marker);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Error while importing KD1.0 queued operations");
    return;  // the log stays for the next start
  }
  if (marker == identity) {
    finish();
    return;
  }

  std::set<ino_t> inodes;
  for (const LegacyQueueRecord& record : parsed.records) {
    struct stat st;
    if (record.code == Write && record.hasTemp &&
        stat((folder + LegacyTempFileName(record.tempNumber)).c_str(), &st) == 0)
      inodes.insert(st.st_ino);
  }

  std::vector<QueuedOperation*> added;
  std::vector<std::pair<CStr, CStr>> moved;  // temporary file, copy; linked or renamed
  std::vector<bool> renamed;
  try {
    RemoveStaleLinks(*files_, *db_, inodes);
    KScopedLock lock(queue_.Mutex());
    EnsureRowsCurrent();
    {
      KScopedLock cacheLock(*files_);
      CacheDB::Transaction transaction(*db_, "ImportLegacyQueue");
      for (const LegacyQueueRecord& record : parsed.records) {
        if (!record.IsImported()) continue;
        QueuedOperation* op = NewRecord(record.code, record.path.c_str(), nullptr);
        added.push_back(op);
        switch (record.code) {
          case CopyFile:
            op->srcpath = record.source;
            break;
          case SetAttr:
            op->attributes = record.attributes;
            op->attrset = true;
            break;
          case Write: {
            char name[33];
            RandomHexString(name, 32);
            op->srcpath = name;
            op->filesize = record.size;
            const CStr temp = folder + LegacyTempFileName(record.tempNumber);
            if (!record.hasTemp || !FileExists(temp.c_str())) break;  // queued all the same; its upload fails
            const int64_t id =
                db_->AddFile(name, kCacheEntryQueuedUpload, db_->Now(), nullptr, GetFileSize(temp.c_str()));
            const CStr copy = files_->GetCacheFilePath(id);
            bool byRename = false;
            if (link(temp.c_str(), copy.c_str()) != 0) {
              const int error = errno;
              if (error == EEXIST || std::rename(temp.c_str(), copy.c_str()) != 0)
                KD_THROW(xFileRenameFailed, "%s to %s: %s (%d)", temp, copy, std::strerror(error), error);
              byRename = true;  // a file system without hard links
            }
            moved.emplace_back(temp, copy);
            renamed.push_back(byRename);
            op->copyID = id;
            break;
          }
          default:
            break;
        }
        db_->AddQueuedOperation(*op);
      }
      db_->AddUpdateKeyValue(kImportMarkerKey, identity.c_str());
      Hook(TestPoint::kImportStored, log.c_str());
      transaction.Commit();
    }
    for (QueuedOperation* op : added) queue_.AddTail(op);
  } catch (KDException& e) {
    for (QueuedOperation* op : added) ReleaseRecord(op);
    for (size_t i = 0; i < moved.size(); i++) {
      if (renamed[i])
        std::rename(moved[i].second.c_str(), moved[i].first.c_str());
      else
        unlink(moved[i].second.c_str());
    }
    const CStr kept = KeepFailedLog(log);
    KD_REPORT(3, kReportWarning, e, "Error while importing KD1.0 queued operations (the log is kept as %s)",
              kept.IsEmpty() ? log.c_str() : kept.c_str());
    return;
  }
  KD_LOG(3, "Imported %d queued operation(s) of the KD1.0 queue log", static_cast<int>(added.size()));
  Hook(TestPoint::kImportCommitted, log.c_str());
  finish();
}
