// kd-test-labels: threads
// The local monitor while Watch, Unwatch and Stop race its thread and a stream of changes
// (run under ThreadSanitizer too), and Stop while an observer needs the monitor mutex.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "sync/events/OsxFsEventsMonitor.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadState.h"
#include "tests/sync/events/MonitorTestSupport.h"

namespace {

// Two threads start and stop the monitor while others change files, move the clock and query it.
// How many events arrive depends on timing, so the test checks only that those that came belong to
// the right disk.
TEST(OsxFsEventsMonitorRace, WatchUnwatchAndStopRaceTheThreadAndChanges) {
  ManualClock clock;
  TempDir tmp;
  const std::string a1 = tmp.File("A1"), a2 = tmp.File("A2"), b = tmp.File("B");
  for (const std::string& folder : {a1 + "/x", a2, b + "/y"}) MakeFolders(folder);
  TestSyncBucket diskA(7), diskB(8);
  diskA.AddFolder(a1, "/A1/");
  diskA.AddFolder(a2, "/A2/");
  diskB.AddFolder(b, "/B/");
  RecordingSyncObserver observer;
  OsxFsEventsMonitor monitor(nullptr);
  monitor.AddObserver(&observer, 0);

  std::atomic<bool> done{false};
  GuardedThread writer([&] {
    // The remainders keep the set of names small, so the same paths are changed, made and removed
    // over and over.
    for (int i = 0; !done; i++) {
      WriteBytes(a1 + "/x/f" + std::to_string(i % 7));
      WriteBytes(b + "/y/g" + std::to_string(i % 5));
      const std::string folder = a2 + "/d" + std::to_string(i % 3);
      mkdir(folder.c_str(), 0755);
      WriteBytes(folder + "/h");
      // Moves a folder from one sync folder of disk A into the other, then removes it, so the next
      // round finds the name free. Round 0 moves "A2/d0" to "A1/moved".
      rename(folder.c_str(), (a1 + "/moved").c_str());
      unlink((a1 + "/moved/h").c_str());
      rmdir((a1 + "/moved").c_str());
    }
  });
  GuardedThread ticker([&] {
    while (!done) {
      // Half a window at a time, so windows end between changes as well as after them.
      clock.Advance(OsxFsEventsMonitor::kWindowMilliseconds / 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  GuardedThread watchA([&] {
    for (int i = 0; i < 60; i++) {
      monitor.WatchBucket(&diskA);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      monitor.UnwatchBucket(&diskA);
    }
  });
  GuardedThread watchB([&] {
    for (int i = 0; i < 60; i++) {
      monitor.WatchBucket(&diskB);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      // Stops the monitor for both disks, so it also cuts into whatever watchA is doing at that
      // moment.
      monitor.Stop();
    }
  });
  GuardedThread finder([&] {
    while (!done) {
      monitor.FindWatchFolder((a1 + "/x").c_str());
      monitor.NoticesHandled();
    }
  });
  // The two watchers end by themselves after 60 rounds; the other three run until done is set, so
  // they are joined after it.
  watchA.join();
  watchB.join();
  done = true;
  writer.join();
  ticker.join();
  finder.join();

  // Still needed after the last Stop in watchB: a later WatchBucket in watchA may have started the
  // thread again, and removing disk A leaves disk B's folder in place.
  monitor.Stop();
  // Observers are called on the monitor's thread only, and it has ended.
  EXPECT_TRUE(ThreadsNamed("SyncFsEventsMonitor").empty()) << "events may come after Stop returned";
  for (const SyncFileSystemEvent& e : observer.Events()) {
    const std::string local(e.localPath.View()), remote(e.remotePath.View());
    if (e.bucketID == 8) {
      EXPECT_EQ(local.substr(0, b.size()), b) << local;
      EXPECT_EQ(remote.substr(0, 2), "/B") << remote;
    } else {
      EXPECT_EQ(e.bucketID, 7);
      EXPECT_TRUE(local.substr(0, a1.size()) == a1 || local.substr(0, a2.size()) == a2) << local;
    }
  }
  monitor.RemoveObserver(&observer);
}

// An observer that needs the monitor mutex while the monitor is being stopped: Stop must
// join the thread without holding that mutex.
class MutexNeedingObserver : public IObserver<SyncFileSystemEvent, int> {
 public:
  explicit MutexNeedingObserver(OsxFsEventsMonitor& monitor) : monitor_(monitor) {}
  void Notify(int, std::unique_ptr<SyncFileSystemEvent> event) override {
    // Only the first event takes part; later ones return at once and cannot delay the stop. The
    // flag is set on entry, so the test knows that the monitor's thread is inside this call.
    if (notified_.exchange(true)) return;
    // Stop is under way: its thread waits (to join this one, or for a mutex).
    EXPECT_TRUE(Eventually([&] { return stopper_.load() != 0 && WaitsOnFutex(stopper_.load()); }));
    // If Stop held the mutex while joining, this lookup would wait for Stop and Stop for this
    // thread, and neither would end.
    monitor_.FindWatchFolder(event->localPath.c_str());
  }
  std::atomic<bool> notified_{false};
  // Zero until that thread has stored its kernel id, which is what the futex check looks up.
  std::atomic<pid_t> stopper_{0};  // the thread that stops the monitor

 private:
  OsxFsEventsMonitor& monitor_;
};

TEST(OsxFsEventsMonitorRace, StopWhileAnObserverNeedsTheMonitorMutex) {
  ManualClock clock;
  TempDir tmp;
  MakeFolders(tmp.File("Sync"));
  TestSyncBucket disk;
  disk.AddFolder(tmp.File("Sync"), "/Docs/");
  OsxFsEventsMonitor monitor(nullptr);
  MutexNeedingObserver observer(monitor);
  monitor.AddObserver(&observer, 0);
  monitor.WatchBucket(&disk);
  WriteBytes(tmp.File("Sync/f"));
  // The write must be taken in before the clock moves, so that this one step makes its event due.
  ASSERT_TRUE(Eventually([&] { return monitor.NoticesHandled(); }));
  clock.Advance(OsxFsEventsMonitor::kWindowMilliseconds);
  ASSERT_TRUE(Eventually([&] { return observer.notified_.load(); }));

  // Stop runs on a thread of its own, so that the test can notice when it hangs.
  std::future<void> stopped = std::async(std::launch::async, [&] {
    observer.stopper_ = pid_t(syscall(SYS_gettid));
    monitor.Stop();
  });
  if (!Eventually([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    fprintf(stderr, "Stop did not return: it holds the monitor mutex while it joins the thread\n");
    // Returning is no way out here: the destructor of a future from std::async waits for its task,
    // so a deadlocked Stop would hang the test.
    std::abort();
  }
  EXPECT_FALSE(monitor.IsRunning());
  monitor.RemoveObserver(&observer);
}

}  // namespace
