// The run as a whole and the execution of its plan: uploads with the remote folders they
// need, the downloads, remote deletions and local deletions.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/files/KestrelFolderTree.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/KClock.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/RestoreTask.h"
#include "sync/job/SyncJob.h"
#include "sync/rules/SyncUtil.h"

namespace {

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : "") : path.substr(0, slash);
}

std::string RemotePathOf(const std::string& folder, const std::string& name) {
  return folder + (folder == "/" ? "" : "/") + name;
}

// Whether a path of the sorted list lies below the folder.
bool AnyBelow(const std::vector<std::string>& sorted, const std::string& folder) {
  const std::string prefix = folder + "/";
  auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  return it != sorted.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// The data of an upload: the open local file. A stop of the run ends it.
struct UploadSource {
  KFileAccess* access;
  FILE* file;
  const std::atomic<bool>* abort;
  const std::atomic<bool>* cancel;
  const char* path;
  int64_t sent = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    if (source->abort->load(std::memory_order_acquire) || source->cancel->load(std::memory_order_acquire))
      KD_THROW(xOperationAborted, "Sync stopped: %s", source->path);
    const size_t n = source->access->Read(buffer, size_t(maximum), source->file);
    if (n == 0 && std::ferror(source->file)) return false;
    source->sent += int64_t(n);
    *count = int(n);
    return true;
  }
};

const char* SideWord(int side) {
  return side == kSyncSideRemote ? "remote" : side == kSyncSideLocal ? "local" : "don't know";
}
const char* KindWord(int kind) { return kind == fseFolder ? "folder" : kind == fseFile ? "file" : "don't know"; }
const char* TypeWord(int type) {
  switch (type) {
    case 1:
      return "changed";
    case 2:
      return "deleted";
    case 3:
      return "renamed";
    case 4:
      return "created";
    default:
      return "don't know";
  }
}

}  // namespace

void SyncJob::Run() {
  Prepare();
  bool finished = false;
  try {
    finished = Synchronize();
  } catch (...) {
    Finish(false);
    throw;
  }
  Finish(finished && !Cancelled() && !stopped_);
}

int SyncJob::RetryCount() const { return disk_.Config() ? disk_.Config()->retryCount.value : 6; }

bool SyncJob::Synchronize() {
  LogStart();
  operation_.AddBytesUploaded(-operation_.BytesUploaded());
  if (!PlanRun()) return false;
  if (inProgress_) NotifyFoldersChanged();
  UploadChanges();
  operation_.SetPendingActions(operation_.PendingActions() + plan_.remoteDeletions.Count() + plan_.downloads->Count() +
                               int(plan_.localDeletions.size()));
  if (!stopped_ && !Cancelled()) RunDownloads();
  if (!stopped_ && !Cancelled()) DeleteRemoteFiles();
  if (!stopped_ && !Cancelled()) DeleteLocalFiles();
  if (inProgress_) NotifyFoldersChanged();
  return true;
}

void SyncJob::LogStart() {
  const SyncFileSystemEvent* event = operation_.Event();
  if (!event) {
    KD_LOG(5, "Sync: Application initiated");
    KD_LOG(5, "       Local: %s", localRoot_.c_str());
    KD_LOG(5, "      Remote: %s", folder_.basePath.value.c_str());
    return;
  }
  KD_LOG(5, "Sync: The OS said %s %s %s", SideWord(event->side), KindWord(event->fse), TypeWord(event->type));
  KD_LOG(5, "       Local: %s", event->localPath.c_str());
  KD_LOG(5, "      Remote: %s", event->remotePath.c_str());
}

void SyncJob::NotifyFoldersChanged() {
  if (!operation_.Event()) {
    host_.SyncFoldersChanged(localRoot_.c_str());
    return;
  }
  for (std::string path = eventLocal_; !path.empty() && path.size() >= localRoot_.size(); path = ParentOf(path)) {
    host_.SyncFoldersChanged(path.c_str());
    if (path == "/") break;
  }
}

// Asked before each entry of a step: a run that stops leaves the rest of its plan
// undone, and its finish sweeps nothing, so every row stays for the next run.
bool SyncJob::Stopping() {
  if (!stopped_ && (Cancelled() || host_.WaitUntilOnline())) stopped_ = true;
  return stopped_;
}

void SyncJob::KeepRow(const std::string& localPath, bool isDirectory) {
  Db()->TouchFile(localPath.c_str());
  if (isDirectory) Db()->TouchTree(localPath.c_str());
}

// ---- uploads

void SyncJob::UploadChanges() {
  // A folder found gone in its parent's listing may still have cached listings below it
  // (another computer's rename leaves the objects below in place under the new name):
  // an upload there would take the old path for a standing folder. They are read afresh.
  for (const SyncLocalDeletion& d : plan_.localDeletions) {
    if (!d.isDirectory || d.path.size() <= localRoot_.size()) continue;
    const std::string remote = remoteRoot_ + "/" + d.path.substr(localRoot_.size() + 1);
    try {
      disk_.Directories().InvalidateTree(remote.c_str());
    } catch (const KDException& ex) {
      KD_REPORT(4, kReportWarning, ex, "Sync: Could not drop the cached listings of %s", remote.c_str());
    }
  }
  bool haveFolder = false;
  std::string readyFolder;  // the remote folder of the last entry whose folder was made sure of
  for (SyncFoundEntry& e : plan_.found) {
    if (e.state != kFoundFileNew && e.state != kFoundFileModified) continue;
    const std::string localPath = e.LocalPath();
    if (Stopping()) break;
    const std::string remotePath = RemotePathOf(e.remoteFolder, e.name);
    if (e.download) {
      bool fork = false;
      try {
        fork = PathExists(disk_, RemotePathOf(e.remoteFolder, "._" + e.name).c_str());
      } catch (const KDException&) {
        fork = false;
      }
      plan_.downloads->AddFile(remotePath.c_str(), localPath.c_str(), false, fork, e.modifiedTime, true, e.size, this,
                               e.renameDestination ? 1 : 0);
      inProgress_ = true;
      Db()->MarkInProgress(localPath.c_str());
      continue;
    }
    operation_.SetPendingActions(operation_.PendingActions() + 1);
    if (e.isDirectory || !haveFolder || readyFolder != e.remoteFolder) {
      if (!EnsureRemoteFolder(e, remotePath)) {
        KeepRow(localPath, false);
        continue;
      }
      readyFolder = e.remoteFolder;
      haveFolder = true;
    }
    UploadEntry(e, remotePath);
  }
}

bool SyncJob::EnsureRemoteFolder(const SyncFoundEntry& e, const std::string& remotePath) {
  const std::string& folder = e.isDirectory ? remotePath : e.remoteFolder;
  const std::string local = e.isDirectory ? e.LocalPath() : e.localFolder;
  const int retries = RetryCount();
  bool exists = false;
  for (int attempt = 0;; ++attempt) {
    try {
      exists = PathExists(disk_, folder.c_str());
      break;
    } catch (const KDException& ex) {
      if (attempt < retries) continue;
      ++errorCount_;
      KD_REPORT(3, kReportError, ex, "Sync: Failed to get remote directory listing for %s", folder.c_str());
      return false;
    }
  }
  if (exists) return true;
  for (int attempt = 0;; ++attempt) {
    try {
      CreateRemoteDirectory(disk_, local.c_str(), folder.c_str(), 0);
      RecordCreatedFolders(local);
      // A folder deleted remotely that receives a new file here stays.
      plan_.localDeletions.erase(std::remove_if(plan_.localDeletions.begin(), plan_.localDeletions.end(),
                                                [&local](const SyncLocalDeletion& d) { return d.path == local; }),
                                 plan_.localDeletions.end());
      KD_LOG(4, "Sync: Create Directory: %s", folder.c_str());
      return true;
    } catch (const KDException& ex) {
      if (attempt < retries) continue;
      ++errorCount_;
      KD_REPORT(3, kReportError, ex, "Sync: Failed to create remote directory: %s", folder.c_str());
      return false;
    }
  }
}

void SyncJob::RecordCreatedFolders(const std::string& localFolder) {
  for (std::string p = localFolder; p.size() > localRoot_.size(); p = ParentOf(p)) Db()->InsertFile(p.c_str(), 1, 1);
}

void SyncJob::UploadEntry(SyncFoundEntry& e, const std::string& remotePath) {
  const std::string localPath = e.LocalPath();
  const int retries = RetryCount();
  int attempt = 0;
  int64_t previousSent = 0;
  const int reportKey = int(NewUniqueId() & 0x3fffffff);
  for (;;) {
    KD_LOG(4, "Sync: Start sync of: %s", localPath.c_str());
    int64_t sent = 0;
    bool skipped = false;
    try {
      if (UploadAttempt(e, remotePath, sent, skipped)) {
        ClearErrorMessages(reportKey);
        operation_.AddBytesUploaded(sent);
        return;
      }
      if (skipped) {
        // Gone or unreadable since the search: this run leaves it, without an error.
        KeepRow(localPath, false);
        operation_.AddBytesUploaded(e.size);
        return;
      }
    } catch (KDException& ex) {
      ex.exceptionActivityID = reportKey;
      if (ex.FindCode(xOperationAborted)) break;
      // Another computer deleted the folder since this disk listed it: the folder is made
      // again (a folder deleted remotely that receives a new file here stays) and the
      // upload tried once more.
      if (ex.FindCode(xParentDirectoryNotFound) && attempt < retries) {
        KD_REPORT(4, kReportWarning, ex, "Sync: Folder deleted remotely, making it again: %s", e.remoteFolder.c_str());
        if (!EnsureRemoteFolder(e, remotePath)) break;
        ++attempt;
        continue;
      }
      // An attempt that got further than the one before does not count.
      const int next = sent > previousSent ? attempt - 1 : attempt;
      previousSent = sent;
      if (next >= retries) {
        KD_REPORT(3, kReportError, ex, "Sync: Failed to upload file: %s", localPath.c_str());
        ++errorCount_;
        break;
      }
      KD_REPORT(3, kReportWarning, ex, "Sync: Upload Retry: %s", localPath.c_str());
      attempt = next;
    }
    if (attempt >= retries || Stopping()) break;
    ++attempt;
  }
  KeepRow(localPath, false);
  operation_.AddBytesUploaded(e.size);
}

// One attempt; true when the entry is uploaded and recorded, false with skipped set when
// the local file is gone or cannot be read. Failures of the transfer throw.
bool SyncJob::UploadAttempt(SyncFoundEntry& e, const std::string& remotePath, int64_t& sent, bool& skipped) {
  const std::string localPath = e.LocalPath();
  KFileAccess access;
  if (e.isDirectory) {
    KFoundFile info;
    bool known = false;
    {
      OwnerScope asOwner(*this);
      known = access.GetFileInfo(localPath.c_str(), info);
    }
    CStr attributes;
    if (known) {
      const uint16_t mode = uint16_t(info.fileAttributes);
      if (mode != 0) attributes.SetPairUInt("mode", mode);
      if (info.modifiedTime != 0) {
        attributes.SetPairInt64("mtime", info.modifiedTime);
        attributes.SetPairInt64("ctime", info.modifiedTime);
      }
    }
    disk_.SetAttributes(remotePath.c_str(), attributes, 0);
    Db()->InsertFile(localPath.c_str(), 1, 0);
    return true;
  }

  WaitUntilQuiet(localPath);
  FILE* file = nullptr;
  int64_t size = 0;
  try {
    OwnerScope asOwner(*this);
    file = access.OpenFileNoFollow(localPath.c_str());
    size = access.GetFileSize(file);
    if (size >= 1) access.VerifyReadable(file);
  } catch (const KDException& ex) {
    if (file) access.CloseFile(file);
    LinkStatus status;
    bool exists = false;
    {
      OwnerScope asOwner(*this);
      exists = GetLinkStatus(localPath.c_str(), status) == 0;
    }
    if (exists) {
      KD_LOG(3, "Sync: Failed to open \"%s\" for upload. %s (%d)", localPath.c_str(), ex.errorDetails.c_str(), ex.code);
      SleepOnClock(1000);
    }
    skipped = true;
    return false;
  }
  struct Closer {
    KFileAccess& access;
    FILE* file;
    ~Closer() { access.CloseFile(file); }
  } closer{access, file};

  if (e.renameDestination) KD_THROW(xAssertFailed, "!f->renameDestination");
  if (size != e.size) operation_.AddMaxProgress(size - e.size);
  CStr attributes;
  int64_t modified = 0, created = 0;
  uint32_t flags = 0;
  uint16_t mode = 0;
  if (access.GetOpenFileInfo(file, modified, created, flags, mode)) {
    if (mode != 0) attributes.SetPairUInt("mode", mode);
    if (modified != 0) {
      attributes.SetPairInt64("mtime", modified);
      attributes.SetPairInt64("ctime", modified);
    }
  } else {
    modified = e.modifiedTime;
  }
  if (Cancelled()) KD_THROW(xOperationAborted, "Sync stopped: %s", localPath.c_str());
  UploadSource source{&access, file, &host_.AbortFlag(), &operation_.CancelFlag(), localPath.c_str()};
  try {
    disk_.WriteFile(remotePath.c_str(), size, UploadSource::Read, &source, true, false,
                    attributes.IsEmpty() ? nullptr : &attributes, nullptr, nullptr, 0, nullptr);
  } catch (...) {
    sent = source.sent;
    throw;
  }
  sent = source.sent;
  UploadCompanion(file, e);
  // The row and the end of the in-progress mark as one commit: one wait for the disk.
  OwnerScope asOwner(*this);
  db_.BeginTransaction();
  try {
    Db()->InsertFile(localPath.c_str(), modified > 0 ? modified : 1, size);
    OnTransferFinished(localPath.c_str());
    db_.CommitTransaction();
  } catch (...) {
    db_.RollbackTransaction();
    throw;
  }
  return true;
}

// The AppleDouble companion "._<name>" of an open file: its Finder information and
// resource fork are read from the descriptor with the owner's ids (never through the
// path, which may have become a link), then written beside the remote file.
void SyncJob::UploadCompanion(FILE* file, const SyncFoundEntry& e) {
  std::string finder, fork;
  {
    OwnerScope asOwner(*this);
    const int fd = fileno(file);
    for (auto [name, value] : {std::pair{kFinderInfoXattr, &finder}, std::pair{kResourceForkXattr, &fork}}) {
      const ssize_t size = fgetxattr(fd, name, nullptr, 0);
      if (size <= 0) continue;
      value->resize(size_t(size));
      const ssize_t got = fgetxattr(fd, name, value->data(), value->size());
      value->resize(got > 0 ? size_t(got) : 0);
    }
  }
  unsigned char finderInfo[32] = {};
  std::memcpy(finderInfo, finder.data(), std::min(finder.size(), sizeof finderInfo));
  if (fork.empty() && std::all_of(finderInfo, finderInfo + 32, [](unsigned char c) { return c == 0; })) return;
  unsigned char header[kAppleDoubleHeaderSize];
  BuildAppleDoubleHeader(finderInfo, uint32_t(fork.size()), header);
  struct Source {
    std::string bytes;
    size_t position = 0;
    const std::atomic<bool>* cancel;
    static bool Read(char* buffer, int* count, int maximum, void* self) {
      auto* source = static_cast<Source*>(self);
      if (source->cancel->load(std::memory_order_acquire)) KD_THROW(xOperationAborted, "Sync stopped");
      const size_t n = std::min(size_t(maximum), source->bytes.size() - source->position);
      std::memcpy(buffer, source->bytes.data() + source->position, n);
      source->position += n;
      *count = int(n);
      return true;
    }
  } source{std::string(reinterpret_cast<const char*>(header), kAppleDoubleHeaderSize) + fork, 0,
           &operation_.CancelFlag()};
  const std::string companion = RemotePathOf(e.remoteFolder, "._" + e.name);
  disk_.WriteFile(companion.c_str(), int64_t(source.bytes.size()), Source::Read, &source, true, false, nullptr, nullptr,
                  nullptr, 0, nullptr);
}

void SyncJob::WaitUntilQuiet(const std::string& localPath) {
  for (int round = 0; round < 61; ++round) {
    int64_t modified = 0;
    {
      OwnerScope asOwner(*this);
      modified = GetFileModificationTime(localPath.c_str());
    }
    if (modified == 0 || GetCurrentTime() - modified > 14) return;
    SleepOnClock(500);
    if (Cancelled()) return;
    SleepOnClock(500);
    if (Cancelled()) return;
  }
}

// ---- downloads

void SyncJob::RunDownloads() {
  downloadPaths_.clear();
  for (const RestoreFileInfo* d = plan_.downloads->First(); d; d = RestoreFileList::Next(d))
    downloadPaths_.push_back(std::string(d->remoteFolder.c_str()) + d->remoteFileName.c_str());
  std::sort(downloadPaths_.begin(), downloadPaths_.end());
  if (downloadPaths_.empty()) return;
  // Made here, outside any change of the thread's filesystem ids.
  RestoreTask task(disk_);
  task.RunWith(std::move(plan_.downloads), &operation_);
  plan_.downloads = std::make_unique<RestoreFileList>();
}

// ---- remote deletions

bool SyncJob::DownloadPlannedBelow(const std::string& remoteFolder) const {
  return AnyBelow(downloadPaths_, remoteFolder);
}

void SyncJob::DeleteRemoteFiles() {
  // Entry by entry: files first, then folders, deeper ones first, so a folder goes only
  // after what the plan saw in it, and only when nothing else is in it by then.
  std::vector<const DeletedFileInfo*> order;
  for (const DeletedFileInfo* d = plan_.remoteDeletions.Files().First(); d; d = DeletedFileList::Entries::Next(d))
    order.push_back(d);
  std::stable_sort(order.begin(), order.end(), [](const DeletedFileInfo* a, const DeletedFileInfo* b) {
    if (a->isDir != b->isDir) return b->isDir;
    return strlen(a->path) > strlen(b->path);
  });
  for (const DeletedFileInfo* d : order) {
    const std::string path(d->path);
    const std::string local = MapRemotePathToLocal(path.c_str(), folder_).c_str();
    if (Stopping()) break;
    KD_LOG(5, "Sync: Start Delete of: %s", path.c_str());
    if (d->isDir && !ListedCompletely(path)) {
      // Files another computer put there may not have been seen: the next run looks again.
      KD_LOG(4, "Sync: Keeping remote folder that was not listed completely: %s", path.c_str());
      KeepRow(local, true);
      continue;
    }
    if (d->isDir && DownloadPlannedBelow(path)) {
      // What came down from it this run would go with it; what is unchanged below it
      // goes entry by entry.
      KD_LOG(4, "Sync: Keeping remote folder with files downloaded from it: %s", path.c_str());
      Db()->TouchFile(local.c_str());
      continue;
    }
    if (d->isDir && !RemoteFolderEmpty(path)) {
      // Something the plan did not see (put there by another computer since the listing,
      // or never synced) or could not delete: it stays with the folder.
      KD_LOG(4, "Sync: Keeping remote folder with entries this run did not delete: %s", path.c_str());
      KeepRow(local, true);
      continue;
    }
    if (DeleteRemoteEntry(path, d->isDir)) {
      if (d->isDir)
        Db()->DeleteTree(local.c_str());
      else
        Db()->DeleteFile(local.c_str());
    } else {
      KeepRow(local, d->isDir);
    }
  }
}

bool SyncJob::ListedCompletely(const std::string& remoteFolder) const {
  for (const std::string& failed : unlisted_)
    if (failed == remoteFolder || failed.compare(0, remoteFolder.size() + 1, remoteFolder + "/") == 0) return false;
  return true;
}

// Whether the remote folder holds nothing now; false when it cannot be listed.
bool SyncJob::RemoteFolderEmpty(const std::string& remoteFolder) {
  try {
    return GetRemoteListing(remoteFolder)->First() == nullptr;
  } catch (const KDException& ex) {
    if (ex.FindCode(xFileNotFound) || ex.FindCode(xInvalidDirectory)) return true;
    KD_REPORT(3, kReportWarning, ex, "Sync: Failed to get remote directory listing for %s", remoteFolder.c_str());
    return false;
  }
}

// A file, or a folder found empty just before (so only the folder itself goes).
bool SyncJob::DeleteRemoteEntry(const std::string& path, bool isDirectory) {
  const int retries = RetryCount();
  for (int attempt = 0;; ++attempt) {
    try {
      if (isDirectory)
        disk_.DeleteDirectoryTree(path.c_str(), &operation_.CancelFlag(), 0, nullptr);
      else
        disk_.DeletePath(path.c_str(), 0, nullptr);
      const CStr companion = SyncUtil::GetResourceForkPath(path.c_str(), '/');
      if (PathExists(disk_, companion.c_str())) disk_.DeletePath(companion.c_str(), 0, nullptr);
      return true;
    } catch (const KDException& ex) {
      if (ex.FindCode(xOperationAborted)) return false;
      if (ex.FindCode(xFileNotFound) || ex.FindCode(xInvalidDirectory)) return true;
      if (attempt <= retries) continue;
      ++errorCount_;
      KD_REPORT(3, kReportError, ex, "Sync: Failed to delete file: %s", path.c_str());
      return false;
    }
  }
}

// ---- local deletions

bool SyncLocalDeletion::AsSeen(const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) return false;  // a folder where the file was
  if (!S_ISREG(st.st_mode)) return true;  // a link goes as itself
  return int64_t(st.st_size) == size && int64_t(st.st_mtime) == modifiedTime &&
         (inode == 0 || uint64_t(st.st_ino) == inode);
}

void SyncJob::DeleteLocalFiles() {
  std::vector<SyncLocalDeletion>& list = plan_.localDeletions;
  // Folders first, then files; shorter paths first, so a folder that goes whole takes
  // what is in it along.
  std::stable_sort(list.begin(), list.end(), [](const SyncLocalDeletion& a, const SyncLocalDeletion& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return a.path.size() < b.path.size();
  });
  std::map<std::string, const SyncLocalDeletion*> plannedFiles;
  std::set<std::string> plannedFolders;
  for (const SyncLocalDeletion& d : list) {
    if (d.isDirectory)
      plannedFolders.insert(d.path);
    else
      plannedFiles.emplace(d.path, &d);
  }
  // The local paths of the plan's uploads, sorted.
  std::vector<std::string> uploads;
  for (const SyncFoundEntry& e : plan_.found)
    if ((e.state == kFoundFileNew || e.state == kFoundFileModified) && !e.download) uploads.push_back(e.LocalPath());
  std::sort(uploads.begin(), uploads.end());
  const int retries = RetryCount();
  for (const SyncLocalDeletion& d : list) {
    if (Stopping()) break;
    bool deleted = false, edited = false;
    {
      OwnerScope asOwner(*this);
      struct stat st;
      if (lstat(d.path.c_str(), &st) != 0)
        deleted = errno == ENOENT;
      else
        edited = !d.isDirectory && !d.AsSeen(st);
    }
    if (edited) {
      // Changed since the search saw it: the edit stays in place, and the next run takes
      // it up as a change made here.
      KD_LOG(3, "Sync: Changed during the sync, not deleted: %s", d.path.c_str());
      KeepRow(d.path, false);
      continue;
    }
    if (!deleted && d.isDirectory && AnyBelow(uploads, d.path)) {
      // A folder deleted remotely with a change here below it: what went up this run, or
      // failed to, would go with it. What is unchanged below it goes entry by entry.
      KD_LOG(4, "Sync: Keeping local folder with files uploaded from it: %s", d.path.c_str());
      Db()->TouchFile(d.path.c_str());
      continue;
    }
    if (!deleted && d.isDirectory) {
      bool whole = false;
      {
        OwnerScope asOwner(*this);
        whole = HoldsOnlyPlanned(d.path, plannedFiles, plannedFolders);
      }
      if (!whole) {
        // It holds what never reached the disk (excluded, ignored or refused files): only
        // its synced entries go, each by itself.
        KD_LOG(4, "Sync: Keeping local folder with files that were never synced: %s", d.path.c_str());
        Db()->TouchFile(d.path.c_str());
        continue;
      }
    }
    KD_LOG(5, "Sync: Local delete: %s", d.path.c_str());
    for (int attempt = 0; !deleted && attempt < retries + 2; ++attempt)
      deleted = DeleteLocalItem(d.path, d.isDirectory);
    if (!deleted) {
      ++errorCount_;
      KD_LOG(3, "Sync: Failed to delete local file: %s)", d.path.c_str());
      KeepRow(d.path, d.isDirectory);
      continue;
    }
    if (d.isDirectory)
      Db()->DeleteTree(d.path.c_str());
    else
      Db()->DeleteFile(d.path.c_str());
  }
}

// Whether everything in the folder, and in its subfolders, is a planned deletion. Read
// with the owner's ids, never through a link.
// A link standing in the folder's place holds nothing and goes as itself; a file there
// is new and stays.
bool SyncJob::HoldsOnlyPlanned(const std::string& folder, const std::map<std::string, const SyncLocalDeletion*>& files,
                               const std::set<std::string>& folders) {
  struct stat own;
  if (lstat(folder.c_str(), &own) != 0) return errno == ENOENT;
  if (S_ISLNK(own.st_mode)) return true;
  if (!S_ISDIR(own.st_mode)) return false;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool only = true;
  while (only) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (!entry) {
      only = errno == 0;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      only = errno == ENOENT;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      only = folders.count(path) > 0 && HoldsOnlyPlanned(path, files, folders);
      continue;
    }
    // A file edited since the search saw it stays, and so does its folder.
    const auto planned = files.find(path);
    only = planned != files.end() && planned->second->AsSeen(st);
  }
  closedir(dir);
  return only;
}

// Into the owner's trash; where no trash takes it, into the sync folder's "Deleted by
// sync". Nothing is ever unlinked.
bool SyncJob::DeleteLocalItem(const std::string& path, bool) {
  OwnerScope asOwner(*this);
  const uid_t owner = ownerUid_ != uid_t(-1) ? ownerUid_ : processUid_;
  const int trashed = MoveToUserTrash(path.c_str(), owner);
  if (trashed == 0) return true;
  LinkStatus status;
  const int rc = GetLinkStatus(path.c_str(), status);
  if (rc == ENOENT) return true;
  if (rc != 0) return false;
  KD_LOG(4, "Sync: The trash refused %s (%d)", path.c_str(), trashed);
  return MoveToDeletedBySync(path);
}

// Moves the path to the same relative path below the root's "Deleted by sync" (a numbered
// name when that is taken). Runs with the owner's ids.
bool SyncJob::MoveToDeletedBySync(const std::string& path) {
  if (path.compare(0, localRoot_.size() + 1, localRoot_ + "/") != 0) return false;
  const std::string keep = localRoot_ + "/" + kDeletedBySync;
  const std::string target = keep + "/" + path.substr(localRoot_.size() + 1);
  if (target.compare(0, keep.size() + 1, keep + "/") != 0 || path.compare(0, keep.size(), keep) == 0) return false;
  if (!CreateFolderTree(ParentOf(target).c_str())) return false;
  const std::string leaf = target.substr(target.rfind('/') + 1);
  const size_t dot = leaf.rfind('.');
  const size_t split = dot == std::string::npos || dot == 0 ? target.size() : target.size() - leaf.size() + dot;
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate =
        n == 1 ? target : target.substr(0, split) + " (" + std::to_string(n) + ")" + target.substr(split);
    const int error = RenameNoReplace(path.c_str(), candidate.c_str());
    if (error == EEXIST) continue;
    if (error != 0) {
      KD_LOG(3, "Sync: Could not move %s to %s: %s (%d)", path.c_str(), candidate.c_str(),
             SystemErrorText(error).c_str(), error);
      return false;
    }
    if (!reportedDeletedBySync_) {
      reportedDeletedBySync_ = true;
      const KDException warning(xFileRenameFailed, __FILE__, __LINE__, "", "xFileRenameFailed",
                                "The trash could not take files deleted by sync; they are kept in the folder "
                                "\"Deleted by sync\" of the sync folder.");
      KD_REPORT(3, kReportWarning, warning, "Sync: Deleted files kept in \"%s\"", keep.c_str());
    }
    return true;
  }
  return false;
}
