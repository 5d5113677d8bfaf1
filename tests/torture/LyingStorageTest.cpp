// kd-test-labels: slow;torture
// A vault on s3rver whose disk talks to storage through a lying wrapper: each lie of
// LyingStorageRequest (a bit flipped in a read body, a body cut short with a length
// header that fits, a write answered with success that stores nothing or keeps the old
// bytes, a listing page repeated or left out, a listing older than the last write) told
// about chunks or snapshots is caught by a check of the system: the operation fails
// with a report that names the object, nothing wrong is left where a user or the vault
// would take it for good data, and once storage tells the truth again everything the
// vault holds restores.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/LyingStorageRequest.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"
#include "tests/torture/TortureSupport.h"

namespace fs = std::filesystem;

namespace {

using Lie = LyingStorageRequest::Lie;

// A format 2.0 disk on S3 whose storage requests go through the lying wrapper once it is
// configured (its gateway request keeps the S3 request).
class LyingS3Disk : public KestrelDiskS3<KestrelDiskAdv> {
 public:
  LyingS3Disk() : lies_(Storage()) {}
  ~LyingS3Disk() override { StopThreads(); }
  void Configure(BucketConfig* config, S3RequestSigner* signer, BandwidthReporter* reporter) override {
    KestrelDiskS3::Configure(config, signer, reporter);
    SetStorageRequests(&lies_, &Gateway());
  }
  LyingStorageRequest& Lies() { return lies_; }

 private:
  LyingStorageRequest lies_;
};

VaultDiskSetup LyingSetup() {
  VaultDiskSetup setup;
  setup.makeS3Disk = [] { return new LyingS3Disk(); };
  return setup;
}

LyingStorageRequest& LiesOf(TestVault& vault) { return static_cast<LyingS3Disk&>(vault.Disk()).Lies(); }

struct LieCase {
  const char* name;
  Lie lie;
  const char* objects;  // the names lied about contain this
};

class LyingStorage : public RecordingLogTest, public ::testing::WithParamInterface<LieCase> {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
    services_ = std::make_unique<RunServices>();
    tree_ = work_.File("tree");
    fs::create_directories(tree_ + "/docs");
    WriteWholeFile(tree_ + "/large.bin", RandomTestBytes(3 * 1048576, 1));
    WriteWholeFile(tree_ + "/docs/small.txt", RandomTestBytes(3000, 2));
    vault_ = std::make_unique<TestVault>(SharedS3rver().Port(), "", "", LyingSetup());
    vault_->Create();
    vault_->RunBackup(NewBlockJob(tree_));
    ASSERT_EQ(RunSummaries(vault_->Log()).back(), "COMPLETE/0");
    first_ = DigestTree(tree_);
  }
  void TearDown() override {
    vault_.reset();
    KestrelOnlineCheck::ResetGlobal();
    services_.reset();
    RecordingLogTest::TearDown();
  }

  // Changes the tree: a new file, and the large one edited in its middle.
  void ChangeTree() {
    WriteWholeFile(tree_ + "/docs/new.bin", RandomTestBytes(1500000, 3));
    std::string large = ReadWholeFile(tree_ + "/large.bin");
    large.replace(large.size() / 2, 200000, RandomTestBytes(200000, 4));
    WriteWholeFile(tree_ + "/large.bin", large);
    SetTimes(tree_ + "/large.bin", 1700000000);
  }

  std::vector<int64_t> Backups(TestVault& vault) {
    std::vector<int64_t> ids;
    for (const std::string& id : vault.Query("select backupid from backups where state = 1 and backupjobid <> 0"))
      ids.push_back(std::stoll(id));
    return ids;
  }

  // Restores a backup of the tree into a new folder; answers the summary and leaves the
  // folder's digest in restored.
  std::string Restore(TestVault& vault, int64_t id, TreeDigest& restored) {
    const std::string destination = work_.File("restored-" + std::to_string(++restores_));
    auto* list = new RestoreFileList;
    list->AddFile(tree_.c_str(), (destination + "/tree").c_str(), true, false, int(id), true, 0);
    vault.Engine().QueueRestore(list);
    EXPECT_TRUE(vault.AwaitIdle());
    restored = DigestTree(destination + "/tree");
    const std::vector<std::string> summaries = RunSummaries(vault.Log());
    return summaries.empty() ? "" : summaries.back();
  }

  // Whether a report or a failed operation of the vault names one of the objects lied
  // about.
  bool Named(TestVault& vault, const std::vector<std::string>& told) {
    for (const std::string& name : told) {
      for (const RecordingEvents::Report& r : events_.Reports())
        if ((r.message + " " + r.details).find(name) != std::string::npos) return true;
      for (const std::string& line : events_.Lines())
        if (line.find(name) != std::string::npos) return true;
      for (const RecordingActivityLog::Line& line : vault.Log().Lines())
        if (line.result != "OK" && (line.path + " " + line.details).find(name) != std::string::npos) return true;
    }
    return false;
  }

  // The log lines of confirmation pauses so far.
  size_t Pauses() {
    size_t n = 0;
    for (const std::string& line : events_.Lines())
      if (line.find("is not listed yet; listing again in 2000 ms") != std::string::npos) n++;
    return n;
  }

  std::string Reports() {
    std::string text;
    for (const RecordingEvents::Report& r : events_.Reports()) text += r.message + ": " + r.details + "\n";
    return text;
  }

  ScaledClock clock_{100};
  TempDir work_{"lies"};
  std::string tree_;
  std::unique_ptr<RunServices> services_;
  std::unique_ptr<TestVault> vault_;
  TreeDigest first_;
  int restores_ = 0;
};

// ---- reads

class LyingChunkReads : public LyingStorage {};

// A restore that reads lied-about chunks fails and names them; no file is left with
// bytes that were not backed up; the true chunks then restore.
TEST_P(LyingChunkReads, FailTheRestoreAndLeaveNoWrongBytes) {
  const LieCase c = GetParam();
  const int64_t id = Backups(*vault_).back();
  LiesOf(*vault_).Tell(c.lie, c.objects);
  TreeDigest restored;
  EXPECT_NE(Restore(*vault_, id, restored), "RESTORE COMPLETE/0");
  ASSERT_FALSE(LiesOf(*vault_).Told().empty());
  EXPECT_TRUE(Named(*vault_, LiesOf(*vault_).Told())) << Reports();
  for (const auto& [path, digest] : restored)
    if (digest[0] == 'f') {
      EXPECT_EQ(digest, first_.at(path)) << path << " restored with wrong bytes";
    }

  LiesOf(*vault_).Tell(Lie::kNone, "");
  EXPECT_EQ(Restore(*vault_, id, restored), "RESTORE COMPLETE/0");
  EXPECT_EQ(DigestDifference(first_, restored), "");
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingChunkReads,
                         ::testing::Values(LieCase{"FlippedBit", Lie::kFlipBit, "/CHUNKS/"},
                                           LieCase{"ShortBody", Lie::kShortBody, "/CHUNKS/"}),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

class LyingSnapshotReads : public LyingStorage {};

// A fresh computer that reads a lied-about snapshot does not open the vault from it and
// names it; the true snapshot then opens and restores.
TEST_P(LyingSnapshotReads, KeepTheVaultFromOpeningOnThem) {
  const LieCase c = GetParam();
  const int64_t id = Backups(*vault_).back();
  TestVault fresh(SharedS3rver().Port(), vault_->Bucket(), "", LyingSetup());
  LiesOf(fresh).Tell(c.lie, c.objects);
  EXPECT_NE(fresh.Reopen(kVaultRestore), kVaultReady);
  ASSERT_FALSE(LiesOf(fresh).Told().empty());
  EXPECT_TRUE(Named(fresh, LiesOf(fresh).Told())) << Reports();

  LiesOf(fresh).Tell(Lie::kNone, "");
  ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
  TreeDigest restored;
  EXPECT_EQ(Restore(fresh, id, restored), "RESTORE COMPLETE/0");
  EXPECT_EQ(DigestDifference(first_, restored), "");
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingSnapshotReads,
                         ::testing::Values(LieCase{"FlippedBit", Lie::kFlipBit, "/DB/"},
                                           LieCase{"ShortBody", Lie::kShortBody, "/DB/"}),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// ---- writes

class LyingWrites : public LyingStorage {};

// A second backup whose chunk or snapshot writes are answered with success but not
// stored fails, naming the object: a chunk whose answer carries no ETag of its MD5 is
// asked for after its upload (no row of a missing chunk is committed), and a snapshot's
// upload is confirmed too (its backup stays, as its chunks are stored, and goes into the
// next snapshot). (A store that answers a chunk with its right MD5 and keeps nothing is
// left to chunk validation and the restore's checks.) Nothing
// spreads: with storage telling the truth again the next backup and every earlier one
// restore right on a fresh computer.
TEST_P(LyingWrites, FailTheRunAndSpreadNowhere) {
  const LieCase c = GetParam();
  std::map<int64_t, TreeDigest> digests{{Backups(*vault_).back(), first_}};
  ChangeTree();
  LiesOf(*vault_).Tell(c.lie, c.objects);
  vault_->RunBackup(NewBlockJob(tree_));
  LiesOf(*vault_).Tell(Lie::kNone, "");
  ASSERT_FALSE(LiesOf(*vault_).Told().empty());
  EXPECT_EQ(RunSummaries(vault_->Log()).back().rfind("FAILED/", 0), 0u) << RunSummaries(vault_->Log()).back();
  EXPECT_TRUE(Named(*vault_, LiesOf(*vault_).Told())) << Reports();
  const bool chunks = std::string(c.objects) == "/CHUNKS/";
  EXPECT_EQ(Backups(*vault_).size(), chunks ? 1u : 2u);
  if (!chunks) digests[Backups(*vault_).back()] = DigestTree(tree_);

  WriteWholeFile(tree_ + "/docs/after", "after the lie");
  vault_->RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(RunSummaries(vault_->Log()).back(), "COMPLETE/0");
  digests[Backups(*vault_).back()] = DigestTree(tree_);
  TestVault fresh(SharedS3rver().Port(), vault_->Bucket(), "", LyingSetup());
  ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
  EXPECT_EQ(Backups(fresh).size(), digests.size());
  for (int64_t id : Backups(fresh)) {
    SCOPED_TRACE("backup " + std::to_string(id));
    ASSERT_TRUE(digests.count(id));
    TreeDigest restored;
    EXPECT_EQ(Restore(fresh, id, restored), "RESTORE COMPLETE/0");
    EXPECT_EQ(DigestDifference(digests.at(id), restored), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingWrites,
                         ::testing::Values(LieCase{"ChunkNotStored", Lie::kDropUntagged, "/CHUNKS/"},
                                           LieCase{"SnapshotNotStored", Lie::kDropWrite, "/DB/"},
                                           LieCase{"SnapshotOldBytes", Lie::kOldBytes, "/DB/"}),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// ---- listings

class LyingListings : public LyingStorage {
 protected:
  // Two more backups of the changed tree; the digests of all three by id.
  std::map<int64_t, TreeDigest> TwoMoreBackups() {
    std::map<int64_t, TreeDigest> digests{{Backups(*vault_).back(), first_}};
    for (int run = 0; run < 2; run++) {
      ChangeTree();
      WriteWholeFile(tree_ + "/docs/run" + std::to_string(run), RandomTestBytes(500000, 10 + run));
      vault_->RunBackup(NewBlockJob(tree_));
      digests[Backups(*vault_).back()] = DigestTree(tree_);
    }
    return digests;
  }
};

// A fresh computer whose listings of the vault lie after three backups: the last page
// of snapshots or chunks given twice or the second left out, or the bucket as it was
// after the first backup. A snapshot listed twice reads as one of two parts and does not
// open; a snapshot listing that leaves out the newest snapshots is told by the object
// naming the newest one, and the vault does not open from an older snapshot. The truth
// then opens with every backup; a chunk listing's lies cost nothing. What opens restores
// right.
TEST_P(LyingListings, OnAFreshComputerOpenOnlyWhatRestoresRight) {
  const LieCase c = GetParam();
  if (c.lie == Lie::kStaleListing) LiesOf(*vault_).RememberListing();
  std::map<int64_t, TreeDigest> digests = TwoMoreBackups();
  BlockBackupManagerTestAccess::CloseDatabase(vault_->Engine());

  TestVault fresh(SharedS3rver().Port(), vault_->Bucket(), "", LyingSetup());
  if (c.lie == Lie::kStaleListing) LiesOf(fresh).RememberListingOf(LiesOf(*vault_));
  LiesOf(fresh).Tell(c.lie, c.objects);
  if (std::string(c.objects) == "/DB/") {
    EXPECT_NE(fresh.Reopen(kVaultRestore), kVaultReady);
    ASSERT_FALSE(LiesOf(fresh).Told().empty());
    if (c.lie != Lie::kRepeatPage) {
      const std::string named = "names snapshot " + std::to_string(digests.rbegin()->first) + ",";
      EXPECT_TRUE(Named(fresh, {std::string(GetNewestSnapshotObjectName(fresh.VaultGUID().c_str()).c_str())}))
          << Reports();
      EXPECT_NE(Reports().find(named), std::string::npos) << Reports();
    }
    LiesOf(fresh).Tell(Lie::kNone, "");
  }
  ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
  ASSERT_FALSE(LiesOf(fresh).Told().empty());
  const std::vector<int64_t> seen = Backups(fresh);
  EXPECT_EQ(seen.size(), digests.size());
  for (int64_t id : seen) {
    SCOPED_TRACE("backup " + std::to_string(id));
    TreeDigest restored;
    EXPECT_EQ(Restore(fresh, id, restored), "RESTORE COMPLETE/0");
    EXPECT_EQ(DigestDifference(digests.at(id), restored), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingListings,
                         ::testing::Values(LieCase{"RepeatedSnapshotPage", Lie::kRepeatPage, "/DB/"},
                                           LieCase{"DroppedSnapshotPage", Lie::kDropPage, "/DB/"},
                                           LieCase{"StaleSnapshotListing", Lie::kStaleListing, "/DB/"},
                                           LieCase{"RepeatedChunkPage", Lie::kRepeatPage, "/CHUNKS/"},
                                           LieCase{"DroppedChunkPage", Lie::kDropPage, "/CHUNKS/"},
                                           LieCase{"StaleChunkListing", Lie::kStaleListing, "/CHUNKS/"}),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// A fresh computer whose first two snapshot listings are older than the last write (the
// one that picks the snapshot, the one before its download) lists again and opens the
// newest snapshot with every backup.
TEST_F(LyingListings, AFreshComputerListsAgainUntilTheNewestSnapshotIsListed) {
  LiesOf(*vault_).RememberListing();
  std::map<int64_t, TreeDigest> digests = TwoMoreBackups();
  BlockBackupManagerTestAccess::CloseDatabase(vault_->Engine());

  TestVault fresh(SharedS3rver().Port(), vault_->Bucket(), "", LyingSetup());
  LiesOf(fresh).RememberListingOf(LiesOf(*vault_));
  LiesOf(fresh).Tell(Lie::kStaleListing, "/DB/", 2);
  ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
  EXPECT_EQ(LiesOf(fresh).Told().size(), 2u);
  EXPECT_EQ(Backups(fresh).size(), digests.size());
}

// A run whose new snapshot the first listing after its upload leaves out (a store whose
// listings lag behind its writes) pauses, lists again, and completes once the snapshot is
// listed; one whose listings keep leaving it out fails after that pause. Every backup of
// the vault still restores.
TEST_F(LyingListings, ANewSnapshotListedLateIsConfirmedAfterThePause) {
  struct Case {
    const char* name;
    int stale;  // listings of snapshots that lag (-1: all)
    bool completes;
  };
  const Case cases[] = {{"lags once", 1, true}, {"lags on", -1, false}};
  std::map<int64_t, TreeDigest> digests{{Backups(*vault_).back(), first_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiesOf(*vault_).RememberListing();
    ChangeTree();
    WriteWholeFile(tree_ + "/docs/" + c.name, c.name);
    const size_t toldBefore = LiesOf(*vault_).Told().size();
    const size_t pausesBefore = Pauses();
    LiesOf(*vault_).Tell(Lie::kStaleListing, "/DB/", c.stale);
    vault_->RunBackup(NewBlockJob(tree_));
    LiesOf(*vault_).Tell(Lie::kNone, "");
    const std::string summary = RunSummaries(vault_->Log()).back();
    EXPECT_EQ(Pauses() - pausesBefore, 1u);
    if (c.completes) {
      EXPECT_EQ(summary, "COMPLETE/0");
      EXPECT_EQ(LiesOf(*vault_).Told().size() - toldBefore, 1u);
    } else {
      EXPECT_EQ(summary.rfind("FAILED/", 0), 0u) << summary;
      EXPECT_GE(LiesOf(*vault_).Told().size() - toldBefore, 2u);
    }
    // The run's chunks are stored either way, so its backup stays.
    digests[Backups(*vault_).back()] = DigestTree(tree_);
  }
  for (const auto& [id, digest] : digests) {
    SCOPED_TRACE("backup " + std::to_string(id));
    TreeDigest restored;
    EXPECT_EQ(Restore(*vault_, id, restored), "RESTORE COMPLETE/0");
    EXPECT_EQ(DigestDifference(digest, restored), "");
  }
}

// A vault whose snapshots were stored without the object naming the newest one (as older
// code stores them) opens on a fresh computer as before, from the newest snapshot listed.
TEST_F(LyingListings, WithoutTheNewestNumberAFreshComputerOpensWhatIsListed) {
  LiesOf(*vault_).RememberListing();
  TwoMoreBackups();
  BlockBackupManagerTestAccess::CloseDatabase(vault_->Engine());
  LiesOf(*vault_).DeleteFile(GetNewestSnapshotObjectName(vault_->VaultGUID().c_str()).c_str());

  TestVault fresh(SharedS3rver().Port(), vault_->Bucket(), "", LyingSetup());
  LiesOf(fresh).RememberListingOf(LiesOf(*vault_));
  LiesOf(fresh).Tell(Lie::kStaleListing, "/DB/");
  ASSERT_EQ(fresh.Reopen(kVaultRestore), kVaultReady);
  ASSERT_FALSE(LiesOf(fresh).Told().empty());
  EXPECT_EQ(Backups(fresh).size(), 1u);
}

// The computer that stored the newest snapshots keeps its own database; its next run
// does not take a listing older than its last snapshot for one that holds its upload,
// and fails; every backup still restores.
TEST_F(LyingListings, OlderThanThisComputersLastSnapshotFailsItsNextRun) {
  LiesOf(*vault_).RememberListing();
  std::map<int64_t, TreeDigest> digests = TwoMoreBackups();
  LiesOf(*vault_).Tell(Lie::kStaleListing, "/DB/");
  ASSERT_EQ(vault_->Reopen(kVaultTakeOver), kVaultReady);
  EXPECT_EQ(Backups(*vault_).size(), digests.size());
  ChangeTree();
  vault_->RunBackup(NewBlockJob(tree_));
  EXPECT_EQ(RunSummaries(vault_->Log()).back().rfind("FAILED/", 0), 0u) << RunSummaries(vault_->Log()).back();
  LiesOf(*vault_).Tell(Lie::kNone, "");
  for (const auto& [id, digest] : digests) {
    SCOPED_TRACE("backup " + std::to_string(id));
    TreeDigest restored;
    EXPECT_EQ(Restore(*vault_, id, restored), "RESTORE COMPLETE/0");
    EXPECT_EQ(DigestDifference(digest, restored), "");
  }
}

}  // namespace
