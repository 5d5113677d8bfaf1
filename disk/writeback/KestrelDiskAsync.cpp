// The queueing side of the write-back queue: the checks made when a call comes in, the
// stored rows, the coalescing of attribute changes and the reports.
#include "disk/writeback/KestrelDiskAsync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "disk/base/KestrelDiskBase.h"
#include "disk/cache/FileCache.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLText.h"

namespace {

// Element name of a queued row in the XML report.
const char* ElementName(int optype) {
  // A type outside the table still needs a valid element name, so it is reported as "None".
  const OperationTypeInfo* info = FindOperationType(optype);
  return info ? info->name : "None";
}

// These two kinds leave every path naming the same file, so the merging code may look past them.
// Looking past a move or delete could give attributes to a different file.
bool IsWriteOrSetAttr(const QueuedOperation& op) { return op.optype == Write || op.optype == SetAttr; }

// Tickets are unique in the process, so a thread's ticket never names another queue's
// operation.
std::atomic<uint64_t> lastTicket{0};

// The operation the thread queued last, and the queue holding it.
struct LastQueued {
  // Null, with ticket 0, when the thread's last change queued nothing to wait for.
  const KestrelDiskAsync* queue = nullptr;
  uint64_t ticket = 0;
};
// One per thread, so that AwaitLastChange waits for the caller's own change and not for one queued
// meanwhile by another thread.
thread_local LastQueued lastQueued;

}  // namespace

KestrelDiskAsync::KestrelDiskAsync() : AsyncThread("KDAsync") { records_.Grow(50); }

// Shutdown has to come first: the queue's thread may still be working on a record that the loop
// below gives back.
KestrelDiskAsync::~KestrelDiskAsync() {
  Shutdown();
  // The rows stay for the next start; only the records go.
  while (QueuedOperation* record = queue_.PopFirst()) ReleaseRecord(record);
}

// Does nothing unless a hook is set; it lets a test act between two steps of an operation.
void KestrelDiskAsync::Hook(TestPoint point, const char* path) {
  if (hook_) hook_(point, path);
}

// Null paths are stored as empty texts. The record belongs to the caller until Enqueue takes it or
// ReleaseRecord gives it back.
QueuedOperation* KestrelDiskAsync::NewRecord(int optype, const char* path, const char* srcpath) {
  QueuedOperation* record = records_.Alloc();
  record->Reset();
  record->optype = optype;
  record->path = path ? path : "";
  record->srcpath = srcpath ? srcpath : "";
  return record;
}

void KestrelDiskAsync::ReleaseRecord(QueuedOperation* record) {
  record->Reset();  // frees the texts now rather than at the record's next use
  records_.Free(record);
}

// The file and folder changes first call this with null and 0, so that one that throws or returns
// early does not leave the ticket of an earlier change to be awaited.
void KestrelDiskAsync::NoteQueued(const KestrelDiskAsync* queue, uint64_t ticket) { lastQueued = {queue, ticket}; }

// Keeps the outcome for AwaitLastChange. Ticket 0 marks a record loaded from the database, which
// no caller awaits. Only the newest kKeptResults outcomes stay; a caller whose result was already
// dropped waits until its timeout and gets false.
void KestrelDiskAsync::NoteResult(const QueuedOperation& record, bool done, const KDException* error) {
  if (record.ticket == 0) return;
  {
    std::lock_guard<std::mutex> guard(resultsLock_);
    Result& result = results_.emplace_back();
    result.ticket = record.ticket;
    result.done = done;
    // Copied, because the exception object may be gone by the time a waiting thread throws it.
    if (error) result.error = *error;
    if (results_.size() > kKeptResults) results_.pop_front();
  }
  // Wakes all waiters, since each looks for a different ticket and the wrong one might be woken
  // otherwise.
  resultsChanged_.notify_all();
}

// True when the thread's last change on this queue was carried out or there is none to wait for,
// false on timeout or when the queue is not running; a failed change throws its own error here.
bool KestrelDiskAsync::AwaitLastChange(int timeoutMs) {
  // The ticket is used up before the wait, so a second call returns true at once, even after a
  // timeout. A ticket of another queue counts as nothing to wait for.
  const uint64_t ticket = lastQueued.queue == this ? lastQueued.ticket : 0;
  lastQueued = {};
  if (ticket == 0) return true;
  // The steady clock keeps the deadline right when the system time is changed. A negative timeout
  // counts as 0: the results are looked at once, without waiting.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock<std::mutex> lock(resultsLock_);
  // Shutdown waits until every caller has left.
  struct Awaiting {
    KestrelDiskAsync& queue;
    explicit Awaiting(KestrelDiskAsync& q) : queue(q) { queue.awaiting_++; }
    ~Awaiting() {
      // Runs while resultsLock_ is still held, because this object is declared after the lock and
      // so destroyed before it.
      if (--queue.awaiting_ == 0) queue.resultsChanged_.notify_all();
    }
  } awaiting(*this);
  // Results are searched before the deadline is checked, so an outcome that is already there
  // counts even with a timeout of 0. The lock is held from the search into the wait, so NoteResult
  // cannot add a result unnoticed in between.
  for (;;) {
    for (const Result& result : results_) {
      if (result.ticket != ticket) continue;
      if (result.done) return true;
      throw result.error;
    }
    if (!started_.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= until) return false;
    resultsChanged_.wait_until(lock, until);
  }
}

// Takes over the record: it ends up in the queue or, when the row cannot be stored, is released
// and the error rethrown. The row is written before the record is linked, so the thread never sees
// an operation that has no row. SetAttributes calls this with the queue's lock held, so that mutex
// must let its owner lock it again.
void KestrelDiskAsync::Enqueue(QueuedOperation* record) {
  KScopedLock lock(queue_.Mutex());
  // Taken under the queue's lock, so tickets rise in queue order. The counter is atomic because
  // other queues draw from it under their own locks.
  record->ticket = ++lastTicket;
  try {
    EnsureRowsCurrent();
    db_->AddQueuedOperation(*record);
  } catch (KDException& e) {
    ReleaseRecord(record);
    KD_RETHROW(e);
  }
  NoteQueued(this, record->ticket);
  queue_.AddTail(record);
  // One signal for each record added; QueueWrite keeps the same balance.
  semaphore_.Signal();
}

// Returns a snapshot that no longer changes once the lock is released. Fields are copied one by
// one because the record is also a list node, whose links must not be copied. The ticket is left
// out and stays 0 in the copies.
std::vector<QueuedOperation> KestrelDiskAsync::QueuedOperations() {
  std::vector<QueuedOperation> copies;
  KScopedLock lock(queue_.Mutex());
  for (const QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
    QueuedOperation& copy = copies.emplace_back();
    copy.operationid = op->operationid;
    copy.optype = op->optype;
    copy.path = op->path;
    copy.srcpath = op->srcpath;
    copy.filesize = op->filesize;
    copy.attributes = op->attributes;
    copy.attrset = op->attrset;
    copy.inProgress = op->inProgress;
    copy.generation = op->generation;
    copy.copyID = op->copyID;
  }
  return copies;
}

// ---- coalescing: only the run of writes and attribute changes at the end of the queue

bool KestrelDiskAsync::MergeAttributes(const char* path, const CStr& attributes) {
  // Walks back from the newest operation and stops at the first one that is started or of another
  // kind. With SetAttr a, MoveFile a to b, SetAttr c queued, new attributes for a stop at the move
  // and return false, so the caller queues a new SetAttr behind it.
  KScopedLock lock(queue_.Mutex());
  for (QueuedOperation* op = queue_.Last(); op && IsWriteOrSetAttr(*op) && !op->inProgress;
       op = OperationQueue::Prev(op)) {
    if (!op->path.Equals(path)) continue;
    // Kept so that the record can be put back to match its row when the update below fails.
    const CStr before = op->attributes;
    const bool beforeSet = op->attrset;
    op->attributes = attributes;
    op->attrset = true;
    // A write keeps the MD5 of its own contents.
    if (op->optype == Write) {
      // The new attributes replace the old ones as a whole; only the MD5 is carried over. If the
      // write has md5 A and the caller passes md5 B, A stays, because B does not describe the
      // queued contents.
      op->attributes.RemovePair("md5");
      if (const char* md5 = before.GetPair("md5")) op->attributes.SetPair("md5", md5);
    }
    try {
      db_->UpdateQueuedOperationAttributes(*op);
    } catch (KDException& e) {
      op->attributes = before;
      op->attrset = beforeSet;
      KD_RETHROW(e);
    }
    return true;
  }
  return false;
}

// The newest match decides: a Write of the same path gives null even when an older SetAttr lies
// before it. The caller must hold the queue's lock, and go on holding it while it uses the
// returned record.
QueuedOperation* KestrelDiskAsync::FindQueuedSetAttr(const char* path) {
  for (QueuedOperation* op = queue_.Last(); op && IsWriteOrSetAttr(*op) && !op->inProgress;
       op = OperationQueue::Prev(op)) {
    if (op->path.Equals(path)) return op->optype == SetAttr ? op : nullptr;
  }
  return nullptr;
}

// ---- KestrelDiskAPI

void KestrelDiskAsync::CreateDirectory(const char* path, int64_t) {
  KD_ASSERT(disk_);
  NoteQueued(nullptr, 0);
  if (!disk_->CheckNewDirectoryName(*this, path)) return;
  disk_->CheckAccess(kDiskAccessWrite);
  Enqueue(NewRecord(CreateDir, path, nullptr));
}

// Copies the data into the cache and queues the upload; on return nothing has gone to storage yet.
// The slow copying is done without the queue's lock, which only QueueWrite takes.
void KestrelDiskAsync::WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool,
                                 bool noTracking, const CStr* attributes, int64_t*, CStr*, int64_t,
                                 const BackupJobConfig*) {
  KD_ASSERT(disk_);
  NoteQueued(nullptr, 0);
  disk_->CheckAccess(kDiskAccessWrite);
  if (size < 0)
    throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", static_cast<const KDException*>(nullptr),
                      "fileSize >= 0");
  // 32 random hex digits and the closing zero. The name becomes the record's srcpath and the name
  // of the cached copy, which ties the two together.
  char copyName[33];
  RandomHexString(copyName, 32);
  int64_t copyID = 0;
  FILE* file = nullptr;
  CStr md5;
  try {
    files_->CheckCacheSize(size);
    file = files_->CreateTempFile(copyID);
    CopyIntoCache(path, size, source, userData, noTracking, file, md5);
  } catch (KDException& e) {
    // Discards the unfinished copy. An error from this cleanup is dropped so that the caller gets
    // the one that caused it.
    if (file) {
      try {
        files_->CloseTempFile(file, copyID, false, nullptr, nullptr, kCacheEntryIncoming);
      } catch (const KDException&) {
      }
    }
    KD_RETHROW(e);
  }
  Hook(TestPoint::kCopied, path);
  // Outside the try block because QueueWrite disposes of the file itself on failure; a second
  // close here would act on a closed stream.
  QueueWrite(path, size, attributes, copyName, file, copyID, md5);
}

// Copies exactly size bytes from the source to the file and returns their MD5 as hex text. Any
// failure throws and leaves the file to the caller.
void KestrelDiskAsync::CopyIntoCache(const char* path, int64_t size, DiskDataSource source, void* userData,
                                     bool noTracking, FILE* file, CStr& md5) {
  ActiveOperation operation(noTracking ? nullptr : &disk_->ActiveOperations(), WriteCache, path);
  MD5Hasher hasher;
  std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  int64_t copied = 0;
  while (copied < size) {
    const int maximum = static_cast<int>(std::min<int64_t>(size - copied, kCopyBlockSize));
    int count = 0;
    // A source that fails or ends early only leaves the loop; the size comparison after it turns
    // that into xClientDisconnected.
    if (!source(buffer.get(), &count, maximum, userData) || count <= 0) break;
    // A source reporting more than it was asked for is cut to the block, so that no more than the
    // buffer is written.
    count = std::min(count, maximum);
    operation.AddProgress(count, size);
    if (std::fwrite(buffer.get(), 1, size_t(count), file) != size_t(count)) {
      // Saved at once, since later calls may change errno before the message is built.
      const int error = errno;
      KD_THROW(xFileWriteFailed, "Queued file write failed (%d): %s", error, std::strerror(error));
    }
    hasher.Update(buffer.get(), size_t(count));
    copied += count;
    operation.CheckCancelled();
    // Other writers share the cache, so the room found at the start may be gone by now. The pause
    // gives uploads time to free some before the size is checked again.
    if (!files_->HasRoomFor(size)) {
      SleepOnClock(kCacheFullPauseMs);
      files_->CheckCacheSize(size);
    }
  }
  if (copied != size) KD_THROW(xClientDisconnected, "Incomplete file upload");
  unsigned char digest[16];
  hasher.Final(digest);
  md5 = HexEncode(digest, sizeof digest);
  // The copy is the only one of these bytes until the upload: on disk before its row.
  if (std::fflush(file) != 0 || fdatasync(fileno(file)) != 0) {
    const int error = errno;
    KD_THROW(xFileWriteFailed, "Queued file write failed (%d): %s", error, std::strerror(error));
  }
}

// The copy's row, the removal of a SetAttr whose attributes the write takes and the
// write's row change in one transaction, so no crash splits them.
void KestrelDiskAsync::QueueWrite(const char* path, int64_t size, const CStr* attributes, const char* copyName,
                                  FILE* file, int64_t copyID, const CStr& md5) {
  // Held to the end, so the thread cannot start the SetAttr found below before it is replaced.
  // Locks are taken in the order queue, then file cache, and the transaction is opened inside
  // both.
  KScopedLock lock(queue_.Mutex());
  QueuedOperation* record = NewRecord(Write, path, copyName);
  record->filesize = size;
  record->copyID = copyID;
  record->ticket = ++lastTicket;
  QueuedOperation* setAttr = nullptr;
  try {
    EnsureRowsCurrent();
    setAttr = FindQueuedSetAttr(path);
    // The caller's attributes win over those of a queued SetAttr. The SetAttr is dropped in either
    // case, because the write is the later change.
    if (attributes) {
      record->attributes = *attributes;
      record->attrset = true;
    } else if (setAttr) {
      record->attributes = setAttr->attributes;
      record->attrset = setAttr->attrset;
    }
    // The contents' MD5 goes with the write's attributes, as the disk stores it with the
    // upload: the entry reads the same before and after the queue stores it (an MD5
    // among attributes taken over is the older contents' and is replaced).
    if (record->attrset) record->attributes.SetPair("md5", md5.c_str());
    if (setAttr) Hook(TestPoint::kAttributesTaken, path);
    KScopedLock cacheLock(*files_);
    CacheDB::Transaction transaction(*db_, "QueueWrite");
    FILE* closing = file;
    // Cleared before the call because CloseTempFile ends the use of the stream. The handler below
    // reads it to tell how far things got: set means the copy is still open, null means it was
    // handed over for closing.
    file = nullptr;
    files_->CloseTempFile(closing, copyID, true, copyName, nullptr, kCacheEntryQueuedUpload);
    if (setAttr) db_->DeleteQueuedOperation(*setAttr);
    db_->AddQueuedOperation(*record);
    transaction.Commit();
  } catch (KDException& e) {
    try {
      if (file) {
        files_->CloseTempFile(file, copyID, false, nullptr, nullptr, kCacheEntryIncoming);
      } else {
        // The transaction has already gone out of scope here. The cache entry and its file are
        // removed by id, so that no copy stays behind without a queued write.
        db_->RemoveCacheEntryByID(copyID);
        std::remove(files_->GetCacheFilePath(copyID).c_str());
      }
    } catch (const KDException&) {
    }
    ReleaseRecord(record);
    KD_RETHROW(e);
  }
  // Noted only after the commit, so a failed write leaves no ticket to wait for.
  NoteQueued(this, record->ticket);
  if (setAttr) {
    // The SetAttr's signal now stands for the write.
    queue_.Remove(setAttr);
    ReleaseRecord(setAttr);
    queue_.AddTail(record);
  } else {
    // A record more in the queue, so it needs a signal of its own, unlike the exchange above.
    queue_.AddTail(record);
    semaphore_.Signal();
  }
}

// Answers as if the queued operations had already run. With an empty queue the disk is asked
// directly, without taking the lock; otherwise the path is resolved starting from the newest
// operation.
std::unique_ptr<DirectoryEntry> KestrelDiskAsync::GetFileInfo(const char* path) {
  KD_ASSERT(disk_);
  if (queue_.Count() == 0) return disk_->GetFileInfo(path);
  KScopedLock lock(queue_.Mutex());
  CStr resolved(path ? path : "");
  CStr source;
  return ResolveFile(resolved, queue_.Last(), source);
}

// Shows the folder with the queued operations applied. In that case a missing folder gives an
// empty list and not null, so only found tells it from an empty one.
std::unique_ptr<DirectoryList> KestrelDiskAsync::GetDirectoryListing(const char* path, bool* found) {
  KD_ASSERT(disk_);
  if (queue_.Count() == 0) return disk_->GetDirectoryListing(path, found);
  std::unique_ptr<DirectoryList> listing;
  {
    KScopedLock lock(queue_.Mutex());
    const CStr directory(path ? path : "");
    listing = ResolveListing(directory.c_str(), queue_.Last());
  }
  if (found) *found = listing != nullptr;
  if (!listing) listing = std::make_unique<DirectoryList>();
  return listing;
}

void KestrelDiskAsync::SetAttributes(const char* path, const CStr& attributes, int64_t) {
  KD_ASSERT(disk_);
  NoteQueued(nullptr, 0);
  if (!path || !*path) return;
  disk_->CheckAccess(kDiskAccessWrite);
  // Asked of this queue and not of the disk, so a file whose upload is still waiting can be given
  // attributes.
  if (!PathExists(*this, path)) KD_THROW(xFileNotFound, "Path: %s", path);
  // Held from the merge attempt through Enqueue, so that no other thread can queue an operation
  // between finding nothing to merge with and adding the new record.
  KScopedLock lock(queue_.Mutex());
  EnsureRowsCurrent();
  // A merged change needs no signal, as the operation it joined already has one.
  if (MergeAttributes(path, attributes)) return;
  QueuedOperation* record = NewRecord(SetAttr, path, nullptr);
  record->attributes = attributes;
  record->attrset = true;
  Enqueue(record);
}

void KestrelDiskAsync::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool,
                                    int64_t) {
  QueueCopyMove(source, destination, overwrite, move, nullptr);
}

// Queues a move that never overwrites and stores the origin among the record's attributes, so it
// is kept in the row along with the move. When the move cannot even be queued, the source is
// returned at once and the error passed on.
void KestrelDiskAsync::MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) {
  CStr undo;
  undo.SetPair(kReturnToPair, origin ? origin : "");
  try {
    QueueCopyMove(source, destination, false, true, &undo);
  } catch (KDException& e) {
    ReturnMovedSource(*this, source, origin, logID);
    KD_RETHROW(e);
  }
}

// Goes straight to the disk and not through the queue, so it takes effect before any queued move.
void KestrelDiskAsync::NoteSetAside(const char* aside, const char* destination, const char* origin) {
  KD_ASSERT(disk_);
  disk_->NoteSetAside(aside, destination, origin);
}

void KestrelDiskAsync::EndSetAside(const char* aside) {
  KD_ASSERT(disk_);
  disk_->EndSetAside(aside);
}

// Shared by CopyMovePath and MoveOrReturn. Source and target are looked up in the queued view, so
// a file still waiting for its upload can be copied or moved. Equal paths return without queueing
// anything.
void KestrelDiskAsync::QueueCopyMove(const char* source, const char* destination, bool overwrite, bool move,
                                     const CStr* attributes) {
  KD_ASSERT(disk_);
  NoteQueued(nullptr, 0);
  const CStr from(source ? source : "");
  const CStr to(destination ? destination : "");
  if (from == to) return;
  disk_->CheckAccess(kDiskAccessWrite);
  std::unique_ptr<DirectoryEntry> entry = GetFileInfo(from.c_str());
  if (!entry) KD_THROW(xFileNotFound, "CopyMovePath: %s", from);
  if (std::unique_ptr<DirectoryEntry> existing = GetFileInfo(to.c_str())) {
    if (!overwrite) KD_THROW(xFileExists, "CopyMovePath file destination exists: %s", to);
    // The disk replaces a file with a file and merges a folder into a folder, and refuses
    // the rest when the operation runs: refused now, while the caller can hear it.
    if (existing->isDirectory != entry->isDirectory)
      KD_THROW(xFileExists, "Can't overwrite %s %s with %s %s", existing->isDirectory ? "directory" : "file", to,
               entry->isDirectory ? "directory" : "file", from);
  }
  // The source decides the kind. Copying folder "a" to "a/b" is refused, as is using the root as
  // source, since every target lies inside it.
  int optype;
  if (entry->isDirectory) {
    // Refused now rather than after the retries on the thread.
    if (from.IsEmpty() || IsSubPath(from.c_str(), to.c_str(), '/'))
      KD_THROW(xInvalidDirectory, "Cannot copy a folder into itself: %s", to);
    optype = move ? MoveDir : CopyDir;
  } else {
    optype = move ? MoveFile : CopyFile;
  }
  // The target comes first here: the record's path is the destination and srcpath the source, the
  // reverse of this method's parameters.
  QueuedOperation* record = NewRecord(optype, to.c_str(), from.c_str());
  // What stands at the target when it runs (an earlier queued delete of it failed, say)
  // is replaced only when the caller allowed it: a folder is never merged into one.
  record->attrset = !overwrite;
  if (attributes) record->attributes = *attributes;
  Enqueue(record);
}

void KestrelDiskAsync::DeletePath(const char* path, int64_t, const BackupJobConfig*) {
  KD_ASSERT(disk_);
  NoteQueued(nullptr, 0);
  disk_->CheckAccess(kDiskAccessWrite);
  // The queued view decides between DeleteFile and DeleteDir, so a folder whose creation is still
  // waiting is deleted as a folder.
  std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
  if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
  // The disk refuses the root; the queued view would show it empty until then.
  if (!path || !*path) KD_THROW(xInvalidDirectory, "The root folder cannot be deleted");
  Enqueue(NewRecord(entry->isDirectory ? DeleteDir : DeleteFile, path, nullptr));
}

void KestrelDiskAsync::ArchiveCleanup(int days) {
  KD_ASSERT(disk_);
  // The days travel as text in the path field: 30 becomes "30". The enumerator needs its qualifier
  // because this method has the same name and hides it.
  Enqueue(NewRecord(OperationType::ArchiveCleanup, CStr::Format("%d", days).c_str(), nullptr));
}

void KestrelDiskAsync::CheckConsistency(bool fix) {
  KD_ASSERT(disk_);
  // srcpath carries the choice: kFixConsistency to repair, empty to check only.
  Enqueue(NewRecord(ChkDsk, nullptr, fix ? kFixConsistency : nullptr));
}

bool KestrelDiskAsync::HasAccess(int bits) {
  KD_ASSERT(disk_);
  return disk_->HasAccess(bits);
}

// ---- reports

CStr KestrelDiskAsync::GetOperationReportXML() {
  KD_ASSERT(disk_);
  CStr xml;
  const size_t active = size_t(disk_->ActiveOperations().Count());
  // Only a guess to save reallocations, read before the lock is taken. The cap keeps a very long
  // queue from reserving memory for rows that are never written.
  const size_t queued = std::min(kReportBytesPerOperation * size_t(queue_.Count()), kReportQueuedBytesCap);
  xml.Reserve(kReportBytesPerOperation * active + queued + 200);
  xml.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport>");
  xml.Append("<activeOperations>");
  disk_->WriteActiveOperationsXML(xml);
  xml.Append("</activeOperations><queuedOperations>");
  {
    KScopedLock lock(queue_.Mutex());
    int rows = 0;
    int extra = 0;
    int64_t extraSize = 0;
    for (const QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
      // Started operations no longer count as waiting.
      if (op->inProgress) continue;
      if (rows < kReportRows) {
        const char* name = ElementName(op->optype);
        xml.AppendFormat("<%s><path>%s</path><size>%lld</size></%s>", name, XMLEncode(op->path),
                         static_cast<long long>(op->filesize), name);
        rows++;
      } else {
        // Rows past kReportRows are only summed up: five more files of 100 bytes each give an
        // Extra element with 5 in its path and 500 in its size.
        extra++;
        extraSize += op->filesize;
      }
    }
    if (extra > 0)
      xml.AppendFormat("<Extra><path>%d</path><size>%lld</size></Extra>", extra, static_cast<long long>(extraSize));
  }
  xml.Append("</queuedOperations></operationReport>");
  return xml;
}

// Adds the waiting operations to the given report, or to a new one that the caller then owns.
OperationReport* KestrelDiskAsync::GetOperationReport(OperationReport* report) {
  if (!report) report = new OperationReport();
  KScopedLock lock(queue_.Mutex());
  for (const QueuedOperation* op = queue_.First(); op; op = OperationQueue::Next(op)) {
    if (op->inProgress) continue;
    // Entries already in the report count towards the limit too. A waiting operation gets id 0,
    // its file size as the maximum, and no elapsed time or progress.
    if (report->Count() < kReportEntries) {
      report->AddEntry(op->optype, 0, op->path.c_str(), op->filesize, 0, 0);
    } else {
      report->extraOperations++;
      report->extraSize += op->filesize;
    }
  }
  return report;
}
