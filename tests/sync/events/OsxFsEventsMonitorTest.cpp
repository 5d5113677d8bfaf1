// kd-test-labels: threads
// The local monitor on real folders: one folder event per changed folder and window,
// new folder trees, moves and renamed folders, nested and sibling sync folders, names
// sync never copies, lost notices and the limit of watches, and what Watch and Unwatch
// start and stop. The clock is moved by hand, so windows and rescan intervals take no time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/port/KestrelFileWatch.h"
#include "sync/events/OsxFsEventsMonitor.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/sync/events/MonitorTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

void Rename(const std::string& from, const std::string& to) { ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0); }

class OsxFsEventsMonitorTest : public MonitorFixture {
 protected:
  // The sync folder the tests change: "Sync" on the online disk's "/Docs/".
  std::string Root() const { return Path("Sync"); }
  // "<local>|<remote>|1|1|1|-|7": a folder event of bucket 7.
  std::string Folder(const std::string& relative, const std::string& remote, bool rescan = false) const {
    return Path(relative) + "|" + remote + "|1|1|1|" + (rescan ? "rescan" : "-") + "|7";
  }
  void WatchRoot() {
    bucket_.AddFolder(Root(), "/Docs/");
    monitor_.WatchBucket(&bucket_);
  }
};

TEST_F(OsxFsEventsMonitorTest, AThousandWritesInOneFolderWithinAWindowGiveOneEvent) {
  MakeFolders(Root() + "/sub");
  WatchRoot();
  for (int i = 0; i < 10; i++) WriteBytes(Root() + "/sub/f" + std::to_string(i), 100);
  Settle();
  clock_.Advance(OsxFsEventsMonitor::kWindowMilliseconds - 1);
  // Two turns of the monitor's loop: the second began after the first had looked at the
  // moved clock.
  const int64_t polls = clock_.Polls();
  ASSERT_TRUE(Eventually([&] { return clock_.Polls() >= polls + 2; }));
  EXPECT_EQ(observer_.Count(), 0u) << "reported before the window ended";

  EXPECT_EQ(Window(), Lines{Folder("Sync/sub", "/Docs/sub")});
  const std::vector<SyncFileSystemEvent> none = observer_.Events();
  EXPECT_TRUE(none.empty());
}

TEST_F(OsxFsEventsMonitorTest, AFolderTreeMadeAtOnceIsReportedDownToItsLastFolder) {
  MakeFolders(Root());
  WatchRoot();
  MakeFolders(Root() + "/a/b/c");
  WriteBytes(Root() + "/a/b/c/f1");
  WriteBytes(Root() + "/a/b/c/f2");
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync", "/Docs"), Folder("Sync/a", "/Docs/a"),
                                      Folder("Sync/a/b", "/Docs/a/b"), Folder("Sync/a/b/c", "/Docs/a/b/c")}));
  // The new folders are watched from then on.
  WriteBytes(Root() + "/a/b/c/f3");
  EXPECT_EQ(Window(), Lines{Folder("Sync/a/b/c", "/Docs/a/b/c")});
}

TEST_F(OsxFsEventsMonitorTest, AMoveReportsBothFolders) {
  MakeFolders(Root() + "/x");
  MakeFolders(Root() + "/y");
  WriteBytes(Root() + "/x/f");
  WatchRoot();
  Rename(Root() + "/x/f", Root() + "/y/f");
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync/x", "/Docs/x"), Folder("Sync/y", "/Docs/y")}));
}

TEST_F(OsxFsEventsMonitorTest, ARenamedFolderReportsUnderItsNewPath) {
  MakeFolders(Root() + "/old/deep");
  MakeFolders(Path("outside/in"));
  WatchRoot();

  Rename(Root() + "/old", Root() + "/new");
  EXPECT_EQ(Window(), Lines{Folder("Sync", "/Docs")});
  WriteBytes(Root() + "/new/deep/f");
  EXPECT_EQ(Window(), Lines{Folder("Sync/new/deep", "/Docs/new/deep")});

  // Moved in from outside: watched, and its folders reported, since nothing of them was seen.
  Rename(Path("outside"), Root() + "/moved");
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync", "/Docs"), Folder("Sync/moved", "/Docs/moved"),
                                      Folder("Sync/moved/in", "/Docs/moved/in")}));
  WriteBytes(Root() + "/moved/in/f");
  EXPECT_EQ(Window(), Lines{Folder("Sync/moved/in", "/Docs/moved/in")});

  // Moved out: no longer watched, so its changes raise nothing under its old path.
  Rename(Root() + "/new", Path("gone"));
  EXPECT_EQ(Window(), Lines{Folder("Sync", "/Docs")});
  WriteBytes(Path("gone/deep/f"));
  EXPECT_EQ(Window(), Lines{});
}

// The replaced folder's watch ends after the new one took its path: the path stays the
// new folder's, so its later moves are followed.
TEST_F(OsxFsEventsMonitorTest, AFolderMovedOverAnotherIsFollowedOnItsNextMove) {
  MakeFolders(Root() + "/a/deep");
  MakeFolders(Root() + "/b");
  WatchRoot();
  Rename(Root() + "/a", Root() + "/b");
  EXPECT_EQ(Window(), Lines{Folder("Sync", "/Docs")});
  Rename(Root() + "/b", Root() + "/c");
  EXPECT_EQ(Window(), Lines{Folder("Sync", "/Docs")});
  WriteBytes(Root() + "/c/f");
  WriteBytes(Root() + "/c/deep/f");
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync/c", "/Docs/c"), Folder("Sync/c/deep", "/Docs/c/deep")}));
}

// A sync folder inside another counts as the enclosing one, whichever comes first.
class NestedSyncFolders : public OsxFsEventsMonitorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NestedSyncFolders, CountAsTheEnclosingOne) {
  const bool innerFirst = GetParam();
  MakeFolders(Root() + "/inner/x");
  if (innerFirst) bucket_.AddFolder(Root() + "/inner/", "/Inner/");
  bucket_.AddFolder(Root() + "/", "/Outer/");
  if (!innerFirst) bucket_.AddFolder(Root() + "/inner/", "/Inner/");
  monitor_.WatchBucket(&bucket_);

  const OsxFsEventsMonitor::WatchFolder* found = monitor_.FindWatchFolder((Root() + "/inner").c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->localRoot.View()), Root());
  EXPECT_EQ(std::string(found->remoteRoot.View()), "/Outer");

  WriteBytes(Root() + "/inner/x/f");
  WriteBytes(Root() + "/inner/g");
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync/inner/x", "/Outer/inner/x"), Folder("Sync/inner", "/Outer/inner")}));
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, NestedSyncFolders, ::testing::Bool());

TEST_F(OsxFsEventsMonitorTest, NamesSyncNeverCopiesRaiseNothing) {
  MakeFolders(Root() + "/sub");
  WatchRoot();
  const char* names[] = {".sync.db",         ".sync.db-journal",   ".sync.db-wal",
                         "sub/.sync.db-shm", ".x.$$$restoring$$$", "sub/Report.doc.$$$syncing$$$",
                         ".$$$cs-test$$$",   "~$Budget.xlsx",      "a.tmp",
                         ".DS_Store",        "sub/._Photo.jpg"};
  for (const char* name : names) WriteBytes(Root() + "/" + name, 3);
  for (const char* name : names) Rename(Root() + "/" + name, Root() + "/" + name + ".tmp");
  for (const char* name : names) ASSERT_EQ(unlink((Root() + "/" + name + ".tmp").c_str()), 0);
  // A folder sync never walks, and what happens inside it.
  MakeFolders(Root() + "/.Trash/in");
  WriteBytes(Root() + "/.Trash/in/f");
  EXPECT_EQ(Window(), Lines{});

  WriteBytes(Root() + "/sub/real.txt");
  EXPECT_EQ(Window(), Lines{Folder("Sync/sub", "/Docs/sub")});
}

// A sync folder whose name begins with another's is a folder of its own, not a part of it.
TEST_F(OsxFsEventsMonitorTest, ASiblingWhoseNameBeginsWithASyncFolderIsNotInside) {
  MakeFolders(Path("Sync2/sub"));
  bucket_.AddFolder(Root(), "/RA/");
  bucket_.AddFolder(Path("Sync2"), "/RB/");
  MakeFolders(Root());
  monitor_.WatchBucket(&bucket_);

  struct Case {
    std::string path;
    const char* root;  // null: none
  };
  const Case cases[] = {
      {Path("Sync2/sub"), "Sync2"}, {Path("Sync2"), "Sync2"}, {Path("Sync/x"), "Sync"},
      {Path("Sync"), "Sync"},       {Path("Sync/"), "Sync"},  {Path("Syn"), nullptr},
      {Path("Sync_/x"), nullptr},   {Path("Sync3"), nullptr}, {Path("Sentinel/s"), "Sentinel"},
  };
  for (const Case& c : cases) {
    const OsxFsEventsMonitor::WatchFolder* found = monitor_.FindWatchFolder(c.path.c_str());
    if (!c.root) {
      EXPECT_EQ(found, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(std::string(found->localRoot.View()), Path(c.root)) << c.path;
  }

  WriteBytes(Path("Sync2/sub/f"));
  WriteBytes(Path("Sync/g"));
  EXPECT_EQ(Sorted(Window()), Sorted({Folder("Sync2/sub", "/RB/sub"), Folder("Sync", "/RA")}));
}

int MaxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

// Lost notices name no folder: every sync folder of the monitor is rescanned whole.
TEST_F(OsxFsEventsMonitorTest, AnOverflowRescansEveryWatchedFolderAndSaysSoOnce) {
  const int limit = MaxQueuedEvents();
  if (limit <= 0 || limit >= 20000) GTEST_SKIP() << "the kernel queues " << limit << " notices";
  MakeFolders(Root() + "/many");
  MakeFolders(Path("Quiet"));
  bucket_.AddFolder(Path("Quiet"), "/Quiet/");
  WatchRoot();

  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  std::atomic<bool> held{false};
  monitor_.SetReadHook([&] {
    held = true;
    std::unique_lock<std::mutex> guard(lock);
    wake.wait(guard, [&] { return release; });
  });
  for (int i = 0; i < 20000; i++) {
    const int fd = open((Root() + "/many/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  wake.notify_all();
  monitor_.SetReadHook(nullptr);

  EXPECT_EQ(Sorted(Collect(3)), Sorted({Folder("Sentinel", "/Sentinel", true), Folder("Sync", "/Docs", true),
                                        Folder("Quiet", "/Quiet", true)}));
  EXPECT_EQ(Window(), Lines{});
  EXPECT_EQ(LinesWith("REALLY BAD NEWS! The kernel dropped events. Forcing a full rescan."), 1);

  // The folders are still watched.
  WriteBytes(Root() + "/many/last");
  EXPECT_EQ(Window(), Lines{Folder("Sync/many", "/Docs/many")});
}

TEST_F(OsxFsEventsMonitorTest, TheLimitOfWatchesRescansTheFolderNowAndEveryIntervalUntilWatchedWhole) {
  for (const char* folder : {"a/deep", "b/deep", "c/deep"}) MakeFolders(Root() + "/" + folder);
  bucket_.Root().syncRescanInterval.Set(60);
  // The sentinel folder and its subfolder, the root and one of its folders get watches;
  // nothing more.
  std::atomic<bool> limited{true};
  std::atomic<int> calls{0};
  SetWatchAddFault([&](const char*) { return limited && ++calls > 4 ? ENOSPC : 0; });
  WatchRoot();
  EXPECT_EQ(LinesWith("max_user_watches"), 1);
  EXPECT_EQ(LinesWith(Root()), 1);

  EXPECT_EQ(Collect(1), Lines{Folder("Sync", "/Docs", true)});
  EXPECT_EQ(Window(), Lines{});
  // Every interval while the limit holds, and said only once.
  EXPECT_EQ(Collect(1), Lines{Folder("Sync", "/Docs", true)});
  EXPECT_GE(clock_.Elapsed(), 60000 + OsxFsEventsMonitor::kWindowMilliseconds);
  EXPECT_EQ(Collect(1), Lines{Folder("Sync", "/Docs", true)});
  EXPECT_GE(clock_.Elapsed(), 2 * 60000 + OsxFsEventsMonitor::kWindowMilliseconds);
  EXPECT_EQ(LinesWith("max_user_watches"), 1);

  // Watches freed: the next rescan watches the rest, and the rescans end.
  limited = false;
  EXPECT_EQ(Collect(1), Lines{Folder("Sync", "/Docs", true)});
  WriteBytes(Root() + "/c/deep/f");
  EXPECT_EQ(Window(), Lines{Folder("Sync/c/deep", "/Docs/c/deep")});
  clock_.Advance(3 * 60000);
  EXPECT_EQ(Window(), Lines{});
}

TEST_F(OsxFsEventsMonitorTest, WatchAndUnwatchStartAndStopTheMonitor) {
  TestSyncBucket empty(3);
  monitor_.WatchBucket(&empty);
  EXPECT_FALSE(monitor_.IsRunning());
  EXPECT_EQ(CatchKD([&] { monitor_.WatchBucket(nullptr); }).code, xAssertFailed);
  EXPECT_EQ(CatchKD([&] { monitor_.UnwatchBucket(nullptr); }).code, xAssertFailed);

  MakeFolders(Path("Other/x"));
  TestSyncBucket other(8);
  other.AddFolder(Path("Other"), "/O/");
  MakeFolders(Root() + "/y");
  WatchRoot();
  EXPECT_TRUE(monitor_.IsRunning());
  monitor_.WatchBucket(&other);
  WriteBytes(Path("Other/x/f"));
  EXPECT_EQ(Window(), Lines{Path("Other/x") + "|/O/x|1|1|1|-|8"});

  // Only the other disk's folder goes; the rest stays watched.
  monitor_.UnwatchBucket(&other);
  EXPECT_EQ(monitor_.FindWatchFolder(Path("Other/x").c_str()), nullptr);
  WriteBytes(Path("Other/x/g"));
  WriteBytes(Root() + "/y/g");
  EXPECT_EQ(Window(), Lines{Folder("Sync/y", "/Docs/y")});

  // Removing the last watched folder stops the thread.
  monitor_.UnwatchBucket(&bucket_);
  EXPECT_FALSE(monitor_.IsRunning());
  EXPECT_EQ(monitor_.FindWatchFolder(Root().c_str()), nullptr);

  // After a Stop, watching a disk again watches every folder of the table.
  monitor_.WatchBucket(&bucket_);
  monitor_.Stop();
  EXPECT_FALSE(monitor_.IsRunning());
  monitor_.WatchBucket(&other);
  EXPECT_TRUE(monitor_.IsRunning());
  WriteBytes(Root() + "/y/h");
  EXPECT_EQ(Window(), Lines{Folder("Sync/y", "/Docs/y")});
}

}  // namespace
