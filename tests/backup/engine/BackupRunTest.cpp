// kd-test-labels: threads
// Backup runs into a vault on a bucket in memory, with the event and report services on
// their stand-in: the free-space rule, the scripts (failing, untrusted, cut off at their
// time limit), files that vanish between search and backup, a cancel in the file step,
// a backup folder that is missing or reached through another user's link, a run after one
// that failed on a full disk, and the search-only operation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelScript.h"
#include "foundation/port/KestrelVolumes.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FullDiskVfs.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"

namespace fs = std::filesystem;

namespace {

// An executable script file of root's, writable by it alone.
std::string WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), mode);
  return path;
}

class Sink : public BackupJobEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int, int backupJobID,
                        int notifyParam) override {
    found.reset(searchData);
    deleted.reset(deletedFiles);
    jobID = backupJobID;
    param = notifyParam;
    calls++;
  }
  std::unique_ptr<BackupThreadSearchData> found;
  std::unique_ptr<DeletedFileList> deleted;
  int jobID = 0;
  int param = 0;
  std::atomic<int> calls{0};
};

class BackupRun : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // Events go nowhere unless a test asks for the services (HTTPS costs time).
    const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, closed.c_str());
    vault_ = std::make_unique<TestVault>();
    vault_->Create();
    tree_ = work_.File("tree");
    fs::create_directories(tree_ + "/sub");
    WriteWholeFile(tree_ + "/a.txt", "alpha");
    WriteWholeFile(tree_ + "/big.bin", RandomTestBytes(3 * 1048576, 1));
    WriteWholeFile(tree_ + "/sub/b.txt", RandomTestBytes(5000, 2));
  }
  void TearDown() override {
    vault_.reset();
    KestrelOnlineCheck::ResetGlobal();
    services_.reset();
    eventHost_.reset();
    RecordingLogTest::TearDown();
  }

  BackupJobConfig* Job() { return NewBlockJob(tree_); }
  BlockBackupManager& Engine() { return vault_->Engine(); }
  std::vector<std::string> States() { return vault_->Query("select state from backups order by backupid"); }
  std::string LastEvent(const std::string& message) { return services_->LastEvent(message); }
  std::vector<std::string> Summaries() { return RunSummaries(vault_->Log()); }
  bool Logged(const std::string& text) {
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.message.find(text) != std::string::npos || r.details.find(text) != std::string::npos) return true;
    return false;
  }

  ScaledClock clock_{200};
  TempDir work_{"run"};
  std::string tree_;
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<RunServices> services_;  // made by the tests that read events
  std::unique_ptr<TestVault> vault_;
};

TEST_F(BackupRun, FreeSpaceOfHalfTheDatabasePlus100MiBPassesAndOneByteLessFails) {
  services_ = std::make_unique<RunServices>();
  for (const int64_t spare : {int64_t(0), int64_t(-1)}) {
    SCOPED_TRACE(spare);
    Engine().SetFreeSpaceProbe([this, spare](const char* path, int64_t& bytes) {
      EXPECT_EQ(std::string(path), vault_->Settings().cacheDirectory.value.c_str());
      bytes = GetFileSize(vault_->DatabasePath().c_str()) / 2 + 104857600 + spare;
      return true;
    });
    vault_->RunBackup(Job());
  }
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"COMPLETE/0", "FAILED/1"}));
  EXPECT_TRUE(Logged("of free space for creating temporary files during the backup operation."));
  EXPECT_NE(LastEvent("failed").find("\"error_code\":\"xLowDiskSpace\""), std::string::npos);
  EXPECT_EQ(States(), std::vector<std::string>{"1"});
}

TEST_F(BackupRun, FailingPreBackupScriptStopsTheRunBeforeItsSearch) {
  const std::string marker = work_.File("failure-ran");
  BackupJobConfig* job = Job();
  job->scriptsEnabled.Set(true);
  job->preBackupScript.Set(WriteScript(work_.File("pre.sh"), "exit 1").c_str());
  job->failureBackupScript.Set(WriteScript(work_.File("fail.sh"), "touch " + marker).c_str());
  vault_->RunBackup(job);
  EXPECT_TRUE(Logged("Execution of pre-backup script (" + work_.File("pre.sh") + ") failed"));
  EXPECT_EQ(States(), std::vector<std::string>{});
  EXPECT_EQ(vault_->Query("select count(*) from directories where path <> ''"), std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(marker));  // only a failed file or removal step runs it
  EXPECT_EQ(Summaries(), std::vector<std::string>{"FAILED/1"});
  EXPECT_FALSE(Engine().Chunks().UploadsRunning());
}

TEST_F(BackupRun, ScriptsThatOthersCouldChangeOrThatRunTooLongFailTheRun) {
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    const char* logged;
  };
  const Case cases[] = {
      {"group-writable", "exit 0", 0775, "must be owned by root or by the service's user"},
      {"runs past its limit", "exec sleep 3600", 0755, "Execution of pre-backup script"},
  };
  ScopedKestrelSetting limit(backupScriptTimeLimitSetting, "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupJobConfig* job = Job();
    job->scriptsEnabled.Set(true);
    job->preBackupScript.Set(WriteScript(work_.File("pre.sh"), c.body, c.mode).c_str());
    vault_->RunBackup(job);  // a script left to run for its hour would hang the test
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_EQ(States(), std::vector<std::string>{});
  }
}

TEST_F(BackupRun, FilesThatVanishBeforeTheirBackupAreErrorsAndKeepTheirOldVersions) {
  services_ = std::make_unique<RunServices>();
  for (int i = 0; i < 3; i++) WriteWholeFile(tree_ + "/sub/v" + std::to_string(i), "first " + std::to_string(i));
  vault_->RunBackup(Job());
  ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
  for (int i = 0; i < 3; i++)
    WriteWholeFile(tree_ + "/sub/v" + std::to_string(i), "second version " + std::to_string(i));
  const std::string big = tree_ + "/big.bin";
  WriteWholeFile(big, RandomTestBytes(3 * 1048576 + 1, 5));  // read before them
  // They go while the file step reads big.bin (a test watching the reads also keeps
  // them from being read ahead).
  SetBackupReadObserver([&](const char* path, int64_t bytesRead) {
    if (path != big || bytesRead != 1048576) return;
    for (int i = 0; i < 3; i++) fs::remove(tree_ + "/sub/v" + std::to_string(i));
  });
  struct ObserverEnd {
    ~ObserverEnd() { SetBackupReadObserver(nullptr); }
  } observerEnd;
  vault_->RunBackup(Job());

  EXPECT_EQ(Summaries(), (std::vector<std::string>{"COMPLETE/0", "COMPLETE WITH ERRORS/3"}));
  EXPECT_NE(LastEvent("success").find("\"error_count\":3}"), std::string::npos) << LastEvent("success");
  EXPECT_EQ(vault_->Query("select lastbackupid from files where filename like 'v_' order by filename"),
            (std::vector<std::string>{"2000000000", "2000000000", "2000000000"}));
  EXPECT_EQ(vault_->Query("select count(*) from files where filename like 'v_'"), std::vector<std::string>{"3"});
  // Between the runs, the second run's chunk validation with a row of its own.
  EXPECT_EQ(States(), (std::vector<std::string>{"1", "11", "1"}));
}

// A folder of the backed-up tree is swapped for a link to a folder only root may read,
// as the walk is about to open it or after the search listed it and before its file is
// read. The run passes through no link below its backup folder, so nothing of root's
// folder is stored: the walk skips the folder, and what was listed before the swap is an
// error of this run.
TEST_F(BackupRun, AFolderSwappedForALinkToARootFolderStoresNothingOfIt) {
  const std::string docs = tree_ + "/docs";
  const std::string rootOnly = work_.File("rootonly");
  const struct {
    const char* name;
    bool duringWalk;
  } cases[] = {
      {"as the walk opens it", true},
      {"between the search and the read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs);
    fs::remove_all(work_.File("moved"));
    fs::remove_all(rootOnly);
    fs::create_directories(docs);
    fs::create_directories(rootOnly);
    WriteWholeFile(docs + "/secret.txt", "the user's own notes");
    WriteWholeFile(rootOnly + "/secret.txt", "root only, never stored");
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    ASSERT_EQ(chmod((rootOnly + "/secret.txt").c_str(), 0600), 0);
    WriteWholeFile(tree_ + "/a.txt", c.name);  // changed, so read again, before the folder's file
    std::atomic<bool> swapped{false};
    const auto swap = [&] {
      if (swapped.exchange(true)) return;
      fs::rename(docs, work_.File("moved"));
      fs::create_directory_symlink(rootOnly, docs);
    };
    if (c.duringWalk) {
      SetWalkOpenHook([&](const CStr& folder) {
        if (std::string(folder.c_str()) == docs) swap();
      });
    } else {
      SetBackupReadObserver([&](const char* path, int64_t) {
        if (path == tree_ + "/a.txt") swap();
      });
    }
    struct HooksEnd {
      ~HooksEnd() {
        SetWalkOpenHook(nullptr);
        SetBackupReadObserver(nullptr);
      }
    } hooksEnd;
    vault_->Log().Clear();
    vault_->RunBackup(Job());

    EXPECT_TRUE(swapped.load());
    EXPECT_EQ(vault_->Query("select count(*) from files where instr(blockdata, cast('root only' as blob)) > 0 or "
                            "size = " +
                            std::to_string(std::string("root only, never stored").size())),
              std::vector<std::string>{"0"});
    // Each entry listed and then found replaced is an error of its own: the folder's, and
    // its file when it was listed.
    std::vector<std::string> refused;
    for (const RecordingActivityLog::Line& line : vault_->Log().Lines()) {
      if (line.result == "OK") continue;
      EXPECT_EQ(line.result, "xFileReadFailed") << line.path;
      EXPECT_NE(line.details.find("was replaced since the backup's search listed it"), std::string::npos)
          << line.details;
      refused.push_back(line.path);
    }
    const std::vector<RecordingActivityLog::Summary> summaries = vault_->Log().Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].errorCount, int(refused.size()));
    EXPECT_EQ(std::count(refused.begin(), refused.end(), docs + "/secret.txt"), c.duringWalk ? 0 : 1);
  }
}

// A user (nobody) puts a link to a folder only root may read at a backup folder of root's
// job, or above it, or swaps the folder for one as the run's walk opens it again: nothing
// of root's folder is stored. A link there before the run is one error naming the folder,
// and the versions recorded under it stay current; one swapped in as the walk goes on
// fails the run, naming it, unless the search looks at the folder after the swap.
TEST_F(BackupRun, ABackupFolderReachedThroughAnotherUsersLinkStoresNothingOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(work_.Path().c_str(), 0755), 0);
  const std::string home = work_.File("home");
  const std::string rootOnly = work_.File("rootonly");
  fs::create_directories(rootOnly + "/bk/sub");
  WriteWholeFile(rootOnly + "/bk/secret.txt", "root only, never stored");
  WriteWholeFile(rootOnly + "/bk/sub/secret.txt", "root only, never stored");
  ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
  const auto link = [&](const std::string& target, const std::string& at) {
    fs::create_directory_symlink(target, at);
    ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
  };
  const struct {
    const char* name;
    std::string top;
    std::string link;  // where the user's link stands
    std::string target;
    bool swapAsReopened;
  } cases[] = {
      {"a link at the top", home + "/bk", home + "/bk", rootOnly + "/bk", false},
      {"a link above the top", home + "/dir/bk", home + "/dir", rootOnly, false},
      {"the top swapped as the walk opens it again", home + "/bk", home + "/bk", rootOnly + "/bk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(work_.File("moved"));
    // The user's own folder first, backed up as it should be.
    fs::create_directories(c.top + "/sub");
    WriteWholeFile(c.top + "/mine.txt", "the user's own notes");
    WriteWholeFile(c.top + "/sub/mine.txt", "more notes");
    for (const std::string& path : {home, home + "/dir", home + "/dir/bk", home + "/bk", c.top + "/sub"})
      if (fs::exists(path)) {
        ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
      }
    vault_->Log().Clear();
    vault_->RunBackup(NewBlockJob(c.top));
    ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
    const std::string current =
        "select count(*) from files join directories using (directoryid) where lastbackupid = 2000000000 and "
        "type = 0 and instr(path || '/', '" +
        c.top + "/') = 1";
    ASSERT_EQ(vault_->Query(current), std::vector<std::string>{"2"});

    WriteWholeFile(c.top + "/mine.txt", "changed, so read again");
    const auto swap = [&] {
      fs::rename(c.link, work_.File("moved"));
      link(c.target, c.link);
    };
    std::unique_ptr<ScopedKestrelSetting> budget;
    if (c.swapAsReopened) {
      budget = std::make_unique<ScopedKestrelSetting>(walkMaxOpenFoldersSetting, "1");
      SetWalkOpenHook([&](const CStr&) {
        if (!fs::is_symlink(c.link)) swap();
      });
    } else {
      swap();
    }
    vault_->Log().Clear();
    vault_->RunBackup(NewBlockJob(c.top));
    SetWalkOpenHook(nullptr);
    budget.reset();

    EXPECT_EQ(vault_->Query("select count(*) from files where size = " +
                            std::to_string(std::string("root only, never stored").size())),
              std::vector<std::string>{"0"});
    const std::string refusal =
        "Not reading the folder " + c.top + ": " + c.link + " is a symbolic link that another user could have placed";
    EXPECT_TRUE(Logged(refusal));
    if (c.swapAsReopened) {
      // The walk runs ahead of the search's look at its folder: the swap ends the walk, or
      // comes before the look, which then finds the link.
      const std::vector<std::string> summaries = Summaries();
      EXPECT_TRUE(summaries == std::vector<std::string>{"FAILED/1"} ||
                  summaries == std::vector<std::string>{"COMPLETE WITH ERRORS/1"})
          << summaries.front();
    } else {
      EXPECT_EQ(Summaries(), std::vector<std::string>{"COMPLETE WITH ERRORS/1"});
      std::vector<std::string> refused;
      for (const RecordingActivityLog::Line& line : vault_->Log().Lines())
        if (line.result != "OK") refused.push_back(line.path + " " + line.result + " " + line.details);
      EXPECT_EQ(refused, std::vector<std::string>{c.top + " xInvalidDirectory " + refusal});
    }
    // What was recorded under the folder stays current.
    EXPECT_EQ(vault_->Query(current), std::vector<std::string>{"2"});
  }
}

// Every version names its own folder and the status of what stands at its path: plain
// files read in their folders, a link (found by its path) as a link.
TEST_F(BackupRun, EachVersionHasItsFolderAndTheStatusOfItsEntry) {
  fs::create_directories(tree_ + "/sub/deeper");
  WriteWholeFile(tree_ + "/sub/deeper/c.txt", "gamma");
  WriteWholeFile(tree_ + "/sub/z.txt", "zeta");
  fs::create_symlink("a.txt", tree_ + "/link");
  vault_->RunBackup(Job());
  ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});

  std::vector<std::string> expected;
  for (const char* name : {"a.txt", "big.bin", "link", "sub/b.txt", "sub/deeper/c.txt", "sub/z.txt"}) {
    const std::string path = tree_ + "/" + name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    expected.push_back(path + " " + (S_ISLNK(st.st_mode) ? "2" : "0") + " " + std::to_string(st.st_dev) + " " +
                       std::to_string(st.st_ino) + " " + std::to_string(st.st_mtime));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(vault_->Query("select d.path || '/' || f.filename || ' ' || f.type || ' ' || f.deviceid || ' ' || "
                          "f.devicefileid || ' ' || f.lastmodified from files f join directories d on "
                          "d.directoryid = f.directoryid where f.type != 1 order by 1"),
            expected);
}

// The versions of a run share transactions. One that cannot be stored is one error and
// leaves the others; a failure that ends the whole transaction (and the versions stored
// before it with it) fails the run instead of completing it without them.
TEST_F(BackupRun, AVersionThatCannotBeStoredIsOneErrorAndOneThatTakesTheTransactionFailsTheRun) {
  struct Case {
    const char* raise;
    std::vector<std::string> summaries;
    std::vector<std::string> states;
    std::vector<std::string> files;  // versions kept, by name
  };
  const Case cases[] = {
      {"ABORT", {"COMPLETE WITH ERRORS/1"}, {"1"}, {"a.txt", "big.bin", "c.txt", "sub"}},
      {"ROLLBACK", {"FAILED/"}, {"2"}, {}},
  };
  WriteWholeFile(tree_ + "/sub/c.txt", "after b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    vault_ = std::make_unique<TestVault>();
    vault_->Create();
    Engine().Database().Execute((std::string("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename = "
                                             "'b.txt' BEGIN SELECT RAISE(") +
                                 c.raise + ", 'injected'); END;")
                                    .c_str());
    vault_->RunBackup(Job());
    ASSERT_EQ(Summaries().size(), 1u);
    EXPECT_EQ(Summaries()[0].rfind(c.summaries[0], 0), 0u) << Summaries()[0];
    EXPECT_EQ(States(), c.states);
    EXPECT_EQ(vault_->Query("select filename from files order by filename"), c.files);
  }
}

TEST_F(BackupRun, CancelInTheFileStepLeavesNoBackupAndRunsTheFailureScript) {
  services_ = std::make_unique<RunServices>();
  const std::string marker = work_.File("failure-ran");
  BackupJobConfig* job = Job();
  job->scriptsEnabled.Set(true);
  job->failureBackupScript.Set(WriteScript(work_.File("fail.sh"), "touch " + marker).c_str());
  WriteWholeFile(tree_ + "/big.bin", RandomTestBytes(24 * 1048576, 3));
  Engine().QueueBackup(job);
  ASSERT_TRUE(Eventually([&] { return Engine().GetBackupState() == bsFileBackup; }));
  Engine().Cancel();
  vault_->AwaitIdle();

  // The summary counts the run's failure besides the files that failed (the one being
  // read when the cancel came, if any).
  int failedFiles = 0;
  for (const RecordingActivityLog::Line& line : vault_->Log().LinesOfType(OperationType::Write))
    if (line.result != "OK") failedFiles++;
  EXPECT_EQ(Summaries(), std::vector<std::string>{"CANCELED/" + std::to_string(failedFiles + 1)});
  EXPECT_NE(LastEvent("aborted").find("\"error_code\":\"xOperationAborted\""), std::string::npos);
  EXPECT_EQ(States(), std::vector<std::string>{"2"});
  EXPECT_EQ(vault_->Query("select count(*) from files"), std::vector<std::string>{"0"});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(Engine().GetBackupState(), bsIdle);
}

TEST_F(BackupRun, MissingBackupFolderIsOneErrorAndNothingUnderItCountsDeleted) {
  vault_->RunBackup(Job());
  ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
  fs::rename(tree_, work_.File("unmounted"));
  vault_->RunBackup(Job());
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"COMPLETE/0", "COMPLETE WITH ERRORS/1"}));
  // Every version of the first run is still current.
  EXPECT_EQ(vault_->Query("select count(*) from files where lastbackupid <> 2000000000"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(Logged("Directory is missing or empty: " + tree_));
}

// A job's folders are walked in turn, the first one's walk started before the search
// database is ready; a missing folder between them, or first, is one error each and
// leaves the others' files as they are.
TEST_F(BackupRun, AJobsFoldersAreWalkedInTurnWithAMissingOneAmongThem) {
  const std::string absent = work_.File("absent");
  const std::string other = work_.File("other");
  fs::create_directories(other + "/deep");
  WriteWholeFile(other + "/c.txt", "gamma");
  WriteWholeFile(other + "/deep/d.txt", "delta");
  const auto job = [&] {
    BackupJobConfig* j = NewBlockJob(tree_);
    for (const std::string& folder : {absent, other}) {
      auto* directory = new BackupDirectoryConfig();
      directory->directoryName.Set(folder.c_str());
      j->AddBackupDirectory(directory);
    }
    return j;
  };
  const auto current = [&] {
    return vault_->Query(
        "select path || '/' || filename from files join directories using (directoryid) "
        "where lastbackupid = 2000000000 and type = 0 order by 1");
  };
  const std::vector<std::string> all{other + "/c.txt", other + "/deep/d.txt", tree_ + "/a.txt", tree_ + "/big.bin",
                                     tree_ + "/sub/b.txt"};

  vault_->RunBackup(job());
  EXPECT_EQ(Summaries(), std::vector<std::string>{"COMPLETE WITH ERRORS/1"});
  EXPECT_TRUE(Logged("Directory is missing or empty: " + absent));
  EXPECT_EQ(current(), all);

  // The first folder gone too: the last one is still walked, and still changes.
  fs::rename(tree_, work_.File("unmounted"));
  WriteWholeFile(other + "/e.txt", "epsilon");
  vault_->RunBackup(job());
  EXPECT_EQ(Summaries().back(), "COMPLETE WITH ERRORS/2");
  std::vector<std::string> now = all;
  now.insert(now.begin() + 2, other + "/e.txt");
  EXPECT_EQ(current(), now);
}

// On Linux an unmounted volume leaves its mount point as an empty folder on the parent's
// file system. A backup folder that lay on a file system of its own at the last run and
// now lies on its parent's, or that is empty where the last run found files, is treated
// as a missing one: one error, nothing under it counts as deleted. Files deleted from a
// folder that stays where it was are deleted as ever.
TEST_F(BackupRun, ABackupFolderThatLooksUnmountedIsOneErrorAndNothingUnderItCountsDeleted) {
  struct Case {
    const char* name;
    bool ownFileSystemBefore, ownFileSystemAfter;
    bool emptied;  // else a.txt is deleted and stray.txt appears
    const char* summary;
    int closedVersions;
    const char* logged;  // after "Directory is missing or empty: <folder>"
  };
  const Case cases[] = {
      {"emptied", false, false, true, "COMPLETE WITH ERRORS/1", 0, " (it is empty, where the last backup found files)"},
      {"unmounted", true, false, false, "COMPLETE WITH ERRORS/1", 0,
       " (it lay on a file system of its own at the last backup, device "},
      {"unmounted and empty", true, false, true, "COMPLETE WITH ERRORS/1", 0, " (it lay on a file system of its own"},
      {"changed on its own volume", true, true, false, "COMPLETE/0", 1, nullptr},
      {"changed on its parent's", false, false, false, "COMPLETE/0", 1, nullptr},
  };
  // The folders that lie on a file system of their own now: one device above their
  // parent's.
  std::vector<std::string> ownFileSystem;
  SetFolderDeviceProbe([&](const char* path, uint64_t& device) {
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    device = uint64_t(st.st_dev);
    if (std::find(ownFileSystem.begin(), ownFileSystem.end(), std::string(path)) != ownFileSystem.end()) device += 1;
    return true;
  });
  struct ProbeEnd {
    ~ProbeEnd() { SetFolderDeviceProbe(nullptr); }
  } probeEnd;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = work_.File("case" + std::to_string(++n));
    fs::create_directories(folder + "/sub");
    WriteWholeFile(folder + "/a.txt", "alpha");
    WriteWholeFile(folder + "/sub/b.txt", "beta");
    const auto job = [&] {
      BackupJobConfig* j = NewBlockJob(folder);
      j->backupJobGUID.Set(("job-of-" + folder).c_str());
      return j;
    };
    const auto closed = [&] {
      return vault_
          ->Query(
              "select count(*) from files join directories using (directoryid) where lastbackupid <> 2000000000 "
              "and (path = '" +
              folder + "' or substr(path, 1, length('" + folder + "') + 1) = '" + folder + "/')")
          .at(0);
    };
    ownFileSystem = c.ownFileSystemBefore ? std::vector<std::string>{folder} : std::vector<std::string>{};
    vault_->RunBackup(job());
    ASSERT_EQ(Summaries().back(), "COMPLETE/0");

    if (c.emptied) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    } else {
      fs::remove(folder + "/a.txt");
      WriteWholeFile(folder + "/stray.txt", "written into the mount point");
    }
    ownFileSystem = c.ownFileSystemAfter ? std::vector<std::string>{folder} : std::vector<std::string>{};
    vault_->RunBackup(job());
    EXPECT_EQ(Summaries().back(), c.summary);
    EXPECT_EQ(closed(), std::to_string(c.closedVersions));
    if (c.logged) {
      EXPECT_TRUE(Logged("Directory is missing or empty: " + folder + c.logged));
      EXPECT_EQ(vault_->Query("select count(*) from files where filename = 'stray.txt'").at(0), "0");
    }
  }
}

// The vault database's file system fills up during a run: the run fails, and so does the
// rollback of what it had recorded. Once there is room again, the next run in the same
// process must not take those versions as unchanged: a fresh computer (whose open rolls
// the failed run back) restores everything from it.
class BackupRunOnFullDisk : public BackupRun {
 protected:
  void SetUp() override {
    full_ = std::make_unique<FullDiskVfs>("-backup.db");
    BackupRun::SetUp();
  }
  void TearDown() override {
    BackupRun::TearDown();
    full_.reset();
  }
  // "<folder>/<name>" of every file of a backup (folders left out), sorted.
  std::vector<std::string> FilesOf(int backupId) {
    const std::string id = std::to_string(backupId);
    return vault_->Query(
        "select path || '/' || filename from files join directories using (directoryid) where "
        "addedinbackupid <= " +
        id + " and lastbackupid >= " + id + " and (type & 1) = 0 order by 1");
  }
  std::unique_ptr<FullDiskVfs> full_;
};

TEST_F(BackupRunOnFullDisk, TheRunAfterAFailureOnAFullDiskRestoresEveryFileOnAFreshComputer) {
  vault_->RunBackup(Job());
  ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
  fs::create_directories(tree_ + "/new/deeper");
  // No file reaches a chunk's minimum alone, so the first chunk of the run closes after
  // a version was recorded.
  for (int i = 0; i < 6; i++) WriteWholeFile(tree_ + "/new/n" + std::to_string(i), RandomTestBytes(600000 + i, 10 + i));
  WriteWholeFile(tree_ + "/new/deeper/d.bin", RandomTestBytes(100000, 20));
  const std::string chunksBefore = vault_->Query("select count(*) from chunks").at(0);
  // On the engine's thread. The versions recorded before a chunk are committed with it:
  // once the run's first chunk is in, the disk fills. After three of the large files a
  // chunk has surely been closed, so the line waits for its commit.
  int large = 0;
  vault_->Log().onLine = [&](const RecordingActivityLog::Line& line) {
    // Files' lines only (chunk uploads log theirs on the upload threads).
    if (line.opType != OperationType::Write || line.result != "OK" || full_->Full() ||
        line.path.rfind(tree_ + "/", 0) != 0)
      return;
    const auto committed = [&] { return vault_->Query("select count(*) from chunks").at(0) != chunksBefore; };
    if (line.size >= 600000 && ++large >= 3) Eventually(committed);
    if (committed()) full_->SetFull(true);
  };
  vault_->RunBackup(Job());
  vault_->Log().onLine = nullptr;
  full_->SetFull(false);
  ASSERT_EQ(Summaries().size(), 2u);
  ASSERT_EQ(Summaries()[1].rfind("FAILED/", 0), 0u) << Summaries()[1];
  ASSERT_GT(full_->Refused(), 0);
  // As on the full disk: the failed run's versions stayed, in a backup still in progress.
  ASSERT_TRUE(Logged("could not roll back the failed backup"));
  ASSERT_NE(
      vault_->Query("select count(*) from files join backups on (addedinbackupid = backupid) where state = 0").at(0),
      "0");

  vault_->RunBackup(Job());
  ASSERT_EQ(Summaries().back(), "COMPLETE/0");
  EXPECT_EQ(vault_->Query("select count(*) from backups where state = 0").at(0), "0");
  const int newest = std::stoi(vault_->Query("select max(backupid) from backups where state = 1").at(0));

  std::vector<std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree_))
    if (entry.is_regular_file()) tree.push_back(entry.path().string());
  std::sort(tree.begin(), tree.end());
  BlockBackupManagerTestAccess::CloseDatabase(Engine());
  Engine().Stop();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(vault_->DatabasePath() + suffix);
  ASSERT_EQ(vault_->Reopen(kVaultRestore), kVaultReady);
  EXPECT_EQ(FilesOf(newest), tree);
  for (const std::string& path : tree) {
    const size_t slash = path.rfind('/');
    const std::vector<std::string> ids = vault_->Query(
        "select fileid from files join directories using (directoryid) where path = '" + path.substr(0, slash) +
        "' and filename = '" + path.substr(slash + 1) + "' and addedinbackupid <= " + std::to_string(newest) +
        " and lastbackupid >= " + std::to_string(newest));
    ASSERT_EQ(ids.size(), 1u) << path;
    EXPECT_TRUE(vault_->RebuildFileData(std::stoll(ids[0])) == ReadWholeFile(path)) << path;
  }
}

TEST_F(BackupRun, SearchOnlyOperationHandsNewUpdatedAndDeletedFilesToTheSink) {
  vault_->RunBackup(Job());
  WriteWholeFile(tree_ + "/a.txt", "alpha, longer now");
  WriteWholeFile(tree_ + "/new.txt", "new");
  fs::remove(tree_ + "/sub/b.txt");
  // The folder's time moves on with what it holds (here beyond the clock's second).
  fs::last_write_time(tree_ + "/sub", fs::last_write_time(tree_ + "/sub") + std::chrono::seconds(60));
  Sink sink;
  BackupJobConfig* job = Job();
  job->backupJobID.Set(7);
  Engine().QueueBackupSearch(job, &sink, 42);
  ASSERT_TRUE(Eventually([&] { return sink.calls.load() == 1; }));
  vault_->AwaitIdle();
  std::vector<std::string> found;
  for (const BackupFile* f = sink.found->Files().First(); f; f = BackupThreadSearchData::FileList::Next(f)) {
    found.push_back(std::string(f->fileName) + ":" + std::to_string(f->fileStatus));
    // A vault's remote path is the path it keeps the file under, as its deleted entries read.
    EXPECT_STREQ(f->remoteFolder, f->localFolder) << f->fileName;
  }
  std::sort(found.begin(), found.end());
  // The folder changed with what it holds.
  EXPECT_EQ(found, (std::vector<std::string>{"a.txt:3", "new.txt:2", "sub:3"}));
  ASSERT_EQ(sink.deleted->Count(), 1);
  EXPECT_EQ(std::string(sink.deleted->Files().First()->path), tree_ + "/sub/b.txt");
  EXPECT_EQ(sink.jobID, 7);
  EXPECT_EQ(sink.param, 42);
  EXPECT_EQ(States(), std::vector<std::string>{"1"});  // no run came of it
  EXPECT_EQ(Engine().GetBackupState(), bsIdle);
}

}  // namespace
