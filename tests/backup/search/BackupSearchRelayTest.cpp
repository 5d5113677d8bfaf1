// kd-test-labels: threads
// The search relay: a walk on a thread of its own, delivered in order to a collector on
// the caller's thread; stops, failures on either side, a walk far ahead of a slow
// collector, and the walk thread's filesystem identity.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/search/BackupSearchRelay.h"
#include "config/BackupDirectoryConfig.h"
#include "foundation/port/KestrelPortSystem.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Every report as one line: kind, folder, name, the record's numbers and the reason.
class Recorder : public BackupSearchFileFinder {
 public:
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    Add("file", folder, entry, reason);
    if (stopAt && lines.size() == stopAt) stop = true;
    if (throwAt && lines.size() == throwAt) throw std::runtime_error("collector failed");
  }
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool&) override {
    Add("dir", folder, entry, reason);
    return !(refuseAt && lines.size() == refuseAt);
  }

  void Add(const char* kind, const char* folder, const KFoundFile& e, int reason) {
    lines.push_back(std::string(kind) + " " + folder + "|" + e.fileName + " " + std::to_string(e.fileAttributes) + " " +
                    std::to_string(e.fileSize) + " " + std::to_string(e.deviceID) + " " +
                    std::to_string(e.deviceFileID) + " " + std::to_string(e.modifiedTime) + " " +
                    std::to_string(e.createTime) + " " + (accessTimes ? std::to_string(e.lastAccessTime) : "-") + " " +
                    std::to_string(e.uid) + " " + std::to_string(e.gid) + " " + std::to_string(e.nLinks) + " " +
                    std::to_string(reason));
  }

  std::vector<std::string> lines;
  bool accessTimes = true;
  size_t stopAt = 0;
  size_t refuseAt = 0;
  size_t throwAt = 0;
};

// A walk of count made-up entries: every 7th a folder, a new folder text every 50
// entries, one long name. It stops when the collector says so and can fail after
// failAfter entries. walkedTo counts the entries it reported.
struct MadeUpWalk {
  size_t count;
  size_t failAfter = 0;
  size_t* walkedTo = nullptr;

  bool operator()(BackupSearchFileFinder& collector) const {
    KFoundFile e;
    for (size_t i = 0; i < count; i++) {
      if (failAfter && i == failAfter) throw std::runtime_error("walk failed");
      const std::string folder = "/top/folder" + std::to_string(i / 50);
      const std::string name = i == 3 ? std::string(KFoundFile::kMaxNameLength, 'n') : "entry" + std::to_string(i);
      std::snprintf(e.fileName, sizeof e.fileName, "%s", name.c_str());
      e.fileAttributes = i % 7 == 0 ? KFoundFile::kTypeFolder | 0755 : KFoundFile::kTypeFile | 0644;
      e.fileSize = int64_t(i) * 1000 + 1;
      e.deviceID = 0x801;
      e.deviceFileID = int64_t(i) + (int64_t(1) << 40);
      e.modifiedTime = 1700000000 + int64_t(i);
      e.createTime = e.modifiedTime - 5;
      e.lastAccessTime = e.modifiedTime + 5;
      e.uid = 1000 + uint32_t(i % 3);
      e.gid = 100;
      e.nLinks = int32_t(i % 4) + 1;
      bool stop = false;
      if (i % 7 == 0) {
        if (!collector.OnDirectory(folder.c_str(), e, int(i % 6), stop)) stop = true;
      } else {
        collector.OnFile(folder.c_str(), e, int(i % 6), stop);
      }
      if (walkedTo) *walkedTo = i + 1;
      if (stop) return false;
    }
    return true;
  }
};

TEST(BackupSearchRelay, DeliversWhatTheWalkReportsInItsOrder) {
  // Empty, shorter than one batch, exactly one, and more than the queue holds at once.
  const size_t queue = BackupSearchRelay::kBatchEntries * BackupSearchRelay::kMaxBatches;
  for (size_t count : {size_t(0), size_t(5), BackupSearchRelay::kBatchEntries, queue * 2 + 3}) {
    SCOPED_TRACE(count);
    Recorder direct;
    EXPECT_TRUE(MadeUpWalk{count}(direct));
    Recorder relayed;
    BackupSearchRelay relay(MadeUpWalk{count});
    EXPECT_TRUE(relay.Deliver(relayed));
    EXPECT_EQ(relayed.lines, direct.lines);
  }
}

TEST(BackupSearchRelay, ACollectorThatStopsEndsTheWalk) {
  const size_t count = BackupSearchRelay::kBatchEntries * BackupSearchRelay::kMaxBatches * 3;
  struct Case {
    const char* how;
    size_t stopAt, refuseAt;
  };
  for (const Case& c : {Case{"stop", 300, 0}, Case{"refused folder", 0, 15}}) {
    SCOPED_TRACE(c.how);
    size_t walkedTo = 0;
    Recorder r;
    r.stopAt = c.stopAt;
    r.refuseAt = c.refuseAt;
    {
      BackupSearchRelay relay(MadeUpWalk{count, 0, &walkedTo});
      EXPECT_FALSE(relay.Deliver(r));
    }
    EXPECT_EQ(r.lines.size(), c.stopAt ? c.stopAt : c.refuseAt);
    // The walk stopped once its queue was full, well before its end.
    EXPECT_LT(walkedTo, count);
  }
}

TEST(BackupSearchRelay, FailuresOfEitherSidePassThrough) {
  {
    // The walk fails: the entries before the failure come first.
    const MadeUpWalk failing{1000, 400};
    Recorder r;
    BackupSearchRelay relay(failing);
    EXPECT_THROW(relay.Deliver(r), std::runtime_error);
    Recorder direct;
    EXPECT_THROW(failing(direct), std::runtime_error);
    EXPECT_EQ(r.lines, direct.lines);
  }
  {
    // The collector fails while the walk waits on a full queue: the relay still ends.
    size_t walkedTo = 0;
    Recorder r;
    r.throwAt = 10;
    const size_t count = BackupSearchRelay::kBatchEntries * BackupSearchRelay::kMaxBatches * 3;
    BackupSearchRelay relay(MadeUpWalk{count, 0, &walkedTo});
    EXPECT_THROW(relay.Deliver(r), std::runtime_error);
    EXPECT_EQ(r.lines.size(), 10u);
    EXPECT_LT(walkedTo, count);
  }
  {
    // Never delivered: the destructor stops a walk that waits on a full queue.
    const size_t count = BackupSearchRelay::kBatchEntries * BackupSearchRelay::kMaxBatches * 3;
    BackupSearchRelay relay(MadeUpWalk{count});
  }
}

// A real folder walk reports the same through the relay as on the caller's thread.
TEST(BackupSearchRelay, AFolderSearchReportsAsWhenWalkedDirectly) {
  TempDir dir("relay");
  const std::string top = dir.Path() + "/top";
  for (int d = 0; d < 6; d++) {
    const std::string folder = top + "/d" + std::to_string(d) + (d % 2 ? "/inner" : "");
    fs::create_directories(folder);
    for (int f = 0; f < 70; f++) WriteWholeFile(folder + "/f" + std::to_string(f) + (f % 9 ? ".txt" : ".tmp"), "x");
  }
  symlink("d0", (top + "/link").c_str());
  BackupDirectoryConfig config;
  config.directoryName.value = top.c_str();
  config.excludeFilesWildcard.value.Add("*.tmp");
  const auto walk = [&config](BackupSearchFileFinder& collector) {
    BackupDirectorySearch search(&config, false);
    return search.Search(&collector, false, nullptr, false, true, true, true);
  };
  // Listing a folder may set its access time, so a second walk can see a later one.
  Recorder direct;
  direct.accessTimes = false;
  ASSERT_TRUE(walk(direct));
  ASSERT_GT(direct.lines.size(), 400u);
  Recorder relayed;
  relayed.accessTimes = false;
  BackupSearchRelay relay(walk);
  EXPECT_TRUE(relay.Deliver(relayed));
  EXPECT_EQ(relayed.lines, direct.lines);
}

// The walk thread reads with the ids of the thread that made the relay.
TEST(BackupSearchRelay, TheWalkRunsWithTheCallersFilesystemIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  TempDir dir("relayids");
  const std::string top = dir.Path() + "/top";
  fs::create_directories(top + "/closed");
  WriteWholeFile(top + "/open.txt", "x");
  WriteWholeFile(top + "/closed/secret.txt", "x");
  chmod(dir.Path().c_str(), 0755);
  chmod(top.c_str(), 0755);
  chmod((top + "/closed").c_str(), 0700);
  BackupDirectoryConfig config;
  config.directoryName.value = top.c_str();
  const auto walk = [&config](BackupSearchFileFinder& collector) {
    BackupDirectorySearch search(&config, false);
    return search.Search(&collector, false, nullptr, false, true, true, true);
  };
  Recorder relayed;
  {
    ScopedFsIdentity nobody(65534, 65534);
    ASSERT_TRUE(nobody.Active());
    BackupSearchRelay relay(walk);
    relay.Deliver(relayed);
  }
  ASSERT_FALSE(relayed.lines.empty());
  for (const std::string& line : relayed.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
