// DirectoryCache: the listings of an online disk's directories, kept in the disk's cache
// database and answered from there. A listing older than the check interval is first
// compared with storage through its directory object's version tag (ETag), and listed
// again when another computer changed it. A listing changed here is marked dirty; the
// cache's thread ("DirectoryCache") regularly touches each dirty directory's object in
// storage, so other computers learn of the change, marks it clean and hands the paths
// it flushed to its observers. It flushes only while the computer is online.
//
// Threads: any thread may call every operation but Start, Stop and the destructor (the
// disk's own, from one thread). Operations on one directory path are serialised by a
// lock of that path (recursive; paths whose hashes are equal share one); the lock comes
// before the database mutex. Lookups and updates work whether or not the thread runs.
// The provider and the database must outlive the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/cache/CountedKeyTable.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KObservable.h"

class CacheDB;
class DirectoryList;
class IDirectoryProvider;
class KestrelOnlineCheck;
struct DirectoryEntry;

// Receives the paths of every flush pass (its own copy), with the cookie it registered
// with (the disk's bucket id); the folder sync publishes them as change notices.
using FlushedDirectoriesObserver = IObserver<KestrelStringArray, int>;

class DirectoryCache : public AsyncThread {
 public:
  static constexpr int kMinimumPeriod = 5;     // seconds; shorter periods are raised to it
  static constexpr int kNotifyDelayMs = 5000;  // pause between a pass's touches and its notice

  DirectoryCache();
  // Stops the thread without a final flush.
  ~DirectoryCache() override;

  // Stores the provider, the database and the periods (-1: never; below 5: 5) and starts
  // the thread. expirySeconds: age after which a listing is compared with storage;
  // flushSeconds: period of the background flush. online: the check asked before each
  // flush (null: the process's own).
  void Start(IDirectoryProvider* provider, CacheDB* database, int expirySeconds, int flushSeconds,
             KestrelOnlineCheck* online = nullptr);
  // Start without the thread: lookups, updates and explicit flushes only.
  void Configure(IDirectoryProvider* provider, CacheDB* database, int expirySeconds, int flushSeconds,
                 KestrelOnlineCheck* online = nullptr);
  void SetPeriods(int expirySeconds, int flushSeconds);
  // Stops the thread; then, unless flushing is off, flushes once more on the caller's
  // thread (without the pause before the notice).
  void Stop();

  // One flush pass: touches every dirty directory and tells the observers. Never throws;
  // failures are reported as warnings under ReportKey and the rows stay dirty. The pass
  // ends early when a network failure finds the computer offline.
  void FlushDirtyDirectories();

  // Forgets every listing.
  void Clear();
  // Every listing is compared with storage at its next use.
  void Expire();
  // Every listing is fetched again at its next use, whatever its version says (after a
  // process stopped without closing the disk: what it stored last may be in no listing
  // and may not have changed any version yet); a listing still to be published stays so.
  void Distrust();
  // The same for the listing of one directory.
  void Distrust(const char* path);

  // The entry name of the directory, listing the directory from storage when it is not
  // cached; null when either does not exist.
  std::unique_ptr<DirectoryEntry> GetEntry(const char* directory, const char* name);
  // The directory's listing (the caller's); null when the directory does not exist.
  std::unique_ptr<DirectoryList> GetListing(const char* directory);
  // Adds or replaces the entry (named by the leaf of its path) in the directory's listing,
  // marks it dirty and gives the directory's own entry in its parent the current time.
  void AddOrUpdateEntry(const char* directory, const DirectoryEntry& entry);
  // The same for removing the entry name.
  void RemoveEntry(const char* directory, const char* name);
  // Another computer changed the directory: its listing is fetched again at its next use.
  // A listing holding changes of this computer not yet announced stays dirty (and is
  // announced with the new listing); a clean one is forgotten.
  void ChangedElsewhere(const char* path);
  // Forgets the path's listing; InvalidateTree also every listing below it.
  void Invalidate(const char* path);
  void InvalidateTree(const char* path);
  // A new version tag for the path's listing, checked now.
  void SetEtag(const char* path, const CStr& etag);
  // An empty, clean listing checked now (after a directory was created); its row id.
  int64_t ResetListing(const char* path, const CStr& etag);
  // The listing of oldPath and every row below it move to newPath.
  void MoveListing(const char* oldPath, const char* newPath, const CStr& etag);
  // Clears the dirty mark of the path's listing (nothing for a clean or missing one);
  // etag (when given) replaces its version, refreshTime sets its check time to now.
  void MarkClean(const char* path, bool refreshTime, const CStr* etag);

  IObservable<KestrelStringArray, int>& FlushObservers() { return observers_; }
  // Written into every exception a flush reports, so its messages can be cleared together.
  int ReportKey() const { return reportKey_; }
  int ExpirySeconds() const { return expirySeconds_.load(std::memory_order_relaxed); }
  int FlushSeconds() const { return flushSeconds_.load(std::memory_order_relaxed); }
  // Directory locks in use (tests).
  int LocksInUse() const { return locks_.InUse(); }
  // The pause of a flush pass between its touches and its notice (tests shorten it).
  void SetNotifyDelay(int milliseconds) { notifyDelayMs_.store(milliseconds, std::memory_order_relaxed); }

 protected:
  void Run() override;

 private:
  struct LockRecord : KestrelListNode<1> {
    uint32_t key = 0;
    int count = 0;
    KFastMutex mutex;
  };
  using LockTable = CountedKeyTable<LockRecord, uint32_t, 5>;

  // Holds the lock of one directory path for its scope.
  class DirectoryLocker {
   public:
    DirectoryLocker(LockTable& table, const char* path);
    ~DirectoryLocker();
    DirectoryLocker(const DirectoryLocker&) = delete;
    DirectoryLocker& operator=(const DirectoryLocker&) = delete;

   private:
    LockTable& table_;
    uint32_t key_;
  };

  enum class Pause { kOnThread, kOnCaller, kNone };

  static int ClampPeriod(int seconds);
  // The listing's row id, fetching the listing from storage when it is not cached or
  // has changed there; 0 when the directory does not exist. A listing fetched is handed
  // to fetched when asked for. The caller holds the directory's lock.
  int64_t LookupListing(const char* path, std::unique_ptr<DirectoryList>* fetched);
  void UpdateEntry(const char* directory, const DirectoryEntry* entry, const char* name);
  // Forgets the cached listings below path that lie in no folder of its listing just
  // fetched (every one when list is null: the directory is gone).
  void DropListingsOutside(const char* path, const DirectoryList* list);
  void FlushPass(Pause pause);
  // Notes in the database the directories of a pass whose notice has not gone out.
  void NoteUnannounced(const std::vector<std::string>& paths);
  void Require() const;

  const int reportKey_;
  bool started_ = false;                    // used by the owner's thread only
  IDirectoryProvider* provider_ = nullptr;  // set by Start before any use
  CacheDB* db_ = nullptr;                   // set by Start before any use
  KestrelOnlineCheck* online_ = nullptr;    // set by Start before any use
  std::atomic<int> expirySeconds_{-1};
  std::atomic<int> flushSeconds_{-1};
  std::atomic<int> notifyDelayMs_{kNotifyDelayMs};
  LockTable locks_{5, 25};
  KObservable<KestrelStringArray, int, 0> observers_;
};
