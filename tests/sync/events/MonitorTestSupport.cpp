/*
 * Gives monitor tests a disk configuration, an observer that stores events, and a fixture that
 * turns a manual clock into predictable event windows. Tests change real files; the fixture waits
 * until the monitor has taken in the notices, moves the clock to close the window, and compares
 * the delivered events as text lines. A change in the sentinel folder follows the test's own
 * changes and shows that earlier events have arrived. The observer is filled by the monitor's
 * thread and read by the test's, so its list is locked and handed out as copies.
 */
#include "tests/sync/events/MonitorTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileWatch.h"
#include "tests/support/Eventually.h"

TestSyncBucket::TestSyncBucket(int bucketID) {
  bucket_ = new BucketConfig;
  root_.AddBucket(bucket_);
  bucket_->bucketID.Set(bucketID);
}

void TestSyncBucket::AddFolder(const std::string& directoryName, const std::string& basePath) {
  auto* folder = new BackupDirectoryConfig;
  folder->directoryName.Set(directoryName.c_str());
  folder->basePath.Set(basePath.c_str());
  bucket_->syncConfig.Append(folder);
}

void RecordingSyncObserver::Notify(int, std::unique_ptr<SyncFileSystemEvent> event) {
  std::lock_guard<std::mutex> guard(lock_);
  // Stores a copy; the event itself is freed when this returns.
  events_.push_back(*event);
}

std::vector<SyncFileSystemEvent> RecordingSyncObserver::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

size_t RecordingSyncObserver::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_.size();
}

void RecordingSyncObserver::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

// For example, a plain event for "/t/Sync/sub" in bucket 7 reads
// "/t/Sync/sub|/Docs/sub|1|1|1|-|7".
std::string Describe(const SyncFileSystemEvent& e) {
  return std::string(e.localPath.View()) + "|" + std::string(e.remotePath.View()) + "|" + std::to_string(e.fse) + "|" +
         std::to_string(e.type) + "|" + std::to_string(e.side) + "|" + (e.rescan ? "rescan" : "-") + "|" +
         std::to_string(e.bucketID);
}

std::vector<std::string> Describe(const std::vector<SyncFileSystemEvent>& events) {
  std::vector<std::string> lines;
  for (const SyncFileSystemEvent& e : events) lines.push_back(Describe(e));
  return lines;
}

// A failed assertion here leaves only this helper; the calling test goes on, marked as failed.
void MakeFolders(const std::string& path) { ASSERT_TRUE(CreateDirectoryTree(path.c_str())) << path; }

void WriteBytes(const std::string& path, int count) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (int i = 0; i < count; i++) ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

// Nothing is watched yet: the test adds its folders and then calls WatchBucket itself.
void MonitorFixture::SetUp() {
  RecordingLogTest::SetUp();
  MakeFolders(Path("Sentinel/s"));
  WriteBytes(Path("Sentinel/s/mark"));
  bucket_.AddFolder(Path("Sentinel"), "/Sentinel/");
  monitor_.AddObserver(&observer_, 0);
}

void MonitorFixture::TearDown() {
  // The thread must end before its observer is removed and the watch fault, which may refer to the
  // test's locals, is cleared.
  monitor_.Stop();
  monitor_.RemoveObserver(&observer_);
  SetWatchAddFault(nullptr);
  RecordingLogTest::TearDown();
}

void MonitorFixture::Settle() {
  ASSERT_TRUE(Eventually([&] { return monitor_.NoticesHandled(); }));
}

std::vector<std::string> MonitorFixture::Window() {
  // Changes must be in the current window before the clock moves, or they would slip into a later
  // one.
  Settle();
  clock_.Advance(OsxFsEventsMonitor::kWindowMilliseconds);
  // Touching the mark raises one notice, so its change cannot straddle two windows and
  // leave one open once its event is seen.
  const std::string sentinel = Path("Sentinel/s");
  EXPECT_EQ(utimensat(AT_FDCWD, (sentinel + "/mark").c_str(), nullptr, 0), 0);
  Settle();
  clock_.Advance(OsxFsEventsMonitor::kWindowMilliseconds);
  std::vector<std::string> before;
  const bool seen = Eventually([&] {
    // The condition is tried again on a fresh copy of the events, so lines from the last try must
    // go.
    before.clear();
    for (const SyncFileSystemEvent& e : observer_.Events()) {
      if (e.localPath.View() == sentinel) return true;
      before.push_back(Describe(e));
    }
    return false;
  });
  EXPECT_TRUE(seen) << "the sentinel's change was not reported";
  observer_.Clear();
  return before;
}

// The clock moves on while the monitor is still catching up, so it may end several windows past
// the event; tests can rely only on a least elapsed time. More than count events may come back.
std::vector<std::string> MonitorFixture::Collect(size_t count) {
  for (int i = 0; i < 2000 && observer_.Count() < count; i++) {
    clock_.Advance(OsxFsEventsMonitor::kWindowMilliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<SyncFileSystemEvent> events = observer_.Events();
  EXPECT_GE(events.size(), count);
  observer_.Clear();
  return Describe(events);
}

int MonitorFixture::LinesWith(const std::string& text) const {
  int n = 0;
  for (const std::string& line : events_.Lines())
    if (line.find(text) != std::string::npos) n++;
  return n;
}
