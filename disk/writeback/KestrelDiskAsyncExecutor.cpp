// The thread of the write-back queue: it carries the queued operations out against the
// wrapped disk one at a time, oldest first, waits while offline, retries, gives up with
// the copy of a failed upload archived, and removes what is done from the queue and its
// rows. Also the queue's life cycle and its recovery after a lost cache database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/base/SetAsideReplace.h"
#include "disk/cache/FileCache.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// The longest name a folder entry may have (bytes).
constexpr unsigned kMaxNameBytes = 255;
constexpr int kArchiveNameAttempts = 1000;
constexpr int kCopyRestoreAttempts = 16;

const char* DisplayText(int optype) {
  const OperationTypeInfo* info = FindOperationType(optype);
  return info ? info->displayText : "";
}

// The first bytes of text, at most n, ending on a whole UTF-8 character.
CStr Utf8Head(const CStr& text, unsigned n) {
  if (text.Length() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.Left(n);
}

// The leaf in at most room bytes: the extension (up to 16 bytes) is kept and the stem
// shortened.
CStr ShortenLeaf(const CStr& leaf, unsigned room) {
  if (leaf.Length() <= room) return leaf;
  const unsigned dot = leaf.ReverseFind('.');
  CStr extension;
  if (dot != CStr::npos && dot > 0 && leaf.Length() - dot <= 16 && leaf.Length() - dot < room)
    extension = leaf.Mid(dot);
  const CStr stem = extension.IsEmpty() ? leaf : leaf.Left(dot);
  return Utf8Head(stem, room - extension.Length()) + extension;
}

}  // namespace

// ---- life cycle

void KestrelDiskAsync::Start(KestrelDiskBase* disk) {
  KD_ASSERT(disk);
  if (started_.load(std::memory_order_acquire)) return;
  disk_ = disk;
  files_ = &disk->Files();
  db_ = &disk->Database();
  // Observed first, then claimed: no loss falls between.
  db_->LossObservers().AddObserver(this, 0);
  {
    KScopedLock lock(queue_.Mutex());
    for (const std::unique_ptr<CacheDBLoss>& loss : db_->ClaimLosses()) RestoreLostOperations(*loss);
    // A queue started again keeps the records it holds; their rows are the same.
    if (queue_.Count() == 0) db_->GetQueuedOperations(queue_, records_);
    for (QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
      op->inProgress = false;
      if (op->optype == Write && op->copyID == 0)
        if (CacheEntryPtr row = db_->GetCacheEntry(op->srcpath.c_str())) op->copyID = row->cacheID;
    }
    rowsGeneration_ = db_->Generation();
  }
  // Before anything of this run is queued, so the old client's operations come first.
  ImportLegacyQueue();
  semaphore_.Create(queue_.Count());
  started_.store(true, std::memory_order_release);
  try {
    AsyncThread::Start(false);
  } catch (KDException& e) {
    started_.store(false, std::memory_order_release);
    db_->LossObservers().RemoveObserver(this);
    db_->UnclaimLosses();
    KD_RETHROW(e);
  }
  // Queued behind what the ended process stored, before anything of this run.
  ResolveSetAsides();
}

void KestrelDiskAsync::ResolveSetAsides() {
  std::vector<std::pair<CStr, CStr>> notes;
  try {
    notes = db_->GetKeyValuesStartingWith(kSetAsideKeyPrefix);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "The replaces the last run left unfinished could not be read");
    return;
  }
  for (const auto& [key, value] : notes) {
    try {
      SetAsideNote note;
      if (ParseSetAsideNote(key, value, note)) {
        const char* done = ResolveSetAside(*this, note);
        KD_LOG(2, "The replace of %s the last run left unfinished: %s (%s)", note.destination, done, note.aside);
      } else {
        KD_LOG(2, "An unreadable note of a replace was dropped: %s", key);
      }
      db_->RemoveKeyValue(key.c_str());
    } catch (const KDException& e) {
      // Kept for the next start.
      KD_REPORT(2, kReportError, e, "The replace the last run left unfinished at %s could not be resolved", key);
    }
  }
}

void KestrelDiskAsync::Shutdown() {
  if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  RequestStop();
  {
    // Whoever awaits an operation hears that it will not run now, and is gone before
    // the queue may go.
    std::unique_lock<std::mutex> lock(resultsLock_);
    resultsChanged_.notify_all();
    resultsChanged_.wait(lock, [this] { return awaiting_ == 0; });
  }
  // A running upload fails with xOperationAborted and stays queued. Cancelled again
  // while the thread runs, for an operation that started after the first cancel.
  disk_->CancelOperation(-1);
  semaphore_.Signal();
  while (IsRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    disk_->CancelOperation(-1);
  }
  Join();
  db_->LossObservers().RemoveObserver(this);
  db_->UnclaimLosses();
}

void KestrelDiskAsync::ClearQueue() {
  {
    KScopedLock lock(queue_.Mutex());
    if (queue_.Count() == 0) return;
    clearing_.store(true, std::memory_order_release);
  }
  WakeStoppableWaits();  // an operation waiting for the network is dropped at once
}

CStr KestrelDiskAsync::FailedUploadsFolder() const {
  const BucketConfig* config = disk_ ? disk_->Config() : nullptr;
  if (!config || !config->globalConfig) return CStr();
  CStr folder = config->globalConfig->cacheDirectory.value.c_str();
  if (!folder.IsEmpty() && !folder.EndsWith('/')) folder.Append('/');
  return folder + kFailedUploadsFolder + "/";
}

KestrelOnlineCheck& KestrelDiskAsync::Online() {
  KestrelOnlineCheck* check = disk_->OnlineCheck();
  return check ? *check : KestrelOnlineCheck::Global();
}

int KestrelDiskAsync::RetryLimit() {
  const BucketConfig* config = disk_->Config();
  return config ? config->retryCount.value : 6;
}

bool KestrelDiskAsync::RefusalMayPass(const KDException& e) {
  bool mayPass = false;
  for (const KDException* x = &e; x; x = x->Inner()) {
    switch (x->code) {
      // Asked again, these fail again: a storage name that does not resolve while the
      // computer is online (offline is told apart before), a certificate that does not
      // verify.
      case xDNSLookupFailed:
        return false;
      case xSSLConnectFailed:
        if (IsCertificateRefusal(*x)) return false;
        mayPass = true;
        break;
      case xSocketTimeout:
      case xConnectFailed:
      case xSendDisconnected:
      case xRecvDisconnected:
      case xHTTPRequestFailed:
        mayPass = true;
        break;
      default:
        break;
    }
    const int status = x->resultCode;
    if (status > 0) {
      if (HTTPStatusMayPass(status)) {
        mayPass = true;
      } else if (status >= 500) {
        return false;  // the storage cannot or will not do it (501, 505 ...)
      }
    }
    if (x->serverCode.Equals("RequestTimeTooSkewed") || x->serverCode.Equals("SlowDown") ||
        x->serverCode.Equals("RequestTimeout"))
      mayPass = true;
    if (x->serverCode.Equals("NotImplemented")) return false;
  }
  return mayPass;
}

int KestrelDiskAsync::RetryPause(int failures) {
  int64_t pause = kRetryPauseMs;
  for (int i = 0; i < failures && pause < kLongestRetryPauseMs; i++) pause *= 2;
  return int(pause < kLongestRetryPauseMs ? pause : kLongestRetryPauseMs);
}

void KestrelDiskAsync::Pause(int milliseconds) {
  if (sleeper_)
    sleeper_(milliseconds);
  else
    Sleep(milliseconds);
}

// ---- the thread

void KestrelDiskAsync::Run() {
  while (!StopRequested()) {
    if (!semaphore_.WaitTimeout(kIdleWaitMs)) {
      if (StopRequested()) break;
      files_->CheckCacheSize(0);
      continue;
    }
    if (StopRequested()) break;
    Hook(TestPoint::kTaking, "");
    if (StopRequested()) break;
    QueuedOperation* record = nullptr;
    int total = 0;
    {
      KScopedLock lock(queue_.Mutex());
      try {
        EnsureRowsCurrent();
      } catch (const KDException& e) {
        KD_REPORT(3, kReportError, e, "Failed to store the queued operations again");
      }
      record = queue_.First();
      if (record) record->inProgress = true;
      total = queue_.Count();
    }
    if (!record) {
      Pause(kEmptyQueuePauseMs);
      continue;
    }
    KD_LOG(5, "EQO: %s:%d - %s (%d total)",
           FindOperationType(record->optype) ? FindOperationType(record->optype)->name : "", record->optype,
           record->path, total);
    QueuedOperation* later = nullptr;
    const Outcome outcome = ExecuteQueuedOperation(*record, later);
    if (outcome == Outcome::kStays) {
      KScopedLock lock(queue_.Mutex());
      record->inProgress = false;
      continue;
    }
    FinishOperation(*record, outcome, later);
    KScopedLock lock(queue_.Mutex());
    if (Clearing() && queue_.Count() == 0) clearing_.store(false, std::memory_order_release);
  }
}

KestrelDiskAsync::Outcome KestrelDiskAsync::ExecuteQueuedOperation(QueuedOperation& record, QueuedOperation*& later) {
  const int reportKey = static_cast<int>(NewUniqueId());
  // The record is in progress: nobody else changes it now.
  const CStr attributes = record.attributes;
  const char* display = DisplayText(record.optype);
  // The watcher hears of every end of a consistency check (done, failed or cancelled):
  // what waits for it (folder sync) must not wait for ever.
  struct CheckEnd {
    KestrelDiskAsync* queue;
    bool check;
    ~CheckEnd() {
      if (!check) return;
      if (KestrelDiskAsyncWatcher* watcher = queue->watcher_.load(std::memory_order_acquire))
        watcher->OnConsistencyCheckDone();
    }
  } checkEnd{this, record.optype == ChkDsk};
  int retries = 0;
  int failures = 0;  // in a row while online: the pause before the next attempt grows
  bool aborted = false;
  bool emptyWaitDone = false;
  for (;;) {
    try {
      OnlineWait offline;
      offline.online = [this](bool allowCached) { return Online().IsOnline(allowCached); };
      offline.stopped = [this] { return StopRequested() || Clearing(); };
      offline.pollMs = kOfflinePollMs;
      if (sleeper_) offline.pause = sleeper_;
      if (WaitUntilOnline(offline) == OnlineWaitEnd::kStopped)
        KD_THROW(xOperationAborted, "Shutdown or clear while offline..");
      if (Clearing()) KD_THROW(xOperationAborted, "Queued operations cleared...");
      later = nullptr;
      const Outcome outcome = CarryOut(record, attributes, emptyWaitDone, later);
      ClearErrorMessages(reportKey);
      return outcome;
    } catch (KDException& e) {
      e.exceptionActivityID = reportKey;
      if (e.FindCode(xOperationAborted)) {
        KD_LOG(4, "Queued Operation Aborted %s - %s", display, record.path);
        KD_LOG(5, "Queued operation aborted: %s", e.errorDetails);
        failure_ = e;
        aborted = true;
        break;
      }
      KestrelOnlineCheck& online = Online();
      // Offline when a fresh probe says so: a transport failure marks the process offline
      // at once, also one that only this storage causes (its name does not resolve),
      // which must count.
      if ((!online.IsOnline(true) || e.IsNetworkError()) && !online.IsOnline(false)) {
        retries = 0;  // never given up for being offline
        failures = 0;
      } else if (e.IsUnrecoverable() || (retries >= RetryLimit() && !RefusalMayPass(e))) {
        KD_REPORT(3, kReportError, e, "Background Operation Failed: %s %s", display, record.path);
        failure_ = e;
        retries = -1;
      } else {
        // A refusal that may pass (the storage busy or failing, a time-out, a dropped
        // connection, a clock the storage finds skewed) is never given up: what was
        // answered stays queued, shown as a retry, until the storage takes it. Others
        // are counted, also when the upload itself went through and a later step
        // failed: such an attempt is retried in full, so an uncounted one would retry
        // for ever.
        if (!RefusalMayPass(e)) retries++;
        KD_REPORT(3, kReportWarning, e, "Background Operation Retry: %s %s", display, record.path);
      }
      Pause(RetryPause(failures++));
      if (retries == -1) break;
      if (StopRequested()) return Outcome::kStays;
    }
  }
  if (StopRequested()) return Outcome::kStays;
  return aborted ? Outcome::kAborted : Outcome::kFailed;
}

KestrelDiskAsync::Outcome KestrelDiskAsync::CarryOut(QueuedOperation& record, const CStr& attributes,
                                                     bool& emptyWaitDone, QueuedOperation*& later) {
  const char* path = record.path.c_str();
  switch (record.optype) {
    case CopyFile:
    case CopyDir:
    case MoveFile:
    case MoveDir:
      disk_->CopyMovePath(record.srcpath.c_str(), path, !record.attrset,
                          record.optype == MoveFile || record.optype == MoveDir, false, 0);
      return Outcome::kDone;
    case Write: {
      bool superseded = IsSuperseded(record, later);
      if (!superseded && record.filesize == 0 && !emptyWaitDone && queue_.Count() <= 2) {
        // Applications often create a file empty and write its contents at once after.
        emptyWaitDone = true;
        Pause(kEmptyWriteWaitMs);
        if (StopRequested()) KD_THROW(xOperationAborted, "Shutdown while waiting to upload %s", path);
        superseded = IsSuperseded(record, later);
      }
      if (superseded) return Outcome::kSuperseded;
      UploadFileFromCache(record, record.attrset ? &attributes : nullptr);
      return Outcome::kUploaded;
    }
    case DeleteFile:
    case DeleteDir:
      disk_->DeletePath(path, 0, nullptr);
      return Outcome::kDone;
    case CreateDir:
      disk_->CreateDirectory(path, 0);
      return Outcome::kDone;
    case SetAttr:
      if (IsSuperseded(record, later)) return Outcome::kSuperseded;
      disk_->SetAttributes(path, attributes, 0);
      return Outcome::kDone;
    case ChkDsk:
      disk_->CheckConsistency(record.srcpath.Equals(kFixConsistency));
      return Outcome::kDone;
    case OperationType::ArchiveCleanup:
      disk_->ArchiveCleanup(std::atoi(path));
      return Outcome::kDone;
    default:
      return Outcome::kDone;
  }
}

bool KestrelDiskAsync::IsSuperseded(const QueuedOperation& record, QueuedOperation*& later) {
  if (record.optype != Write && record.optype != SetAttr) return false;
  KScopedLock lock(queue_.Mutex());
  for (QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
    if (op == &record) continue;
    if (op->optype != Write && op->optype != SetAttr) return false;
    if (!(op->path == record.path)) continue;
    if (op->optype == record.optype || (record.optype == SetAttr && op->optype == Write && op->attrset)) {
      later = op;
      return true;
    }
  }
  return false;
}

void KestrelDiskAsync::UploadFileFromCache(QueuedOperation& record, const CStr* attributes) {
  int64_t cacheID = 0;
  FILE* file = files_->OpenFile(record.srcpath.c_str(), false, cacheID);
  if (!file) KD_THROW(xFileNotFound, "UploadFileFromCache missing temp file: %s", record.path);
  struct Source {
    FILE* file;
    KestrelDiskAsync* queue;
    const char* path;
    int reads = 0;
    static bool Read(char* buffer, int* count, int maximum, void* self) {
      auto* source = static_cast<Source*>(self);
      if (++source->reads == 2) source->queue->Hook(TestPoint::kMidUpload, source->path);
      const size_t n = std::fread(buffer, 1, size_t(maximum > 0 ? maximum : 0), source->file);
      if (n == 0 && std::ferror(source->file)) return false;
      *count = static_cast<int>(n);
      return true;
    }
  } source{file, this, record.path.c_str()};
  int64_t transferred = 0;
  CStr etag;
  try {
    const int64_t size = GetOpenFileSize(file);
    disk_->WriteFile(record.path.c_str(), size, Source::Read, &source, true, false, attributes, &transferred, &etag, 0,
                     nullptr);
  } catch (KDException& e) {
    files_->CloseFile(file, cacheID);
    KD_RETHROW(e);
  }
  Hook(TestPoint::kUploaded, record.path.c_str());
  // The copy becomes the cached copy of the uploaded file, the row goes and the record
  // leaves the queue together: a reader under the queue's mutex finds the bytes either
  // in the queued copy or in the cache, and a crash leaves the row with its copy.
  KScopedLock lock(queue_.Mutex());
  {
    KScopedLock cacheLock(*files_);
    CacheDB::Transaction transaction(*db_, "UploadFileFromCache");
    FILE* closing = file;
    file = nullptr;
    files_->CloseTempFile(closing, cacheID, true, record.path.c_str(), &etag, kCacheEntryFile);
    db_->DeleteQueuedOperation(record);
    transaction.Commit();
  }
  NoteResult(record, true, nullptr);
  queue_.Remove(&record);
}

// ---- the end of an operation

bool KestrelDiskAsync::ArchiveFailedUpload(QueuedOperation& record, CStr& archivePath) {
  int error = ENOENT;
  CStr local;
  try {
    CacheEntryPtr row = db_->GetCacheEntry(record.srcpath.c_str());
    if (row) {
      local = files_->GetCacheFilePath(row->cacheID);
      const CStr folder = FailedUploadsFolder();
      error = folder.IsEmpty() ? ENOENT : 0;
      if (error == 0) {
        CreateDirectoryTree(folder.c_str());
        const int64_t now = GetCurrentTime();
        const CStr leaf = GetLeafName(record.path.c_str(), '/');
        for (int n = 1; n <= kArchiveNameAttempts; n++) {
          CStr name = n == 1 ? CStr::Format("FAILED%lld-", static_cast<long long>(now))
                             : CStr::Format("FAILED%lld-%d-", static_cast<long long>(now), n);
          name += ShortenLeaf(leaf, kMaxNameBytes - name.Length());
          error = RenameNoReplace(local.c_str(), (folder + name).c_str());
          if (error == 0) {
            archivePath = folder + name;
            break;
          }
          if (error != EEXIST) break;
        }
      }
    }
  } catch (KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Failed to remove cached file for failed upload (%lld)",
              static_cast<long long>(record.operationid));
    return false;
  }
  if (error == 0) {
    KD_REPORT(1, kReportInfo, KD_EXCEPTION(xFileWriteFailed, "%s", record.path),
              "A copy of the file was archived to \"%s\"", archivePath);
    return true;
  }
  // The copy stays where it is, with its row, for the user to recover.
  KD_REPORT(3, kReportWarning,
            KD_EXCEPTION(xFileWriteFailed, "The copy stays at %s: %s (%d)",
                         local.IsEmpty() ? "(missing)" : local.c_str(), std::strerror(error), error),
            "Failed to remove cached file for failed upload (%lld)", static_cast<long long>(record.operationid));
  return false;
}

void KestrelDiskAsync::KeepRefusedCopy(const QueuedOperation& record) {
  if (record.optype != CopyFile) return;
  // The copy that was answered is kept here from its source's bytes: a later change of
  // the source (a delete queued behind the copy) would otherwise leave nothing of it.
  const CStr folder = FailedUploadsFolder();
  CStr kept;
  int fd = -1;
  try {
    if (folder.IsEmpty()) KD_THROW(xFileWriteFailed, "No folder for failed uploads");
    CreateDirectoryTree(folder.c_str());
    const int64_t now = GetCurrentTime();
    const CStr leaf = GetLeafName(record.path.c_str(), '/');
    for (int n = 1; n <= kArchiveNameAttempts && fd < 0; n++) {
      CStr name = n == 1 ? CStr::Format("FAILED%lld-", static_cast<long long>(now))
                         : CStr::Format("FAILED%lld-%d-", static_cast<long long>(now), n);
      name += ShortenLeaf(leaf, kMaxNameBytes - name.Length());
      fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0)
        kept = folder + name;
      else if (errno != EEXIST)
        break;
    }
    if (fd < 0) KD_THROW(xFileWriteFailed, "Cannot make a file in %s: %s", folder, std::strerror(errno));
    struct Sink {
      static void Write(const char* bytes, int length, HTTPDataReceivedContext& context) {
        const int to = *static_cast<int*>(context.userData);
        for (int done = 0; done < length;) {
          const ssize_t n = write(to, bytes + done, size_t(length - done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) KD_THROW(xFileWriteFailed, "Write failed: %s", std::strerror(errno));
          done += int(n);
        }
      }
    };
    disk_->ReadFile(record.srcpath.c_str(), Sink::Write, &fd, true, false, 0);
    if (fsync(fd) != 0) KD_THROW(xFileWriteFailed, "Write failed: %s", std::strerror(errno));
    close(fd);
    fd = -1;
  } catch (KDException& e) {
    if (fd >= 0) close(fd);
    if (!kept.IsEmpty()) unlink(kept.c_str());
    KD_REPORT(1, kReportError, e, "The given-up copy of \"%s\" to \"%s\" could not be kept on this computer",
              record.srcpath, record.path);
    return;
  }
  KD_REPORT(1, kReportInfo, KD_EXCEPTION(xFileWriteFailed, "%s", record.path),
            "A copy of the file was archived to \"%s\"", kept);
}

void KestrelDiskAsync::ReturnRefusedMove(const QueuedOperation& record) {
  if (record.optype != MoveFile && record.optype != MoveDir) return;
  const char* origin = record.attributes.GetPair(kReturnToPair);
  if (!origin) return;
  KD_LOG(2, "Undoing the given-up move of %s to %s (back to \"%s\"; none: deleted)", record.srcpath, record.path,
         origin);
  ReturnMovedSource(*disk_, record.srcpath.c_str(), *origin ? origin : nullptr, 0);
}

void KestrelDiskAsync::FinishOperation(QueuedOperation& record, Outcome outcome, QueuedOperation* later) {
  if (outcome == Outcome::kUploaded) {
    ReleaseRecord(&record);
    return;
  }
  // Before a caller awaiting the move hears of its failure.
  if (outcome == Outcome::kFailed) {
    ReturnRefusedMove(record);
    KeepRefusedCopy(record);
  }
  const bool write = record.optype == Write;
  bool dropCopy = write && (outcome == Outcome::kSuperseded || outcome == Outcome::kAborted);
  CStr archivePath;
  // Renamed before its row goes: a crash between leaves the row naming a missing copy,
  // never a copy without row or archive.
  if (write && outcome == Outcome::kFailed && ArchiveFailedUpload(record, archivePath)) dropCopy = true;

  KScopedLock lock(queue_.Mutex());
  try {
    // A superseded write hands its attributes to the write that replaces it.
    bool handOver = false;
    if (write && outcome == Outcome::kSuperseded && later && record.attrset) {
      for (QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op))
        if (op == later) handOver = !later->attrset && later->optype == Write;
    }
    int64_t droppedCopy = 0;
    {
      KScopedLock cacheLock(*files_);
      CacheDB::Transaction transaction(*db_, "RemoveQueuedOperation");
      if (handOver) {
        later->attributes = record.attributes;
        later->attributes.RemovePair("md5");  // the superseded contents' own
        later->attrset = true;
        db_->UpdateQueuedOperationAttributes(*later);
      }
      if (dropCopy)
        if (CacheEntryPtr row = db_->GetCacheEntry(record.srcpath.c_str()))
          if (db_->RemoveCacheEntryByID(row->cacheID)) droppedCopy = row->cacheID;
      db_->DeleteQueuedOperation(record);
      transaction.Commit();
    }
    // An archived copy was renamed already.
    if (droppedCopy && archivePath.IsEmpty()) files_->DeleteCachedFile(droppedCopy, 0, nullptr);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to remove queued operation");
  }
  const bool given = outcome == Outcome::kFailed || outcome == Outcome::kAborted;
  NoteResult(record, !given, given ? &failure_ : nullptr);
  queue_.Remove(&record);
  ReleaseRecord(&record);
}

// ---- after a lost cache database

void KestrelDiskAsync::Notify(int, std::unique_ptr<CacheDBLoss> loss) {
  // Called with whatever locks the thread that found the damage holds: only remember
  // the copies; the records are stored again under the queue's mutex at its next use.
  std::lock_guard<std::mutex> guard(lossLock_);
  lostCopies_.insert(lostCopies_.end(), loss->lostCopies.begin(), loss->lostCopies.end());
}

void KestrelDiskAsync::EnsureRowsCurrent() {
  const uint64_t generation = db_->Generation();
  if (generation == rowsGeneration_) return;
  std::vector<CacheDBLoss::LostCopy> copies;
  {
    std::lock_guard<std::mutex> guard(lossLock_);
    copies = lostCopies_;
  }
  int restored = 0;
  for (QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
    if (op->generation == generation) continue;
    if (op->optype == Write && !RestoreCopy(*op, copies))
      KD_LOG(1, "The copy of the queued upload of %s was lost with the cache database", op->path);
    db_->AddQueuedOperation(*op);
    restored++;
  }
  rowsGeneration_ = generation;
  {
    std::lock_guard<std::mutex> guard(lossLock_);
    lostCopies_.clear();
  }
  KD_LOG(1, "The write-back queue stored its %d operation(s) again in the new cache database", restored);
}

bool KestrelDiskAsync::RestoreCopy(QueuedOperation& record, const std::vector<CacheDBLoss::LostCopy>& lostCopies) {
  if (CacheEntryPtr row = db_->GetCacheEntry(record.srcpath.c_str())) {
    record.copyID = row->cacheID;
    return true;
  }
  int64_t oldID = record.copyID;
  for (const CacheDBLoss::LostCopy& copy : lostCopies)
    if (!oldID && copy.name == record.srcpath) oldID = copy.cacheID;
  if (!oldID) return false;
  const CStr oldFile = files_->GetCacheFilePath(oldID);
  if (!FileExists(oldFile.c_str())) return false;
  for (int attempt = 0; attempt < kCopyRestoreAttempts; attempt++) {
    const int64_t id =
        db_->AddFile(record.srcpath.c_str(), kCacheEntryQueuedUpload, db_->Now(), nullptr, record.filesize);
    const int error = id == oldID ? 0 : RenameNoReplace(oldFile.c_str(), files_->GetCacheFilePath(id).c_str());
    if (error == 0) {
      record.copyID = id;
      return true;
    }
    db_->RemoveCacheEntryByID(id);
    if (error != EEXIST) return false;  // else that id names another file: take the next
  }
  return false;
}

void KestrelDiskAsync::RestoreLostOperations(const CacheDBLoss& loss) {
  int restored = 0;
  for (const QueuedOperation& lost : loss.lostOperations) {
    QueuedOperation* record = NewRecord(lost.optype, lost.path.c_str(), lost.srcpath.c_str());
    record->filesize = lost.filesize;
    record->attributes = lost.attributes;
    record->attrset = lost.attrset;
    try {
      if (record->optype == Write && !RestoreCopy(*record, loss.lostCopies))
        KD_LOG(1, "The copy of the queued upload of %s was lost with the cache database", record->path);
      db_->AddQueuedOperation(*record);
      restored++;
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Could not restore the queued operation %lld of the damaged cache database",
                static_cast<long long>(lost.operationid));
    }
    ReleaseRecord(record);
  }
  KD_LOG(1, "Restored %d of the queued operations of the damaged cache database %s", restored, loss.movedTo);
}
