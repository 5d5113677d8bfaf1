// kd-test-labels: threads
// Restores of what backup runs stored (a vault on a bucket in memory): after a run that
// changed and deleted files, the older backup still gives the old bytes and the deleted
// file back, and the newer one the tree as it is now.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupReporting.h"
#include "backup/RestoreFileList.h"
#include "tests/backup/VaultEngineSupport.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Every regular file below root: relative path -> bytes.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (fs::is_regular_file(fs::symlink_status(entry.path())))
      files[fs::relative(entry.path(), root).string()] = ReadWholeFile(entry.path().string());
  return files;
}

// A change within the second of the backup still shows.
void MoveTimeOn(const std::string& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(100));
}

class VaultRestoreRun : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // Events go nowhere (a closed port answers at once).
    eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting,
                                                        ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
    vault_ = std::make_unique<TestVault>();
    vault_->Create();
  }
  void TearDown() override {
    vault_.reset();
    eventHost_.reset();
    RecordingLogTest::TearDown();
  }

  void Restore(int backupId, const std::string& remote, const std::string& local) {
    auto* list = new RestoreFileList;
    list->AddFile(remote.c_str(), local.c_str(), true, false, backupId, true, 0);
    vault_->Engine().QueueRestore(list);
    ASSERT_TRUE(vault_->AwaitIdle());
  }

  TempDir work_{"kdrestorerun"};
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<TestVault> vault_;
};

TEST_F(VaultRestoreRun, AnOlderBackupGivesBackOldBytesAndDeletedFiles) {
  const std::string tree = work_.File("tree");
  fs::create_directories(tree + "/sub");
  WriteWholeFile(tree + "/a.txt", "the first text");
  WriteWholeFile(tree + "/gone.txt", "deleted after the first backup");
  WriteWholeFile(tree + "/sub/big.bin", RandomTestBytes(3 * 1048576, 5));
  WriteWholeFile(tree + "/sub/same.bin", RandomTestBytes(200000, 6));
  const std::map<std::string, std::string> first = Files(tree);
  vault_->RunBackup(NewBlockJob(tree));

  WriteWholeFile(tree + "/a.txt", "the second, longer text");
  std::string big = RandomTestBytes(3 * 1048576, 5);
  big[1500000] ^= 1;
  WriteWholeFile(tree + "/sub/big.bin", big);
  MoveTimeOn(tree + "/a.txt");
  MoveTimeOn(tree + "/sub/big.bin");
  fs::remove(tree + "/gone.txt");
  const std::map<std::string, std::string> second = Files(tree);
  vault_->RunBackup(NewBlockJob(tree));

  const std::vector<std::string> ids = vault_->Query("select backupid from backups where state=1 order by backupid");
  ASSERT_EQ(ids.size(), 2u);
  Restore(std::stoi(ids[0]), tree, work_.File("first/tree"));
  Restore(std::stoi(ids[1]), tree, work_.File("second/tree"));
  EXPECT_EQ(Files(work_.File("first/tree")), first);
  EXPECT_EQ(Files(work_.File("second/tree")), second);
  const std::vector<std::string> runs = RunSummaries(vault_->Log());
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2], "RESTORE COMPLETE/0");
  EXPECT_EQ(runs[3], "RESTORE COMPLETE/0");
}

}  // namespace
