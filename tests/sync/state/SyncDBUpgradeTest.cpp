// Sync databases written by older versions (tests/sync/state/fixtures/syncdb-v*.sql, built
// with the sqlite3 command line) come up at version 6; versions this code does not know
// are refused and the file is left as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/PeerProcess.h"
#include "tests/sync/state/SyncDBTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

class SyncDBUpgradeTest : public SyncDBFolderTest {
 protected:
  // The fixture of that version, made by the sqlite3 command line from its script.
  void BuildFixture(int version) {
    const std::string script =
        TestSourceDir() + "/tests/sync/state/fixtures/syncdb-v" + std::to_string(version) + ".sql";
    CommandOutput("sqlite3 -bail '" + file + "' < '" + script + "'");
  }
};

TEST_F(SyncDBUpgradeTest, OlderVersionsComeUpAtVersion6) {
  const Lines v2Files = {"/home/anna/Sync/Photos|1|1|0", "/home/anna/Sync/Report.doc|1300000000|52000|0"};
  const Lines v4Files = {"/home/anna/Sync/Photos|1|1|12", "/home/anna/Sync/Report.doc|1300000000|52000|12"};
  const Lines inProgress = {"/home/anna/Sync/Photos/Beach.jpg"};
  const Lines meta = {"DELETE_ASAP|1"};
  const Lines excluded = {"/home/anna/Sync/Cache|7"};
  struct Case {
    int version;
    Lines files, filesinprogress, meta, filesexcluded;
  };
  const Case cases[] = {
      {1, {}, {}, {}, {}},  // recreated: every table empty
      {2, v2Files, inProgress, meta, {}},
      {3, v2Files, inProgress, meta, excluded},  // rows kept, run id 0
      {4, v4Files, inProgress, meta, excluded},
      {5, v4Files, inProgress, meta, excluded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    BuildFixture(c.version);
    ASSERT_EQ(RawDB(file).Int("pragma user_version"), c.version);
    Open();
    EXPECT_EQ(Rows("select * from files order by 1"), c.files);
    EXPECT_EQ(Rows("select * from filesinprogress"), c.filesinprogress);
    EXPECT_EQ(Rows("select * from meta"), c.meta);
    EXPECT_EQ(Rows("select * from filesexcluded"), c.filesexcluded);
    EXPECT_EQ(db.FileRunId(), c.version >= 4 ? 13 : c.version >= 2 ? 1 : 0);
    db.Close();
    EXPECT_EQ(RawDB(file).Int("pragma user_version"), 6);
    EXPECT_EQ(SyncTableColumns(file), kSyncTableColumns6);
    EXPECT_EQ(SyncIndexes(file), kSyncIndexes6);
    std::remove(file.c_str());
  }
}

// An upgrade that fails after its first step leaves the file at its old version with all
// its rows: the next open tries again instead of failing on half a schema.
TEST_F(SyncDBUpgradeTest, AnUpgradeCutShortKeepsTheOldVersionAndItsRows) {
  BuildFixture(2);
  // A run-id column already present makes the run-id step fail after the step that adds
  // the excluded-paths table.
  RawDB(file).Exec("ALTER TABLE files ADD COLUMN jobid integer not null default 0;");
  const std::string before = RawDB(file).Dump();

  ManualClock clock;  // the retries' pauses pass at once
  std::atomic<bool> opened{false};
  GuardedThread pauses([&] {
    while (!opened) {
      if (clock.Waiters() > 0) clock.Advance(2000);
      std::this_thread::yield();
    }
  });
  SetCaseSensitivityAnswer(dir.Path().c_str(), true);
  const KDException e = CatchKD([&] { db.Open(file.c_str()); });
  opened = true;
  pauses.join();

  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_NE(std::string(e.errorDetails.c_str()).find("duplicate column name: jobid"), std::string::npos)
      << e.errorDetails.c_str();
  EXPECT_FALSE(db.IsOpen());
  RawDB raw(file);
  EXPECT_EQ(raw.Int("pragma user_version"), 2);
  EXPECT_EQ(raw.Dump(), before);
}

TEST_F(SyncDBUpgradeTest, UnknownVersionsAreRefusedAndTheFileIsClosedUnchanged) {
  for (int version : {7, -1}) {
    SCOPED_TRACE("version " + std::to_string(version));
    BuildFixture(5);
    RawDB(file).Exec("PRAGMA user_version = " + std::to_string(version) + ";");
    const std::string before = RawDB(file).Dump();
    SetCaseSensitivityAnswer(dir.Path().c_str(), true);
    const KDException e = CatchKD([&] { db.Open(file.c_str()); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_STREQ(e.errorDetails.c_str(), "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION");
    EXPECT_FALSE(db.IsOpen());
    RawDB raw(file);
    EXPECT_EQ(raw.Dump(), before);
    raw.Exec("BEGIN EXCLUSIVE; COMMIT;");  // nobody holds the file
    std::remove(file.c_str());
  }
}

}  // namespace
