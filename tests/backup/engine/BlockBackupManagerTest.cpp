// Opening a backup vault: the four modes and the owner check on s3rver (through the fault
// proxy, with the gateway stand-in), then on a bucket in memory what becomes of the local
// vault database: a damaged one set aside and the snapshot fetched first, a stale one
// reset, a current one verified, gcoffset drawn once, unfinished backups rolled back, the
// SQLite companions that a killed process leaves moved or deleted with the file, and the
// report entries of the operations.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultManagerSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"

// Judges the opening of a vault by its visible results: the error or download progress, the queued
// operations, the objects in storage, the files in the cache folder and the rows read by raw SQL.
// A test first puts storage and the local database into a chosen state, then opens the vault
// through a BlockBackupManager. Where no worker thread is started, queued operations stay in the
// queue, which so shows what the open decided. Connections that the tests open to prepare a
// database sit in inner scopes, so that they are closed before the manager opens the same file.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fixed moment in the past, so that a name object which kept its old stamp can't be mistaken for
// one stamped during the test run.
constexpr int64_t kOtherTime = 1600000000;
constexpr char kComputer[] = "Test Mac";
constexpr char kOtherMachine[] = "0123456789abcdef0123456789abcdef";

// ---- The modes and the owner check, on s3rver

enum class Owner { kThisComputer, kOtherComputer, kNoNameObject };

// A nonzero code makes the test expect a KDException with this code and message; with code 0 the
// message is not looked at. With takenOver false the name objects must be the same after the open
// as before it, whether it succeeded or failed.
struct OwnerCase {
  const char* name;
  Owner owner;
  int mode;
  int code;  // 0: the open succeeds
  const char* message;
  bool takenOver;  // the name object is then this computer's, with the old time stamp
};

// The same foreign owner gives three results, depending on the mode: configured refuses, take over
// rewrites the name object, restore opens and leaves it alone. Restore also opens without a name
// object, where the other two modes report a missing vault.
const OwnerCase kOwnerCases[] = {
    {"OtherComputerRefused", Owner::kOtherComputer, kVaultConfigured, xBackupVaultMismatch,
     "The configured Backup Vault is being used by a different computer", false},
    {"OtherComputerTakenOver", Owner::kOtherComputer, kVaultTakeOver, 0, "", true},
    {"OtherComputerRestore", Owner::kOtherComputer, kVaultRestore, 0, "", false},
    {"ThisComputerConfigured", Owner::kThisComputer, kVaultConfigured, 0, "", false},
    {"MissingTakeOver", Owner::kNoNameObject, kVaultTakeOver, xMissingBackupVault,
     "The configured Backup Vault was not found", false},
    {"MissingConfigured", Owner::kNoNameObject, kVaultConfigured, xMissingBackupVault,
     "The configured Backup Vault was not found", false},
    {"MissingRestore", Owner::kNoNameObject, kVaultRestore, 0, "", false},
};

class VaultOpenS3 : public AdvGatewayTest {
 protected:
  void SetUp() override {
    AdvGatewayTest::SetUp();
    settings_->Root().computerName.Set(kComputer);
    StartDisk();
  }
  void TearDown() override {
    // The manager was given a pointer to the base fixture's disk, so it has to go before the base
    // tears that down.
    manager_.reset();
    AdvGatewayTest::TearDown();
  }
  const char* ConfigGUID() { return settings_->Root().configGUID.value.c_str(); }
  // Builds the expected name with the production function, so a comparison with the stored names
  // covers config, machine, computer and time at once.
  std::string NameObject(const char* configGUID, const char* machine, const char* computer, int64_t time) {
    return GetBackupVaultNameObject(kVaultGUID, configGUID, machine, computer, time).c_str();
  }

  std::unique_ptr<BlockBackupManager> manager_;
};

TEST_F(VaultOpenS3, CreatingWritesTheEmptySnapshotTheNameObjectAndANewDatabase) {
  // The times taken before and after the open bracket the stamp. Both bounds are inclusive below,
  // because the whole open can fall within one second.
  const int64_t before = GetCurrentTime();
  manager_ = std::make_unique<BlockBackupManager>(false);
  manager_->OpenVault(&Disk(), kVaultGUID, kVaultCreate);
  const int64_t after = GetCurrentTime();

  const std::vector<BackupDatabaseInfo> snapshots = Disk().GetBackupDatabaseList(kVaultGUID);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].sequence, 0);
  EXPECT_EQ(snapshots[0].size, 0);
  const std::vector<BackupVaultInfo> vaults = Disk().GetBackupVaultList();
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].backupGUID, kVaultGUID);
  EXPECT_EQ(vaults[0].configGUID, ConfigGUID());
  EXPECT_EQ(vaults[0].machineID, GetMachineID());
  EXPECT_EQ(vaults[0].computerName, kComputer);
  EXPECT_GE(vaults[0].timeStamp, before);
  EXPECT_LE(vaults[0].timeStamp, after);

  // A created vault is ready at once with nothing queued: its database is new and matches the
  // empty snapshot 0, so there is nothing to fetch or verify.
  EXPECT_EQ(manager_->DownloadProgress(), kVaultReady);
  EXPECT_EQ(manager_->GetBackupState(), bsIdle);
  EXPECT_TRUE(manager_->Database().IsOpen());
  EXPECT_EQ(manager_->Database().GetMaxBackupId(), 0);
  EXPECT_TRUE(PendingTypes(*manager_).empty());
}

class VaultOwner : public VaultOpenS3, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(VaultOwner, ModesCheckTheNameObject) {
  const OwnerCase& c = GetParam();
  if (c.owner == Owner::kOtherComputer)
    Disk().CreateBackupVaultName(kVaultGUID, "other-config", kOtherMachine, "Other Mac", kOtherTime, nullptr, nullptr,
                                 nullptr);
  if (c.owner == Owner::kThisComputer)
    Disk().CreateBackupVaultName(kVaultGUID, ConfigGUID(), GetMachineID().c_str(), kComputer, kOtherTime, nullptr,
                                 nullptr, nullptr);
  // Taken after the owner's name object is written and before the open, so a difference later can
  // come from the open alone. In the missing cases this list is empty and has to stay empty.
  const std::vector<std::string> namesBefore = ObjectNames(kBackupVaultNamePrefix);

  manager_ = std::make_unique<BlockBackupManager>(false);
  if (c.code != 0) {
    const KDException e = CatchKD([&] { manager_->OpenVault(&Disk(), kVaultGUID, c.mode); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.errorDetails.c_str(), c.message);
    // The failure must reach the progress value too, not just the exception, since the manager
    // lives on after a refused open.
    EXPECT_EQ(manager_->DownloadProgress(), kVaultFailed);
  } else {
    manager_->OpenVault(&Disk(), kVaultGUID, c.mode);
    // No snapshot in storage and a new local database: verified, not fetched.
    EXPECT_EQ(PendingTypes(*manager_), std::vector<int>{OperationType::VerifyDB});
    EXPECT_EQ(manager_->DownloadProgress(), kVaultVerifyQueued);
  }

  if (c.takenOver) {
    // Exactly one name may remain, so the other computer's object must be gone. The new one
    // carries this computer's identity but still kOtherTime: a takeover changes the owner, not the
    // time stamp.
    EXPECT_EQ(ObjectNames(kBackupVaultNamePrefix),
              std::vector<std::string>{NameObject(ConfigGUID(), GetMachineID().c_str(), kComputer, kOtherTime)});
  } else {
    EXPECT_EQ(ObjectNames(kBackupVaultNamePrefix), namesBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VaultOwner, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

TEST_F(VaultOpenS3, AVaultIdOtherThanLettersDigitsAndDashIsRefused) {
  manager_ = std::make_unique<BlockBackupManager>(false);
  // Create mode writes to storage when it succeeds, so the empty listing below shows that the id
  // was refused before the first upload.
  const KDException e = CatchKD([&] { manager_->OpenVault(&Disk(), "../../etc/vault", kVaultCreate); });
  EXPECT_EQ(e.code, xInvalidFilename);
  EXPECT_EQ(manager_->DownloadProgress(), kVaultFailed);
  EXPECT_TRUE(ObjectNames("BACKUPS/").empty());
}

// ---- The local database, on a bucket in memory

using VaultDatabase = MemoryVaultTest;

TEST_F(VaultDatabase, ADamagedDatabaseIsSetAsideAndTheSnapshotFetchedBeforeQueuedWork) {
  CreateVault();
  const std::string damage = "this was a vault database";
  // Plain text has no SQLite header, so the file can't be read as a database.
  WriteWholeFile(DatabasePath(), damage);

  auto manager = std::make_unique<BlockBackupManager>(false);
  // Queued before the vault is opened, yet expected second below: the fetch must go in front of
  // waiting work, because a backup needs the database that the fetch brings.
  manager->QueueBackup(NewJob("Nightly"));
  const int64_t before = GetCurrentTime();
  manager->OpenVault(&Disk(), kVaultGUID, kVaultTakeOver);
  const int64_t after = GetCurrentTime();

  EXPECT_EQ(Pending(*manager),
            (std::vector<PendingEntry>{{OperationType::OpenBackupDB, ""}, {OperationType::BlockBackup, "(Nightly)"}}));
  EXPECT_EQ(manager->DownloadProgress(), kVaultOpening);
  // The damaged file was moved away and the fetch has not run, as no worker was started, so for
  // now there is no database at this path.
  EXPECT_FALSE(fs::exists(DatabasePath()));
  const std::vector<std::string> aside = FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.");
  ASSERT_EQ(aside.size(), 1u);
  // "<guid>-backup.db.<time>-bad"
  const std::string prefix = std::string(kVaultGUID) + "-backup.db.";
  // Guards the substr calls below: the name must hold the prefix, at least one character of time
  // and the 4 characters of "-bad".
  ASSERT_GT(aside[0].size(), prefix.size() + 4);
  ASSERT_EQ(aside[0].substr(aside[0].size() - 4), "-bad");
  // Cuts out what lies between prefix and suffix: "<guid>-backup.db.1700000000-bad" gives
  // "1700000000". The digit check comes before stoll, which would otherwise accept a number
  // followed by other text.
  const std::string time = aside[0].substr(prefix.size(), aside[0].size() - prefix.size() - 4);
  ASSERT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << aside[0];
  EXPECT_GE(std::stoll(time), before);
  EXPECT_LE(std::stoll(time), after);
  EXPECT_EQ(ReadWholeFile(CacheFolder() + aside[0]), damage);
  bool reported = false;
  for (const RecordingEvents::Report& r : events_.Reports())
    reported = reported || r.message == "Failed to open local copy of backup database. Attempting to redownload.";
  EXPECT_TRUE(reported);
}

// The outcome depends on the newest snapshot's number against the local database's highest backup
// id. With snapshot 3 in storage, 2 local backups are behind and lead to a reset and a fetch; 3
// are level and lead to a verification.
struct PrepareCase {
  const char* name;
  bool created;                // the vault's empty snapshot 0 exists
  std::vector<int> snapshots;  // further snapshots in storage
  int localBackups;            // completed backups in the local database
  int expectedType;            // the operation queued
};

const PrepareCase kPrepareCases[] = {
    {"NothingInStorageIsVerified", false, {}, 0, OperationType::VerifyDB},
    {"EmptySnapshotIsVerified", true, {}, 0, OperationType::VerifyDB},
    {"OlderThanNewestSnapshotIsReset", true, {3}, 2, OperationType::OpenBackupDB},
    {"AsNewAsNewestSnapshotIsVerified", true, {3}, 3, OperationType::VerifyDB},
};

class VaultPrepare : public MemoryVaultTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(VaultPrepare, TheLocalDatabaseIsVerifiedOrReplaced) {
  const PrepareCase& c = GetParam();
  if (c.created) CreateVault();
  for (int number : c.snapshots) {
    // The text is 8 bytes long, matching the size passed to the upload. It is no real database,
    // which does no harm here: the fetch is queued but not run, so just the snapshot's number
    // counts.
    StringSource source("snapshot");
    Disk().UploadBackupDatabase(kVaultGUID, number, 0, false, 8, StringSource::Read, &source, 0);
  }
  {
    // Needed for the case that skips CreateVault; a folder that already exists is no error. The
    // scope closes the database before the manager opens it.
    fs::create_directories(CacheFolder());
    BackupDB db;
    db.Open(DatabasePath().c_str());
    for (int i = 0; i < c.localBackups; i++) db.SetBackupState(db.AddBackup(1, CleanupIndexCurrent), kBackupCompleted);
  }

  auto manager = Open(kVaultRestore);
  EXPECT_EQ(PendingTypes(*manager), std::vector<int>{c.expectedType});
  const bool reset = c.expectedType == OperationType::OpenBackupDB;
  EXPECT_EQ(manager->DownloadProgress(), reset ? kVaultOpening : kVaultVerifyQueued);
  EXPECT_EQ(fs::exists(DatabasePath()), !reset);
  EXPECT_EQ(manager->Database().IsOpen(), !reset);
  EXPECT_EQ(manager->GetBackupState(), reset ? bsClosed : bsIdle);
  // A database that is merely out of date is deleted, not kept under a "-bad" name. The dot that
  // ends the prefix keeps the database file itself and its "-wal" out of the match.
  EXPECT_TRUE(FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VaultPrepare, ::testing::ValuesIn(kPrepareCases),
                         [](const ::testing::TestParamInfo<PrepareCase>& info) { return info.param.name; });

TEST_F(VaultDatabase, GcOffsetIsDrawnOnceWithinAWeekAndKept) {
  CreateVault();
  int64_t offset;
  {
    RawDB raw(DatabasePath());
    offset = raw.Int("select intvalue from keyvalues where key = 'gcoffset'");
    // Creation also records the current week under the new offset as the last collected one.
    EXPECT_EQ(raw.Int("select intvalue from keyvalues where key = 'lastgcindex'"), WeekIndex(GetCurrentTime(), offset));
  }
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, kSecondsPerWeek);

  // Starts the worker and waits for kVaultReady, so the queued work has its chance to alter the
  // offset as well. The manager is destroyed at the end of each pass, before the next one opens
  // the same database.
  for (int mode : {kVaultTakeOver, kVaultConfigured, kVaultRestore}) {
    auto manager = Open(mode, true);
    ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady; }));
    EXPECT_EQ(manager->GetWeekIndex(), WeekIndex(GetCurrentTime(), offset));
  }
  RawDB raw(DatabasePath());
  EXPECT_EQ(raw.Int("select intvalue from keyvalues where key = 'gcoffset'"), offset);
}

TEST_F(VaultDatabase, AnUnfinishedBackupIsRolledBackAtOpen) {
  CreateVault();
  int finished, unfinished;
  {
    BackupDB db;
    db.Open(DatabasePath().c_str());
    const int job = db.GetBackupJobId("0123456789abcdef", 30);
    finished = db.AddBackup(job, CleanupIndexCurrent);
    db.SetBackupState(finished, kBackupCompleted);
    // Its state is not set to completed, as if the process had ended in the middle of the run.
    unfinished = db.AddBackup(job, CleanupIndexCurrent);
    int n = 0;
    // One file for each backup: "kept" belongs to the finished one and must survive, "gone" to the
    // unfinished one and must be removed by the rollback.
    for (auto [name, added] : {std::pair{"kept", finished}, std::pair{"gone", unfinished}}) {
      BackupFileRecord r;
      r.fileId = db.NextFileId();
      r.directoryId = db.GetDirectoryId("/Users/me", true);
      r.filename = name;
      r.size = r.dataOffset = 0;
      r.lastModified = 1700000000 + n++;
      r.addedInBackupId = added;
      r.backupJobId = job;
      db.AddFile(r);
    }
    // A value far from the current week, so that the check at the end proves that the open rewrote
    // it.
    db.SetKeyValue("lastgcindex", 5);
  }

  auto manager = Open(kVaultTakeOver);
  const int week = manager->GetWeekIndex();
  // Closes the manager's database before the raw connection reads it. No worker ran, so what is
  // read was done by the open itself.
  manager.reset();

  RawDB raw(DatabasePath());
  // The row of the unfinished backup stays, with state 2, and just its file goes. With ids 1 and 2
  // the column reads "1:1", "2:2".
  EXPECT_EQ(raw.Column("select backupid || ':' || state from backups order by backupid"),
            (std::vector<std::string>{std::to_string(finished) + ":1", std::to_string(unfinished) + ":2"}));
  EXPECT_EQ(raw.Column("select filename from files"), std::vector<std::string>{"kept"});
  // The index is set one week behind the current one: in week 2800 it would read 2799, not the 5
  // written above.
  EXPECT_EQ(raw.Int("select intvalue from keyvalues where key = 'lastgcindex'"), week - 1);
}

// Handlers ask for a fresh comparison with storage; an open database is not damage.
TEST_F(VaultDatabase, PreparingAgainKeepsAnOpenDatabase) {
  CreateVault();
  auto manager = Open(kVaultTakeOver);
  // Open queued the first verification and this call adds the second, without closing or moving
  // the database in use.
  BlockBackupManagerTestAccess::PrepareDatabase(*manager);
  EXPECT_EQ(PendingTypes(*manager), (std::vector<int>{OperationType::VerifyDB, OperationType::VerifyDB}));
  EXPECT_TRUE(manager->Database().IsOpen());
  EXPECT_TRUE(FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.").empty());
}

// ---- A killed process's companions

// Child of the kill test: writes a marker into the vault database named by the
// environment (so the write lies in its write-ahead log) and dies.
TEST(VaultKillChild, DISABLED_WriteAndDie) {
  // Set by RunKillChild. Started by hand without it, the test fails here and does not reach the
  // kill.
  const char* path = std::getenv("KD_VAULT_KILL_DB");
  ASSERT_NE(path, nullptr);
  BackupDB db;
  db.Open(path);
  db.SetKeyValue("marker", 7);
  // SIGKILL lets no destructor run. An orderly close of the last connection would copy the log
  // into the database and delete it, leaving nothing to test.
  kill(getpid(), SIGKILL);
}

// Runs this same test binary again with a filter for the one disabled test, so the crash hits a
// process of its own and not the test run.
void RunKillChild(const std::string& database) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back("KD_VAULT_KILL_DB=" + database);
  // The pointers are collected after the last string is added, since growing the vector could move
  // the strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=VaultKillChild.DISABLED_WriteAndDie",
              also = "--gtest_also_run_disabled_tests", brief = "--gtest_brief=1";
  std::vector<char*> argv{self.data(), filter.data(), also.data(), brief.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that failed an assertion exits normally and is rejected here. An ASSERT in this helper
  // ends the helper, not the calling test.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

class VaultCompanions : public MemoryVaultTest, public ::testing::WithParamInterface<bool> {};

// After a crash the vault database's newest writes lie in its log. Set aside, the log
// goes with the file (and the copy kept for inspection reads the crashed process's last
// write); reset, it is deleted. Either way a database put in its place afterwards (here a
// downloaded snapshot with marker 42) does not receive it.
TEST_P(VaultCompanions, AKilledProcessesLogLeavesWithItsDatabase) {
  const bool setAside = GetParam();
  CreateVault();
  auto manager = Open(kVaultRestore);
  // Leaves the child as the one user of the file, so that its death leaves the log behind and no
  // open connection here can clear it.
  BlockBackupManagerTestAccess::CloseDatabase(*manager);
  RunKillChild(DatabasePath());
  const std::string wal = ReadWholeFile(DatabasePath() + "-wal");
  // Without a log the checks below would pass and prove nothing.
  ASSERT_FALSE(wal.empty());

  if (setAside) {
    BlockBackupManagerTestAccess::SetAsideBadDatabase(*manager);
    const std::vector<std::string> aside = FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.");
    // The database and its log, and no other companion. SQLite finds a log by the database's name
    // plus "-wal", so both must be renamed alike or the last write would be lost to the copy.
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[1], aside[0] + "-wal");
    // Compared before the copy is opened below, because opening and closing it may fold the log
    // into the database and delete it.
    EXPECT_EQ(ReadWholeFile(CacheFolder() + aside[1]), wal);
    RawDB kept(CacheFolder() + aside[0]);
    EXPECT_EQ(kept.Int("select intvalue from keyvalues where key = 'marker'"), 7);
  } else {
    BlockBackupManagerTestAccess::ResetDatabase(*manager);
  }
  // A log left under the old name would be taken by SQLite as belonging to whatever database is
  // put here next.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(DatabasePath() + suffix));

  // Built in another folder and closed by the scope, so its content is in the one file that is
  // copied.
  TempDir other;
  {
    BackupDB snapshot;
    snapshot.Open(other.File("snapshot.db").c_str());
    snapshot.SetKeyValue("marker", 42);
  }
  fs::copy_file(other.File("snapshot.db"), DatabasePath());
  RawDB raw(DatabasePath());
  // The integrity check catches pages mixed in from an old log; the marker must read 42, where a
  // replayed log could bring back the child's 7.
  EXPECT_EQ(raw.Value("pragma quick_check"), "ok");
  EXPECT_EQ(raw.Int("select intvalue from keyvalues where key = 'marker'"), 42);
}

INSTANTIATE_TEST_SUITE_P(Ways, VaultCompanions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SetAside" : "Reset"; });

}  // namespace
