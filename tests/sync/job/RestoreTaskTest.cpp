// The restore task against an online disk in memory and on s3rver: the downloads of a
// sync run (temporary files renamed over their targets, links never followed, the job's
// callbacks and byte total) and restores the user asks for (history lines, skipped
// files, retries, cancels).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/RestoreTask.h"
#include "sync/job/SyncJob.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Owners no account of the test machine has.
constexpr uid_t kUnusedUid = 54321;
constexpr gid_t kUnusedGid = 54321;

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below root whose name marks a download's temporary file.
std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find("$$$restoring$$$") != std::string::npos || name.rfind(".kdrestore-", 0) == 0)
      found.push_back(it->path().string());
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  return found;
}

// A memory disk whose entry lookups of one path fail.
class InfoFaultDisk : public PlainMemoryDisk {
 public:
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override {
    if (failPath == path) KD_THROW(xConnectFailed, "lookup of %s refused", path);
    return PlainMemoryDisk::GetFileInfo(path);
  }
  std::string failPath;
};

// Resets the test hooks of the port layer when a test ends.
struct HookReset {
  ~HookReset() {
    SetRestoreFolderFaultHook(nullptr);
    SetRestorePlacementObserver(nullptr);
  }
};

// A power cut as the file system sees it: what was written to a file reaches the disk
// only by a flush of the file; a rename is kept. Watches the flushes of the restore
// folders; files that stand before a run count as on the disk.
class VolatileFileData {
 public:
  // Installs the fault hook of the port layer (HookReset removes it).
  VolatileFileData() {
    SetRestoreFolderFaultHook([this](RestoreFolderStep step, const char* path) {
      if (step == RestoreFolderStep::kSync) MarkDurable(path);
      return 0;
    });
  }
  void MarkDurable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) durable_.push_back({st.st_dev, st.st_ino});
  }
  // The power goes: each of paths that names a file whose data was never flushed is
  // left empty.
  void Cut(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      const bool kept = std::any_of(durable_.begin(), durable_.end(), [&](const std::pair<dev_t, ino_t>& file) {
        return file.first == st.st_dev && file.second == st.st_ino;
      });
      if (!kept) {
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
      }
    }
  }

 private:
  std::vector<std::pair<dev_t, ino_t>> durable_;  // the hook runs on the restore's thread, before Cut
};

}  // namespace

class RestoreTaskTest : public DiskTest {
 public:
  static constexpr int64_t kOld = 1000000000;

  static void SetUpTestSuite() { online_ = std::make_unique<OnlineCheckStandin>(); }
  static void TearDownTestSuite() {
    online_.reset();
    proxy_.reset();
  }

  void SetUp() override {
    DiskTest::SetUp();
    online_->Use();
    ASSERT_TRUE(KestrelOnlineCheck::Global().IsOnline(false));
    if (GetParam() == Backend::kS3) {
      if (!proxy_) proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
      proxy_->Clear();
      PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    }
    config_->retryCount.value = 2;
    if (GetParam() == Backend::kMemory)
      factory_ = [](const BucketConfig&) -> KestrelDiskBase* {
        auto* disk = new InfoFaultDisk();
        disk->SetRetrySleeper([](int) {});
        return disk;
      };
    StartDisk();
    host_ = std::make_unique<TestSyncHost>(settings_->CacheFolder());
    folder_.directoryName.value = local_.Path().c_str();
    folder_.basePath.value = "/Sync";
  }

  void TearDown() override {
    ResetCaseSensitivityCache();
    DiskTest::TearDown();
  }

  std::string Local(const std::string& relative) const { return local_.File(relative); }

  void WriteRemote(const std::string& path, const std::string& bytes, int64_t mtime = kOld) {
    std::string folder;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folder = path.substr(0, slash);
      if (!PathExists(Disk(), folder.c_str())) MakeDirectory(folder);
    }
    const CStr attributes = Attributes({{"mtime", std::to_string(mtime)}});
    StringSource source(bytes);
    Disk().WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, true, false, &attributes,
                     nullptr, nullptr, 0, nullptr);
  }

  // A sync run of the local folder: the operation and its prepared job.
  struct SyncRun {
    SyncRun(RestoreTaskTest& test)
        : operation(test.folder_, &test.Disk(), nullptr, false, 0), job(operation, *test.host_) {
      job.Prepare();
    }
    QueuedSyncOperation operation;
    SyncJob job;
  };

  // A download of the sync run: /Sync/<relative> to the local folder.
  static void AddDownload(RestoreFileList& list, SyncRun& run, const std::string& remoteRelative,
                          const std::string& localPath, int64_t size, int conflictCopy = 0) {
    list.AddFile(("/Sync/" + remoteRelative).c_str(), localPath.c_str(), false, false, kOld, true, size, &run.job,
                 conflictCopy);
  }

  std::unique_ptr<RestoreFileList> NewList(SyncRun* run) {
    auto list = std::make_unique<RestoreFileList>();
    if (run)
      list->defaultOwner = CStr::Format("%d:%d", int(run->job.OwnerUid()), int(run->job.OwnerGid()));
    else
      list->defaultOwner = CStr::Format("%d:%d", int(getuid()), int(getgid()));
    return list;
  }

  // Starts a restore of the list and waits (real time, at most 20 s) until it has ended.
  static void RunRestore(RestoreTask& task, std::unique_ptr<RestoreFileList> list) {
    task.SetRetryPause(0);
    ASSERT_TRUE(task.Start(std::move(list)));
    for (int i = 0; i < 2000 && task.IsRunning(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(task.IsRunning());
  }

  // A restore of /Restore/<name> to the local folder.
  void AddRestore(RestoreFileList& list, const std::string& name, int64_t size = 0) {
    list.AddFile(("/Restore/" + name).c_str(), Local(name).c_str(), false, false, 0, true, size);
  }

  RecordingActivityLog::Summary OnlySummary() {
    const std::vector<RecordingActivityLog::Summary> summaries = Log().Summaries();
    EXPECT_EQ(summaries.size(), 1u);
    return summaries.empty() ? RecordingActivityLog::Summary{} : summaries.back();
  }

  static inline std::unique_ptr<OnlineCheckStandin> online_;
  static inline std::unique_ptr<FaultProxy> proxy_;  // in front of s3rver, one for the suite
  TempDir local_{"kdrestore"};
  BackupDirectoryConfig folder_;
  std::unique_ptr<TestSyncHost> host_;
};

// ---- downloads of a sync run

TEST_P(RestoreTaskTest, SyncDownloadsLandWithTheirTimesRowsAndBytes) {
  HookReset hooks;
  WriteRemote("/Sync/a.txt", "alpha");
  WriteRemote("/Sync/new/deeper/b.txt", std::string(70000, 'b'));
  WriteFileBytes(Local("a.txt"), "old alpha");
  WriteFileBytes(Local(".a.txt.$$$restoring$$$"), "left by an earlier run");
  SyncRun run(*this);
  auto list = NewList(&run);
  AddDownload(*list, run, "a.txt", Local("a.txt"), 5);
  AddDownload(*list, run, "new/deeper/b.txt", Local("new/deeper/b.txt"), 70000);

  RestoreTask task(Disk());
  task.RunWith(std::move(list), &run.operation);

  EXPECT_EQ(ReadLocal(Local("a.txt")), "alpha");
  EXPECT_EQ(ReadLocal(Local("new/deeper/b.txt")), std::string(70000, 'b'));
  EXPECT_EQ(GetFileModificationTime(Local("new/deeper/b.txt").c_str()), kOld);
  EXPECT_EQ(run.job.Database().GetLastModified(Local("a.txt").c_str()), kOld);
  EXPECT_EQ(run.job.Database().GetLastModified(Local("new/deeper/b.txt").c_str()), kOld);
  EXPECT_EQ(run.operation.BytesDownloaded(), 70005);
  EXPECT_EQ(task.BytesDone(), 70005);
  EXPECT_EQ(task.FilesDone(), 2);
  EXPECT_EQ(task.FailedFiles(), 0);
  EXPECT_FALSE(task.IsRunning());
  EXPECT_EQ(run.operation.PendingActions(), 0);
  EXPECT_TRUE(Temporaries(local_.Path()).empty());
  EXPECT_EQ(RestoreTemporaryCount(), 0);
}

// The new file is written beside the target and renamed over it: until then the user's
// file is whole, and when the rename fails it stays so.
TEST_P(RestoreTaskTest, ReplacementIsRenamedOverTheUsersFile) {
  HookReset hooks;
  WriteRemote("/Sync/a.txt", "new alpha");
  WriteFileBytes(Local("a.txt"), "user's alpha");
  std::vector<std::string> atPlacement;
  SetRestorePlacementObserver([&](const char* temporary, const char* target) {
    atPlacement = {fs::path(temporary).filename().string(), ReadLocal(temporary), ReadLocal(target),
                   IsRestoreTemporary(temporary) ? "registered" : "unregistered"};
  });

  for (const bool renameFails : {true, false}) {
    SCOPED_TRACE(renameFails ? "rename fails" : "rename works");
    SetRestoreFolderFaultHook([&](RestoreFolderStep step, const char* path) {
      return renameFails && step == RestoreFolderStep::kRename && fs::path(path).filename() == "a.txt" ? EIO : 0;
    });
    SyncRun run(*this);
    auto list = NewList(&run);
    AddDownload(*list, run, "a.txt", Local("a.txt"), 9);
    RestoreTask task(Disk());
    task.RunWith(std::move(list), &run.operation);

    EXPECT_EQ(atPlacement,
              (std::vector<std::string>{".a.txt.$$$restoring$$$", "new alpha", "user's alpha", "registered"}));
    EXPECT_EQ(ReadLocal(Local("a.txt")), renameFails ? "user's alpha" : "new alpha");
    EXPECT_EQ(run.operation.PendingActions(), renameFails ? -1 : 0) << "OnDownloadFailed tells the job";
    EXPECT_EQ(run.operation.BytesDownloaded(), renameFails ? 0 : 9);
    EXPECT_EQ(task.FailedFiles(), renameFails ? 1 : 0);
    EXPECT_TRUE(Temporaries(local_.Path()).empty());
    EXPECT_EQ(RestoreTemporaryCount(), 0);
  }
}

// A download takes the name of the user's file only once its bytes are on the disk: a
// power cut after the rename finds the old bytes or the new ones, never an empty file.
TEST_P(RestoreTaskTest, ADownloadIsOnTheDiskBeforeItTakesTheUsersFilesPlace) {
  HookReset hooks;
  WriteRemote("/Sync/a.txt", "new alpha");
  WriteFileBytes(Local("a.txt"), "user's alpha");
  VolatileFileData disk;
  disk.MarkDurable(Local("a.txt"));
  SyncRun run(*this);
  auto list = NewList(&run);
  AddDownload(*list, run, "a.txt", Local("a.txt"), 9);
  RestoreTask task(Disk());
  task.RunWith(std::move(list), &run.operation);
  ASSERT_EQ(task.FilesDone(), 1);

  disk.Cut({Local("a.txt")});
  EXPECT_EQ(ReadLocal(Local("a.txt")), "new alpha");
}

// A conflict download keeps the user's file under a conflict name first; when that rename
// fails (here: the conflict name would be too long for the file system) the download
// leaves the user's file alone and the entry fails.
TEST_P(RestoreTaskTest, FailedConflictRenameKeepsTheUsersFile) {
  HookReset hooks;
  const std::string name = std::string(240, 'r') + ".txt";  // " - Conflict 1" makes it 257 bytes
  WriteRemote("/Sync/edited.txt", "remote edit");
  WriteFileBytes(Local(name), "local edit");
  SyncRun run(*this);
  auto list = NewList(&run);
  AddDownload(*list, run, "edited.txt", Local(name), 11, 1);
  RestoreTask task(Disk());
  task.RunWith(std::move(list), &run.operation);

  EXPECT_EQ(ReadLocal(Local(name)), "local edit");
  EXPECT_EQ(run.operation.PendingActions(), -1);
  EXPECT_EQ(task.FailedFiles(), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local_.Path()))
    if (e.path().filename().string().rfind(".sync.db", 0) != 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(RestoreTemporaryCount(), 0);
}

// The sync folder belongs to a user the service is not: links that user planted at a
// temporary name, at a target or in place of a folder lead nothing of the download out
// of the folder, and every file made there is the user's.
TEST_P(RestoreTaskTest, LinksPlantedInTheSyncFolderAreNeverFollowed) {
  HookReset hooks;
  TempDir outside("kdoutside");
  ASSERT_EQ(chmod(outside.Path().c_str(), 0777), 0);
  WriteFileBytes(outside.File("victim"), "outside 1");
  WriteFileBytes(outside.File("victim2"), "outside 2");
  ASSERT_EQ(chmod(outside.File("victim").c_str(), 0666), 0);
  ASSERT_EQ(chmod(outside.File("victim2").c_str(), 0666), 0);
  WriteRemote("/Sync/a.txt", "alpha");
  WriteRemote("/Sync/b.txt", "beta");
  WriteRemote("/Sync/sub/c.txt", "gamma");
  fs::create_symlink(outside.File("victim"), Local(".a.txt.$$$restoring$$$"));
  fs::create_symlink(outside.File("victim2"), Local("b.txt"));
  fs::create_symlink(outside.Path(), Local("sub"));
  for (const auto& e : fs::recursive_directory_iterator(local_.Path()))
    ASSERT_EQ(lchown(e.path().c_str(), kUnusedUid, kUnusedGid), 0);
  ASSERT_EQ(lchown(local_.Path().c_str(), kUnusedUid, kUnusedGid), 0);

  SyncRun run(*this);
  ASSERT_EQ(run.job.OwnerUid(), kUnusedUid);
  auto list = NewList(&run);
  AddDownload(*list, run, "a.txt", Local("a.txt"), 5);
  AddDownload(*list, run, "b.txt", Local("b.txt"), 4);
  AddDownload(*list, run, "sub/c.txt", Local("sub/c.txt"), 5);
  RestoreTask task(Disk());
  task.RunWith(std::move(list), &run.operation);

  EXPECT_EQ(ReadLocal(outside.File("victim")), "outside 1");
  EXPECT_EQ(ReadLocal(outside.File("victim2")), "outside 2");
  EXPECT_FALSE(fs::exists(outside.File("c.txt")));
  EXPECT_EQ(ReadLocal(Local("a.txt")), "alpha");
  EXPECT_FALSE(fs::is_symlink(Local("b.txt")));
  EXPECT_EQ(ReadLocal(Local("b.txt")), "beta");
  EXPECT_TRUE(fs::is_symlink(Local("sub")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Local(".a.txt.$$$restoring$$$"))));
  for (const char* name : {"a.txt", "b.txt"}) {
    struct stat st;
    ASSERT_EQ(lstat(Local(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUnusedUid) << name;
    EXPECT_EQ(st.st_gid, kUnusedGid) << name;
  }
  EXPECT_EQ(task.FailedFiles(), 1);
  EXPECT_EQ(run.operation.PendingActions(), -1);
  EXPECT_EQ(CurrentFsUid(), 0u) << "the guard ends with each call";
}

// A file's AppleDouble companion is downloaded beside it and stays there; without its
// companion the file is kept but gets neither its time nor its row.
TEST_P(RestoreTaskTest, CompanionsStayBesideTheirFiles) {
  for (const bool companionStored : {false, true}) {
    SCOPED_TRACE(companionStored ? "companion stored" : "companion missing");
    fs::remove(Local("a.txt"));
    fs::remove(Local("._a.txt"));
    WriteRemote("/Sync/a.txt", "alpha");
    if (companionStored)
      WriteRemote("/Sync/._a.txt", std::string(82, 'F'));
    else if (PathExists(Disk(), "/Sync/._a.txt"))
      Disk().DeletePath("/Sync/._a.txt", 0, nullptr);
    SyncRun run(*this);
    auto list = NewList(&run);
    list->AddFile("/Sync/a.txt", Local("a.txt").c_str(), false, true, kOld, true, 5, &run.job);
    RestoreTask task(Disk());
    task.RunWith(std::move(list), &run.operation);

    EXPECT_EQ(ReadLocal(Local("a.txt")), "alpha");
    EXPECT_EQ(fs::exists(Local("._a.txt")), companionStored);
    EXPECT_EQ(GetFileModificationTime(Local("a.txt").c_str()) == kOld, companionStored);
    EXPECT_EQ(run.job.Database().GetLastModified(Local("a.txt").c_str()) == kOld, companionStored);
    EXPECT_EQ(run.operation.BytesDownloaded(), 5) << "the companion's bytes are not counted";
    EXPECT_EQ(task.FailedFiles(), companionStored ? 0 : 1);
  }
}

// A path longer than 1023 bytes is refused: cut, it would name another file.
TEST_P(RestoreTaskTest, PathsLongerThan1023BytesAreRefused) {
  HookReset hooks;
  std::string folder = local_.Path();
  const std::string leaf = "/x.txt";
  while (folder.size() + leaf.size() < RestoreTask::kMaxPath) {
    const size_t room = RestoreTask::kMaxPath - leaf.size() - folder.size() - 1;
    folder += "/" + std::string(std::min<size_t>(room == 0 ? 1 : room, 200), 'd');
  }
  ASSERT_EQ(folder.size() + leaf.size(), RestoreTask::kMaxPath);
  WriteFileBytes(folder + leaf, "mine");
  WriteRemote("/Sync/long.txt", "remote");
  SyncRun run(*this);
  auto list = NewList(&run);
  AddDownload(*list, run, "long.txt", folder + leaf + "-and-more", 6);
  RestoreTask task(Disk());
  task.RunWith(std::move(list), &run.operation);

  EXPECT_EQ(ReadLocal(folder + leaf), "mine");
  EXPECT_FALSE(fs::exists(folder + leaf + "-and-more"));
  EXPECT_EQ(task.FailedFiles(), 1);
  EXPECT_EQ(run.operation.PendingActions(), -1);
}

// While the system is offline the run waits before each entry; a cancel of the sync run,
// or of the task, ends that wait while the system stays offline, and nothing is restored.
TEST_P(RestoreTaskTest, OfflineWaitEndsWhenTheSyncRunOrTheTaskIsCancelled) {
  // The online check's probes of the stand-in so far.
  const auto probes = [] {
    const std::string json = online_->Standin().RequestsJSON();
    size_t n = 0;
    for (size_t at = json.find("/check.txt"); at != std::string::npos; at = json.find("/check.txt", at + 1)) n++;
    return n;
  };
  for (const bool cancelTask : {false, true}) {
    SCOPED_TRACE(cancelTask ? "the task cancelled" : "the sync run cancelled");
    WriteRemote("/Sync/a.txt", "alpha");
    SyncRun run(*this);
    auto list = NewList(&run);
    AddDownload(*list, run, "a.txt", Local("a.txt"), 5);
    // Offline without its probe thread: the run's first question starts the thread,
    // whose probe the stand-in sees.
    online_->Answer("down", 503);
    KestrelOnlineCheck::ResetGlobal();
    const size_t before = probes();

    RestoreTask task(Disk());
    std::atomic<bool> ended{false};
    GuardedThread runner([&] {
      task.RunWith(std::move(list), &run.operation);
      ended = true;
    });
    const bool asked = Eventually([&] { return probes() > before; });
    if (cancelTask)
      task.Cancel();
    else
      run.operation.Cancel();
    runner.join();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(KestrelOnlineCheck::Global().IsOnlineFlag());
    EXPECT_FALSE(fs::exists(Local("a.txt")));
    EXPECT_EQ(task.FailedFiles(), 0);
  }
}

// ---- restores the user asks for

TEST_P(RestoreTaskTest, RestoreEndsWithItsHistoryLine) {
  const struct {
    const char* name;
    bool missingRemote;  // the second file is gone from the disk
    bool cancelAtFirst;  // cancelled as the first file is placed
    int files;
    int errors;
    const char* result;
  } cases[] = {
      {"complete", false, false, 3, 0, "RESTORE COMPLETE"},
      {"a file missing", true, false, 2, 1, "RESTORE COMPLETE WITH ERRORS"},
      {"cancelled", false, true, 1, 0, "RESTORE CANCELED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookReset hooks;
    Log().Clear();
    fs::remove_all(local_.Path());
    WriteRemote("/Restore/a.txt", "alpha");
    WriteRemote("/Restore/b.txt", "beta");
    WriteRemote("/Restore/sub/c.txt", "gamma");
    if (c.missingRemote) Disk().DeletePath("/Restore/b.txt", 0, nullptr);
    auto list = NewList(nullptr);
    AddRestore(*list, "sub/c.txt");
    AddRestore(*list, "b.txt");
    AddRestore(*list, "a.txt");
    AddRestore(*list, "a.txt");  // one file per destination
    RestoreTask task(Disk());
    if (c.cancelAtFirst) SetRestorePlacementObserver([&](const char*, const char*) { task.Cancel(); });
    RunRestore(task, std::move(list));

    const RecordingActivityLog::Summary summary = OnlySummary();
    EXPECT_EQ(summary.result, c.result);
    EXPECT_EQ(summary.errorCount, c.errors);
    EXPECT_EQ(summary.totalFileCount, c.files);
    EXPECT_EQ(summary.jobName, "");
    EXPECT_EQ(summary.bucket, config_->bucketName.value.c_str());
    EXPECT_EQ(task.FilesDone(), c.files);
    EXPECT_EQ(ReadLocal(Local("a.txt")), "alpha");
    EXPECT_EQ(fs::exists(Local("b.txt")), !c.missingRemote && !c.cancelAtFirst);
    EXPECT_EQ(GetFileModificationTime(Local("a.txt").c_str()), kOld);
    EXPECT_TRUE(Temporaries(local_.Path()).empty());
  }
}

// A restore works under the ids of the list's default owner: what it makes is that
// user's, and a link planted at a target is replaced, never written through.
TEST_P(RestoreTaskTest, RestoreWorksAsTheDefaultOwner) {
  HookReset hooks;
  TempDir outside("kdoutside");
  WriteFileBytes(outside.File("victim"), "outside");
  ASSERT_EQ(chmod(outside.Path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(outside.File("victim").c_str(), 0666), 0);
  ASSERT_EQ(chmod(local_.Path().c_str(), 0777), 0);
  WriteRemote("/Restore/new/deeper/a.txt", "alpha");
  WriteRemote("/Restore/b.txt", "beta");
  fs::create_symlink(outside.File("victim"), Local("b.txt"));
  uid_t placingUid = 0;
  SetRestorePlacementObserver([&](const char*, const char*) { placingUid = CurrentFsUid(); });
  auto list = std::make_unique<RestoreFileList>();
  list->defaultOwner = CStr::Format("%d:%d", int(kUnusedUid), int(kUnusedGid));
  AddRestore(*list, "new/deeper/a.txt");
  AddRestore(*list, "b.txt");
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  EXPECT_EQ(placingUid, kUnusedUid);
  EXPECT_EQ(CurrentFsUid(), 0u) << "other threads keep their ids";
  EXPECT_EQ(ReadLocal(outside.File("victim")), "outside");
  EXPECT_FALSE(fs::is_symlink(Local("b.txt")));
  EXPECT_EQ(ReadLocal(Local("b.txt")), "beta");
  EXPECT_EQ(ReadLocal(Local("new/deeper/a.txt")), "alpha");
  for (const char* name : {"new", "new/deeper", "new/deeper/a.txt", "b.txt"}) {
    struct stat st;
    ASSERT_EQ(lstat(Local(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUnusedUid) << name;
    EXPECT_EQ(st.st_gid, kUnusedGid) << name;
  }
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE");
}

// The user a restore writes for planted a link of their own to a folder only root may
// write: the restore follows it as that user and is refused there, with a sentence, and
// root's file stays as it was.
TEST_P(RestoreTaskTest, AnOwnersLinkToARootFolderLeadsNoWriteThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HookReset hooks;
  TempDir outside("kdoutside");
  ASSERT_EQ(chmod(outside.Path().c_str(), 0755), 0);
  WriteFileBytes(outside.File("victim.conf"), "root's own");
  ASSERT_EQ(chmod(outside.File("victim.conf").c_str(), 0644), 0);
  ASSERT_EQ(chmod(local_.Path().c_str(), 0755), 0);
  fs::create_directories(Local("rdest"));
  ASSERT_EQ(chown(Local("rdest").c_str(), kUnusedUid, kUnusedGid), 0);
  fs::create_directory_symlink(outside.Path(), Local("rdest/sub"));
  ASSERT_EQ(lchown(Local("rdest/sub").c_str(), kUnusedUid, kUnusedGid), 0);
  WriteRemote("/Restore/rdest/sub/victim.conf", "from the disk");
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  auto list = std::make_unique<RestoreFileList>();
  list->defaultOwner = CStr::Format("%d:%d", int(kUnusedUid), int(kUnusedGid));
  AddRestore(*list, "rdest/sub/victim.conf");
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));
  SetApplicationEventsSink(nullptr);

  EXPECT_EQ(ReadLocal(outside.File("victim.conf")), "root's own");
  EXPECT_EQ(FolderEntryNames(outside.Path()), std::vector<std::string>{"victim.conf"});
  const auto reports = events.Reports();
  const auto refusal = std::find_if(reports.begin(), reports.end(),
                                    [](const RecordingEvents::Report& r) { return r.code == xAccessDenied; });
  ASSERT_NE(refusal, reports.end());
  EXPECT_NE(
      refusal->details.find("user " + std::to_string(kUnusedUid) + ", for whom the restore writes, may not write"),
      std::string::npos)
      << refusal->details;
  EXPECT_EQ(task.FilesDone(), 0);
}

// With restoreOptions bit 4 files that exist stay as they are, and the maximum progress
// shrinks by their sizes.
TEST_P(RestoreTaskTest, KeepExistingSkipsFilesAndLowersTheMaximum) {
  WriteRemote("/Restore/a.txt", std::string(10, 'a'));
  WriteRemote("/Restore/b.txt", std::string(20, 'b'));
  WriteRemote("/Restore/c.txt", std::string(30, 'c'));
  WriteFileBytes(Local("b.txt"), "mine");
  auto list = NewList(nullptr);
  list->restoreOptions = kRestoreKeepExisting;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) AddRestore(*list, name);
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  EXPECT_EQ(ReadLocal(Local("a.txt")), std::string(10, 'a'));
  EXPECT_EQ(ReadLocal(Local("b.txt")), "mine");
  EXPECT_EQ(ReadLocal(Local("c.txt")), std::string(30, 'c'));
  EXPECT_EQ(task.TotalBytes(), 40);
  EXPECT_EQ(task.BytesDone(), 40);
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE");
}

// Two attempts that end after some bytes, then one that succeeds: the file's bytes count
// once.
TEST_P(RestoreTaskTest, TwoFailedAttemptsThenSuccessCountTheBytesOnce) {
  const std::string data = TestBytes(50000);
  WriteRemote("/Restore/big.bin", data);
  if (GetParam() == Backend::kMemory) {
    // Each attempt: 1000 bytes, then resumes that bring nothing until the disk gives up.
    MemoryStorage().DropReads({1000, 0, 0, 0, 1000, 0, 0, 0});
  } else {
    const std::string get =
        "GET /" + std::string(config_->bucketName.value.View()) + "/" + PlainFormat::FileObject("/Restore/big.bin");
    const std::string cut = R"({"match": ")" + get + R"(", "fault": "dropdown", "after": 2000})";
    const std::string refuse = R"({"match": ")" + get + R"(", "fault": "status", "code": 500})";
    proxy_->Add("[" + cut + "," + refuse + "," + cut + "," + refuse + "]");
  }
  auto list = NewList(nullptr);
  AddRestore(*list, "big.bin");
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  EXPECT_EQ(ReadLocal(Local("big.bin")), data);
  EXPECT_EQ(task.TotalBytes(), 50000);
  EXPECT_EQ(task.BytesDone(), 50000);
  EXPECT_EQ(OnlySummary().totalBackupSize, 50000);
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE");
  if (GetParam() == Backend::kMemory) {
    EXPECT_EQ(MemoryStorage().ReadOffsets().size(), 9u);
  } else {
    int gets = 0;
    for (const std::string& line : proxy_->Requests())
      if (line.find("GET /" + std::string(config_->bucketName.value.View()) + "/Restore/big.bin") == 0) gets++;
    EXPECT_EQ(gets, 5) << "two attempts of a cut answer and a refused resume, then the whole file";
  }
}

// An on-disk restore copies each file (and its companion) to its destination on the same
// disk, making the destination's folders.
TEST_P(RestoreTaskTest, OnDiskRestoreCopiesWithinTheDisk) {
  WriteRemote("/Restore/a.txt", "alpha");
  WriteRemote("/Restore/._a.txt", std::string(82, 'F'));
  WriteRemote("/Restore/b.txt", "beta");
  WriteRemote("/Copies/b.txt", "kept");
  auto list = std::make_unique<RestoreFileList>();
  list->restoreOptions = kRestoreKeepExisting;
  list->AddFile("/Restore/a.txt", "/Copies/new/a.txt", false, true, 0, false, 0);
  list->AddFile("/Restore/b.txt", "/Copies/b.txt", false, false, 0, false, 0);
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  EXPECT_EQ(Read("/Copies/new/a.txt", true), "alpha");
  EXPECT_EQ(Read("/Copies/new/._a.txt", true), std::string(82, 'F'));
  EXPECT_EQ(Read("/Copies/b.txt", true), "kept");
  EXPECT_EQ(Read("/Restore/a.txt", true), "alpha") << "copied, not moved";
  EXPECT_EQ(task.FilesDone(), 1);
  EXPECT_EQ(task.BytesDone(), 5);
  EXPECT_EQ(task.TotalBytes(), 5);
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE");
}

// An error that escapes the entries still ends the run: its history line is written, the
// task is idle again and Stop returns.
TEST_P(RestoreTaskTest, AnErrorOutsideTheEntriesStillEndsTheRun) {
  if (GetParam() != Backend::kMemory) GTEST_SKIP() << "the lookup fault is the memory disk's";
  WriteRemote("/Restore/a.txt", "alpha");
  static_cast<InfoFaultDisk&>(Disk()).failPath = "/Copies/a.txt";
  auto list = std::make_unique<RestoreFileList>();
  list->restoreOptions = kRestoreKeepExisting;
  list->AddFile("/Restore/a.txt", "/Copies/a.txt", false, false, 0, false, 5);
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  task.Stop();
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE WITH ERRORS");
  EXPECT_EQ(task.FailedFiles(), 1);
}

// A restore starts only on a configured disk and only when none runs.
TEST_P(RestoreTaskTest, StartIsRefusedWhileARestoreRuns) {
  WriteRemote("/Restore/a.txt", "alpha");
  RestoreTask task(Disk());
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  HookReset hooks;
  SetRestorePlacementObserver([&](const char*, const char*) {
    reached.set_value();
    released.wait();
  });
  auto list = NewList(nullptr);
  AddRestore(*list, "a.txt");
  const int64_t idleID = task.GetOperationID();
  ASSERT_TRUE(task.Start(std::move(list)));
  EXPECT_TRUE(task.IsRunning());
  EXPECT_NE(task.GetOperationID(), idleID);
  EXPECT_FALSE(task.Start(NewList(nullptr)));
  OperationReport report;
  task.FillOperationReport(report);
  ASSERT_EQ(report.Count(), 1);
  EXPECT_EQ(report.First()->opType, int(Restore));
  reached.get_future().wait();  // the file is about to be placed: a cancel now comes too late for it
  release.set_value();
  task.Stop();
  EXPECT_FALSE(task.IsRunning());
  EXPECT_EQ(ReadLocal(Local("a.txt")), "alpha");
}

// Without two numbers as its default owner a restore writes nothing locally.
TEST_P(RestoreTaskTest, RestoreWithoutAnOwnerWritesNothing) {
  WriteRemote("/Restore/a.txt", "alpha");
  auto list = std::make_unique<RestoreFileList>();
  list->defaultOwner = "501";
  AddRestore(*list, "a.txt");
  RestoreTask task(Disk());
  RunRestore(task, std::move(list));

  EXPECT_FALSE(fs::exists(Local("a.txt")));
  EXPECT_EQ(OnlySummary().result, "RESTORE COMPLETE WITH ERRORS");
}

INSTANTIATE_TEST_SUITE_P(Backends, RestoreTaskTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
