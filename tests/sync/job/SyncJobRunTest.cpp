// Whole sync runs: a temporary local folder against an online disk (s3rver, or memory
// where a disk double is needed), both trees and the state database checked after each.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/KestrelHosts.h"
#include "net/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "tests/net/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

namespace {

const SyncTree kBaseline = {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}};

SyncTree With(SyncTree tree, const SyncTree& more) {
  for (const auto& [path, bytes] : more) tree[path] = bytes;
  return tree;
}
SyncTree Without(SyncTree tree, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) tree.erase(path);
  return tree;
}

}  // namespace

class SyncJobRunTest : public SyncJobTest {
 public:
  struct Outcome {
    std::string plan;  // "up x, down y (conflict), del-local z/, del-remote w", sorted
    int errors = 0;
  };

  // One whole run of the folder (an event run with event).
  Outcome RunOnce(std::unique_ptr<SyncFileSystemEvent> event = nullptr) {
    QueuedSyncOperation operation(folder_, &Disk(), std::move(event), false, 0);
    SyncJob job(operation, *host_);
    try {
      job.Run();
    } catch (const KDException& e) {
      ADD_FAILURE() << "the run failed: " << e.codeString.c_str() << " " << e.errorDetails.c_str();
    }
    return PlanOf(job);
  }

  Outcome PlanOf(const SyncJob& job) {
    const std::string root = local_.Path() + "/";
    std::vector<std::string> words;
    for (const SyncFoundEntry& e : job.Plan().found)
      if ((e.state == kFoundFileNew || e.state == kFoundFileModified) && !e.download)
        words.push_back("up " + e.LocalPath().substr(root.size()) + (e.isDirectory ? "/" : ""));
    for (const std::string& remote : job.DownloadPaths()) {
      const std::string relative = remote.substr(std::string("/Sync/").size());
      bool conflict = false;
      for (const SyncFoundEntry& e : job.Plan().found)
        conflict = conflict || (e.renameDestination && e.LocalPath() == root + relative);
      words.push_back("down " + relative + (conflict ? " (conflict)" : ""));
    }
    for (const SyncLocalDeletion& d : job.Plan().localDeletions)
      words.push_back("del-local " + d.path.substr(root.size()) + (d.isDirectory ? "/" : ""));
    for (const DeletedFileInfo* d = job.Plan().remoteDeletions.Files().First(); d;
         d = DeletedFileList::Entries::Next(d))
      words.push_back("del-remote " + std::string(d->path).substr(std::string("/Sync/").size()) +
                      (d->isDir ? "/" : ""));
    std::sort(words.begin(), words.end());
    Outcome outcome;
    for (const std::string& w : words) outcome.plan += (outcome.plan.empty() ? "" : ", ") + w;
    outcome.errors = job.ErrorCount();
    return outcome;
  }

  // Both sides hold the baseline tree with equal times, recorded by a run.
  void SyncedBaseline() {
    WriteLocal("a.txt", "alpha", kOld);
    WriteLocal("sub/b.txt", "beta", kOld);
    WriteRemote("a.txt", "alpha", kOld);
    WriteRemote("sub/b.txt", "beta", kOld);
    ASSERT_EQ(RunOnce().plan, "");
    ASSERT_EQ(Row("a.txt"), kOld);
  }

  // Every file the two trees hold alike has its row.
  void ExpectRowsOfSyncedFiles() {
    const SyncTree local = LocalTree();
    const SyncTree remote = RemoteTree();
    for (const auto& [path, bytes] : local) {
      auto it = remote.find(path);
      if (it == remote.end() || it->second != bytes) continue;
      EXPECT_NE(Row(path.substr(0, path.size() - (path.back() == '/'))), 0) << path;
    }
  }

  void FreshTrees() {
    fs::remove_all(local_.Path());
    fs::create_directories(local_.Path());
    if (PathExists(Disk(), "/Sync")) Disk().DeleteDirectoryTree("/Sync", nullptr, 0, nullptr);
    ResetCaseSensitivityCache();
  }
};

// ---- the table of scenarios

struct Scenario {
  const char* name;
  int direction;  // 0 two-way, 1 upload only, 2 download only
  bool baseline;  // start from the synced baseline
  std::function<void(SyncJobRunTest&)> change;
  const char* plan;  // of the first run
  SyncTree local;    // the trees once the runs are done
  SyncTree remote;
  int runs = 1;           // runs before the one that must plan nothing
  bool eventRun = false;  // every run is a non-rescan event run of the root
  std::function<void(SyncJobRunTest&)> check = nullptr;
};

void FirstSync(SyncJobRunTest& t) {
  t.WriteLocal("x.txt", "x", SyncJobTest::kOld);
  t.WriteLocal("d/y.txt", "yy", SyncJobTest::kOld);
  t.WriteRemote("r.txt", "remote", SyncJobTest::kOld);
  t.WriteRemote("rd/s.txt", "remote s", SyncJobTest::kOld);
}
void RemoteEdit(SyncJobRunTest& t) { t.WriteRemote("a.txt", "alpha 2", SyncJobTest::kOld + 50); }
void LocalEdit(SyncJobRunTest& t) { t.WriteLocal("a.txt", "alpha 3", SyncJobTest::kOld + 70); }
void BothEdited(SyncJobRunTest& t) {
  t.WriteLocal("a.txt", "alpha local", SyncJobTest::kOld + 70);
  t.WriteRemote("a.txt", "alpha remote", SyncJobTest::kOld + 50);
}
void BothEditedAlike(SyncJobRunTest& t) {
  t.WriteLocal("a.txt", "alpha same", SyncJobTest::kOld + 70);
  t.WriteRemote("a.txt", "alpha same", SyncJobTest::kOld + 50);
}
void RowHasRemoteTime(SyncJobRunTest& t) { EXPECT_EQ(t.Row("a.txt"), SyncJobTest::kOld + 50); }
void DeletedLocally(SyncJobRunTest& t) { t.RemoveLocal("a.txt"); }
void DeletedRemotely(SyncJobRunTest& t) { t.RemoveRemote("a.txt"); }
void FolderDeletedLocally(SyncJobRunTest& t) { t.RemoveLocal("sub"); }
void FolderDeletedRemotely(SyncJobRunTest& t) { t.RemoveRemote("sub"); }

const SyncTree kFirstSyncBoth = {{"x.txt", "x"},      {"d/", ""},  {"d/y.txt", "yy"},
                                 {"r.txt", "remote"}, {"rd/", ""}, {"rd/s.txt", "remote s"}};
const SyncTree kLocalOnly = {{"x.txt", "x"}, {"d/", ""}, {"d/y.txt", "yy"}};
const SyncTree kRemoteOnly = {{"r.txt", "remote"}, {"rd/", ""}, {"rd/s.txt", "remote s"}};
const SyncTree kRemoteEdited = With(kBaseline, {{"a.txt", "alpha 2"}});
const SyncTree kLocalEdited = With(kBaseline, {{"a.txt", "alpha 3"}});
const SyncTree kNoA = Without(kBaseline, {"a.txt"});
const SyncTree kNoSub = Without(kBaseline, {"sub/", "sub/b.txt"});
const SyncTree kConflictKept = With(kBaseline, {{"a.txt", "alpha remote"}, {"a - Conflict 1.txt", "alpha local"}});

const Scenario kScenarios[] = {
    // Two-way.
    {"FirstSync", 0, false, FirstSync, "down r.txt, down rd/s.txt, up d/, up d/y.txt, up x.txt", kFirstSyncBoth,
     kFirstSyncBoth},
    {"RemoteEdit", 0, true, RemoteEdit, "down a.txt", kRemoteEdited, kRemoteEdited},
    {"LocalEdit", 0, true, LocalEdit, "up a.txt", kLocalEdited, kLocalEdited},
    {"BothEdited", 0, true, BothEdited, "down a.txt (conflict)", kConflictKept, kConflictKept, 2},
    {"BothEditedAlike", 0, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
     With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
    {"DeletedLocally", 0, true, DeletedLocally, "del-remote a.txt", kNoA, kNoA},
    {"DeletedRemotely", 0, true, DeletedRemotely, "del-local a.txt", kNoA, kNoA},
    {"FolderDeletedLocally", 0, true, FolderDeletedLocally, "del-remote sub/, del-remote sub/b.txt", kNoSub, kNoSub},
    {"FolderDeletedRemotely", 0, true, FolderDeletedRemotely, "del-local sub/, del-local sub/b.txt", kNoSub, kNoSub},
    {"RemoteFileWhereALocalFolderIs",
     0,
     false,
     [](SyncJobRunTest& t) {
       t.WriteLocal("clash/in.txt", "inside", SyncJobTest::kOld);
       t.WriteRemote("clash", "a remote file", SyncJobTest::kOld);
     },
     "down clash - Conflict 1, up clash/, up clash/in.txt",
     {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a remote file"}},
     {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a remote file"}}},
    {"LocalFileWhereARemoteFolderIs",
     0,
     false,
     [](SyncJobRunTest& t) {
       t.WriteLocal("clash", "a local file", SyncJobTest::kOld);
       t.WriteRemote("clash/in.txt", "inside", SyncJobTest::kOld);
     },
     "down clash/in.txt",
     {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a local file"}},
     {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a local file"}},
     2},
    {"LetterCaseOnAVolumeThatIgnoresIt", 0, true,
     [](SyncJobRunTest& t) {
       SetCaseSensitivityAnswer(t.local_.Path().c_str(), false);
       t.WriteRemote("sub/Report.txt", "one", SyncJobTest::kOld);
       t.WriteRemote("sub/report.txt", "two", SyncJobTest::kOld);
       t.WriteLocal("sub/new.txt", "new", SyncJobTest::kOld);
     },
     "", With(kBaseline, {{"sub/new.txt", "new"}}),
     With(kBaseline, {{"sub/Report.txt", "one"}, {"sub/report.txt", "two"}}), 1, false,
     [](SyncJobRunTest& t) { EXPECT_EQ(t.Row("sub/b.txt"), SyncJobTest::kOld); }},
    {"NonRescanEventRun", 0, true,
     [](SyncJobRunTest& t) {
       t.WriteRemote("a.txt", "alpha 2", SyncJobTest::kOld + 50);
       t.WriteRemote("sub/b.txt", "beta 2", SyncJobTest::kOld + 50);
     },
     "down a.txt", kRemoteEdited, With(kRemoteEdited, {{"sub/b.txt", "beta 2"}}), 1, true,
     [](SyncJobRunTest& t) { EXPECT_EQ(t.Row("sub/b.txt"), SyncJobTest::kOld); }},
    // Upload only: the remote tree follows the local one.
    {"UploadOnlyFirstSync", 1, false, FirstSync,
     "del-remote r.txt, del-remote rd/, del-remote rd/s.txt, up d/, up d/y.txt, up x.txt", kLocalOnly, kLocalOnly},
    {"UploadOnlyRemoteEdit", 1, true, RemoteEdit, "up a.txt", kBaseline, kBaseline},
    {"UploadOnlyLocalEdit", 1, true, LocalEdit, "up a.txt", kLocalEdited, kLocalEdited},
    {"UploadOnlyBothEdited", 1, true, BothEdited, "up a.txt", With(kBaseline, {{"a.txt", "alpha local"}}),
     With(kBaseline, {{"a.txt", "alpha local"}})},
    {"UploadOnlyBothEditedAlike", 1, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
     With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
    {"UploadOnlyDeletedLocally", 1, true, DeletedLocally, "del-remote a.txt", kNoA, kNoA},
    {"UploadOnlyDeletedRemotely", 1, true, DeletedRemotely, "up a.txt", kBaseline, kBaseline},
    {"UploadOnlyFolderDeletedLocally", 1, true, FolderDeletedLocally, "del-remote sub/, del-remote sub/b.txt", kNoSub,
     kNoSub},
    {"UploadOnlyFolderDeletedRemotely", 1, true, FolderDeletedRemotely, "up sub/, up sub/b.txt", kBaseline, kBaseline},
    // Download only: the local tree follows the remote one.
    {"DownloadOnlyFirstSync", 2, false, FirstSync,
     "del-local d/, del-local d/y.txt, del-local x.txt, down r.txt, down rd/s.txt", kRemoteOnly, kRemoteOnly},
    {"DownloadOnlyRemoteEdit", 2, true, RemoteEdit, "down a.txt", kRemoteEdited, kRemoteEdited},
    {"DownloadOnlyLocalEdit", 2, true, LocalEdit, "down a.txt", kBaseline, kBaseline},
    {"DownloadOnlyBothEdited", 2, true, BothEdited, "down a.txt", With(kBaseline, {{"a.txt", "alpha remote"}}),
     With(kBaseline, {{"a.txt", "alpha remote"}})},
    {"DownloadOnlyBothEditedAlike", 2, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
     With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
    {"DownloadOnlyDeletedLocally", 2, true, DeletedLocally, "down a.txt", kBaseline, kBaseline},
    {"DownloadOnlyDeletedRemotely", 2, true, DeletedRemotely, "del-local a.txt", kNoA, kNoA},
    {"DownloadOnlyFolderDeletedLocally", 2, true, FolderDeletedLocally, "down sub/b.txt", kBaseline, kBaseline},
    {"DownloadOnlyFolderDeletedRemotely", 2, true, FolderDeletedRemotely, "del-local sub/, del-local sub/b.txt", kNoSub,
     kNoSub},
};

TEST_P(SyncJobRunTest, ScenariosInTheThreeDirections) {
  const char* only = std::getenv("KD_SYNC_SCENARIO");
  for (const Scenario& s : kScenarios) {
    if (only && std::string(only) != s.name) continue;
    SCOPED_TRACE(s.name);
    FreshTrees();
    folder_.syncDirection.value = dsTwoWay;
    if (s.baseline) SyncedBaseline();
    folder_.syncDirection.value = DirectionSetting(s.direction);
    s.change(*this);
    auto event = [&]() { return s.eventRun ? FolderEvent("", false) : nullptr; };
    const Outcome first = RunOnce(event());
    EXPECT_EQ(first.plan, s.plan);
    for (int run = 1; run < s.runs; ++run) RunOnce(event());
    EXPECT_EQ(LocalTree(), s.local) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), s.remote) << Describe(RemoteTree());
    ExpectRowsOfSyncedFiles();
    if (s.check) s.check(*this);
    EXPECT_EQ(RunOnce(event()).plan, "") << "a further run";
    EXPECT_EQ(LocalTree(), s.local);
  }
}

INSTANTIATE_TEST_SUITE_P(S3, SyncJobRunTest, ::testing::Values(Backend::kS3), BackendName);

// A remote folder deleted here while a file in it changed there: the changed file comes
// down and stays on both sides, whether or not its download succeeds this run; the rest
// of the folder is deleted remotely.
TEST_P(SyncJobRunTest, ARemoteFolderWithADownloadPlannedBelowItIsNotDeletedWhole) {
  for (const bool downloadFails : {false, true}) {
    SCOPED_TRACE(downloadFails ? "the download fails" : "the download succeeds");
    FreshTrees();
    WriteLocal("sub/c.txt", "gamma", kOld);
    WriteRemote("sub/c.txt", "gamma", kOld);
    SyncedBaseline();
    RemoveLocal("sub");
    WriteRemote("sub/b.txt", "beta 2", kOld + 50);
    const std::string target = Local("sub/b.txt");
    if (downloadFails)
      SetRestoreFolderFaultHook([target](RestoreFolderStep step, const char* path) {
        return step == RestoreFolderStep::kRename && target == path ? EIO : 0;
      });
    EXPECT_EQ(RunOnce().plan, "del-remote sub/, del-remote sub/c.txt, down sub/b.txt");
    SetRestoreFolderFaultHook(nullptr);
    const SyncTree both = {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta 2"}};
    EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
    if (downloadFails) {
      EXPECT_EQ(RunOnce().plan, "down sub/b.txt");
    }
    EXPECT_EQ(LocalTree(), both) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
    EXPECT_EQ(LocalTree(), both);
  }
}

// A download that cannot be put in place leaves the user's file as it was, keeps the
// row, and leaves no temporary file; the next run brings the file without a conflict copy.
TEST_P(SyncJobRunTest, ADownloadThatCannotBePutInPlaceLosesNothing) {
  const struct {
    const char* name;
    RestoreFolderStep step;
  } cases[] = {{"the temporary file cannot be made", RestoreFolderStep::kCreate},
               {"the temporary file cannot be written", RestoreFolderStep::kWrite},
               {"the rename into place fails", RestoreFolderStep::kRename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTrees();
    SyncedBaseline();
    RemoteEdit(*this);
    const std::string root = local_.Path();
    SetRestoreFolderFaultHook([&c, root](RestoreFolderStep step, const char* path) {
      return step == c.step && std::string(path).rfind(root, 0) == 0 ? EIO : 0;
    });
    const Outcome failed = RunOnce();
    SetRestoreFolderFaultHook(nullptr);
    EXPECT_EQ(failed.plan, "down a.txt");
    EXPECT_EQ(LocalTree(), kBaseline) << Describe(LocalTree());
    EXPECT_EQ(Row("a.txt"), kOld);
    EXPECT_EQ(RunOnce().plan, "down a.txt");
    EXPECT_EQ(LocalTree(), kRemoteEdited) << Describe(LocalTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

// ---- faults of s3rver's traffic, injected by the proxy in front of it

class SyncJobFaultTest : public SyncJobRunTest {
 protected:
  void BeforeDiskStart() override {
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  }
  void SetUp() override {
    SyncJobRunTest::SetUp();
    SetApplicationEventsSink(&events_);
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SyncJobRunTest::TearDown();
  }
  // Every request whose line has "<method> /<bucket>/<object>" meets the fault (its JSON
  // members): by default it is answered 500.
  void Fail(const std::string& method, const std::string& object,
            const std::string& fault = R"("fault": "status", "code": 500)") {
    proxy_->Add(R"([{"match": ")" + method + " /" + std::string(config_->bucketName.value.View()) + "/" + object +
                R"( ", )" + fault + R"(, "times": -1}])");
  }
  int ReportsStartingWith(const std::string& text) {
    int n = 0;
    for (const RecordingEvents::Report& r : events_.Reports()) n += r.message.rfind(text, 0) == 0;
    return n;
  }

  std::unique_ptr<FaultProxy> proxy_;
  RecordingEvents events_;
};

// An action that fails keeps its row through the run's sweep, so the next run carries
// it out instead of taking the other side's copy for new (a conflict copy, a deletion
// undone).
TEST_P(SyncJobFaultTest, AFailedActionKeepsItsRowAndTheNextRunCarriesItOut) {
  const struct {
    const char* name;
    std::function<void(SyncJobRunTest&)> change;
    const char* method;
    const char* object;
    const char* plan;
    const char* failure;  // the report that counts the error
    SyncTree after;       // both trees after the next run
  } cases[] = {
      {"upload refused", LocalEdit, "PUT", "Sync/a.txt", "up a.txt", "Sync: Failed to upload file: ", kLocalEdited},
      {"remote deletion refused", DeletedLocally, "DELETE", "Sync/a.txt", "del-remote a.txt",
       "Sync: Failed to delete file: ", kNoA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Clear();
    FreshTrees();
    SyncedBaseline();
    c.change(*this);
    Fail(c.method, c.object);
    events_.Clear();
    const Outcome failed = RunOnce();
    EXPECT_EQ(failed.plan, c.plan);
    EXPECT_EQ(failed.errors, 1);
    EXPECT_EQ(ReportsStartingWith(c.failure), 1);
    EXPECT_EQ(Row("a.txt"), kOld) << "the row went with the sweep";
    proxy_->Clear();
    EXPECT_EQ(RunOnce().plan, c.plan);
    EXPECT_EQ(LocalTree(), c.after) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), c.after) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

TEST_P(SyncJobFaultTest, AnUploadThatIsAlwaysRefusedIsTriedRetryCountPlusOneTimes) {
  ASSERT_EQ(config_->retryCount.value, 6);
  SyncedBaseline();
  LocalEdit(*this);
  WriteLocal("other.txt", "other", kOld);
  // Cut as its answer begins: the PUT that waits for "100 Continue" never sends its body,
  // so no attempt gets further than the one before.
  Fail("PUT", "Sync/a.txt", R"("fault": "dropdown", "after": 0)");
  const Outcome outcome = RunOnce();
  EXPECT_EQ(outcome.errors, 1);
  EXPECT_EQ(ReportsStartingWith("Sync: Upload Retry: "), 6);
  EXPECT_EQ(ReportsStartingWith("Sync: Failed to upload file: "), 1);
  // The other upload went on.
  EXPECT_EQ(RemoteTree()["other.txt"], "other");
  EXPECT_EQ(RemoteTree()["a.txt"], "alpha");
}

// A remote folder whose listing keeps failing is left for this run with everything below
// it; its rows stay, so the next run carries out the deletion made here meanwhile.
TEST_P(SyncJobFaultTest, AFolderWhoseListingFailsIsSkippedWithItsRows) {
  SyncedBaseline();
  RemoveLocal("sub/b.txt");
  RemoteEdit(*this);
  Reopen();  // listings come from storage
  proxy_->Add(R"([{"match": "GET /)" + std::string(config_->bucketName.value.View()) +
              R"(?prefix=Sync%2fsub%2f ", "fault": "status", "code": 500, "times": -1}])");
  const Outcome failed = RunOnce();
  EXPECT_EQ(failed.plan, "down a.txt");
  EXPECT_EQ(failed.errors, 1);
  EXPECT_EQ(ReportsStartingWith("Sync: Remote directory search failed."), 1);
  EXPECT_EQ(Row("sub/b.txt"), kOld);
  proxy_->Clear();
  EXPECT_EQ(RemoteTree(), kRemoteEdited);
  EXPECT_EQ(RunOnce().plan, "del-remote sub/b.txt");
  const SyncTree both = {{"a.txt", "alpha 2"}, {"sub/", ""}};
  EXPECT_EQ(LocalTree(), both) << Describe(LocalTree());
  EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
  EXPECT_EQ(RunOnce().plan, "");
}

INSTANTIATE_TEST_SUITE_P(S3, SyncJobFaultTest, ::testing::Values(Backend::kS3), BackendName);

// ---- the remote deletion of a large folder, cancelled on the way

namespace {

// A memory disk whose object deletions take a millisecond each, as a store's would.
class SlowDeleteDisk : public PlainMemoryDisk {
 public:
  void DeleteFileObject(const DirectoryEntry& entry, int logID, const BackupJobConfig* archiveOverride) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++deleted;
    PlainMemoryDisk::DeleteFileObject(entry, logID, archiveOverride);
  }
  std::atomic<int> deleted{0};
};

}  // namespace

class SyncJobMemoryTest : public SyncJobRunTest {
 protected:
  void BeforeDiskStart() override {
    factory_ = [](const BucketConfig&) -> KestrelDiskBase* {
      auto* disk = new SlowDeleteDisk();
      disk->SetRetrySleeper([](int) {});
      return disk;
    };
  }
  SlowDeleteDisk& Slow() { return static_cast<SlowDeleteDisk&>(Disk()); }
};

TEST_P(SyncJobMemoryTest, ACancelAmidTheDeletionOfALargeRemoteFolderEndsTheRunWithinASecond) {
  constexpr int kObjects = 10000;
  MakeDirectory("/Sync");
  MakeDirectory("/Sync/big");
  for (int i = 0; i < kObjects; ++i) PutObject("Sync/big/f" + std::to_string(i), "x");
  Reopen();
  // Upload only: the remote folder that the local side lacks is deleted.
  folder_.syncDirection.value = dsUploadOnly;
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  std::atomic<int64_t> cancelledAt{0};
  std::thread canceller([&] {
    while (Slow().deleted.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    operation.Cancel();
  });
  SyncJob job(operation, *host_);
  job.Run();
  const int64_t returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  const double seconds = double(returned - cancelledAt.load()) / 1e9;
  EXPECT_LT(seconds, 1.5) << Slow().deleted.load() << " objects deleted";
  EXPECT_LT(Slow().deleted.load(), kObjects / 2);
  EXPECT_TRUE(PathExists(Disk(), "/Sync/big"));
}

// The local file of a conflict cannot go aside (its conflict name would be too long): it
// stays as it is, and so does the remote copy; the next run finds the same conflict.
TEST_P(SyncJobMemoryTest, AConflictWhoseLocalFileCannotGoAsideLeavesBothCopies) {
  // (Too long a name for s3rver's store: the disk is in memory.)
  const std::string name(250, 'c');
  WriteLocal(name, "base", kOld);
  WriteRemote(name, "base", kOld);
  ASSERT_EQ(RunOnce().plan, "");
  WriteLocal(name, "mine", kOld + 70);
  WriteRemote(name, "theirs", kOld + 50);
  for (int run = 0; run < 2; ++run) {
    const Outcome outcome = RunOnce();
    EXPECT_EQ(outcome.plan, "down " + name + " (conflict)");
    EXPECT_EQ(LocalTree(), (SyncTree{{name, "mine"}})) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), (SyncTree{{name, "theirs"}}));
    EXPECT_EQ(Row(name), kOld);
  }
}

// While the service is offline the run waits before its actions; a cancel ends the wait
// within about a second, with nothing carried out and every row kept.
TEST_P(SyncJobMemoryTest, ACancelWhileOfflineEndsTheRunWithinASecond) {
  SyncedBaseline();
  LocalEdit(*this);
  RemoveRemote("sub");
  KestrelOnlineCheck::ResetGlobal();
  OnlineCheck().SetCheckAnswer("down", 503);
  ASSERT_FALSE(KestrelOnlineCheck::Global().IsOnline(false));
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  auto run = std::async(std::launch::async, [&] { job.Run(); });
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "did not wait";
  const auto cancelled = std::chrono::steady_clock::now();
  operation.Cancel();
  host_->abort = true;
  const bool ended = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - cancelled;
  ASSERT_TRUE(ended) << "the wait did not see the cancel";
  run.get();
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(LocalTree(), kLocalEdited);
  EXPECT_EQ(RemoteTree(), (SyncTree{{"a.txt", "alpha"}}));
  EXPECT_EQ(Row("a.txt"), kOld);
  EXPECT_EQ(Row("sub/b.txt"), kOld);
  // Online again: the same plan.
  host_->abort = false;
  KestrelOnlineCheck::ResetGlobal();
  OnlineCheck().SetCheckAnswer("OK");
  EXPECT_EQ(RunOnce().plan, "del-local sub/, del-local sub/b.txt, up a.txt");
}

// A file written moments ago is uploaded once it has been quiet for a while (the wait
// runs on the current clock).
TEST_P(SyncJobMemoryTest, AFileWrittenMomentsAgoIsUploadedOnceQuiet) {
  WriteLocal("busy.txt", "still being written", GetCurrentTime());
  ManualClock clock;
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  auto run = std::async(std::launch::async, [&] { job.Run(); });
  ASSERT_TRUE(clock.AwaitWaiters(1)) << "the upload did not wait";
  EXPECT_FALSE(PathExists(Disk(), "/Sync/busy.txt"));
  WriteLocal("busy.txt", "done", kOld);
  for (int i = 0; i < 200 && run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    clock.Advance(500);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run.get();
  EXPECT_LT(clock.Elapsed(), 20000) << "waited as if the file were still busy";
  EXPECT_EQ(RemoteTree(), (SyncTree{{"busy.txt", "done"}}));
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncJobMemoryTest, ::testing::Values(Backend::kMemory), BackendName);

// ---- a folder of another user, with links planted in it

class SyncJobOwnerTest : public SyncJobRunTest {
 protected:
  static constexpr uid_t kUid = 64123;  // a user id nobody has
  static constexpr gid_t kGid = 64123;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (getpwuid(kUid) || getgrgid(kGid)) GTEST_SKIP() << "the unused user id is used here";
    SyncJobRunTest::SetUp();
    // Outside the sync folder, all root's: nothing here may change.
    WriteWholeFile(outside_.File("secret"), "top secret");
    chmod(outside_.File("secret").c_str(), 0600);
    WriteWholeFile(outside_.File("target"), "untouched");
    fs::create_directories(outside_.File("dir"));
    WriteWholeFile(outside_.File("dir/b.txt"), "outside b");
    chmod(outside_.Path().c_str(), 0755);
  }

  void GiveToUser() {
    chmod(local_.Path().c_str(), 0755);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(local_.Path()))
      ASSERT_EQ(lchown(e.path().c_str(), kUid, kGid), 0) << e.path();
    ASSERT_EQ(lchown(local_.Path().c_str(), kUid, kGid), 0);
  }

  void Plant(const std::string& relative, const std::string& target) {
    fs::remove_all(Local(relative));
    fs::create_symlink(target, Local(relative));
    lchown(Local(relative).c_str(), kUid, kGid);
  }

  // Bytes, owner and mode of everything outside.
  std::string OutsideState() {
    std::string state;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(outside_.Path())) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      state += e.path().string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode) + " " + (e.is_regular_file() ? ReadWholeFile(e.path().string()) : "") + "\n";
    }
    return state;
  }

  // Runs the job while another thread watches its own filesystem id.
  void RunWatchingOtherThreads() {
    std::atomic<bool> done{false};
    std::atomic<bool> changed{false};
    std::thread watcher([&] {
      while (!done.load()) {
        if (CurrentFsUid() != 0) changed = true;
        std::this_thread::yield();
      }
    });
    QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
    SyncJob job(operation, *host_);
    try {
      job.Run();
    } catch (const KDException& e) {
      // A planted link may end the run; what matters is what it touched.
      failures_.push_back(e.errorDetails.c_str());
    }
    done = true;
    watcher.join();
    EXPECT_FALSE(changed.load()) << "another thread's filesystem id changed";
    EXPECT_EQ(CurrentFsUid(), 0u);
    EXPECT_EQ(job.OwnerUid(), kUid);
  }

  TempDir outside_{"kdoutside"};
  std::vector<std::string> failures_;
};

TEST_P(SyncJobOwnerTest, PlantedLinksLeadNothingOutsideTheFolder) {
  SyncedBaseline();
  GiveToUser();
  const std::string before = OutsideState();

  // The state database's journal leads outside.
  Plant(".sync.db-journal", outside_.File("target"));
  WriteLocal("new.txt", "new", kOld);
  lchown(Local("new.txt").c_str(), kUid, kGid);
  RunWatchingOtherThreads();
  EXPECT_EQ(OutsideState(), before);
  fs::remove(Local(".sync.db-journal"));

  // A synced file and a new name lead to a file only root may read; the remote folder of
  // sub is gone, and sub becomes a link to a folder outside before its deletion.
  Plant("a.txt", outside_.File("secret"));
  Plant("ln", outside_.File("secret"));
  // A download's temporary name leads outside.
  WriteRemote("c.txt", "gamma", kOld);
  Plant(".c.txt.$$$restoring$$$", outside_.File("target"));
  RemoveRemote("sub");
  host_->onWait = [this] {
    if (fs::is_symlink(Local("sub"))) return;
    fs::remove_all(Local("sub"));
    Plant("sub", outside_.File("dir"));
  };
  RunWatchingOtherThreads();
  host_->onWait = nullptr;
  EXPECT_EQ(OutsideState(), before);
  const SyncTree remote = RemoteTree();
  EXPECT_EQ(remote.at("a.txt"), "alpha");
  EXPECT_EQ(remote.count("ln"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Local("sub"))));
  EXPECT_EQ(ReadWholeFile(Local("c.txt")), "gamma");
  EXPECT_TRUE(failures_.empty()) << failures_.back();
  // What the job made in the folder is the user's.
  for (const char* made : {".sync.db", "c.txt"}) {
    struct stat st {};
    ASSERT_EQ(lstat(Local(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUid) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncJobOwnerTest, ::testing::Values(Backend::kMemory), BackendName);

// ---- killed mid-run

namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[noreturn]] void KillSelf() {
  raise(SIGKILL);
  std::abort();
}

}  // namespace

// The child: runs one sync of the folder the parent set up and kills itself with SIGKILL
// at the point the parent names.
class SyncJobKillChild : public NetTest {
 protected:
  TestRoot root_;
};

TEST_F(SyncJobKillChild, DISABLED_RunAndDie) {
  PointS3At(std::atoi(Env("KD_SYNCKILL_S3PORT")), S3rverPeer::kXmlNamespace);
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.onlineCheckURL = Env("KD_SYNCKILL_CHECK");
  KestrelHosts::Set(hosts);
  TestSettings settings;
  BucketConfig& config = settings.AddDisk(Env("KD_SYNCKILL_BUCKET"));
  BucketManagerStandIn manager(PlainDiskFactory(Backend::kS3, false));
  KestrelDiskBase& disk = manager.Start(config);
  BackupDirectoryConfig folder;
  folder.directoryName.value = Env("KD_SYNCKILL_ROOT");
  folder.basePath.value = "/Sync";
  TestSyncHost host(settings.CacheFolder());
  const std::string point = Env("KD_SYNCKILL_POINT");
  if (point == "mid-download") {
    SetRestoreFolderFaultHook([](RestoreFolderStep step, const char*) -> int {
      if (step == RestoreFolderStep::kWrite) KillSelf();
      return 0;
    });
  } else if (point == "before-rename") {
    SetRestorePlacementObserver([](const char*, const char*) { KillSelf(); });
  } else if (point == "between-downloads") {
    SetRestoreFolderFaultHook([](RestoreFolderStep step, const char* path) -> int {
      if (step == RestoreFolderStep::kCreate && std::string(path).find("/sub/") != std::string::npos) KillSelf();
      return 0;
    });
  }
  QueuedSyncOperation operation(folder, &disk, nullptr, false, 0);
  SyncJob job(operation, host);
  job.Run();
}

// After the kill the next run completes the sync: no byte of the user's is lost, no
// temporary file is left, no conflict copy is made.
class SyncJobKillTest : public SyncJobRunTest {};

TEST_P(SyncJobKillTest, ARunKilledMidwayIsCompletedByTheNext) {
  for (const char* point : {"mid-download", "before-rename", "between-downloads"}) {
    SCOPED_TRACE(point);
    FreshTrees();
    SyncedBaseline();
    WriteRemote("a.txt", TestBytes(300000, 1), kOld + 50);
    WriteRemote("sub/b.txt", "beta 2", kOld + 50);
    WriteLocal("up.txt", "uploaded", kOld);
    WriteLocal("sub/mine.txt", "mine", kOld);
    const pid_t child = StartTestChild(
        "SyncJobKillChild.DISABLED_RunAndDie",
        {"KD_SYNCKILL_S3PORT=" + std::to_string(SharedS3rver().Port()), "KD_SYNCKILL_CHECK=" + OnlineCheck().BaseURL(),
         "KD_SYNCKILL_BUCKET=" + std::string(config_->bucketName.value.View()), "KD_SYNCKILL_ROOT=" + local_.Path(),
         std::string("KD_SYNCKILL_POINT=") + point});
    ASSERT_GT(child, 0);
    EXPECT_EQ(AwaitTestChild(child), "killed");
    Reopen();
    RunOnce();
    const SyncTree expected = {{"a.txt", TestBytes(300000, 1)},
                               {"sub/", ""},
                               {"sub/b.txt", "beta 2"},
                               {"sub/mine.txt", "mine"},
                               {"up.txt", "uploaded"}};
    EXPECT_EQ(LocalTree(), expected) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), expected) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

INSTANTIATE_TEST_SUITE_P(S3, SyncJobKillTest, ::testing::Values(Backend::kS3), BackendName);
