// KestrelDiskAsync: the write-back queue of an online disk. It offers the disk's
// KestrelDiskAPI, checks each change against the disk as the queue shows it, stores it
// as a QueuedOperation row of the cache database (a written file's bytes first go into
// a local copy in the file cache) and answers at once; its thread "KDAsync" later
// carries the operations out against the wrapped disk, one at a time and oldest first,
// retrying, waiting while offline, and keeping the copy of an upload it gives up in the
// FailedUploads folder. Reads, lookups and listings show the state after every queued
// operation. At its start it also imports the queue log of the 1.0 client.
// docs/write-back-queue.md describes the rows, the crash safety, the archive of failed
// uploads and the log.
//
// Threads: the KestrelDiskAPI calls, ClearQueue, the reports and the counts from any
// thread; Start, Shutdown, the setters and the destructor from the disk's owner. Lock
// order: the queue's mutex, then the disk's directory locks, then the file cache's lock,
// then the cache database's mutex (the results' lock is taken last, briefly). Calls into
// the wrapped disk that change it run without the queue's mutex; the lookups of a
// resolution run under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "disk/base/KestrelDiskAPI.h"
#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/QueuedOperation.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/KestrelList.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"

class FileCache;
class KestrelDiskBase;
class KestrelOnlineCheck;
struct DirectoryEntry;

// Told by the queue's thread when a queued consistency check ended: done, failed (its
// error reported as every failed operation's is) or cancelled.
class KestrelDiskAsyncWatcher {
 public:
  virtual ~KestrelDiskAsyncWatcher() = default;
  virtual void OnConsistencyCheckDone() = 0;
};

// One change that a resolution collected on its way through the queue.
struct StackOperation {
  enum Kind : int { kEntry = 0, kRemoveEntry = 1, kSetAttributes = 2, kMergeListing = 3, kRename = 4 };
  int kind = kEntry;
  CStr attributes;                         // kSetAttributes
  std::unique_ptr<DirectoryEntry> entry;   // kEntry
  std::unique_ptr<DirectoryList> listing;  // kMergeListing
  CStr path;                               // kRemoveEntry, kSetAttributes; the source of kRename
  CStr newPath;                            // kRename
  bool keepAttributes = false;             // kEntry: the entry does not take the older state's attributes
};
// Collected newest first, replayed oldest first.
using OperationStack = std::vector<StackOperation>;

class KestrelDiskAsync : public KestrelDiskAPI, public AsyncThread, private CacheDBLossObserver {
 public:
  static constexpr int kCopyBlockSize = 1048576;
  static constexpr int kIdleWaitMs = 10000;  // then the file cache is trimmed
  static constexpr int kEmptyQueuePauseMs = 1000;
  static constexpr int kOfflinePollMs = 1000;
  static constexpr int kRetryPauseMs = 2000;
  // The pause after a failed attempt doubles with each failure in a row, up to this.
  static constexpr int kLongestRetryPauseMs = 300000;
  // The pause after the failures-th failure in a row (0 the first).
  static int RetryPause(int failures);
  // Whether a storage's refusal may pass by itself (a 5xx that may pass, 408, 429, a
  // time-out, a refused or dropped connection, a skewed clock): such operations are
  // retried until they go through. Not so 501, 505 and the like, a storage name that
  // does not resolve while the computer is online, or a certificate that does not
  // verify: they are given up after the retry count.
  static bool RefusalMayPass(const KDException& e);
  static constexpr int kEmptyWriteWaitMs = 5000;  // a lone empty write waits for its contents
  static constexpr int kCacheFullPauseMs = 1000;
  static constexpr int kReportRows = 40;     // queued rows of the XML report
  static constexpr int kReportEntries = 41;  // queued entries of the report object
  static constexpr size_t kReportBytesPerOperation = 500;
  static constexpr size_t kReportQueuedBytesCap = 20000;
  static constexpr const char* kFailedUploadsFolder = "FailedUploads";
  static constexpr const char* kLegacyQueueLog = "2._-tmp.queuedoperations_-log.file";
  // A ChkDsk row's srcpath when the check is to fix what it finds.
  static constexpr const char* kFixConsistency = "fix";
  // The pair of a queued move's attributes that names where its source goes when the
  // move is given up ("" : the source is deleted).
  static constexpr const char* kReturnToPair = "returnTo";

  // Places where a test may act (a crash test kills the process there). Called on the
  // thread that gets there, with the operation's path.
  enum class TestPoint {
    kCopied,           // a write's copy is complete, its row not yet stored
    kAttributesTaken,  // a write takes a queued SetAttr's attributes, its row not yet stored
    kTaking,           // the thread is about to take the oldest operation
    kMidUpload,        // the first block of a queued upload went to the disk
    kUploaded,         // the disk has stored a queued upload, the queue not yet updated
    kImportStored,     // the 1.0 log's operations and copies are written, not yet committed
    kImportCommitted,  // they are committed; the log and the old copies' names not yet gone
  };
  using TestHook = std::function<void(TestPoint point, const char* path)>;
  // The thread's pauses (retry, offline, empty queue, empty write); the default sleeps
  // on KClock and ends early once a stop is requested (the offline wait also once the
  // queue is cleared).
  using Sleeper = std::function<void(int milliseconds)>;

  KestrelDiskAsync();
  ~KestrelDiskAsync() override;

  // Binds the disk (not owned; it must outlive the queue), loads its stored operations
  // and starts the thread.
  void Start(KestrelDiskBase* disk);
  // Stops the thread; a running operation is cancelled and stays queued with the rest.
  void Shutdown();
  // Drops every queued operation (and the copies of dropped writes) as the thread
  // reaches it; the one running is not interrupted.
  void ClearQueue();
  void SetWatcher(KestrelDiskAsyncWatcher* watcher) { watcher_.store(watcher, std::memory_order_release); }
  // Before Start.
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  void SetTestHook(TestHook hook) { hook_ = std::move(hook); }

  // Operations queued, the running one included.
  int QueuedCount() const { return queue_.Count(); }
  // The queued operations, oldest first (copies of the records).
  std::vector<QueuedOperation> QueuedOperations();
  // Where the copies of given-up uploads go, for every disk: "<cacheDirectory>/FailedUploads/".
  CStr FailedUploadsFolder() const;

  // ---- KestrelDiskAPI

  void CreateDirectory(const char* path, int64_t logID) override;
  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                int64_t logID) override;
  // Copies the bytes into the file cache and queues the upload; noCache, bytesWritten,
  // etag, logID and archiveOverride are not used.
  void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride) override;
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override;
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override;
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override;
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int64_t logID) override;
  void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) override;
  // Queued as a move that replaces nothing; given up, its source goes back (or away) on
  // the queue's thread.
  void MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) override;
  // Kept by the wrapped disk; Start resolves the notes an ended process left.
  void NoteSetAside(const char* aside, const char* destination, const char* origin) override;
  void EndSetAside(const char* aside) override;
  void ArchiveCleanup(int days) override;
  void CheckConsistency(bool fix) override;
  CStr GetOperationReportXML() override;
  OperationReport* GetOperationReport(OperationReport* report) override;
  bool HasAccess(int bits) override;
  // Waits for the operation the calling thread queued last (see KestrelDiskAPI): done,
  // superseded by a later write, or uploaded counts as carried out; given up or dropped
  // by ClearQueue throws the failure.
  bool AwaitLastChange(int timeoutMs) override;

 protected:
  void Run() override;

 private:
  // The queue: its recursive lock guards the links, the records' fields and the flags
  // of the records.
  class OperationQueue : public KestrelList<QueuedOperation, KFastMutex, 0> {
   public:
    KFastMutex& Mutex() { return lock_; }
  };
  // How a finished operation ended, for a caller awaiting it.
  struct Result {
    uint64_t ticket = 0;
    bool done = false;
    KDException error;  // when not done
  };
  static constexpr size_t kKeptResults = 256;

  // How an operation's execution ended.
  enum class Outcome {
    kDone,        // carried out
    kUploaded,    // a write carried out; its record already left the queue with its rows
    kSuperseded,  // skipped: a later operation of the queue replaces it
    kAborted,     // dropped by ClearQueue
    kFailed,      // given up
    kStays,       // the thread is stopping: it runs again after the next start
  };

  // ---- queueing (KestrelDiskAsync.cpp)
  QueuedOperation* NewRecord(int optype, const char* path, const char* srcpath);
  void Enqueue(QueuedOperation* record);
  bool MergeAttributes(const char* path, const CStr& attributes);
  QueuedOperation* FindQueuedSetAttr(const char* path);
  // Copies the source into the file; md5 gets the hex MD5 of the bytes.
  void CopyIntoCache(const char* path, int64_t size, DiskDataSource source, void* userData, bool noTracking, FILE* file,
                     CStr& md5);
  void QueueWrite(const char* path, int64_t size, const CStr* attributes, const char* copyName, FILE* file,
                  int64_t copyID, const CStr& md5);
  void QueueCopyMove(const char* source, const char* destination, bool overwrite, bool move, const CStr* attributes);
  void Hook(TestPoint point, const char* path);
  // The calling thread's last queued operation is this one.
  static void NoteQueued(const KestrelDiskAsync* queue, uint64_t ticket);
  // Kept for AwaitLastChange; before the record leaves the queue.
  void NoteResult(const QueuedOperation& record, bool done, const KDException* error);

  // ---- queued view (KestrelDiskAsyncView.cpp); with the queue's mutex held
  std::unique_ptr<DirectoryEntry> ResolveFile(CStr& path, QueuedOperation* newest, CStr& source);
  std::unique_ptr<DirectoryList> ResolveListing(const char* directory, QueuedOperation* newest);

  // ---- execution (KestrelDiskAsyncExecutor.cpp)
  Outcome ExecuteQueuedOperation(QueuedOperation& record, QueuedOperation*& later);
  Outcome CarryOut(QueuedOperation& record, const CStr& attributes, bool& emptyWaitDone, QueuedOperation*& later);
  void UploadFileFromCache(QueuedOperation& record, const CStr* attributes);
  bool IsSuperseded(const QueuedOperation& record, QueuedOperation*& later);
  void FinishOperation(QueuedOperation& record, Outcome outcome, QueuedOperation* later);
  bool ArchiveFailedUpload(QueuedOperation& record, CStr& archivePath);
  // A given-up move that names where its source goes back to.
  // A copy of a file given up: its source's bytes are kept in the failed-uploads folder
  // (reported there), or the failure to keep them is reported.
  void KeepRefusedCopy(const QueuedOperation& record);
  void ReturnRefusedMove(const QueuedOperation& record);
  void ReleaseRecord(QueuedOperation* record);
  void Pause(int milliseconds);
  bool Clearing() const { return clearing_.load(std::memory_order_acquire); }
  KestrelOnlineCheck& Online();
  int RetryLimit();

  // ---- rows after a lost database (KestrelDiskAsyncExecutor.cpp)
  void Notify(int cookie, std::unique_ptr<CacheDBLoss> loss) override;
  // With the queue's mutex: stores the records again when the database was replaced.
  void EnsureRowsCurrent();
  void RestoreLostOperations(const CacheDBLoss& loss);
  bool RestoreCopy(QueuedOperation& record, const std::vector<CacheDBLoss::LostCopy>& lostCopies);

  // ---- import of the 1.0 queue log (KestrelDiskAsyncImport.cpp)
  void ImportLegacyQueue();

  // ---- replaces an ended process left set aside (KestrelDiskAsyncExecutor.cpp): each
  // finished or put back through the queue, its note removed.
  void ResolveSetAsides();

  KestrelDiskBase* disk_ = nullptr;  // set by Start before the thread runs
  FileCache* files_ = nullptr;       // set by Start
  CacheDB* db_ = nullptr;            // set by Start
  std::atomic<KestrelDiskAsyncWatcher*> watcher_{nullptr};
  std::atomic<bool> started_{false};
  std::atomic<bool> clearing_{false};
  OperationQueue queue_;
  KSemaphore semaphore_{0};  // one signal per queued operation
  KestrelLASAlloc<QueuedOperation, KFastMutex> records_{25};
  uint64_t rowsGeneration_ = 0;                    // guarded by the queue's mutex
  std::mutex lossLock_;                            // taken last, briefly
  std::vector<CacheDBLoss::LostCopy> lostCopies_;  // guarded by lossLock_
  std::mutex resultsLock_;                         // taken last, briefly
  std::condition_variable resultsChanged_;
  std::deque<Result> results_;  // the newest last; guarded by resultsLock_
  int awaiting_ = 0;            // callers in AwaitLastChange; guarded by resultsLock_
  KDException failure_;         // the thread's: why it gave up its operation
  Sleeper sleeper_;             // set before Start
  TestHook hook_;               // set before Start
};
