// Sync runs against a disk in memory: cancels on the way, waits while offline or while a
// file is being written, and a folder of another user with links planted in it.
#include <gtest/gtest.h>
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
#include "disk/format20/KestrelDiskAdv.h"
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
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

// ---- the remote deletion of a large folder, cancelled on the way

namespace {

// A memory disk whose object deletions take a millisecond each, as a store's would.
class SlowDeleteDisk : public PlainMemoryDisk {
 public:
  void DeleteFileObject(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++deleted;
    PlainMemoryDisk::DeleteFileObject(entry, logID, archiveOverride);
  }
  std::atomic<int> deleted{0};
};

}  // namespace

class SyncJobMemoryTest : public SyncRunTest {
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

// The deletion stops at the cancel: most of the folder is still there.
TEST_P(SyncJobMemoryTest, ACancelAmidTheDeletionOfALargeRemoteFolderEndsTheRun) {
  constexpr int kObjects = 10000;
  MakeDirectory("/Sync");
  MakeDirectory("/Sync/big");
  for (int i = 0; i < kObjects; ++i) PutObject("Sync/big/f" + std::to_string(i), "x");
  Reopen();
  // Upload only: the remote folder that the local side lacks is deleted.
  folder_.syncDirection.value = dsUploadOnly;
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  GuardedThread canceller([&] {
    while (Slow().deleted.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    operation.Cancel();
  });
  SyncJob job(operation, *host_);
  job.Run();
  canceller.join();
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

// Downloads of a killed run go with the next run, also where their files are gone
// remotely; one being written now by a restore of this process stays. So do the files of
// a letter-case probe of a killed run (the probe writes two files, then removes them),
// but for one written moments ago, which a probe of another process may be using.
TEST_P(SyncJobMemoryTest, UnfinishedDownloadsAndProbesOfAKilledRunGoWithTheNextRun) {
  SyncedBaseline();
  WriteLocal(".gone.txt.$$$restoring$$$", "half", kOld);
  WriteLocal("sub/.b.txt.$$$restoring$$$", "half", kOld);
  WriteLocal(".held.txt.$$$restoring$$$", "writing", kOld);
  ScopedRestoreTemporary held(Local(".held.txt.$$$restoring$$$").c_str());
  WriteLocal(".0.aBa.$$$cs-test$$$", "A", kOld);
  WriteLocal(".0.AbA.$$$cs-test$$$", "B", kOld);
  WriteLocal(".1.aBa.$$$cs-test$$$", "A", GetCurrentTime() + 60);  // written now, as far as the run knows

  EXPECT_EQ(RunOnce().errors, 0);
  for (const char* gone :
       {".gone.txt.$$$restoring$$$", "sub/.b.txt.$$$restoring$$$", ".0.aBa.$$$cs-test$$$", ".0.AbA.$$$cs-test$$$"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local(gone)))) << gone;
  EXPECT_TRUE(fs::exists(Local(".held.txt.$$$restoring$$$")));
  EXPECT_TRUE(fs::exists(Local(".1.aBa.$$$cs-test$$$")));
  EXPECT_EQ(RemoteTree(), kBaseline);
}

// While the service is offline the run waits before its actions; a cancel ends the wait
// (the service stays offline, so nothing else could), with nothing carried out and every
// row kept.
TEST_P(SyncJobMemoryTest, ACancelWhileOfflineEndsTheRun) {
  SyncedBaseline();
  LocalEdit(*this);
  RemoveRemote("sub");
  KestrelOnlineCheck::ResetGlobal();
  OnlineCheck().SetCheckAnswer("down", 503);
  ASSERT_FALSE(KestrelOnlineCheck::Global().IsOnline(false));
  // The online check's probes so far (the stand-in serves nothing else).
  const auto probes = [] {
    const std::string seen = OnlineCheck().RequestsJSON();
    size_t count = 0;
    for (size_t at = seen.find("\"method\""); at != std::string::npos; at = seen.find("\"method\"", at + 1)) count++;
    return count;
  };
  const size_t probesBefore = probes();
  std::atomic<bool> waitEntered{false};
  host_->onWait = [&] { waitEntered = true; };
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  auto run = std::async(std::launch::async, [&] { job.Run(); });
  // The run waits before its actions: in the host's wait, which asks the check again
  // after a pause, still offline, and goes on waiting (a run that did not wait there
  // ends or blocks elsewhere).
  const auto ended = [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(Eventually([&] { return waitEntered || ended() || probes() > probesBefore + 1; }));
  ASSERT_TRUE(waitEntered) << "did not wait before its actions";
  ASSERT_TRUE(Eventually([&] { return probes() > probesBefore || ended(); }));
  ASSERT_FALSE(ended()) << "did not wait";
  host_->onWait = nullptr;
  operation.Cancel();
  host_->abort = true;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait did not see the cancel";
  run.get();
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

// ---- a folder another computer deleted, on a format 2.0 disk whose listings are cached

class SyncJobFormat20Test : public SyncRunTest {};

// Another computer deleted sub/ while this computer's cached listing still shows it, and a new
// file arrived in sub/ here: the upload finds the folder gone, the folder is made again
// and takes the file; no later run deletes the file as deleted remotely.
TEST_P(SyncJobFormat20Test, ANewFileInAFolderDeletedElsewhereIsKept) {
  SyncedBaseline();
  auto& adv = static_cast<KestrelDiskAdv&>(Disk());
  std::unique_ptr<DirectoryEntry> folder = Disk().GetFileInfo("/Sync/sub");
  ASSERT_TRUE(folder);
  const std::string marker = folder->marker;
  const std::string pointer(adv.GetPointerObjectName(*folder).View());
  for (const std::string& name : ObjectNames())
    if (name.rfind(marker + "/", 0) == 0 || name == pointer) Storage().DeleteFile(name.c_str());
  // ... and publishes the change by rewriting /Sync's pointer; no change notice arrives.
  std::unique_ptr<DirectoryEntry> root = Disk().GetFileInfo("/Sync");
  ASSERT_TRUE(root);
  PutObject(std::string(adv.GetPointerObjectName(*root).View()), "rewritten pointer");
  ASSERT_TRUE(PathExists(Disk(), "/Sync/sub/b.txt"));  // the cached listing

  WriteLocal("sub/new.txt", "kept", kOld + 10);
  const Outcome first = RunOnce();
  EXPECT_EQ(first.plan, "up sub/new.txt");
  EXPECT_EQ(first.errors, 0);  // the folder made again in the same run
  // Later runs see storage as it is (the cached listings checked again, as after their
  // check interval).
  for (int run = 0; run < 3; ++run) {
    Disk().ExpireDirectoryCache();
    if (RunOnce().plan.empty()) break;
  }
  Disk().ExpireDirectoryCache();
  EXPECT_EQ(RunOnce().plan, "");
  EXPECT_EQ(LocalTree(), (SyncTree{{"a.txt", "alpha"}, {"sub/", ""}, {"sub/new.txt", "kept"}}));
  EXPECT_EQ(RemoteTree(), LocalTree());
  EXPECT_EQ(Row("sub/new.txt"), kOld + 10);
}

// A folder renamed on one side while a file in its subfolder is edited on the other: the
// edit stays at its old path from the first run on, also when its upload fails, and ends
// on both sides; the renamed folder arrives, and the unchanged file left in the old
// folder goes. Another computer's rename moves only the folder's pointer (what is below
// stays under the folder's marker); this computer hears of the parent only and still
// holds the listings below the old path: the upload goes to the old path, with nothing
// of it in the renamed folder.
TEST_P(SyncJobFormat20Test, AFileEditedInAFolderRenamedElsewhereIsKept) {
  const struct {
    const char* name;
    bool renamedRemotely;  // else renamed here and edited remotely
    bool uploadFails;      // every write of the first run fails
    bool pointerMoved;     // renamed remotely by another computer's move of the pointer
  } cases[] = {{"renamed remotely, edited here", true, false, false},
               {"renamed remotely, edited here, the upload fails", true, true, false},
               {"renamed here, edited remotely", false, false, false},
               {"renamed by another computer's move, edited here", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTrees();
    for (const char* path : {"top/mid/c.txt", "top/mid/d.txt"}) {
      WriteLocal(path, path, kOld);
      WriteRemote(path, path, kOld);
    }
    ASSERT_EQ(RunOnce().plan, "");
    if (c.pointerMoved) {
      auto& adv = static_cast<KestrelDiskAdv&>(Disk());
      ASSERT_TRUE(PathExists(Disk(), "/Sync/top/mid/c.txt"));  // listed below the old path
      std::unique_ptr<DirectoryEntry> top = Disk().GetFileInfo("/Sync/top");
      ASSERT_TRUE(top);
      std::unique_ptr<DirectoryEntry> moved(top->Clone());
      moved->SetPath("/Sync/moved");
      PutObject(std::string(adv.GetPointerObjectName(*moved).View()), "moved");
      Storage().DeleteFile(adv.GetPointerObjectName(*top).c_str());
      Disk().OnRemoteFileChange(FileChangeEvent("/Sync", kChangeKindDirectory, kChangeChanged, kChangeSourceRemote));
      WriteLocal("top/mid/c.txt", "edited", kOld + 70);
    } else if (c.renamedRemotely) {
      RemoveRemote("top");
      for (const char* path : {"top/mid/c.txt", "top/mid/d.txt"})
        WriteRemote(std::string("moved") + (path + 3), path, kOld);
      WriteLocal("top/mid/c.txt", "edited", kOld + 70);
    } else {
      fs::rename(Local("top"), Local("moved"));
      WriteRemote("top/mid/c.txt", "edited", kOld + 50);
    }
    std::atomic<bool> failWrites{c.uploadFails};
    MemoryStorage().OnWriteStart([&failWrites](const std::string&) {
      if (failWrites) throw MemoryStorageRequest::HTTPError(500);
    });
    for (int run = 0; run < 3; ++run) {
      const Outcome outcome = RunOnce();
      EXPECT_EQ(outcome.errors > 0, failWrites.load()) << outcome.plan;
      failWrites = false;
      const bool kept = fs::exists(Local("top/mid/c.txt")) && ReadWholeFile(Local("top/mid/c.txt")) == "edited";
      EXPECT_TRUE(kept) << "after run " << run << ": " << outcome.plan;
      if (outcome.plan.empty()) break;
    }
    MemoryStorage().OnWriteStart(nullptr);
    const SyncTree both = {
        {"moved/", ""}, {"moved/mid/", ""}, {"moved/mid/c.txt", "top/mid/c.txt"}, {"moved/mid/d.txt", "top/mid/d.txt"},
        {"top/", ""},   {"top/mid/", ""},   {"top/mid/c.txt", "edited"}};
    EXPECT_EQ(LocalTree(), both) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "") << "a further run";
  }
}

INSTANTIATE_TEST_SUITE_P(Format20, SyncJobFormat20Test, ::testing::Values(Backend::kFormat20Memory), BackendName);

// ---- a folder of another user, with links planted in it

class SyncJobOwnerTest : public SyncRunTest {
 protected:
  static constexpr uid_t kUid = kOtherUid;
  static constexpr gid_t kGid = kOtherGid;

  void SetUp() override {
    if (const std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
    SyncRunTest::SetUp();
    // Outside the sync folder, all root's: nothing here may change.
    WriteWholeFile(outside_.File("secret"), "top secret");
    chmod(outside_.File("secret").c_str(), 0600);
    WriteWholeFile(outside_.File("target"), "untouched");
    fs::create_directories(outside_.File("dir"));
    WriteWholeFile(outside_.File("dir/b.txt"), "outside b");
    chmod(outside_.Path().c_str(), 0755);
  }

  void GiveToUser() { GiveToOtherUser(local_.Path()); }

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
    GuardedThread watcher([&] {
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
  bool planted = false;
  host_->onWait = [this, &planted] {
    if (planted) return;  // once: what the run then does with the link is what counts
    planted = true;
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
