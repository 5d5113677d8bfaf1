// Sync runs meeting faults: s3rver's traffic refused or cut by the fault proxy, and the
// run killed with SIGKILL midway; the next run completes the sync and loses nothing.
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
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

// ---- faults of s3rver's traffic, injected by the proxy in front of it

class SyncJobFaultTest : public SyncRunTest {
 protected:
  void BeforeDiskStart() override {
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  }
  void SetUp() override {
    SyncRunTest::SetUp();
    SetApplicationEventsSink(&events_);
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SyncRunTest::TearDown();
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
    std::function<void(SyncRunTest&)> change;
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
  UseOnlineCheckHost(Env("KD_SYNCKILL_CHECK"));
  TestSettings settings(Env("KD_SYNCKILL_CACHE"));  // the parent's: a killed child cannot clean up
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
class SyncJobKillTest : public SyncRunTest {};

TEST_P(SyncJobKillTest, ARunKilledMidwayIsCompletedByTheNext) {
  for (const char* point : {"mid-download", "before-rename", "between-downloads"}) {
    SCOPED_TRACE(point);
    FreshTrees();
    SyncedBaseline();
    WriteRemote("a.txt", TestBytes(300000, 1), kOld + 50);
    WriteRemote("sub/b.txt", "beta 2", kOld + 50);
    WriteLocal("up.txt", "uploaded", kOld);
    WriteLocal("sub/mine.txt", "mine", kOld);
    TempDir childCache("kdcache");
    const pid_t child = StartTestChild(
        "SyncJobKillChild.DISABLED_RunAndDie",
        {"KD_SYNCKILL_S3PORT=" + std::to_string(SharedS3rver().Port()), "KD_SYNCKILL_CHECK=" + OnlineCheck().BaseURL(),
         "KD_SYNCKILL_BUCKET=" + std::string(config_->bucketName.value.View()), "KD_SYNCKILL_ROOT=" + local_.Path(),
         std::string("KD_SYNCKILL_POINT=") + point, "KD_SYNCKILL_CACHE=" + childCache.Path()});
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
