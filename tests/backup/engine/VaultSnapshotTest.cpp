// kd-test-labels: threads
// Snapshots of the vault database on a bucket in memory: upload and confirmation,
// retention, download and installation by another engine; damaged or cut snapshots and
// local write failures, which delete nothing in storage and leave the vault closed; the
// id floors a database installed in place of a newer one gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/ScaledClock.h"

namespace fs = std::filesystem;

namespace {

// Given to GetBackupJobId together with 30 wherever a row is added, so that the rows of a test
// belong to one job.
constexpr const char* kJobGUID = "0123456789abcdef";

// A completed backup row in the engine's database; its id.
int AddCompletedBackup(BlockBackupManager& engine) {
  BackupDB& db = engine.Database();
  const int backupId = db.AddBackup(db.GetBackupJobId(kJobGUID, 30), CleanupIndexCurrent);
  // No backup really runs in these tests. The row is marked completed by hand, and the returned id
  // doubles as the number of the snapshot uploaded next.
  db.SetBackupState(backupId, kBackupCompleted);
  return backupId;
}

// Compresses in one call: deflate with Z_FINISH needs an output buffer that is large enough from
// the start, and the string is then cut to total_out, which is read before deflateEnd.
std::string Gzip(const std::string& bytes) {
  // compressBound reckons with the short zlib wrapper; the extra 32 bytes make room for the longer
  // gzip header and trailer.
  uLongf size = compressBound(uLong(bytes.size())) + 32;
  std::string out(size, '\0');
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = uInt(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The size check comes first because the subtraction would wrap around for a name shorter than the
// suffix. Only the end counts: a name ending in "-bad-archive" does not match "-bad".
bool HasFileEndingIn(const std::vector<std::string>& names, const std::string& suffix) {
  for (const std::string& name : names)
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

// A folder nobody may write into while the object lives, also root (immutable flag).
class ReadOnlyFolder {
 public:
  // The mode goes first, since an immutable folder refuses chmod. For an ordinary user the mode
  // bits are enough; root passes over them and needs the immutable flag as well, which not every
  // file system or container grants. ok() then stays false.
  explicit ReadOnlyFolder(const std::string& path) : path_(path) {
    chmod(path.c_str(), 0555);
    if (geteuid() != 0) {
      ok_ = true;
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The flags are read, extended and written back, so that others already set on the folder
      // survive.
      flags |= FS_IMMUTABLE_FL;
      ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
  }
  // Undoes the steps in reverse: the flag has to go before chmod can work again. The mode becomes
  // 0755 whatever it was before. A local object in a test body is destroyed before TearDown, also
  // after GTEST_SKIP, so the folder is writable when the vault is torn down.
  ~ReadOnlyFolder() {
    const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
    chmod(path_.c_str(), 0755);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

class VaultSnapshots : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // Created after the base class's SetUp and released before its TearDown, so the recording
    // covers the whole life of the vault.
    vault_ = std::make_unique<TestVault>();
    vault_->Create();
  }
  void TearDown() override {
    vault_.reset();
    // Its retry thread waits on the clock.
    KestrelOnlineCheck::ResetGlobal();
    RecordingLogTest::TearDown();
  }

  // A vault whose newest snapshot is number n, holding backups 1 .. n; the local
  // database is gone afterwards, as on a computer that opens the vault anew.
  void StoreSnapshotsUpTo(int n) {
    // Needs a vault without backups, because the ids must come out as 1, 2, 3 and so on. The
    // engine keeps its database; a test that wants it gone calls ForgetLocalDatabase next. A
    // failed assertion only leaves this helper, not the test.
    for (int i = 1; i <= n; i++) {
      ASSERT_EQ(AddCompletedBackup(vault_->Engine()), i);
      BlockBackupManagerTestAccess::UploadDatabase(vault_->Engine(), i, 0);
    }
  }
  void ForgetLocalDatabase() {
    // The database is closed and the engine stopped before the file is removed, so nothing still
    // works on the deleted file. A missing file is no error for fs::remove, so this may be called
    // again after a failed opening.
    BlockBackupManagerTestAccess::CloseDatabase(vault_->Engine());
    vault_->Engine().Stop();
    fs::remove(vault_->DatabasePath());
  }
  // Vault files beside the database and its companions.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    const std::string db = std::string(kTestVaultGUID) + "-backup.db";
    for (const std::string& name : vault_->VaultFiles())
      if (name != db && name != db + "-wal" && name != db + "-shm") names.push_back(name);
    return names;
  }
  // Searches the message and details of the reports and then the plain log lines, so a test need
  // not know by which way a text was logged.
  bool Logged(const std::string& text) {
    for (const RecordingEvents::Report& report : events_.Reports())
      if (report.message.find(text) != std::string::npos || report.details.find(text) != std::string::npos) return true;
    for (const std::string& line : events_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared before the vault and therefore destroyed after it: threads that wait on the clock
  // must be gone first.
  ScaledClock clock_{200};
  std::unique_ptr<TestVault> vault_;
};

TEST_F(VaultSnapshots, UploadedSnapshotIsConfirmedAndInstalledByAFreshEngine) {
  ASSERT_EQ(AddCompletedBackup(vault_->Engine()), 1);
  const int64_t sent = BlockBackupManagerTestAccess::UploadDatabase(vault_->Engine(), 1, 0);

  std::vector<BackupDatabaseInfo> listed = vault_->Disk().GetBackupDatabaseList(kTestVaultGUID);
  // Snapshot 0 is there before any upload: it belongs to the newly created vault. This assertion
  // also keeps the loop below from passing merely because no entry has number 1.
  ASSERT_EQ(vault_->Snapshots(), (std::vector<int>{0, 1}));
  for (const BackupDatabaseInfo& info : listed) {
    if (info.sequence == 1) {
      EXPECT_EQ(info.size, sent);
    }
  }
  EXPECT_GT(sent, 0);
  // Reopened and idle; no archive left beside the database.
  EXPECT_TRUE(vault_->Engine().Database().IsOpen());
  // Uploading closes nothing for good: the engine must be usable again without a call to Reopen.
  EXPECT_EQ(vault_->Engine().GetBackupState(), bsIdle);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  ForgetLocalDatabase();
  ASSERT_EQ(vault_->Reopen(kVaultRestore), kVaultReady);
  EXPECT_EQ(vault_->Engine().Database().GetMaxBackupId(), 1);
  EXPECT_TRUE(vault_->Engine().Database().HasBackups());
  // Exactly one download: the newest snapshot was taken at the first attempt, and snapshot 0 was
  // not touched.
  EXPECT_EQ(vault_->MemoryDisk().snapshotDownloads.load(), 1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The new snapshot is listed at once after its upload; only a store whose listing does
// not show it yet costs the 2 s pause before the confirming listing, and one that still
// leaves it out then fails the upload, with the database open again.
TEST_F(VaultSnapshots, UploadIsConfirmedAtOnceOrAfterThePauseWhenTheListingLags) {
  struct Case {
    const char* name;
    int lagging;  // listings that leave the new snapshot out (-1: every one)
    size_t listings;
    bool confirmed;
  };
  const Case cases[] = {
      {"listed at once", 0, 1, true},
      {"listed after the pause", 1, 2, true},
      {"never listed", -1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one vault, so their snapshots are numbered 1, 2 and 3.
    const int number = AddCompletedBackup(vault_->Engine());
    // With no lag nothing is hidden; otherwise just the snapshot about to be uploaded is left out,
    // and older ones stay listed.
    vault_->MemoryDisk().hiddenSnapshot = c.lagging == 0 ? -1 : number;
    vault_->MemoryDisk().hiddenListings = c.lagging;
    // The memory disk keeps the times of all listings, so those of this upload are the ones from
    // index `before` on.
    const size_t before = vault_->MemoryDisk().SnapshotListingTimes().size();
    int code = 0;
    std::string details;
    try {
      BlockBackupManagerTestAccess::UploadDatabase(vault_->Engine(), number, 0);
    } catch (const KDException& e) {
      code = e.code;
      // Copied because the exception ends with the handler, while the text is still needed for the
      // checks below.
      details = e.errorDetails.c_str();
    }
    const std::vector<int64_t> times = vault_->MemoryDisk().SnapshotListingTimes();
    ASSERT_EQ(times.size() - before, c.listings);
    if (c.listings == 2) {
      // The times are in milliseconds: the 2 s pause must lie between the first listing and the
      // second.
      EXPECT_GE(times[before + 1] - times[before], 2000);
    }
    if (c.confirmed) {
      EXPECT_EQ(code, 0) << details;
    } else {
      EXPECT_EQ(code, xBackupVaultUploadFailed);
      EXPECT_EQ(details, "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
    }
    EXPECT_TRUE(vault_->Engine().Database().IsOpen());
    EXPECT_EQ(vault_->Engine().GetBackupState(), bsIdle);
    vault_->MemoryDisk().hiddenSnapshot = -1;
  }
}

TEST_F(VaultSnapshots, DamagedLocalDatabaseIsSetAsideBeforeUploadAndNewestFetched) {
  StoreSnapshotsUpTo(1);
  // No backup in the database it is about to upload.
  vault_->Engine().Database().SetBackupState(1, kBackupDiscarded);
  // Leaves a readable database without a single backup row, which the check before the upload has
  // to refuse.
  vault_->Engine().Database().Execute("delete from backups;");
  const KDException e = CatchKD([&] { BlockBackupManagerTestAccess::UploadDatabase(vault_->Engine(), 2, 0); });
  EXPECT_EQ(e.code, xBackupDatabaseIntegrityCheck);
  // The refused upload makes the engine open the vault again by itself; the test only waits for
  // the result.
  EXPECT_EQ(vault_->AwaitOpened(), kVaultReady);
  EXPECT_TRUE(HasFileEndingIn(vault_->VaultFiles(), "-bad"));
  EXPECT_EQ(vault_->Engine().Database().GetMaxBackupId(), 1);
  // Number 2 is missing: the check stopped the upload before anything reached storage.
  EXPECT_EQ(vault_->Snapshots(), (std::vector<int>{0, 1}));
}

TEST_F(VaultSnapshots, RetentionDeletesBelowCurrentMinusKeepOnlyWhenMoreThanKeepAreListed) {
  struct Case {
    std::vector<int> listed;
    int current;
    std::vector<int> left;
  };
  // Current 25 and keep 10 give the limit 25 - 10 = 15. The 17 listed snapshots are more than 10,
  // so 0 and 10 to 14 go, while 15 itself stays: 15 to 25 are left, eleven in all.
  std::vector<int> run25{0};
  for (int i = 10; i <= 25; i++) run25.push_back(i);
  std::vector<int> after25;
  for (int i = 15; i <= 25; i++) after25.push_back(i);
  // Ten snapshots, 3 to 12, are not more than the 10 to keep. Nothing goes, although each number
  // is below the limit of 15.
  std::vector<int> ten;
  for (int i = 3; i <= 12; i++) ten.push_back(i);
  const Case cases[] = {{run25, 25, after25}, {ten, 25, ten}};
  for (const Case& c : cases) {
    // Empties the storage between the cases; in the first round this removes the vault's own
    // snapshot 0.
    for (int number : vault_->Snapshots()) vault_->Disk().DeleteBackupDatabase(kTestVaultGUID, number, 0);
    for (int number : c.listed) vault_->PutSnapshot(number, "snapshot " + std::to_string(number));
    BlockBackupManagerTestAccess::DeleteOldSnapshots(vault_->Engine(), 10, kTestVaultGUID, c.current, 0);
    EXPECT_EQ(vault_->Snapshots(), c.left);
  }
}

TEST_F(VaultSnapshots, CutDownloadIsRetriedThenLeavesStorageAndVaultAlone) {
  StoreSnapshotsUpTo(2);
  ForgetLocalDatabase();
  // Each download now ends after 100 bytes, which is also the count the log must name.
  vault_->MemoryDisk().cutDownloadsAt = 100;
  EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultFailed);
  // Three attempts in all, then the opening fails.
  EXPECT_EQ(vault_->MemoryDisk().snapshotDownloads.load(), 3);
  EXPECT_EQ(vault_->Snapshots(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Logged("arrived with 100 of its"));
  // Nothing half-written stays behind.
  for (const std::string& name : vault_->VaultFiles()) EXPECT_EQ(name.find("-backup.db."), std::string::npos) << name;

  // Once the network behaves, the same snapshot opens.
  vault_->MemoryDisk().cutDownloadsAt = -1;
  // The earlier failure must not stick: the same engine tries again and gets the newest snapshot,
  // number 2.
  EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultReady);
  EXPECT_EQ(vault_->Engine().Database().GetMaxBackupId(), 2);
}

TEST_F(VaultSnapshots, DamagedSnapshotsAreKeptAsideAndStayInStorage) {
  struct Case {
    const char* name;
    std::string bytes;
    // Tells how far the installation came: bytes that cannot be unpacked are kept as
    // "-bad-archive", an unpacked file that is no database as "-bad".
    const char* aside;
    bool journal;  // a cleanup journal of snapshot 1 exists: an earlier snapshot still fits
    const char* logged;
  };
  const Case cases[] = {
      {"not an archive", std::string(5000, 'x'), "-bad-archive", false, "could not be automatically repaired"},
      {"an archive of no database", Gzip(std::string(70000, 'y')), "-bad", true,
       "An earlier vault snapshot can be restored in its place."},
  };
  StoreSnapshotsUpTo(1);
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    number++;
    // The journal is stored under number 1 but is no snapshot of its own, so the expected list
    // below does not change.
    if (c.journal) vault_->PutSnapshot(1, "journal of snapshot 1", true);
    vault_->PutSnapshot(number, c.bytes);
    ForgetLocalDatabase();
    EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultFailed);
    // Storage grows over the cases: 0, 1, 2 after the first and 0, 1, 2, 3 after the second. The
    // damaged snapshots must still be among them.
    std::vector<int> expected{0};
    for (int i = 1; i <= number; i++) expected.push_back(i);
    EXPECT_EQ(vault_->Snapshots(), expected);
    // The file kept from the first case cannot satisfy the second, as "-bad-archive" does not end
    // in "-bad".
    EXPECT_TRUE(HasFileEndingIn(vault_->VaultFiles(), c.aside));
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_FALSE(fs::exists(vault_->DatabasePath()));
  }
}

TEST_F(VaultSnapshots, DamagedSnapshotAfterTheEmptyOneSaysAnEarlierOneCanBeRestored) {
  // No journal is stored here. The only snapshot before 7 is the empty number 0, and that is
  // enough for the message.
  vault_->PutSnapshot(7, "garbage of snapshot seven");
  ForgetLocalDatabase();
  EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultFailed);
  EXPECT_TRUE(Logged("An earlier vault snapshot can be restored in its place."));
  EXPECT_EQ(vault_->Snapshots(), (std::vector<int>{0, 7}));
}

TEST_F(VaultSnapshots, UnwritableCacheFolderIsReportedAsALocalFailure) {
  StoreSnapshotsUpTo(1);
  ForgetLocalDatabase();
  // Made read-only only now, because storing the snapshots and removing the local database need a
  // writable folder.
  ReadOnlyFolder readOnly(vault_->CacheFolder());
  if (!readOnly.ok()) GTEST_SKIP() << "the folder cannot be made read-only here";
  EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultFailed);
  EXPECT_EQ(vault_->Snapshots(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(Logged("a file in the cache folder could not be written"));
  // The local write fails before any download is begun, so the cause cannot be mistaken for a
  // damaged snapshot.
  EXPECT_EQ(vault_->MemoryDisk().snapshotDownloads.load(), 0);
}

TEST_F(VaultSnapshots, EmptyFirstSnapshotInstallsAnEmptyDatabase) {
  ForgetLocalDatabase();
  // The local database cannot be opened, so snapshot 0 is fetched.
  WriteWholeFile(vault_->DatabasePath(), std::string(10000, 'z'));
  EXPECT_EQ(vault_->Reopen(kVaultRestore), kVaultReady);
  // 0 stands for a database without backups.
  EXPECT_EQ(vault_->Engine().Database().GetMaxBackupId(), 0);
  EXPECT_TRUE(HasFileEndingIn(vault_->VaultFiles(), "-bad"));
}

TEST_F(VaultSnapshots, OlderSnapshotInstalledInPlaceOfANewerOneNeverReusesStoredIds) {
  StoreSnapshotsUpTo(1);
  // Backup 2 stored chunks 1 .. 3, then its database went up as snapshot 2.
  BlockBackupManager& engine = vault_->Engine();
  // Gets id 2, which the number of the upload below relies on.
  AddCompletedBackup(engine);
  for (int64_t chunk = 1; chunk <= 3; chunk++) {
    const std::string bytes = "chunk " + std::to_string(chunk);
    StringSource source(bytes);
    // The chunks really lie in storage, so giving out one of their ids again would name an object
    // that already exists.
    vault_->Disk().UploadChunk(kTestVaultGUID, chunk, int64_t(bytes.size()), StringSource::Read, &source, 0);
    // One block from offset 0 covers the whole chunk.
    const CommittedBlock block = MakeBlock(chunk, 0, int32_t(bytes.size()));
    engine.Database().CommitChunk(chunk, bytes.data(), bytes.size(), &block, 1);
  }
  BlockBackupManagerTestAccess::UploadDatabase(engine, 2, 0);

  // Going back to snapshot 1 (whose database knows no chunk).
  BackupOperationDownloadBackupDB revert(1);
  BlockBackupManagerTestAccess::DownloadDatabase(engine, revert);
  ASSERT_EQ(engine.DownloadProgress(), kVaultReady);
  // Snapshot 1 holds only backup 1; the 2 comes from the floor taken over from the replaced
  // database.
  EXPECT_EQ(engine.Database().GetMaxBackupId(), 2);
  // Likewise for chunks: 3 was the highest id stored, so the next is 4, not 1 as the older
  // database alone would give.
  EXPECT_EQ(engine.Database().NextChunkId(), 4);
  const int next = engine.Database().AddBackup(engine.Database().GetBackupJobId(kJobGUID, 30), CleanupIndexCurrent);
  EXPECT_EQ(next, 3);
  // Going back deletes nothing: snapshot 2 is still listed.
  EXPECT_EQ(vault_->Snapshots(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
