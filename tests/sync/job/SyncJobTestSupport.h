// Shared by the sync job's tests: a recording stand-in of the sync manager, and a fixture
// with a temporary local sync folder "<temp>" synced with "/Sync" of an online disk (in
// memory or on s3rver), with helpers to change either side and read the state database.
// Used on the test thread; the host's flags may be set from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "sync/events/SyncFileSystemEvent.h"
#include "sync/job/SyncJob.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/PlainDisk.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/TempDir.h"

// A memory disk whose listings of one folder fail a given number of times.
class ListingFaultDisk : public PlainMemoryDisk {
 public:
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override;
  // A factory for DiskTest::factory_ (retries without pauses).
  static BucketManagerStandIn::Factory Factory();

  std::string failPath;
  int failures = 0;
  int failed = 0;
};

class TestSyncHost : public SyncJobHost {
 public:
  explicit TestSyncHost(std::string cache) : cache_(std::move(cache)) {}
  const std::atomic<bool>& AbortFlag() const override { return abort; }
  const char* CacheDirectory() const override { return cache_.c_str(); }
  void ResetSyncFolderDatabase(const char* localRoot) override { resets.push_back(localRoot); }
  void DeleteSyncDatabaseSideFiles(const char*) override {}
  void SyncFoldersChanged(const char*) override {}
  void Pause(int seconds) override { pauses.push_back(seconds); }
  // Runs onWait first, when set; then waits as the sync manager does: while the online
  // check says offline and the abort flag is clear, a second at a time (on the current
  // clock). Answers the abort flag.
  bool WaitUntilOnline() override;

  std::atomic<bool> abort{false};
  std::vector<std::string> resets;
  std::vector<int> pauses;
  int waits = 0;
  std::function<void()> onWait;

 private:
  std::string cache_;
};

// Relative path -> bytes of every file, "name/" -> "" of every folder.
using SyncTree = std::map<std::string, std::string>;

class SyncJobTest : public DiskTest {
 public:
  static constexpr int64_t kOld = 1000000000;

  // The online-check stand-in, answering "OK" at the start of each test.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static HttpStandin& OnlineCheck() { return online_->Standin(); }

  void SetUp() override;
  void TearDown() override;
  // Between the disk's settings and its start: where a test puts a proxy in front.
  virtual void BeforeDiskStart() {}

  std::string Local(const std::string& relative) const { return local_.File(relative); }
  void WriteLocal(const std::string& relative, const std::string& bytes, int64_t mtime);
  // A remote file below /Sync as an uploader leaves it: its time and MD5 as attributes.
  void WriteRemote(const std::string& relative, const std::string& bytes, int64_t mtime);
  void EnsureRemoteFolders(const std::string& path);
  void RemoveLocal(const std::string& relative);
  void RemoveRemote(const std::string& relative);
  static std::string Md5Of(const std::string& path);

  // The local tree without the state database's files, and the remote tree below /Sync.
  SyncTree LocalTree();
  SyncTree RemoteTree();
  // The lastmodified of the path's row; 0 without one.
  int64_t Row(const std::string& relative);

  // A folder event of the local side for the relative folder.
  std::unique_ptr<SyncFileSystemEvent> FolderEvent(const std::string& relative, bool rescan);

  TempDir local_{"kdsync"};
  BackupDirectoryConfig folder_;
  std::unique_ptr<TestSyncHost> host_;

 private:
  static inline std::unique_ptr<OnlineCheckStandin> online_;
};

std::string Describe(const SyncTree& tree);

// A user and group id nobody has here, for sync folders of another user.
inline constexpr uid_t kOtherUid = 64123;
inline constexpr gid_t kOtherGid = 64123;
// Empty when a test may act as that user (it runs as root and the ids are unused), else
// why not.
std::string WhyNoOtherUser();
// Makes the folder 0755 and gives it, with everything below it (links themselves), to
// the other user.
void GiveToOtherUser(const std::string& folder);

// Whole runs of the folder, each described by its plan.
class SyncRunTest : public SyncJobTest {
 public:
  struct Outcome {
    std::string plan;  // "del-local z/, del-remote w, down y (conflict), up x", sorted
    int errors = 0;
  };

  // One whole run of the folder (an event run with event); a failure of the run fails
  // the test.
  Outcome RunOnce(std::unique_ptr<SyncFileSystemEvent> event = nullptr);
  Outcome PlanOf(const SyncJob& job);
  // Both sides hold kBaseline with equal times, recorded by a run.
  void SyncedBaseline();
  // Every file the two trees hold alike has its row.
  void ExpectRowsOfSyncedFiles();
  // Both trees empty, letter case told apart again.
  void FreshTrees();
};

// The baseline trees, and changes to them.
extern const SyncTree kBaseline;      // a.txt "alpha", sub/, sub/b.txt "beta"
extern const SyncTree kRemoteEdited;  // a.txt "alpha 2"
extern const SyncTree kLocalEdited;   // a.txt "alpha 3"
extern const SyncTree kNoA;           // without a.txt
extern const SyncTree kNoSub;         // without sub/
SyncTree With(SyncTree tree, const SyncTree& more);
SyncTree Without(SyncTree tree, const std::vector<std::string>& paths);
void RemoteEdit(SyncJobTest& t);      // a.txt "alpha 2" at kOld + 50
void LocalEdit(SyncJobTest& t);       // a.txt "alpha 3" at kOld + 70
void DeletedLocally(SyncJobTest& t);  // a.txt
