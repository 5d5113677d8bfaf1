// A cleanup that repacks on the storage gateway (the stand-in, really repacking on s3rver)
// while one repack and one upload of new chunks fail: the old chunks those touch keep
// their blocks, the others are freed, and every version still restores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/cleanup/GarbageCollectionHelper.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
constexpr const char* kVault = "5b1c9d2e-4f3a-4b6c-8d7e-0a1b2c3d4e5f";
constexpr int64_t kWeek = 7 * 86400;

class GatewayCleanup : public AdvVaultGatewayTest {
 protected:
  void SetUp() override {
    AdvVaultGatewayTest::SetUp();
    eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, "127.0.0.1:9");
    StartDisk();
    // As the per-disk manager does for every format 2.0 disk.
    ASSERT_TRUE(InstallCleanupCollector(Disk()));
    UseOptions("<options><serversidegc>1</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    now_.store(GetCurrentTime());
    engine_ = std::make_unique<BlockBackupManager>();
    engine_->SetWallClock([this] { return now_.load(); });
    engine_->OpenVault(&Disk(), kVault, kVaultCreate);
    tree_ = work_.File("tree");
    fs::create_directories(tree_);
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
    engine_.reset();
    eventHost_.reset();
    AdvVaultGatewayTest::TearDown();
  }

  BackupJobConfig* Job() {
    BackupJobConfig* job = NewBlockJob(tree_);
    job->archiveCleanupConfig.archiveDuration.Set(14);
    return job;
  }
  void AwaitIdle() { ASSERT_TRUE(AwaitEngineIdle(*engine_)); }
  void Backup() {
    engine_->QueueBackup(Job());
    AwaitIdle();
  }
  Lines Query(const std::string& sql) { return QueryEngine(*engine_, sql); }
  std::set<int64_t> Ids(const std::string& sql) {
    std::set<int64_t> ids;
    for (const std::string& v : Query(sql)) ids.insert(std::stoll(v));
    return ids;
  }
  std::set<int64_t> StoredChunks() {
    std::set<int64_t> ids;
    for (const ChunkObjectInfo& info : Disk().GetChunkList(kVault, 100000)) ids.insert(info.chunkID);
    return ids;
  }
  std::string Rebuild(int64_t fileId) { return RebuildEngineFileData(*engine_, fileId); }

  ScaledClock fast_{20};
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  std::unique_ptr<BlockBackupManager> engine_;
  std::atomic<int64_t> now_{0};
  TempDir work_;
  std::string tree_;
};

TEST_F(GatewayCleanup, FailedStepsKeepOnlyTheChunksTheyTouch) {
  // Files of four kinds in the first backup: "a" deleted before the second run (expired
  // at the cleanup), "b" before the third and "c" before the fourth (two expiry groups a
  // week apart), "e" current (the group of the long-lived blocks).
  std::map<std::string, std::string> contents;
  constexpr int kSets = 24;
  for (int i = 0; i < kSets; i++) {
    const std::pair<char, size_t> kinds[] = {{'a', 200000}, {'b', 100000}, {'c', 100000}, {'e', 100000}};
    for (auto [kind, size] : kinds) {
      const std::string name = std::string(1, kind) + std::to_string(i) + ".bin";
      contents[name] = RandomTestBytes(size, int(kind) * 1000 + i);
      WriteWholeFile(tree_ + "/" + name, contents[name]);
    }
  }
  Backup();
  for (char kind : {'a', 'b', 'c'}) {
    for (int i = 0; i < kSets; i++) fs::remove(tree_ + "/" + std::string(1, kind) + std::to_string(i) + ".bin");
    now_.fetch_add(kWeek);
    Backup();
  }
  now_.fetch_add(kWeek);
  const std::set<int64_t> oldChunks = Ids("select chunkid from chunks");
  const int64_t lastOld = *oldChunks.rbegin();
  ASSERT_GE(oldChunks.size(), 8u);

  // The second repack and the second upload of new chunks fail, retries and all.
  Gateway().Control("/control/fail?tool=gcdownload&skip=1&status=500");
  Gateway().Control("/control/fail?tool=gcupload&skip=1&status=500");
  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(Job());
  engine_->StartGarbageCollection(jobs);
  AwaitIdle();
  EXPECT_EQ(Query("select state from backups where backupjobid = 0"), Lines{"3"});
  EXPECT_GE(GatewayCalls("gcdownload"), 3);
  EXPECT_GE(GatewayCalls("gcupload"), 3);

  // Old chunks whose repack counted are gone; those the failures touched are still there
  // with the blocks they held (their garbage included), and nothing points elsewhere.
  const std::set<int64_t> rows = Ids("select chunkid from chunks");
  int freed = 0;
  for (int64_t id : oldChunks) freed += rows.count(id) == 0;
  const Lines keptWithGarbage = Query("select chunkid from chunks where chunkid <= " + std::to_string(lastOld) +
                                      " and garbagesize * 100 / totalsize >= 25");
  EXPECT_GE(freed, 1);
  EXPECT_GE(keptWithGarbage.size(), 1u);
  EXPECT_GT(rows.size() - (oldChunks.size() - freed), 0u);  // new chunks stored
  EXPECT_EQ(Query("select count(*) from blocks where chunkid not in (select chunkid from chunks)"), Lines{"0"});
  EXPECT_EQ(Query("select count(*) from chunks where deleteflag <> 0"), Lines{"0"});
  EXPECT_EQ(StoredChunks(), rows);

  // Every version left restores byte for byte from storage.
  const Lines files = Query("select fileid || ' ' || filename from files where type = 0 order by fileid");
  ASSERT_EQ(files.size(), size_t(kSets) * 3);  // b, c (live closed versions) and e
  for (const std::string& row : files) {
    const size_t space = row.find(' ');
    const std::string name = row.substr(space + 1);
    EXPECT_EQ(Rebuild(std::stoll(row.substr(0, space))) == contents[name], true) << name;
  }
}

}  // namespace
