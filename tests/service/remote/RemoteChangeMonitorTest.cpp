// The remote change monitor: which disk changes become sync events, with which paths.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "service/remote/CloudSyncFsEventsMonitor.h"
#include "tests/support/CatchKD.h"

namespace {

using Words = std::vector<std::string>;

// Records every event as "side|type|rescan|fse|local|remote|destLocal|destRemote".
class RecordingSyncObserver : public IObserver<SyncFileSystemEvent, int> {
 public:
  // A new file on disk 7 reads "2|4|-|2|/home/u/Docs/a.txt|/Docs/a.txt|||7": side 2, type 4, no
  // rescan, fse 2, the local and remote paths, two empty destination paths, and the disk's id as
  // the last field.
  void Notify(int, std::unique_ptr<SyncFileSystemEvent> e) override {
    std::lock_guard<std::mutex> lock(lock_);
    words_.push_back(std::to_string(e->side) + "|" + std::to_string(e->type) + "|" + (e->rescan ? "rescan" : "-") +
                     "|" + std::to_string(e->fse) + "|" + e->localPath.c_str() + "|" + e->remotePath.c_str() + "|" +
                     e->destLocalPath.c_str() + "|" + e->destRemotePath.c_str() + "|" + std::to_string(e->bucketID));
  }
  // Swapping empties the record, so each case sees just the events of its own change.
  Words Take() {
    std::lock_guard<std::mutex> lock(lock_);
    Words out;
    out.swap(words_);
    return out;
  }

 private:
  std::mutex lock_;
  Words words_;
};

// The least a watched disk needs here: an id, which change events name as their cookie, and a list
// of sync folders.
class FakeBucket : public ISyncBucket {
 public:
  explicit FakeBucket(int id) { config.bucketID.value = id; }
  void AddFolder(const char* local, const char* remote) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.value = local;
    folder->basePath.value = remote;
    config.syncConfig.Append(folder);
  }
  BucketConfig* GetBucketConfig() override { return &config; }
  BucketConfig config;
};

class RemoteChangeMonitorTest : public ::testing::Test {
 protected:
  // One folder is given without a closing '/' and one with it, on both the local and the remote
  // side, so the cases can show that neither form yields a doubled or a missing separator.
  void SetUp() override {
    disk_.AddFolder("/home/u/Docs", "/Docs");
    disk_.AddFolder("/home/u/Pics/", "/Media/Pics/");
    monitor_.AddObserver(&observer_, 0);
    monitor_.WatchBucket(&disk_);
  }
  // observer_ is declared after monitor_ and so destroyed before it; removing it here keeps the
  // monitor from holding a pointer to a dead observer.
  void TearDown() override { monitor_.RemoveObserver(&observer_); }

  // oldPath is the source of a move and stays empty for the other kinds of change; path is where
  // the file is afterwards.
  static std::unique_ptr<FileChangeEvent> Change(const char* path, int kind, int change, const char* oldPath = "") {
    auto event = std::make_unique<FileChangeEvent>(path, kind, change, kChangeSourceLocal);
    event->oldPath = oldPath;
    return event;
  }

  FakeBucket disk_{7};
  CloudSyncFsEventsMonitor monitor_{nullptr};
  RecordingSyncObserver observer_;
};

TEST_F(RemoteChangeMonitorTest, DiskChangesBecomeSyncEvents) {
  struct Case {
    const char* what;
    int cookie;
    const char* path;
    const char* oldPath;
    int kind;
    int change;
    Words expected;
  };
  // The rest of the path after the folder's base is put behind its local directory: "/Docs/a.txt"
  // less "/Docs" leaves "/a.txt", giving "/home/u/Docs/a.txt". A base matches whole components
  // only, so "/Docsx/a.txt" belongs to no folder. A move within a folder is one event with its
  // destination in the last two paths, while a move between folders is two, the old path's first.
  // A temporary sync name gives no event, even when it is only the old path of a move.
  const Case cases[] = {
      {"a new file", 7, "/Docs/a.txt", "", kChangeKindFile, kChangeCreated,
       {"2|4|-|2|/home/u/Docs/a.txt|/Docs/a.txt|||7"}},
      {"a notice: folder modified", 7, "/Docs/sub", "", kChangeKindDirectory, kChangeChanged,
       {"2|1|rescan|1|/home/u/Docs/sub|/Docs/sub|||7"}},
      {"the folder's root", 7, "/Docs", "", kChangeKindDirectory, kChangeChanged,
       {"2|1|rescan|1|/home/u/Docs|/Docs|||7"}},
      {"a base path with its '/'", 7, "/Media/Pics/x.jpg", "", kChangeKindFile, kChangeDeleted,
       {"2|2|-|2|/home/u/Pics/x.jpg|/Media/Pics/x.jpg|||7"}},
      {"a root with its '/'", 7, "/Media/Pics", "", kChangeKindDirectory, kChangeChanged,
       {"2|1|rescan|1|/home/u/Pics|/Media/Pics|||7"}},
      {"a move inside", 7, "/Docs/b.txt", "/Docs/a.txt", kChangeKindFile, kChangeMoved,
       {"2|3|-|2|/home/u/Docs/a.txt|/Docs/a.txt|/home/u/Docs/b.txt|/Docs/b.txt|7"}},
      {"a move out", 7, "/Other/a.txt", "/Docs/a.txt", kChangeKindFile, kChangeMoved,
       {"2|4|-|2|/home/u/Docs/a.txt|/Docs/a.txt|||7"}},
      {"a move in", 7, "/Docs/a.txt", "/Other/a.txt", kChangeKindFile, kChangeMoved,
       {"2|2|-|2|/home/u/Docs/a.txt|/Docs/a.txt|||7"}},
      {"a move across folders", 7, "/Media/Pics/a.jpg", "/Docs/a.jpg", kChangeKindFile, kChangeMoved,
       {"2|4|-|2|/home/u/Docs/a.jpg|/Docs/a.jpg|||7", "2|2|-|2|/home/u/Pics/a.jpg|/Media/Pics/a.jpg|||7"}},
      {"a sync download's temporary file", 7, "/Docs/.a.txt.$$$syncing$$$", "", kChangeKindFile, kChangeCreated, {}},
      {"a temporary file moved into place", 7, "/Docs/a.txt", "/Docs/.a.txt.$$$restoring$$$", kChangeKindFile,
       kChangeMoved, {}},
      {"an unwatched disk", 8, "/Docs/a.txt", "", kChangeKindFile, kChangeCreated, {}},
      {"outside every folder", 7, "/Other/a.txt", "", kChangeKindFile, kChangeCreated, {}},
      {"a sibling sharing the root's letters", 7, "/Docsx/a.txt", "", kChangeKindFile, kChangeCreated, {}},
      {"a path climbing out", 7, "/Docs/../etc/passwd", "", kChangeKindFile, kChangeChanged, {}},
      {"an empty component", 7, "/Docs//a", "", kChangeKindFile, kChangeChanged, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cookie picks the disk by its id: 7 is disk_, and 8 matches nothing, so that case stays
    // empty although its path would fit.
    monitor_.OnFileChangeEvent(c.cookie, Change(c.path, c.kind, c.change, c.oldPath));
    EXPECT_EQ(observer_.Take(), c.expected);
  }
}

TEST_F(RemoteChangeMonitorTest, AnUnwatchedDiskGivesNothingAndNullIsRefused) {
  // Sync folders are counted, not disks: disk_ alone gives 2. Adding a disk with one folder and
  // dropping disk_ leaves 1.
  EXPECT_EQ(monitor_.WatchedCount(), 2);
  FakeBucket other(9);
  other.AddFolder("/home/u/Other", "/Other");
  monitor_.WatchBucket(&other);
  monitor_.UnwatchBucket(&disk_);
  EXPECT_EQ(monitor_.WatchedCount(), 1);
  monitor_.OnFileChangeEvent(7, Change("/Docs/a.txt", kChangeKindFile, kChangeCreated));
  monitor_.OnFileChangeEvent(9, Change("/Other/a.txt", kChangeKindFile, kChangeCreated));
  // Both changes were sent, but the one for disk 7 left no trace, so the single event also proves
  // that unwatching one disk spares the other.
  EXPECT_EQ(observer_.Take(), Words{"2|4|-|2|/home/u/Other/a.txt|/Other/a.txt|||9"});
  // The second disk is local to this test and dies before TearDown, so the monitor lets go of it
  // here.
  monitor_.Stop();
  EXPECT_EQ(monitor_.WatchedCount(), 0);

  // The casts choose between the two overloads, which a bare nullptr could not do. The plus signs
  // turn the lambdas into plain function pointers, because the elements of the list must share one
  // type.
  for (auto call : {+[](CloudSyncFsEventsMonitor& m) { m.WatchBucket(static_cast<ISyncBucket*>(nullptr)); },
                    +[](CloudSyncFsEventsMonitor& m) { m.UnwatchBucket(static_cast<ISyncBucket*>(nullptr)); },
                    +[](CloudSyncFsEventsMonitor& m) { m.WatchBucket(static_cast<BucketManager*>(nullptr)); },
                    +[](CloudSyncFsEventsMonitor& m) { m.UnwatchBucket(static_cast<BucketManager*>(nullptr)); }}) {
    // The monitor is already stopped here, and null is still refused, with the same code and text
    // from each of the four calls.
    KDException e = CatchKD([&] { call(monitor_); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(e.errorDetails, "bucket != NULL");
  }
}

}  // namespace
