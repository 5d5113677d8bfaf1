// FileCache: local copies of an online disk's file contents, one file per copy in the
// disk's cache folder ("cf-<cache id>.tmp") and one row of the cache database per copy
// (docs/cache-database.md). Copies older than the check interval are re-validated
// against storage before use; the bytes of cached remote files are kept under a limit
// by evicting old copies nobody has open; temporary files take data being received and
// are committed under a path when it is complete. Once per start its thread
// ("FileCache") moves the copies of the legacy cache layout into this one.
//
// Threads: any thread may call every operation but Init, StopThread and the destructor
// (the disk's own). The cache's recursive lock guards the size count and is held for a
// whole eviction pass; it comes before the database mutex. Open counts have their own
// locks. Of the threads that remove one copy, the one whose removal of the row succeeds
// deletes the file and counts its bytes off. The database must outlive the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

#include "disk/cache/CacheDB.h"
#include "disk/cache/CountedKeyTable.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/threads/AsyncThread.h"

class IDirectoryProvider;

class FileCache : public KFastMutex, public AsyncThread, private CacheDBLossObserver {
 public:
  static constexpr int kEvictionCandidates = 20;
  static constexpr int kCopyPiece = 4096;
  static constexpr int kKeptDescriptors = 16;

  // The online-disk path of a legacy ".file" cache file's name; false when the name is
  // not one (the 1.0 format's object names).
  using LegacyNameParser = std::function<bool(const char* fileName, CStr& path)>;

  FileCache();
  ~FileCache() override;

  // Stores the values, removes the temporary files of an earlier run and counts the
  // cached bytes. checkInterval: seconds after which a copy is re-validated (-1 never);
  // maxBytes: the limit (0 none). With a legacy name parser and a legacy cache ("0.dir")
  // in the folder, starts the migration thread. cacheFolder ends with "/".
  void Init(IDirectoryProvider* validator, CacheDB* database, const char* cacheFolder, int checkInterval,
            int64_t maxBytes, LegacyNameParser legacyNames = nullptr);
  void SetCheckInterval(int seconds);
  // Enforces the new limit at once.
  void SetMaxCacheSize(int64_t bytes);
  void StopThread();

  // ---- reading

  // The copy of the path opened "rb", or null when there is none (or it is no longer
  // current, when validate asks for a check). cacheID receives its id, etag its version.
  // Close it with CloseFile; an open copy is never evicted.
  FILE* OpenFile(const char* path, bool validate, int64_t& cacheID, CStr* etag = nullptr);
  // The same opened "r+b" and positioned at the end.
  FILE* OpenFileForUpdate(const char* path, bool validate, int64_t& cacheID, CStr* etag = nullptr);
  void CloseFile(FILE* file, int64_t cacheID);
  // The path's copy as a descriptor to read by position (pread), or -1 when there is
  // none, after the same re-validation. size receives its length now. Up to
  // kKeptDescriptors of them stay open between reads, each for its copy's cache id
  // (a copy is replaced under a new id, changed in place only under its own); whatever
  // deletes a copy closes its kept descriptor once the file is gone (at once, or when
  // its last reader gives it back), and a descriptor whose file was removed is never
  // handed out. Give it back with CloseDescriptor; an open copy is never evicted.
  int OpenDescriptor(const char* path, bool validate, int64_t& cacheID, int64_t& size);
  void CloseDescriptor(int fd, int64_t cacheID);
  // The local file of the path's copy after the same re-validation; false when none.
  bool GetCachedFilePath(const char* path, bool validate, CStr& localPath);

  // ---- writing

  // A new temporary file (row of type 2, counted open); xFileOpenFailed when the file
  // cannot be created.
  FILE* CreateTempFile(int64_t& cacheID);
  // Closes the temporary file. With commit and a path, its row takes the path, etag and
  // type, and any earlier copy of the path is deleted; otherwise the file and row go.
  void CloseTempFile(FILE* file, int64_t cacheID, bool commit, const char* path, const CStr* etag, int type);

  // ---- maintenance

  // Deletes the file (or renames it to moveTo) and lowers the count by size.
  void DeleteCachedFile(int64_t cacheID, int64_t size, const char* moveTo);
  // The path's row and file (the file renamed to moveTo when given).
  void RemoveFile(const char* path, const char* moveTo = nullptr);
  // The copy of from becomes the copy of to.
  void MoveFile(const char* from, const char* to);
  // A new copy of to with from's bytes (when from is cached); etag null: from's.
  void CopyFile(const char* from, const char* to, const CStr* etag);
  // Every cached copy strictly below the directory.
  void RemoveFilesUnder(const char* directory);
  void Clear();
  // Every copy, or the path's, is re-validated at its next validated use.
  void Expire();
  void ExpireFile(const char* path);

  // Evicts old copies until needed more bytes fit under the limit.
  void CheckCacheSize(int64_t needed);
  // True when size more bytes fit under the limit, or size alone is at least the limit.
  bool HasRoomFor(int64_t size);

  CStr GetCacheFilePath(int64_t cacheID) const;
  // The cache folder, ending with "/".
  const CStr& Folder() const { return folder_; }
  int64_t CacheSize();
  int CheckInterval() const { return checkInterval_.load(std::memory_order_relaxed); }
  int64_t MaxCacheSize() const { return maxBytes_.load(std::memory_order_relaxed); }
  bool IsOpen(int64_t cacheID) { return openCounts_.Contains(cacheID); }

 protected:
  void Run() override;

 private:
  struct OpenCount : KestrelListNode<1> {
    int64_t key = 0;
    int count = 0;
  };

  FILE* OpenCachedFile(const char* path, bool validate, const char* mode, int64_t& cacheID, CStr* etag);
  // The kept descriptor of a copy: in use by readers, or idle (users 0).
  struct KeptDescriptor {
    int64_t cacheID = 0;  // 0: a free slot
    int fd = -1;
    int users = 0;
    uint64_t lastUse = 0;
    bool dropped = false;  // its copy went: closed when the last reader gives it back
  };
  // The copy's file row (validated as OpenCachedFile does), counted open; null when none.
  CacheEntryPtr OpenCachedRow(const char* path, bool validate);
  // Closes the kept descriptor of the copy (or marks it for closing by its last reader).
  void ForgetDescriptor(int64_t cacheID);
  // Gives a reader's descriptor back; drop: its slot is closed with its last reader.
  void GiveBack(int fd, int64_t cacheID, bool drop);
  void ForgetAllDescriptors();
  void AddOpenFile(int64_t cacheID) { openCounts_.Acquire(cacheID); }
  void ReleaseOpenFile(int64_t cacheID);
  void AddToSize(int64_t delta);
  void CleanupIncomingFiles();
  // Files named after cache ids that the database no longer knows (after a loss):
  // new ids are kept above the highest such name.
  void ReserveIdsAboveFiles();
  // After the database was replaced by an empty one.
  void Notify(int cookie, std::unique_ptr<CacheDBLoss> loss) override;
  void MigrateLegacyFile(const char* name, const CStr& localPath, const CStr& path);

  IDirectoryProvider* validator_ = nullptr;  // set by Init before any use
  CacheDB* db_ = nullptr;                    // set by Init before any use
  CStr folder_;                              // set by Init before any use
  LegacyNameParser legacyNames_;             // set by Init before the thread starts
  std::atomic<int> checkInterval_{120};
  std::atomic<int64_t> maxBytes_{0};
  int64_t cacheSize_ = 0;  // bytes of copies of type 0, as recorded; guarded by the cache's lock
  CountedKeyTable<OpenCount, int64_t, 10> openCounts_{10, 25};
  std::mutex keptLock_;                    // the kept descriptors; taken after every other lock
  KeptDescriptor kept_[kKeptDescriptors];  // guarded by keptLock_
  uint64_t keptClock_ = 0;                 // guarded by keptLock_: the last use's number
};
