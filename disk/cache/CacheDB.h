// CacheDB: an online disk's local database "cache.db" in the disk's cache folder: the
// bookkeeping of the file cache, the cached directory listings with their entries, a
// small key/value store and the persistent write-back queue (docs/cache-database.md).
//
// Threads: any thread; every operation holds the database mutex (recursive) for its
// whole run. The CacheEntry pool has its own lock. Lock order: directory locks and the
// file cache's lock come before the database mutex.
//
// A damaged file (SQLite "malformed" or "not a database") is moved aside to
// "<path>.corrupt" (an earlier one kept: then "<path>.corrupt.2", ".3" ...) and an
// empty database is opened in its place at once: at Open, or
// when an operation meets the damage (that operation still fails with
// xDatabaseCorrupt). The loss observers then hear which queued operations and queued
// upload copies went with the old file; while nobody has claimed them (the write-back
// queue does from its start to its shutdown) the losses are also kept, so a loss found
// before the queue starts (at Open, or by the file cache's first count) is not missed.
//
// Several operations form one transaction inside a Transaction scope (the operations
// nest in it); the write-back queue uses that so that a crash never splits a queue
// row from the copy it names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "disk/vocabulary/QueuedOperation.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/KestrelList.h"
#include "foundation/db/BaseDB.h"
#include "foundation/threads/KObservable.h"

struct DirectoryEntry;
class DirectoryList;
class CacheDB;

// Kinds of cacheentries rows.
enum CacheEntryType : int {
  kCacheEntryFile = 0,          // cached copy of a remote file
  kCacheEntryListing = 1,       // directory listing; its entries are direntries rows
  kCacheEntryIncoming = 2,      // temporary file being written into the cache
  kCacheEntryQueuedUpload = 3,  // local copy of a queued upload; path = its 32-character name
};

// The columns of one cacheentries row.
struct CacheRow {
  int64_t cacheID = 0;
  CStr path;
  CStr etag;              // any bytes; empty when not known
  int64_t lastCheck = 0;  // seconds since 1970; 0 forces a check at the next use
  int type = 0;           // CacheEntryType
  int64_t size = 0;
  bool dirty = false;  // a listing changed here and not yet published to storage
};

// One cacheentries row as a record. Records come from the database's pool and go back
// to it.
struct CacheEntry : KestrelListNode<1>, CacheRow {};

// Returns a record to its database's pool.
struct CacheEntryRelease {
  CacheDB* db = nullptr;
  void operator()(CacheEntry* entry) const;
};
using CacheEntryPtr = std::unique_ptr<CacheEntry, CacheEntryRelease>;

// Rows in query order; the records go back to the pool with the list.
class CacheEntryList : public KestrelList<CacheEntry, KNullMutex, 0> {
 public:
  explicit CacheEntryList(CacheDB& db) : db_(db) {}
  ~CacheEntryList() override;
  // Unlinks the first record and hands it over; null when the list is empty.
  CacheEntryPtr TakeFirst();

 private:
  CacheDB& db_;
};

// What a damaged database took with it.
struct CacheDBLoss {
  // A queued upload's copy (row type 3) whose row went with the file; its bytes stay in
  // "cf-<cacheID>.tmp".
  struct LostCopy {
    CStr name;  // the 32-character name a queued Write's srcpath gives
    int64_t cacheID = 0;
    int64_t size = 0;
  };

  CStr path;                                    // the database file, open again and empty
  CStr movedTo;                                 // the damaged file's new name; "" when it could not be moved
  std::vector<QueuedOperation> lostOperations;  // queued operations read back from the damaged file
  bool lostListComplete = false;                // the damaged file's queue could be read to its end
  std::vector<LostCopy> lostCopies;             // queued upload copies read back from the damaged file
};
using CacheDBLossObserver = IObserver<CacheDBLoss, int>;

// The key of keyvalues set while a process uses the disk ("1"), emptied when it stops the
// disk; set at the next start, the last process ended without stopping it.
constexpr const char* kDiskRunningKey = "diskRunning";
// The directories a flush touched whose change notice has not gone out yet ('\n'
// between paths).
constexpr const char* kUnannouncedKey = "unannouncedDirectories";

class CacheDB : public BaseDB {
 public:
  static constexpr const char* kFileName = "cache.db";
  static constexpr int kSchemaVersion = 1;
  // Longest "directory/name" that a stored entry may make, in bytes, less one.
  static constexpr unsigned kMaxEntryPath = 1024;

  CacheDB();
  ~CacheDB() override;

  // Opens (creating) the file; a damaged file is moved aside and replaced by an empty
  // database, and the loss is reported to the observers.
  void Open(const char* fileName) override;

  // Seconds since 1970 for every time the caches store and compare; the system clock
  // unless a test installs another (before any cache uses the database).
  using Clock = std::function<int64_t()>;
  void SetClock(Clock clock);
  int64_t Now() const;

  // Told after a damaged database was replaced, on the thread that found the damage,
  // without the database mutex.
  IObservable<CacheDBLoss, int>& LossObservers() { return lossObservers_; }
  // The losses kept since the last claim ended, in order; until UnclaimLosses no more
  // are kept (the claimant observes them).
  std::vector<std::unique_ptr<CacheDBLoss>> ClaimLosses();
  void UnclaimLosses();
  // How many damaged files were replaced so far; rows of queued operations belong to
  // the file of their generation.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // One transaction around every operation of this thread until Commit or the end of the
  // scope (which rolls back). Holds the database mutex meanwhile; a failed operation
  // inside dooms the whole transaction. Take the locks that come before the database
  // mutex (the file cache's) before the scope.
  class Transaction {
   public:
    Transaction(CacheDB& db, const char* label);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

   private:
    CacheDB& db_;
    const char* label_;
    bool open_ = false;
  };

  // ---- cacheentries

  CacheEntryPtr GetCacheEntry(const char* path);
  CacheEntryPtr GetCacheEntryByID(int64_t cacheID);
  // Hands each row of the type to the visitor, which owns the record; stops at the first
  // false. The visitor runs under the database mutex.
  void GetEntriesByType(int type, const std::function<bool(CacheEntryPtr)>& visitor);
  // Every row of the type; null when there is none.
  std::unique_ptr<CacheEntryList> GetEntriesByType(int type);
  std::unique_ptr<CacheEntryList> GetDirtyEntriesByType(int type);
  // The rows of the type strictly below the directory (its own row excluded); the path
  // prefix is compared exactly, whatever characters the names hold.
  std::unique_ptr<CacheEntryList> GetEntriesUnderPath(const char* directory, int type);
  int64_t GetTotalSizeByType(int type);

  void UpdateEntryCheckTime(int64_t cacheID, int64_t time);
  // Check time 0 for the path's row when it has that type.
  void ExpireCacheEntry(const char* path, int type);
  void ExpireCacheEntriesByType(int type);
  // Check time 0 and no version (so the next use fetches the rows again), dirty flags
  // kept.
  void DistrustCacheEntriesByType(int type);
  // The same for the entry of one path.
  void DistrustCacheEntry(const char* path, int type);
  // The row of oldPath takes newPath. A row of another id that held newPath is deleted
  // with its listing entries and returned (its file is the caller's to remove).
  CacheEntryPtr UpdateCacheEntryPath(const char* oldPath, const char* newPath);
  // A new row (not dirty); null etag: empty. Fails (xDatabaseFailure, SQLite code 19)
  // when the path has a row.
  int64_t AddFile(const char* path, int type, int64_t lastCheck, const CStr* etag, int64_t size);
  // Gives the cacheID's row the path, type, etag, size, check time now and clean. A row
  // of another id that held the path is deleted with its listing entries and returned;
  // oldSize receives the size the cacheID's row had (0 when it had none).
  CacheEntryPtr ReplaceFileEntry(const char* path, int64_t cacheID, const CStr* etag, int64_t size, int type,
                                 int64_t& oldSize);
  void UpdateCacheEntry(const CacheEntry& entry);
  // Every row strictly below oldDirectory moves below newDirectory; the directory's own
  // row stays. Rows that held the new paths are deleted with their listing entries and
  // returned (null when there were none).
  std::unique_ptr<CacheEntryList> RenamePath(const char* oldDirectory, const char* newDirectory);
  // The row and its listing entries; false when there was none. Of several threads
  // removing one row, exactly one is answered true: the one that disposes of its file.
  bool RemoveCacheEntry(const char* path);
  bool RemoveCacheEntryByID(int64_t cacheID);
  // Every row of the type; for listings every listing entry too.
  void RemoveCacheEntriesByType(int type);
  void MarkCacheEntryDirty(int64_t cacheID, bool dirty);
  // The path's row (when it has one) gets the etag and check time; nothing else changes.
  void UpdateEntryEtag(const char* path, const CStr& etag, int64_t time);
  // Ids of new rows stay above the given one (after a loss, so files named after old
  // ids are never taken for new rows).
  void ReserveCacheIDs(int64_t highestUsed);

  void FreeCacheEntry(CacheEntry* entry);

  // ---- listings

  // Replaces the directory's listing row and entries by a clean one checked now; null
  // list: no entries. Answers the new row's id.
  int64_t AddDirectoryList(const char* directory, const CStr& etag, const DirectoryList* list);
  // Adds or replaces the entry named by the leaf of entry.path.
  void AddUpdateDirectoryEntry(int64_t cacheID, const DirectoryEntry& entry);
  // A free-standing entry named directory + "/" + name; null when absent. A name that
  // would make that path kMaxEntryPath bytes or longer: xInvalidFilename.
  std::unique_ptr<DirectoryEntry> GetDatabaseDirectoryEntry(int64_t cacheID, const char* fileName,
                                                            const char* directory);
  // Every entry of the listing in name order (bytewise).
  std::unique_ptr<DirectoryList> GetDatabaseDirectoryListing(int64_t cacheID, const char* directory);
  void UpdateDirectoryEntryModifiedTime(int64_t cacheID, const char* fileName, int64_t time);
  void RemoveDirectoryEntry(int64_t cacheID, const char* fileName);

  // ---- keys and values

  void AddUpdateKeyValue(const char* key, const char* value);
  bool GetKeyValue(const char* key, CStr& value);
  void RemoveKeyValue(const char* key);
  // (key, value) of every key that begins with prefix (not empty), in key order.
  std::vector<std::pair<CStr, CStr>> GetKeyValuesStartingWith(const char* prefix);

  // ---- queued operations

  // Appends a record from the pool for every row, oldest first.
  void GetQueuedOperations(KestrelList<QueuedOperation, KFastMutex, 0>& queue,
                           KestrelLASAlloc<QueuedOperation, KFastMutex>& pool);
  // Stores the record; its new operationid (and the file's generation) is also written
  // into it.
  int64_t AddQueuedOperation(QueuedOperation& operation);
  void DeleteQueuedOperation(int64_t operationid);
  void UpdateQueuedOperationAttributes(int64_t operationid, const CStr& attributes, bool attrset);
  // The same for a record: nothing when its row was in a file since replaced (another
  // row of the new file may have its id).
  void DeleteQueuedOperation(const QueuedOperation& operation);
  void UpdateQueuedOperationAttributes(const QueuedOperation& operation);

 protected:
  void RegisterStatements() override;
  void ApplyPragmas() override;
  void CreateOrUpgradeSchema() override;

 private:
  class Operation;

  // Steps the statement; a failure becomes the exception its SQLite code calls for.
  bool StepStatement(StatementHolder& statement, const char* label);
  [[noreturn]] void RaiseDatabaseError(KDException& cause, const char* label);
  // Transactions nest: only the outermost level talks to SQLite.
  void Begin(const char* label);
  void Commit(const char* label);
  void Rollback();
  // What an Operation does at its start and end.
  void EnterOperation(const char* label);
  void LeaveOperation();

  CacheEntryPtr NewEntry();
  CacheEntryPtr ReadCacheEntry(StatementHolder& statement);
  std::unique_ptr<CacheEntryList> ReadEntryList(StatementHolder& statement, const char* label);
  // The rows of a query by type (statement index).
  std::unique_ptr<CacheEntryList> EntriesOfType(int index, int type);
  CacheEntryPtr SelectOneEntry(int index, const char* parameter, const char* text, int64_t number, const char* label);
  // True when the row was there.
  bool DeleteEntryRows(int64_t cacheID, const char* label);
  int64_t InsertEntry(const char* path, int type, int64_t lastCheck, const CStr& etag, int64_t size, const char* label);
  void InsertDirectoryEntry(int64_t cacheID, const DirectoryEntry& entry, const char* label);
  // Every field but the path.
  static void ReadDirectoryEntry(StatementHolder& statement, DirectoryEntry& entry);
  // directory + "/" + the stored name, or xInvalidFilename when that is too long.
  static CStr DirectoryEntryPath(StatementHolder& statement, const char* directory);

  // After a failed open: when the file's folder cannot be written (a read-only file
  // system, say), logs the failure and throws "xDatabaseCantOpen" with one sentence that
  // names the folder. Returns otherwise.
  static void ThrowIfFolderUnwritable(const char* fileName, const KDException& failure);
  // Moves the damaged file aside, reads what it can of its queue, opens a fresh file.
  // With the database mutex held; never throws.
  std::unique_ptr<CacheDBLoss> ReplaceDamagedFile() noexcept;
  void NotifyLoss(std::unique_ptr<CacheDBLoss> loss);

  // The answers of the two lookups every read of a file repeats (a row by its path, an
  // entry of a listing by its name), absent ones too, kept while the database holds what
  // it held when they were read: a row changed through the connection, a rollback or
  // the file opened again clears them. The file is opened in exclusive locking mode, so
  // no other connection changes it. Guarded by the mutex.
  static constexpr size_t kRememberedLimit = 4096;  // per table; a full one starts again
  // Clears what is remembered when the database may have changed since it was read.
  void CheckRemembered();
  static void CountRollback(void* db);
  std::unordered_map<std::string, std::optional<CacheRow>> rememberedRows_;
  std::unordered_map<std::string, std::unique_ptr<DirectoryEntry>> rememberedEntries_;
  int64_t rememberedChanges_ = -1;  // the connection's count of changed rows when they were read
  uint64_t rememberedStamp_ = 0;    // opens and rollbacks when they were read
  std::atomic<uint64_t> stamp_{1};  // counts opens and rollbacks

  KestrelLASAlloc<CacheEntry, KFastMutex> pool_{25};
  Clock clock_;
  KObservable<CacheDBLoss, int, 0> lossObservers_;
  int depth_ = 0;                   // nested operations of the thread holding the mutex; guarded by the mutex
  int transactionDepth_ = 0;        // nested transactions; guarded by the mutex
  bool transactionDoomed_ = false;  // an inner level rolled back; guarded by the mutex
  std::vector<std::unique_ptr<CacheDBLoss>> unclaimedLosses_;  // guarded by the mutex
  bool lossesClaimed_ = false;                                 // guarded by the mutex
  std::atomic<uint64_t> generation_{0};
  bool damageFound_ = false;    // guarded by the mutex
  bool damagedAtOpen_ = false;  // guarded by the mutex
};
