// What a sync run never loses: local deletions go to the folder owner's trash (or, where
// no trash takes them, to "Deleted by sync"); a folder deleted on the disk keeps what never
// reached the disk; a remote folder not listed completely is not deleted, and one listed
// completely keeps what arrived after the listing; a local file edited during the run is
// kept beside the download; a conflict name taken meanwhile on the disk is passed over.
// And the service acts on another user's folder with that user's rights only: links
// planted there lead nowhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "sync/rules/SyncConflictCopies.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TestChild.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

// On a memory disk whose listings can be made to fail.
class SyncJobKeepsTest : public SyncRunTest {
 protected:
  void SetUp() override {
    factory_ = ListingFaultDisk::Factory();
    SyncRunTest::SetUp();
    SetApplicationEventsSink(&events_);
  }
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SetRestorePlacementObserver(nullptr);
    SetRestoreFolderFaultHook(nullptr);
    SetRemoteConflictProbeHook(nullptr);
    SyncRunTest::TearDown();
  }
  int ReportsStartingWith(const std::string& text) {
    int n = 0;
    for (const RecordingEvents::Report& r : events_.Reports()) n += r.message.rfind(text, 0) == 0;
    return n;
  }

  RecordingEvents events_;
};

// A folder deleted on the disk goes with its synced files only: files its filters
// exclude, ignored names and files too large to upload stay, and so does the folder.
TEST_P(SyncJobKeepsTest, AFolderDeletedRemotelyKeepsWhatNeverReachedTheDisk) {
  folder_.excludeFilesWildcard.value.Add("*.iso");
  SyncedBaseline();
  WriteLocal("sub/private.iso", "excluded", kOld);
  WriteLocal("sub/.DS_Store", "ignored", kOld);
  {
    std::ofstream(Local("sub/huge.bin"));
    fs::resize_file(Local("sub/huge.bin"), (int64_t(5) << 30) + 1);  // sparse
  }
  WriteLocal("gone/c.txt", "gamma", kOld);
  WriteRemote("gone/c.txt", "gamma", kOld);
  ASSERT_EQ(RunOnce().plan, "");
  RemoveRemote("sub");
  RemoveRemote("gone");
  const Outcome outcome = RunOnce();
  EXPECT_EQ(outcome.plan, "del-local gone/, del-local gone/c.txt, del-local sub/, del-local sub/b.txt");
  EXPECT_EQ(outcome.errors, 0);
  ASSERT_TRUE(fs::exists(Local("sub/huge.bin")));
  EXPECT_EQ(fs::file_size(Local("sub/huge.bin")), (uint64_t(5) << 30) + 1);
  fs::remove(Local("sub/huge.bin"));  // not read whole below
  const SyncTree local = {
      {"a.txt", "alpha"}, {"sub/", ""}, {"sub/private.iso", "excluded"}, {"sub/.DS_Store", "ignored"}};
  EXPECT_EQ(LocalTree(), local) << Describe(LocalTree());
  // What went is in the trash, the folder whole.
  const std::string trash = root_.Path() + "/home/tester/.local/share/Trash/files/";
  EXPECT_EQ(ReadWholeFile(trash + "b.txt"), "beta");
  EXPECT_EQ(ReadWholeFile(trash + "gone/c.txt"), "gamma");
  EXPECT_EQ(RemoteTree(), (SyncTree{{"a.txt", "alpha"}})) << Describe(RemoteTree());
}

// A remote folder deleted here is deleted on the disk only when this run listed it and
// everything below it: another computer may have put files there.
TEST_P(SyncJobKeepsTest, ARemoteFolderWhoseListingFailedIsNotDeleted) {
  SyncedBaseline();
  ListingFaultDisk& disk = static_cast<ListingFaultDisk&>(Disk());
  RemoveLocal("sub");
  WriteRemote("sub/other.txt", "from elsewhere", kOld);
  disk.failPath = "/Sync/sub";
  disk.failures = 7;  // every attempt of this run; the deletion would list it fine
  const Outcome failed = RunOnce();
  EXPECT_EQ(failed.errors, 1);
  EXPECT_EQ(disk.failed, 7);
  EXPECT_EQ(RemoteTree(), With(kBaseline, {{"sub/other.txt", "from elsewhere"}})) << Describe(RemoteTree());
  // The next run lists it: the file from elsewhere comes here, the deleted one goes.
  EXPECT_EQ(RunOnce().plan, "del-remote sub/, del-remote sub/b.txt, down sub/other.txt");
  const SyncTree both = {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/other.txt", "from elsewhere"}};
  EXPECT_EQ(LocalTree(), both) << Describe(LocalTree());
  EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
}

// A remote folder deleted here goes entry by entry: a file another computer put into it
// (or into a folder below it) after this run listed it stays, with its folders, and comes
// here at the next run.
TEST_P(SyncJobKeepsTest, ARemoteFolderKeepsWhatArrivedAfterTheListing) {
  for (const std::string late : {"sub/late.txt", "sub/deep/late.txt"}) {
    SCOPED_TRACE(late);
    FreshTrees();
    WriteLocal("sub/deep/c.txt", "gamma", kOld);
    WriteRemote("sub/deep/c.txt", "gamma", kOld);
    SyncedBaseline();
    RemoveLocal("sub");
    bool added = false;
    host_->onWait = [&] {  // first asked before the first remote deletion
      if (added) return;
      added = true;
      WriteRemote(late, "from elsewhere", kOld);
    };
    const Outcome outcome = RunOnce();
    host_->onWait = nullptr;
    EXPECT_TRUE(added);
    EXPECT_EQ(outcome.plan, "del-remote sub/, del-remote sub/b.txt, del-remote sub/deep/, del-remote sub/deep/c.txt");
    EXPECT_EQ(outcome.errors, 0);
    SyncTree kept = {{"a.txt", "alpha"}, {"sub/", ""}, {late, "from elsewhere"}};
    if (late == "sub/deep/late.txt") kept["sub/deep/"] = "";
    EXPECT_EQ(RemoteTree(), kept) << Describe(RemoteTree());
    RunOnce();
    EXPECT_EQ(LocalTree(), kept) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), kept) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

// A local file that changes (or appears) while the run downloads over it is kept under
// its conflict name; the download takes the name, and the next run uploads the copy. A
// file that appears after the last check, just before the rename, is never replaced.
TEST_P(SyncJobKeepsTest, ALocalFileEditedDuringTheRunIsKept) {
  const struct {
    const char* name;
    const char* file;
    const char* conflict;
    bool atRename;  // written just before the download's rename, else before its check
  } cases[] = {
      {"edited", "a.txt", "a - Conflict 1.txt", false},
      {"appeared", "c.txt", "c - Conflict 1.txt", false},
      {"appeared at the rename", "c.txt", "c - Conflict 1.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTrees();
    SyncedBaseline();
    WriteRemote(c.file, "remote edit", kOld + 50);
    const std::string target = Local(c.file);
    bool written = false;
    auto edit = [&](const std::string& path) {
      if (path != target || written) return;
      written = true;
      WriteLocal(c.file, "local edit meanwhile", kOld + 90);
    };
    if (c.atRename)
      SetRestoreFolderFaultHook([&](RestoreFolderStep step, const char* path) {
        if (step == RestoreFolderStep::kRename) edit(path);
        return 0;
      });
    else
      SetRestorePlacementObserver([&](const char*, const char* placed) { edit(placed); });
    EXPECT_EQ(RunOnce().plan, std::string("down ") + c.file);
    SetRestorePlacementObserver(nullptr);
    SetRestoreFolderFaultHook(nullptr);
    EXPECT_TRUE(written);
    EXPECT_EQ(ReadWholeFile(Local(c.file)), "remote edit");
    EXPECT_EQ(ReadWholeFile(Local(c.conflict)), "local edit meanwhile");
    EXPECT_EQ(RunOnce().plan, std::string("up ") + c.conflict);
    EXPECT_EQ(LocalTree(), RemoteTree()) << Describe(LocalTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

// A local file the run deletes (deleted on the disk) that changes while the run goes on
// stays in place with its change, alone or in a folder the run deletes, and the next runs
// upload it; nothing of it goes to the trash.
TEST_P(SyncJobKeepsTest, ALocalFileEditedDuringTheRunIsNotDeleted) {
  const struct {
    const char* name;
    const char* removed;  // on the disk
    const char* edited;   // here, during the run
    const char* plan;
  } cases[] = {
      {"a file", "a.txt", "a.txt", "del-local a.txt"},
      {"a file in a folder", "sub", "sub/b.txt", "del-local sub/, del-local sub/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTrees();
    SyncedBaseline();
    RemoveRemote(c.removed);
    bool edited = false;
    host_->onWait = [&] {  // first asked before the first local deletion
      if (edited) return;
      edited = true;
      WriteLocal(c.edited, "edited meanwhile", kOld + 90);
    };
    const Outcome outcome = RunOnce();
    host_->onWait = nullptr;
    EXPECT_TRUE(edited);
    EXPECT_EQ(outcome.plan, c.plan);
    EXPECT_EQ(outcome.errors, 0);
    EXPECT_EQ(ReadWholeFile(Local(c.edited)), "edited meanwhile");
    const std::string trash = root_.Path() + "/home/tester/.local/share/Trash/files/";
    EXPECT_FALSE(fs::exists(trash + fs::path(c.edited).filename().string()));
    for (int run = 0; run < 2 && RemoteTree() != LocalTree(); run++) RunOnce();
    const SyncTree expected = With(kBaseline, {{c.edited, "edited meanwhile"}});
    EXPECT_EQ(LocalTree(), expected) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), expected) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}

// A remote file where a local folder is goes aside; a conflict name that appears on the
// disk between the check and the move is passed over for the next one.
TEST_P(SyncJobKeepsTest, ARemoteConflictNameTakenMeanwhileIsPassedOver) {
  WriteRemote("x", "remote file", kOld);
  WriteLocal("x/inside.txt", "local", kOld);
  bool raced = false;
  SetRemoteConflictProbeHook([&](const char* candidate) {
    if (raced) return;
    raced = true;
    WriteRemote(fs::path(candidate).filename().string(), "appeared meanwhile", kOld);
  });
  const Outcome outcome = RunOnce();
  SetRemoteConflictProbeHook(nullptr);
  EXPECT_TRUE(raced);
  EXPECT_EQ(outcome.errors, 0);
  const SyncTree remote = RemoteTree();
  EXPECT_EQ(remote.at("x - Conflict 1"), "appeared meanwhile");
  EXPECT_EQ(remote.at("x - Conflict 2"), "remote file");
  EXPECT_EQ(remote.at("x/inside.txt"), "local");
}

// The AppleDouble companion comes from the file the upload opened, never from what its
// path leads to later: a folder turned into a link during the upload reads nothing of
// the link's target.
TEST_P(SyncJobKeepsTest, TheCompanionIsReadFromTheOpenFile) {
  TempDir outside("kdoutside");
  WriteWholeFile(outside.File("a.txt"), "top secret");
  if (setxattr(outside.File("a.txt").c_str(), kResourceForkXattr, "secret fork", 11, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  WriteLocal("sub/a.txt", "alpha", kOld);
  MemoryStorage().OnWriteStart([&](const std::string& object) {
    if (object != "Sync/sub/a.txt" || fs::is_symlink(Local("sub"))) return;
    fs::rename(Local("sub"), Local("moved"));
    fs::create_symlink(outside.Path(), Local("sub"));
  });
  RunOnce();
  MemoryStorage().OnWriteStart(nullptr);
  EXPECT_EQ(RemoteTree().count("sub/._a.txt"), 0u) << Describe(RemoteTree());
  EXPECT_EQ(RemoteTree().at("sub/a.txt"), "alpha");
}

// A sync folder that is the top of its own file system (a data partition, a disk synced
// whole): its owner's home trash lies on another volume, so what the sync deletes goes
// to the volume's trash ".Trash-<uid>", inside the sync folder. No trash of the volume is
// ever synced: neither that one nor another user's, nor one another computer uploaded.
// The run is a child with a file system mounted at its sync folder, in a mount namespace
// of its own.
TEST_P(SyncJobKeepsTest, ATrashAtTheTopOfTheSyncFolderIsNeverSynced) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const pid_t child =
      StartTestChildWithOwnMounts("*SyncJobKeepsTest.DISABLED_AtTheTopOfAVolume*", {"KD_TEST_OWN_MOUNTS=1"});
  ASSERT_GT(child, 0);
  const std::string ended = AwaitTestChild(child);
  if (ended == "exit 125") GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(ended, "exit 0") << "the sync at the top of a file system failed (its output is above)";
}

TEST_P(SyncJobKeepsTest, DISABLED_AtTheTopOfAVolume) {
  const char* own = std::getenv("KD_TEST_OWN_MOUNTS");
  if (!own || std::strcmp(own, "1") != 0) GTEST_SKIP() << "run by ATrashAtTheTopOfTheSyncFolderIsNeverSynced only";
  ASSERT_EQ(mount("kdsynctop", local_.Path().c_str(), "tmpfs", 0, "mode=0755,size=16m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{local_.Path()};
  SyncedBaseline();
  WriteLocal(".Trash-1000/files/other.txt", "another user's", kOld);  // a desktop's trash of this disk
  WriteRemote(".Trash-1001/files/elsewhere.txt", "uploaded by another computer", kOld);
  RemoveRemote("a.txt");
  RemoveRemote("sub");
  const Outcome outcome = RunOnce();
  EXPECT_EQ(outcome.plan, "del-local a.txt, del-local sub/, del-local sub/b.txt");
  EXPECT_EQ(outcome.errors, 0);
  const std::string trash = Local(".Trash-" + std::to_string(geteuid()));
  EXPECT_EQ(ReadWholeFile(trash + "/files/a.txt"), "alpha");
  EXPECT_EQ(ReadWholeFile(trash + "/files/sub/b.txt"), "beta");
  const std::string info = ReadWholeFile(trash + "/info/a.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + Local("a.txt") + "\n"), std::string::npos) << info;
  // The next runs find nothing to do; online is what the user put there.
  EXPECT_EQ(RunOnce().plan, "");
  EXPECT_EQ(RemoteTree(), (SyncTree{{".Trash-1001/", ""},
                                    {".Trash-1001/files/", ""},
                                    {".Trash-1001/files/elsewhere.txt", "uploaded by another computer"}}))
      << Describe(RemoteTree());
  EXPECT_FALSE(fs::exists(Local(".Trash-1001")));
  EXPECT_EQ(RunOnce().plan, "");
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncJobKeepsTest, ::testing::Values(Backend::kMemory), BackendName);

// ---- another user's folder

class SyncJobOtherUserTest : public SyncJobKeepsTest {
 protected:
  static constexpr uid_t kUid = kOtherUid;
  static constexpr gid_t kGid = kOtherGid;

  void SetUp() override {
    if (const std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
    SyncJobKeepsTest::SetUp();
    chmod(root_.Path().c_str(), 0755);  // the volume's trash lies here (the test root)
    chmod(outside_.Path().c_str(), 0755);
  }

  uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  }

  TempDir outside_{"kdoutside"};
};

// Remote deletions of a file and of a folder land in the owner's trash with their
// .trashinfo; nothing is unlinked.
TEST_P(SyncJobOtherUserTest, LocalDeletionsGoToTheOwnersTrash) {
  SyncedBaseline();
  GiveToOtherUser(local_.Path());
  const std::string shared = root_.Path() + "/.Trash";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  RemoveRemote("a.txt");
  RemoveRemote("sub");
  const Outcome outcome = RunOnce();
  EXPECT_EQ(outcome.plan, "del-local a.txt, del-local sub/, del-local sub/b.txt");
  EXPECT_EQ(outcome.errors, 0);
  EXPECT_EQ(LocalTree(), SyncTree{}) << Describe(LocalTree());
  const std::string trash = shared + "/" + std::to_string(kUid);
  EXPECT_EQ(ReadWholeFile(trash + "/files/a.txt"), "alpha");
  EXPECT_EQ(ReadWholeFile(trash + "/files/sub/b.txt"), "beta");
  for (const char* name : {"a.txt", "sub"}) {
    const std::string info = ReadWholeFile(trash + "/info/" + name + ".trashinfo");
    EXPECT_NE(info.find("[Trash Info]\nPath=" + Local(name) + "\nDeletionDate="), std::string::npos) << info;
    EXPECT_EQ(OwnerOf(trash + "/files/" + name), kUid);
  }
  EXPECT_EQ(OwnerOf(trash), kUid);
}

// Without a trash the owner may use, deletions go to the folder's "Deleted by sync",
// reported once, and that folder is never synced.
TEST_P(SyncJobOtherUserTest, WithoutATrashDeletionsGoToDeletedBySync) {
  SyncedBaseline();
  GiveToOtherUser(local_.Path());
  chmod(root_.Path().c_str(), 0755);  // no .Trash, and no room for .Trash-<uid>
  RemoveRemote("a.txt");
  RemoveRemote("sub");
  const Outcome outcome = RunOnce();
  EXPECT_EQ(outcome.errors, 0);
  const SyncTree kept = {{"Deleted by sync/", ""},
                         {"Deleted by sync/a.txt", "alpha"},
                         {"Deleted by sync/sub/", ""},
                         {"Deleted by sync/sub/b.txt", "beta"}};
  EXPECT_EQ(LocalTree(), kept) << Describe(LocalTree());
  EXPECT_EQ(ReportsStartingWith("Sync: Deleted files kept in "), 1);
  EXPECT_EQ(OwnerOf(Local("Deleted by sync")), kUid);
  EXPECT_EQ(RunOnce().plan, "");
  EXPECT_EQ(RemoteTree(), SyncTree{}) << Describe(RemoteTree());
}

// A sync folder that is missing is made with the rights of the nearest folder's owner:
// through a link that owner planted, nothing appears in a folder only root may write.
TEST_P(SyncJobOtherUserTest, AMissingSyncFolderIsMadeWithItsOwnersRights) {
  GiveToOtherUser(local_.Path());
  fs::create_symlink(outside_.Path(), Local("link"));
  lchown(Local("link").c_str(), kUid, kGid);
  folder_.directoryName.value = Local("link/new").c_str();
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  EXPECT_THROW(job.Run(), KDException);
  EXPECT_FALSE(fs::exists(outside_.File("new")));
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncJobOtherUserTest, ::testing::Values(Backend::kMemory), BackendName);
