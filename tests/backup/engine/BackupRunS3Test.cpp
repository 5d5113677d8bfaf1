// kd-test-labels: slow
// Backup runs into a vault on s3rver behind the fault proxy: a tree of every kind of
// entry goes in and comes back from its blocks, reruns store only what changed, a chunk
// store that answers 500 fails the run without a row for what is not stored, and an
// engine process killed in its file step, or by its own post-backup script, leaves a
// vault that opens and backs up again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/files/KFoundFile.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TestChild.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kLargeFile = 20 * 1048576;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Nested folders; files of 0, 50, 100 bytes and 20 MB; a symbolic link; extended
// attributes; a hard-linked pair. Answers the regular files' paths below root.
std::vector<std::string> MakeTree(const std::string& root) {
  fs::create_directories(root + "/docs/deep/deeper");
  fs::create_directories(root + "/media");
  WriteWholeFile(root + "/empty", "");
  WriteWholeFile(root + "/docs/fifty.txt", RandomTestBytes(50, 1));
  WriteWholeFile(root + "/docs/deep/hundred.txt", RandomTestBytes(100, 2));
  WriteWholeFile(root + "/docs/deep/deeper/note.md", "a note with attributes");
  WriteWholeFile(root + "/media/large.bin", RandomTestBytes(kLargeFile, 3));
  WriteWholeFile(root + "/docs/linked-a", RandomTestBytes(70000, 4));
  fs::create_hard_link(root + "/docs/linked-a", root + "/media/linked-b");
  fs::create_symlink("../docs/fifty.txt", root + "/media/link");
  const std::string note = root + "/docs/deep/deeper/note.md";
  EXPECT_EQ(setxattr(note.c_str(), "user.colour", "green", 5, 0), 0);
  EXPECT_EQ(setxattr(note.c_str(), "user.empty", "", 0, 0), 0);
  return {"empty",           "docs/fifty.txt", "docs/deep/hundred.txt", "docs/deep/deeper/note.md",
          "media/large.bin", "docs/linked-a",  "media/linked-b"};
}

class BackupRunS3 : public RecordingLogTest {
 protected:
  static void SetUpTestSuite() { proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port()); }
  static void TearDownTestSuite() { proxy_.reset(); }

  void SetUp() override {
    RecordingLogTest::SetUp();
    proxy_->Clear();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    services_ = std::make_unique<RunServices>();
    tree_ = work_.File("tree");
  }
  void TearDown() override {
    vault_.reset();
    KestrelOnlineCheck::ResetGlobal();
    services_.reset();
    RecordingLogTest::TearDown();
  }

  TestVault& NewVault(const std::string& bucket = "", const std::string& caches = "") {
    vault_.reset();
    vault_ = std::make_unique<TestVault>(proxy_->Port(), bucket, caches);
    return *vault_;
  }
  std::vector<std::string> States() { return vault_->Query("select state from backups order by backupid"); }
  std::set<int64_t> StoredChunks() {
    std::set<int64_t> ids;
    for (const ChunkObjectInfo& chunk : vault_->Disk().GetChunkList(kTestVaultGUID, INT_MAX)) ids.insert(chunk.chunkID);
    return ids;
  }
  std::set<int64_t> ChunksOfBlocks() {
    std::set<int64_t> ids;
    for (const std::string& id : vault_->Query("select distinct chunkid from blocks")) ids.insert(std::stoll(id));
    for (const std::string& id : vault_->Query("select chunkid from chunks")) ids.insert(std::stoll(id));
    return ids;
  }
  int ChunkPuts() {
    int puts = 0;
    for (const std::string& line : proxy_->Requests())
      if (line.rfind("PUT ", 0) == 0 && line.find("/CHUNKS/") != std::string::npos) puts++;
    return puts;
  }
  std::string LastEvent(const std::string& message) { return services_->LastEvent(message); }
  std::vector<std::string> Summaries() { return RunSummaries(vault_->Log()); }
  // The current version of a path below the tree.
  int64_t FileId(const std::string& relative) {
    const fs::path p(tree_ + "/" + relative);
    const std::vector<std::string> ids = vault_->Query(
        "select fileid from files join directories using (directoryid) where path = '" + p.parent_path().string() +
        "' and filename = '" + p.filename().string() + "' and lastbackupid = 2000000000");
    return ids.size() == 1 ? std::stoll(ids[0]) : -1;
  }

  // A new vault on a new bucket whose local files lie in caches, closed again so that a
  // child process may open it; answers the bucket.
  std::string CreateVaultForChild(const std::string& caches) {
    TestVault& vault = NewVault("", caches);
    const std::string bucket = vault.Bucket();
    vault.Create();
    BlockBackupManagerTestAccess::CloseDatabase(vault.Engine());
    vault_.reset();
    return bucket;
  }

  // Runs the child test (a backup of the tree in its own process, on the vault of the
  // caches folder) with the mode given; SIGKILLs it once a chunk is stored when
  // killAtFirstChunk. Answers how it ended ("killed", "exit <n>").
  std::string RunChild(const std::string& caches, const std::string& bucket, const std::string& mode,
                       bool killAtFirstChunk) {
    std::vector<std::string> env = ChildEnvironment(work_.File("child-root"));
    env.insert(env.end(),
               {"KD_RUN_CACHES=" + caches, "KD_RUN_BUCKET=" + bucket, "KD_RUN_S3PORT=" + std::to_string(proxy_->Port()),
                "KD_RUN_TREE=" + tree_, "KD_RUN_MODE=" + mode});
    // The chunks after the first are held unanswered, so the child cannot end its file
    // step before it is killed, however slowly this process sees the first one.
    if (killAtFirstChunk) proxy_->Add(R"([{"match": "/CHUNKS/", "fault": "hold", "skip": 1, "times": -1}])");
    const pid_t child = StartTestChild("BackupRunChild.DISABLED_BackUpTheTree", env);
    EXPECT_GT(child, 0);
    if (killAtFirstChunk) {
      std::unique_ptr<S3Request> request = NewS3Request(bucket);
      const std::string prefix = std::string("BACKUPS/") + kTestVaultGUID + "/CHUNKS/";
      const bool stored = Eventually([&] {
        try {
          std::unique_ptr<KestrelList<KFoundFile, KNullMutex, 0>> list(
              request->GetObjectList(prefix.c_str(), nullptr, 1, nullptr));
          const bool any = list->Count() > 0;
          list->RemoveAll(true);
          return any;
        } catch (const KDException&) {
          return false;
        }
      });
      EXPECT_TRUE(stored);
      kill(child, SIGKILL);
      const std::string how = AwaitTestChild(child);
      proxy_->Clear();
      return how;
    }
    return AwaitTestChild(child);
  }

  static inline std::unique_ptr<FaultProxy> proxy_;
  ScaledClock clock_{100};
  TempDir work_{"s3run"};
  std::string tree_;
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<TestVault> vault_;
};

TEST_F(BackupRunS3, TreeGoesIntoANewVaultAndRerunsStoreOnlyWhatChanged) {
  const std::vector<std::string> files = MakeTree(tree_);
  TestVault& vault = NewVault();
  vault.Create();
  BackupJobConfig* job = NewBlockJob(tree_);
  job->reportSummaries.Set(true);
  vault.RunBackup(job);

  ASSERT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
  EXPECT_EQ(States(), std::vector<std::string>{"1"});
  std::unique_ptr<S3Request> request = NewS3Request(vault.Bucket());
  EXPECT_TRUE(request->CheckObjectExists(GetBackupObjectName(kTestVaultGUID, 1, false, 0).c_str()));
  EXPECT_STREQ(GetBackupObjectName(kTestVaultGUID, 1, false, 0).c_str(),
               (std::string("BACKUPS/") + kTestVaultGUID + "/DB/0000000001").c_str());
  // Every row of a chunk names a stored object.
  const std::set<int64_t> stored = StoredChunks();
  for (int64_t id : ChunksOfBlocks()) EXPECT_TRUE(stored.count(id)) << "chunk " << id << " has rows, no object";

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const int64_t id = FileId(file);
    ASSERT_NE(id, -1);
    EXPECT_TRUE(vault.RebuildFileData(id) == ReadWholeFile(tree_ + "/" + file));
  }
  EXPECT_EQ(vault.Query("select type from files where filename = 'link'"), std::vector<std::string>{"2"});
  // The extended attributes travel in the stream's metadata.
  const std::string stream = vault.RebuildStream(FileId("docs/deep/deeper/note.md"));
  EXPECT_NE(stream.find("user.colour"), std::string::npos);
  EXPECT_NE(stream.find("green"), std::string::npos);
  const std::vector<std::string> devices =
      vault.Query("select deviceid || ':' || devicefileid from files where filename like 'linked-_'");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], devices[1]);

  // Events of the run: the same id, and the counters in their order.
  const std::string started = LastEvent("started"), success = LastEvent("success");
  ASSERT_FALSE(success.empty());
  const std::regex result(
      "\"backup_result\":\\{\"total_file_count\":(\\d+),\"raw_backup_size\":(\\d+),\"raw_upload_size\":(\\d+),"
      "\"compressed_upload_size\":(\\d+),\"updated_file_count\":(\\d+),\"removed_file_count\":0,"
      "\"backup_db_size\":(\\d+),\"error_count\":0\\}\\}$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(success, m, result)) << success;
  EXPECT_EQ(m[1].str(), m[5].str());     // everything found was new and backed up
  EXPECT_EQ(std::stoll(m[1].str()), 8);  // 7 files and 1 link; the 4 folders are no files of the count
  for (const BackupDatabaseInfo& info : vault.Disk().GetBackupDatabaseList(kTestVaultGUID)) {
    if (info.sequence == 1) {
      EXPECT_EQ(std::to_string(info.size), m[6].str());
    }
  }
  EXPECT_NE(success.find("\"backup_job_name\":\"Documents\""), std::string::npos);
  const std::regex uuid("\"uuid\":\"([0-9a-f-]{36})\"");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(started, a, uuid) && std::regex_search(success, b, uuid));
  EXPECT_EQ(a[1].str(), b[1].str());
  ASSERT_EQ(services_->Reports().size(), 1u);
  EXPECT_NE(services_->Reports()[0].path.find("&result=COMPLETE"), std::string::npos);
  bool overall = false;
  for (const RecordingActivityLog::Line& line : vault.Log().LinesOfType(OperationType::Backup))
    overall = overall || (line.path == "Overall backup" && line.result == "OK");
  EXPECT_TRUE(overall);

  // Nothing changed: a new backup and snapshot, and no chunk stored. The run first
  // validates the vault's chunks, in a row of its own (11: completed).
  proxy_->Clear();
  vault.RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(States(), (std::vector<std::string>{"1", "11", "1"}));
  EXPECT_TRUE(request->CheckObjectExists(GetBackupObjectName(kTestVaultGUID, 3, false, 0).c_str()));
  EXPECT_EQ(ChunkPuts(), 0);

  // One byte changed in the large file: a small part of it is packed again.
  std::string large = ReadWholeFile(tree_ + "/media/large.bin");
  large[kLargeFile / 2] ^= 0x5a;
  WriteWholeFile(tree_ + "/media/large.bin", large);
  fs::last_write_time(tree_ + "/media/large.bin",
                      fs::last_write_time(tree_ + "/media/large.bin") + std::chrono::seconds(60));
  vault.RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(States(), (std::vector<std::string>{"1", "11", "1", "1"}));
  EXPECT_GT(vault.Engine().Chunks().PackedBytes(), 0);
  EXPECT_LT(vault.Engine().Chunks().PackedBytes(), int64_t(kLargeFile / 100));
  EXPECT_TRUE(vault.RebuildFileData(FileId("media/large.bin")) == large);
}

TEST_F(BackupRunS3, ChunkStoreThatKeepsFailingFailsTheRunWithoutRowsForWhatIsNotStored) {
  fs::create_directories(tree_);
  WriteWholeFile(tree_ + "/data.bin", RandomTestBytes(3 * 1048576, 7));
  TestVault& vault = NewVault();
  vault.Create();
  const std::string marker = work_.File("failure-ran");
  WriteWholeFile(work_.File("fail.sh"), "#!/bin/sh\ntouch " + marker + "\n");
  chmod(work_.File("fail.sh").c_str(), 0755);
  BackupJobConfig* job = NewBlockJob(tree_);
  job->scriptsEnabled.Set(true);
  job->failureBackupScript.Set(work_.File("fail.sh").c_str());
  proxy_->Add(R"([{"match": "/CHUNKS/", "fault": "status", "code": 500, "times": -1}])");
  vault.RunBackup(job);

  // The run's failure, and the upload's when it was seen after a file.
  ASSERT_EQ(Summaries().size(), 1u);
  EXPECT_EQ(Summaries()[0].rfind("FAILED/", 0), 0u) << Summaries()[0];
  EXPECT_NE(LastEvent("failed").find("\"error_code\":\"xHTTPBadResult\""), std::string::npos) << LastEvent("failed");
  EXPECT_EQ(States(), std::vector<std::string>{"2"});
  EXPECT_EQ(vault.Query("select count(*) from blocks"), std::vector<std::string>{"0"});
  EXPECT_EQ(vault.Query("select count(*) from files"), std::vector<std::string>{"0"});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(vault.Snapshots(), std::vector<int>{0});
}

TEST_F(BackupRunS3, EngineKilledInItsFileStepLeavesAVaultThatBacksUpAgain) {
  fs::create_directories(tree_);
  WriteWholeFile(tree_ + "/large.bin", RandomTestBytes(kLargeFile, 9));
  WriteWholeFile(tree_ + "/small.txt", "small");
  TempDir caches("caches");
  const std::string bucket = CreateVaultForChild(caches.Path());
  EXPECT_EQ(RunChild(caches.Path(), bucket, "plain", true), "killed");

  TestVault& vault = NewVault(bucket, caches.Path());
  ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
  EXPECT_EQ(States(), std::vector<std::string>{"2"});
  EXPECT_EQ(vault.Query("select count(*) from files"), std::vector<std::string>{"0"});
  EXPECT_EQ(vault.Query("select intvalue from keyvalues where key = 'lastgcindex'"),
            std::vector<std::string>{std::to_string(vault.Engine().GetWeekIndex() - 1)});

  vault.RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(Summaries(), std::vector<std::string>{"COMPLETE/0"});
  EXPECT_EQ(States(), (std::vector<std::string>{"2", "11", "1"}));
  EXPECT_TRUE(vault.RebuildFileData(FileId("large.bin")) == ReadWholeFile(tree_ + "/large.bin"));
  const std::set<int64_t> stored = StoredChunks();
  for (int64_t id : ChunksOfBlocks()) EXPECT_TRUE(stored.count(id)) << "chunk " << id << " has rows, no object";
}

TEST_F(BackupRunS3, PostBackupScriptThatKillsTheEngineLeavesTheRunCommitted) {
  fs::create_directories(tree_);
  WriteWholeFile(tree_ + "/a.txt", "alpha");
  WriteWholeFile(work_.File("post.sh"), "#!/bin/sh\nkill -9 $PPID\nsleep 5\n");
  chmod(work_.File("post.sh").c_str(), 0755);
  TempDir caches("caches");
  const std::string bucket = CreateVaultForChild(caches.Path());
  EXPECT_EQ(RunChild(caches.Path(), bucket, work_.File("post.sh"), false), "killed");

  TestVault& vault = NewVault(bucket, caches.Path());
  ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
  EXPECT_EQ(States(), std::vector<std::string>{"1"});
  EXPECT_NE(FileId("a.txt"), -1);
  // The next run (after its chunk validation) uploads a snapshot that holds it.
  vault.RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(States(), (std::vector<std::string>{"1", "11", "1"}));
  EXPECT_EQ(vault.Snapshots(), (std::vector<int>{0, 3}));
}

// The engine's process of the tests above: opens the vault of the caches folder (taking
// it over) and backs up the tree; a mode other than "plain" is a post-backup script.
TEST(BackupRunChild, DISABLED_BackUpTheTree) {
  PointS3At(std::atoi(Env("KD_RUN_S3PORT")), S3rverPeer::kXmlNamespace);
  UseParentOnlineCheck();
  ScopedKestrelSetting events(backupEventHostSetting, ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
  ScaledClock clock(100);
  TestVault vault(std::atoi(Env("KD_RUN_S3PORT")), Env("KD_RUN_BUCKET"), Env("KD_RUN_CACHES"));
  ASSERT_EQ(vault.Reopen(kVaultTakeOver), kVaultReady);
  BackupJobConfig* job = NewBlockJob(Env("KD_RUN_TREE"));
  const std::string mode = Env("KD_RUN_MODE");
  if (mode != "plain") {
    job->scriptsEnabled.Set(true);
    job->postBackupScript.Set(mode.c_str());
  }
  vault.RunBackup(job);
  KestrelOnlineCheck::ResetGlobal();
}

}  // namespace
