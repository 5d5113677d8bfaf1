// kd-test-labels: slow
// Simple file-by-file backups of local folders into a disk of the plain test format on
// s3rver behind the fault proxy: what a run uploads and with which attributes, what a
// rerun leaves alone, which remote files and folders autoCleanup deletes and which it never
// touches, dropped and refused uploads, the time limit, run logs and backup reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/jobs/SimpleBackupJob.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/files/KFileFinder.h"
#include "tests/backup/support/SimpleBackupTestSupport.h"

namespace {

constexpr int64_t kT = 1700000000;  // 2023-11-14

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SimpleBackupRuns : public SimpleBackupTest {
 protected:
  void SetUp() override {
    SimpleBackupTest::SetUp();
    StartDisk(DiskBackend());
    config_->retryCount.Set(1);
  }
  virtual Backend DiskBackend() const { return Backend::kS3; }
  // The local file's mode as the upload records it.
  std::string LocalMode(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(stat(Local(relative).c_str(), &st), 0);
    return std::to_string(unsigned(st.st_mode & 0xffff));
  }
  std::string RemoteAttribute(const std::string& path, const char* name) {
    std::unique_ptr<DirectoryEntry> entry = RemoteEntry(path);
    const char* value = entry ? entry->GetAttribute(name) : nullptr;
    return value ? value : "<none>";
  }
};

// The main paths run on the plain test format and on format 2.0.
class SimpleBackupRunsOn : public SimpleBackupRuns, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend DiskBackend() const override { return GetParam(); }
};

TEST_P(SimpleBackupRunsOn, AFirstRunUploadsAllWithModeAndTimesAndAReRunOnlyWhatChanged) {
  WriteLocal("src/a.txt", "alpha", kT);
  WriteLocal("src/docs/b.bin", std::string(3000, 'b'), kT + 10);
  WriteLocal("src/docs/c.txt", "gamma", kT + 20);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);

  RecordingActivityLog::Summary first = RunJob(*job);
  EXPECT_EQ(first.result, "COMPLETE");
  EXPECT_EQ(first.backupFileCount, 3);
  EXPECT_EQ(first.backupFileSize, 3010);
  EXPECT_EQ(first.totalFileCount, 3);
  EXPECT_EQ(first.totalBackupSize, 3010);
  EXPECT_EQ(first.jobName, "Files");
  EXPECT_EQ(ReadRemote("/Backup/a.txt"), "alpha");
  EXPECT_EQ(ReadRemote("/Backup/docs/b.bin"), std::string(3000, 'b'));
  EXPECT_EQ(RemoteAttribute("/Backup/a.txt", "mtime"), std::to_string(kT));
  EXPECT_EQ(RemoteAttribute("/Backup/a.txt", "ctime"), std::to_string(kT));
  EXPECT_EQ(RemoteAttribute("/Backup/docs/c.txt", "mtime"), std::to_string(kT + 20));
  EXPECT_EQ(RemoteAttribute("/Backup/a.txt", "mode"), LocalMode("src/a.txt"));
  EXPECT_EQ(Log().LinesOfType(Write).size(), 3u);

  RecordingActivityLog::Summary again = RunJob(*job);
  EXPECT_EQ(again.result, "COMPLETE");
  EXPECT_EQ(again.backupFileCount, 0);
  EXPECT_EQ(again.totalFileCount, 3);
  EXPECT_EQ(again.totalBackupSize, 3010);

  // A new size with the same time, a newer time with the same size, an older time.
  WriteLocal("src/a.txt", "alpha!", kT);
  WriteLocal("src/docs/b.bin", std::string(3000, 'B'), kT + 11);
  WriteLocal("src/docs/c.txt", "GAMMA", kT + 19);
  RecordingActivityLog::Summary changed = RunJob(*job);
  EXPECT_EQ(changed.backupFileCount, 2);
  EXPECT_EQ(changed.backupFileSize, 3006);
  EXPECT_EQ(changed.totalBackupSize, 3011);
  EXPECT_EQ(ReadRemote("/Backup/a.txt"), "alpha!");
  EXPECT_EQ(ReadRemote("/Backup/docs/b.bin"), std::string(3000, 'B'));
  EXPECT_EQ(ReadRemote("/Backup/docs/c.txt"), "gamma");
  EXPECT_EQ(RemoteAttribute("/Backup/docs/b.bin", "mtime"), std::to_string(kT + 11));

  // One report per run with the run's totals.
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(QueryValue(reports[0], "jobname"), "Files");
  EXPECT_EQ(QueryValue(reports[0], "totalfiles"), "3");
  EXPECT_EQ(QueryValue(reports[0], "totalbytes"), "3010");
  EXPECT_EQ(QueryValue(reports[0], "totalnewfiles"), "3");
  EXPECT_EQ(QueryValue(reports[0], "totalnewbytes"), "3010");
  EXPECT_EQ(QueryValue(reports[0], "totalerrors"), "0");
  EXPECT_EQ(QueryValue(reports[0], "result"), "COMPLETE");
  EXPECT_EQ(QueryValue(reports[1], "totalnewfiles"), "0");
  EXPECT_EQ(QueryValue(reports[2], "totalnewbytes"), "3006");
}

// Run ids are start times, past 32 bits after 2038: each line of the run's transfers
// carries the whole id into the run's log, and so does its summary.
TEST_F(SimpleBackupRuns, ARunIdPast32BitsReachesEveryLineOfTheRun) {
  constexpr int64_t kLateRun = 4102444800;  // 2100-01-01
  WriteLocal("src/a.txt", "alpha", kT);
  WriteLocal("src/docs/b.txt", "beta", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  Log().SetNextRunID(kLateRun);
  const RecordingActivityLog::Summary run = RunJob(*job);
  EXPECT_EQ(run.result, "COMPLETE");
  EXPECT_EQ(run.runID, kLateRun);
  const std::vector<RecordingActivityLog::Line> writes = Log().LinesOfType(Write);
  ASSERT_EQ(writes.size(), 2u);
  for (const RecordingActivityLog::Line& line : writes) EXPECT_EQ(line.runID, kLateRun) << line.path;
}

TEST_F(SimpleBackupRuns, RemoteTimesDecideWithTimeZoneShiftsAndMissingAttributes) {
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  config.ignoreTZChanges.Set(true);
  WriteLocal("src/shift1h.txt", "one", kT);
  WriteLocal("src/shift1h1s.txt", "two", kT);
  auto job = MakeJob(config);
  RunJob(*job);

  // An hour later is a time-zone change; one second more is a change.
  WriteLocal("src/shift1h.txt", "ONE", kT + 3600);
  WriteLocal("src/shift1h1s.txt", "TWO", kT + 3601);
  // Stored by another computer without a time, after the local file was last changed.
  WriteLocal("src/plain.txt", "same", kT);
  Disk().CreateDirectory("/Backup", 0);
  WriteRemote("/Backup/plain.txt", "SAME");
  RecordingActivityLog::Summary run = RunJob(*job);
  EXPECT_EQ(run.backupFileCount, 1);
  EXPECT_EQ(ReadRemote("/Backup/shift1h.txt"), "one");
  EXPECT_EQ(ReadRemote("/Backup/shift1h1s.txt"), "TWO");
  EXPECT_EQ(ReadRemote("/Backup/plain.txt"), "SAME");
  EXPECT_EQ(RemoteAttribute("/Backup/plain.txt", "mtime"), std::to_string(kT));
}

// What autoCleanup deletes and what it keeps, over runs of one job and of two jobs.
TEST_P(SimpleBackupRunsOn, AutoCleanupDeletesWhatIsGoneLocallyAndNothingElse) {
  config_->archivePath.Set("/Backup/keep/~Archive");
  WriteLocal("src/a.txt", "lower", kT);
  WriteLocal("src/A.txt", "UPPER", kT);
  WriteLocal("src/old/x.txt", "x", kT);
  WriteLocal("src/gone.txt", "g", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}, {"missing", "/Backup/m/"}});
  config.autoCleanup.Set(true);
  auto job = MakeJob(config);
  EXPECT_EQ(RunJob(*job).result, "COMPLETE");

  // Written earlier for the folder that is missing now, and the disk's version archive.
  Disk().CreateDirectory("/Backup/m", 0);
  WriteRemote("/Backup/m/kept.txt", "m");
  CreateDiskDirectoryTree(Disk(), "/Backup/keep/~Archive", 0);
  WriteRemote("/Backup/keep/~Archive/a.txt-1", "v1");

  std::filesystem::remove_all(Local("src/old"));
  std::filesystem::remove(Local("src/gone.txt"));
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    RecordingActivityLog::Summary summary = RunJob(*job);
    EXPECT_EQ(summary.result, "COMPLETE");
    EXPECT_EQ(summary.backupFileCount, 0);
    EXPECT_EQ(summary.totalFileCount, 2);
    Disk().ClearDirectoryCache();  // what storage holds
    const std::vector<std::string> names = RemoteNames("/Backup");
    EXPECT_FALSE(Contains(names, "old"));  // the folder went whole
    EXPECT_FALSE(Contains(names, "gone.txt"));
    EXPECT_EQ(ReadRemote("/Backup/a.txt"), "lower");  // names that differ in case are two files
    EXPECT_EQ(ReadRemote("/Backup/A.txt"), "UPPER");
    EXPECT_EQ(ReadRemote("/Backup/m/kept.txt"), "m");
    ASSERT_TRUE(RemoteExists("/Backup/keep/~Archive/a.txt-1")) << "autoCleanup deleted the version archive";
    EXPECT_EQ(ReadRemote("/Backup/keep/~Archive/a.txt-1"), "v1");  // and the folder holding it
  }

  // The archive itself as a remote-only folder of the job's remote folder.
  config_->archivePath.Set("/Backup/~Archive");
  CreateDiskDirectoryTree(Disk(), "/Backup/~Archive", 0);
  WriteRemote("/Backup/~Archive/b.txt-1", "v1");
  RunJob(*job);
  ASSERT_TRUE(RemoteExists("/Backup/~Archive/b.txt-1")) << "autoCleanup deleted the version archive";
  EXPECT_EQ(ReadRemote("/Backup/~Archive/b.txt-1"), "v1");
  EXPECT_FALSE(RemoteExists("/Backup/keep"));  // no longer the archive's
}

TEST_F(SimpleBackupRuns, JobsWithNestedFoldersDeleteNothingOfEachOther) {
  WriteLocal("outer/o.txt", "o", kT);
  WriteLocal("inner/i.txt", "i", kT);
  BackupJobConfig& outer = AddJob({{"outer", "/Data/"}});
  BackupJobConfig& inner = AddJob({{"inner", "/Data/in/"}});
  outer.autoCleanup.Set(true);
  inner.autoCleanup.Set(true);
  auto outerJob = MakeJob(outer);
  auto innerJob = MakeJob(inner);
  for (int round = 0; round < 2; round++) {
    for (SimpleBackupJob* job : {outerJob.get(), innerJob.get()}) {
      RecordingActivityLog::Summary summary = RunJob(*job);
      EXPECT_EQ(summary.result, "COMPLETE");
      EXPECT_EQ(summary.backupFileCount, round == 0 ? 1 : 0);
      if (round == 0 && job == outerJob.get()) continue;  // the inner job has not run yet
      EXPECT_TRUE(RemoteExists("/Data/in/i.txt"));
      EXPECT_TRUE(RemoteExists("/Data/o.txt"));
    }
  }
}

TEST_F(SimpleBackupRuns, OneJobsNestedFoldersAreComparedOnce) {
  WriteLocal("top/t.txt", "t", kT);
  WriteLocal("below/b.txt", "b", kT);
  BackupJobConfig& config = AddJob({{"top", "/Data/"}, {"below", "/Data/below/"}});
  config.autoCleanup.Set(true);
  auto job = MakeJob(config);
  for (int run = 0; run < 2; run++) EXPECT_EQ(RunJob(*job).result, "COMPLETE");
  EXPECT_EQ(ReadRemote("/Data/t.txt"), "t");
  EXPECT_EQ(ReadRemote("/Data/below/b.txt"), "b");
}

TEST_F(SimpleBackupRuns, AMissingLocalFolderDeletesNothing) {
  WriteLocal("src/a.txt", "a", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  config.autoCleanup.Set(true);
  auto job = MakeJob(config);
  RunJob(*job);
  std::filesystem::remove_all(Local("src"));
  RecordingActivityLog::Summary summary = RunJob(*job);
  EXPECT_EQ(summary.result, "COMPLETE");
  EXPECT_EQ(ReadRemote("/Backup/a.txt"), "a");
}

// Uploads cut by the proxy: attempts that get further than the one before do not use up
// the retries (retryCount 1).
TEST_F(SimpleBackupRuns, DroppedUploadsAreRetriedAndAGrowingAttemptIsNotCounted) {
  const std::string big(2 << 20, 'z');
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  const std::string match = "PUT /" + std::string(config_->bucketName.value.c_str()) + "/Backup/big.bin HTTP";
  auto drops = [&](std::vector<int> afters) {
    std::string rules = "[";
    for (size_t i = 0; i < afters.size(); i++)
      rules += std::string(i ? "," : "") + R"({"match": ")" + match + R"(", "fault": "drop", "after": )" +
               std::to_string(afters[i]) + "}";
    Proxy().Add(rules + "]");
  };

  auto attempts = [&] {
    const std::vector<std::string> requests = Proxy().Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& line) { return line.compare(0, match.size(), match) == 0; });
  };
  // Small socket buffers on new connections: what the client has sent when a cut comes is
  // then close to where the proxy cut.
  auto& storage = static_cast<PlainS3Disk&>(Disk()).Storage();
  storage.SetSocketBufferSizes(65536, 16384);
  storage.HTTP().SetReuseConnection(false);
  storage.HTTP().SetReuseConnection(true);
  const struct {
    std::vector<int> drops;  // where the proxy cuts each attempt
    int attempts;
    const char* result;
    int uploaded;
  } cases[] = {
      {{300000, 900000, 1500000}, 4, "COMPLETE", 1},              // each got further: the fourth goes through
      {{1500000, 900000, 300000}, 3, "COMPLETE WITH ERRORS", 0},  // two that got less give it up
  };
  int64_t mtime = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    WriteLocal("src/big.bin", big, ++mtime);
    Proxy().Clear();
    drops(c.drops);
    RecordingActivityLog::Summary summary = RunJob(*job);
    EXPECT_EQ(attempts(), c.attempts);
    EXPECT_EQ(summary.result, c.result);
    EXPECT_EQ(summary.errorCount, 1 - c.uploaded);
    EXPECT_EQ(summary.backupFileCount, c.uploaded);
    // (After a cut s3rver may hold what was cut: only a finished upload is read back.)
    if (c.uploaded) {
      EXPECT_TRUE(ReadRemote("/Backup/big.bin") == big);
    }
  }
  EXPECT_EQ(QueryValue(Reports().back(), "result"), "COMPLETE+WITH+ERRORS");
}

// A folder of the backed-up tree is swapped for a link to a folder only root may read,
// as the walk is about to open it or after the search listed its file and before the
// upload reads it: the run passes through no link below its backup folder, so nothing of
// root's folder is uploaded; the file listed before the swap is an error of this run.
TEST_F(SimpleBackupRuns, AFolderSwappedForALinkToARootFolderUploadsNothingOfIt) {
  const std::string docs = Local("src/docs");
  TempDir rootOnly("kdrootonly");
  WriteWholeFile(rootOnly.File("secret.txt"), "root only, never uploaded");
  ASSERT_EQ(chmod(rootOnly.File("secret.txt").c_str(), 0600), 0);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  const struct {
    const char* name;
    bool duringWalk;
    int errors;
  } cases[] = {
      {"as the walk opens it", true, 0},
      {"between the search and the upload", false, 1},
  };
  int64_t mtime = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(docs);
    std::filesystem::remove_all(Local("moved"));
    WriteLocal("src/docs/secret.txt", "the user's own notes", kT);
    WriteLocal("src/a.txt", c.name, ++mtime);  // uploaded before the folder's file
    std::atomic<bool> swapped{false};
    const auto swap = [&] {
      if (swapped.exchange(true)) return;
      std::filesystem::rename(docs, Local("moved"));
      std::filesystem::create_directory_symlink(rootOnly.Path(), docs);
    };
    if (c.duringWalk) {
      SetWalkOpenHook([&](const CStr& folder) {
        if (std::string(folder.c_str()) == docs) swap();
      });
    } else {
      Log().onLine = [&](const RecordingActivityLog::Line& line) {
        if (line.path == "/Backup/a.txt") swap();
      };
    }
    RecordingActivityLog::Summary summary = RunJob(*job);
    SetWalkOpenHook(nullptr);
    Log().onLine = nullptr;

    EXPECT_TRUE(swapped.load());
    EXPECT_FALSE(RemoteExists("/Backup/docs/secret.txt"));
    EXPECT_EQ(ReadRemote("/Backup/a.txt"), c.name);
    EXPECT_EQ(summary.errorCount, c.errors);
    if (!c.duringWalk) {
      bool refused = false;
      for (const RecordingActivityLog::Line& line : Log().Lines())
        refused |= line.result == "xFileReadFailed" &&
                   line.details.find(docs + "/secret.txt was replaced since the backup's search") != std::string::npos;
      EXPECT_TRUE(refused);
    }
  }
}

// A user (nobody) puts a link to a folder only root may read at a local folder of root's
// job, or above it, or swaps the folder for one as the run's walk opens it again: nothing
// of root's folder is uploaded, the run has one error naming the folder, and nothing of
// the folder's remote copy is deleted.
TEST_F(SimpleBackupRuns, ALocalFolderReachedThroughAnotherUsersLinkUploadsNothingOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  constexpr uid_t kUser = 65534;
  TempDir rootOnly("kdrootonly");
  std::filesystem::create_directories(rootOnly.File("bk/sub"));
  WriteWholeFile(rootOnly.File("bk/secret.txt"), "root only, never uploaded");
  WriteWholeFile(rootOnly.File("bk/sub/secret.txt"), "root only, never uploaded");
  ASSERT_EQ(chmod(rootOnly.Path().c_str(), 0700), 0);
  const std::string home = Local("home");
  const struct {
    const char* name;
    std::string top;   // below Local()
    std::string link;  // where the user's link stands
    std::string target;
    bool swapAsReopened;
  } cases[] = {
      {"a link at the top", "home/bk", home + "/bk", rootOnly.File("bk"), false},
      {"a link above the top", "home/dir/bk", home + "/dir", rootOnly.Path(), false},
      {"the top swapped as the walk opens it again", "home/bk", home + "/bk", rootOnly.File("bk"), true},
  };
  int64_t mtime = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(Local("moved"));
    WriteLocal(c.top + "/mine.txt", "the user's own notes", ++mtime);
    WriteLocal(c.top + "/sub/mine.txt", "more notes", mtime);
    for (const std::string& path : {home, home + "/dir", home + "/dir/bk", home + "/bk", Local(c.top + "/sub")})
      if (std::filesystem::exists(path)) {
        ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
      }
    BackupJobConfig& config = AddJob({{c.top, "/Backup" + std::to_string(mtime) + "/"}});
    config.autoCleanup.Set(true);
    auto job = MakeJob(config);
    const std::string remote = "/Backup" + std::to_string(mtime);
    ASSERT_EQ(RunJob(*job).result, "COMPLETE");
    ASSERT_EQ(ReadRemote(remote + "/sub/mine.txt"), "more notes");

    const auto swap = [&] {
      std::filesystem::rename(c.link, Local("moved"));
      std::filesystem::create_directory_symlink(c.target, c.link);
      ASSERT_EQ(lchown(c.link.c_str(), kUser, kUser), 0);
    };
    std::unique_ptr<ScopedKestrelSetting> budget;
    if (c.swapAsReopened) {
      budget = std::make_unique<ScopedKestrelSetting>(walkMaxOpenFoldersSetting, "1");
      SetWalkOpenHook([&](const CStr&) {
        if (!std::filesystem::is_symlink(c.link)) swap();
      });
    } else {
      swap();
    }
    Log().Clear();
    RecordingActivityLog::Summary summary = RunJob(*job);
    SetWalkOpenHook(nullptr);
    budget.reset();

    EXPECT_EQ(summary.result, "COMPLETE WITH ERRORS");
    EXPECT_EQ(summary.errorCount, 1);
    EXPECT_FALSE(RemoteExists(remote + "/secret.txt"));
    EXPECT_FALSE(RemoteExists(remote + "/sub/secret.txt"));
    EXPECT_EQ(ReadRemote(remote + "/mine.txt"), "the user's own notes");
    EXPECT_EQ(ReadRemote(remote + "/sub/mine.txt"), "more notes");
    std::vector<std::string> refused;
    for (const RecordingActivityLog::Line& line : Log().Lines())
      if (line.result != "OK") refused.push_back(line.path + " " + line.result + " " + line.details);
    EXPECT_EQ(refused,
              std::vector<std::string>{Local(c.top) + " xInvalidDirectory Not reading the folder " + Local(c.top) +
                                       ": " + c.link + " is a symbolic link that another user could have placed"});
  }
}

TEST_F(SimpleBackupRuns, AFileTheServerAlwaysRefusesIsOneError) {
  WriteLocal("src/good.txt", "good", kT);
  WriteLocal("src/bad.txt", "bad", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  Proxy().Add(R"([{"match": "PUT /)" + std::string(config_->bucketName.value.c_str()) +
              R"(/Backup/bad.txt HTTP", "fault": "status", "code": 500, "times": -1}])");
  RecordingActivityLog::Summary summary = RunJob(*job);
  EXPECT_EQ(summary.result, "COMPLETE WITH ERRORS");
  EXPECT_EQ(summary.errorCount, 1);
  EXPECT_EQ(summary.backupFileCount, 1);
  EXPECT_EQ(ReadRemote("/Backup/good.txt"), "good");
  EXPECT_FALSE(RemoteExists("/Backup/bad.txt"));
  EXPECT_EQ(QueryValue(Reports().back(), "totalerrors"), "1");
}

TEST_F(SimpleBackupRuns, FilesAfterTheTimeLimitWaitForTheNextRun) {
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) WriteLocal(std::string("src/") + name, name, kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  config.maxBackupMin.Set(1);
  config.autoCleanup.Set(true);
  // A minute passes with the first upload.
  clock_ = [this] { return kT + 86400 + (Log().LinesOfType(Write).empty() ? 0 : 61); };
  auto job = MakeJob(config);
  RecordingActivityLog::Summary summary = RunJob(*job);
  EXPECT_EQ(summary.result, "TIME LIMIT EXCEEDED");
  EXPECT_EQ(summary.backupFileCount, 1);
  EXPECT_EQ(RemoteNames("/Backup"), std::vector<std::string>{"1.txt"});
  EXPECT_EQ(QueryValue(Reports().back(), "result"), "TIME+LIMIT+EXCEEDED");
}

TEST_F(SimpleBackupRuns, ACancelledRunSendsNoReport) {
  WriteLocal("src/a.txt", "a", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  ASSERT_TRUE(job->StartBackup());
  job->Cancel();
  job->WaitForThreads();
  ASSERT_FALSE(Log().Summaries().empty());
  EXPECT_EQ(Log().Summaries().back().result, "CANCELED");
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(RemoteExists("/Backup/a.txt"));
}

// Search only: the result goes to the monitor; its delete list, sent back, is a cleanup.
class RecordingSink : public BackupJobEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override {
    search.reset(searchData);
    deleted.reset(deletedFiles);
    ids = {bucketID, backupJobID, notifyParam};
  }
  std::unique_ptr<BackupThreadSearchData> search;
  std::unique_ptr<DeletedFileList> deleted;
  std::vector<int> ids;
};

TEST_F(SimpleBackupRuns, ASearchFindsWhatARunWouldDoAndItsListCleansUp) {
  WriteLocal("src/a.txt", "a", kT);
  WriteLocal("src/b.txt", "b", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  RunJob(*job);
  std::filesystem::remove(Local("src/b.txt"));
  WriteLocal("src/c.txt", "c", kT);

  RecordingSink sink;
  ASSERT_TRUE(job->StartSearch(&sink, 7));
  job->WaitForThreads();
  ASSERT_TRUE(sink.search && sink.deleted);
  EXPECT_EQ(sink.ids, (std::vector<int>{config_->bucketID.value, config.backupJobID.value, 7}));
  std::vector<std::string> states;
  for (const BackupFile* f = sink.search->Files().First(); f; f = BackupThreadSearchData::FileList::Next(f))
    states.push_back(std::string(f->fileName) + ":" + std::to_string(f->fileStatus));
  EXPECT_EQ(states, (std::vector<std::string>{"a.txt:4", "c.txt:2"}));
  ASSERT_EQ(sink.deleted->Count(), 1);
  EXPECT_STREQ(sink.deleted->Files().First()->path, "/Backup/b.txt");
  EXPECT_FALSE(RemoteExists("/Backup/c.txt"));  // a search changes nothing

  ASSERT_TRUE(job->StartCleanup(sink.deleted.release()));
  job->WaitForThreads();
  EXPECT_FALSE(RemoteExists("/Backup/b.txt"));
  EXPECT_EQ(Log().Summaries().back().result, "CLEANUP COMPLETE");
}

INSTANTIATE_TEST_SUITE_P(Formats, SimpleBackupRunsOn, ::testing::Values(Backend::kS3, Backend::kFormat20S3),
                         BackendName);

}  // namespace

namespace {

// Starting work on a disk in memory.
class SimpleBackupStarts : public SimpleBackupTest {
 protected:
  void SetUp() override {
    SimpleBackupTest::SetUp();
    StartDisk(Backend::kMemory);
  }
};

TEST_F(SimpleBackupStarts, WorkNeedsWriteAccessAndAnIdleJob) {
  WriteLocal("src/a.txt", "a", kT);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  config_->bucketAccess.Set(kDiskAccessRead);
  EXPECT_FALSE(job->StartBackup());
  EXPECT_FALSE(job->IsRunning());
  config_->bucketAccess.Set(kDiskAccessRead | kDiskAccessWrite);

  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false;
  auto& storage = static_cast<PlainMemoryDisk&>(Disk()).Storage();
  storage.OnWriteStart([&](const std::string& name) {
    if (name != "Backup/a.txt") return;
    std::unique_lock<std::mutex> guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  ASSERT_TRUE(job->StartBackup());
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return entered; }));
  }
  EXPECT_EQ(job->Activity(), Backup);
  EXPECT_FALSE(job->StartBackup());
  EXPECT_FALSE(job->StartSearch(nullptr, 0));
  EXPECT_FALSE(job->StartCleanup(new DeletedFileList()));  // and the list is freed
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  job->WaitForThreads();
  storage.OnWriteStart(nullptr);
  EXPECT_EQ(job->Activity(), SimpleBackupJob::kActivityNone);
  EXPECT_EQ(Log().Summaries().back().result, "COMPLETE");
}

}  // namespace
