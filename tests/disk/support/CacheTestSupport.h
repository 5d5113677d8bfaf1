// Shared by the cache tests: an in-memory storage that stands behind the caches as their
// IDirectoryProvider (directories with version tags and entries, file objects, touches,
// injected failures), a settable clock for the database, and small helpers.
// FakeStorage may be used from any thread; the rest from the test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IDirectoryProvider.h"
#include "tests/support/QueryRows.h"

class FakeStorage : public IDirectoryProvider {
 public:
  struct Entry {
    bool isDirectory = false;
    int64_t size = 0;
    int64_t modifiedTime = 0;
  };

  // A directory (its parents are not implied) with a fresh version tag and no entries.
  void AddDirectory(const std::string& path);
  void RemoveDirectory(const std::string& path);
  // An entry in a directory's listing (the directory must exist); the version stays.
  void AddEntry(const std::string& directory, const std::string& name, const Entry& entry);
  // An entry leaves a directory's listing; the version stays.
  void RemoveEntry(const std::string& directory, const std::string& name);
  // Another computer changed the directory: a new version tag.
  void ChangeElsewhere(const std::string& path);
  std::string Etag(const std::string& path);
  // A file object's version and time, for the file cache's checks.
  void SetFileObject(const std::string& path, const std::string& etag, int64_t modifiedTime);

  // The next listing of the path reports that it had to be repaired (mustFlush).
  void RepairOnNextListing(const std::string& path);
  // Touches of the path throw an exception with this code (0: succeed again).
  void FailTouch(const std::string& path, int code);
  // Called at the start of every touch, before a failure is thrown (any thread).
  void OnTouch(std::function<void(const std::string&)> hook);
  // Called at the start of every version check of a directory or file object.
  void OnObjectCheck(std::function<void(const std::string&)> hook);

  int Listings() const { return listings_.load(); }
  int ObjectChecks() const { return objectChecks_.load(); }
  std::vector<std::string> Touched();
  void ResetCounts();

  std::unique_ptr<DirectoryList> FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) override;
  bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) override;
  void TouchDirectory(const char* path, CStr& etag) override;

 private:
  struct Directory {
    std::string etag;
    std::map<std::string, Entry> entries;
  };
  struct FileObject {
    std::string etag;
    int64_t modifiedTime = 0;
  };
  std::string NewEtagLocked();

  std::mutex lock_;
  std::map<std::string, Directory> directories_;           // guarded by lock_
  std::map<std::string, FileObject> files_;                // guarded by lock_
  std::map<std::string, int> failTouch_;                   // guarded by lock_
  std::map<std::string, bool> repair_;                     // guarded by lock_
  std::vector<std::string> touched_;                       // guarded by lock_
  std::function<void(const std::string&)> onTouch_;        // guarded by lock_ (called without it)
  std::function<void(const std::string&)> onObjectCheck_;  // guarded by lock_ (called without it)
  int64_t nextEtag_ = 1;                                   // guarded by lock_
  std::atomic<int> listings_{0};
  std::atomic<int> objectChecks_{0};
};

// Seconds for CacheDB::SetClock, moved by hand.
class SecondsClock {
 public:
  explicit SecondsClock(int64_t start = 1700000000) : now_(start) {}
  CacheDB::Clock Function() {
    return [this] { return now_.load(); };
  }
  int64_t Now() const { return now_.load(); }
  void Advance(int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<int64_t> now_;
};

// Records every loss a CacheDB reports.
class RecordingLossObserver : public CacheDBLossObserver {
 public:
  void Notify(int cookie, std::unique_ptr<CacheDBLoss> loss) override;
  std::vector<CacheDBLoss> Losses();

 private:
  std::mutex lock_;
  std::vector<CacheDBLoss> losses_;  // guarded by lock_
};

// "name" of each entry's path leaf, in list order.
std::vector<std::string> LeafNames(const DirectoryList& list);
