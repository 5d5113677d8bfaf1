// The sync state database: a new file, run ids, collation by volume, NFC paths, the
// operations on files, folders, excluded paths and settings, and 64-bit times.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/sync/state/SyncDBTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// Lets rows be compared whatever order a query or a case table lists them in. The order is by
// bytes of the whole line: "/x/a.txt|1|1|0" comes before "/x/a/b|1|1|0", and "/x/a|1|1|0" after
// both, since '.' < '/' < '|'.
Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class SyncDBTest : public SyncDBFolderTest {};

TEST_F(SyncDBTest, NewFileHasFourTablesSixIndexesVersion6AndRunIdsZero) {
  Open();
  EXPECT_EQ(db.ExcludedRunId(), 0);
  EXPECT_EQ(db.FileRunId(), 0);
  db.Close();
  EXPECT_EQ(RawDB(file).Int("pragma user_version"), 6);
  EXPECT_EQ(SyncTableColumns(file), kSyncTableColumns6);
  EXPECT_EQ(SyncIndexes(file), kSyncIndexes6);
  // Taken while the tables hold no rows of the test. The same dump at the end shows that two more
  // opens, an insert and a delete left neither schema changes nor rows behind.
  const std::string before = RawDB(file).Dump();

  db.Open(file.c_str());  // at version 6 nothing runs: the rows stay
  // db.Open was called directly, not through the fixture's Open, so no BeginRun follows it; the
  // row still gets run id 0.
  db.InsertFile("/x/a", 5, 6);
  db.Close();
  db.Open(file.c_str());
  EXPECT_EQ(Files(), Lines({"/x/a|5|6|0"}));
  db.DeleteFile("/x/a");
  db.Close();
  EXPECT_EQ(RawDB(file).Dump(), before);
}

// A run id is one more than the highest jobid in its own table, or 0 for an empty table: 41 gives
// 42, and 9999 gives 0 instead of 10000. The two tables count independently, so each wraps in a
// case where the other does not.
TEST_F(SyncDBTest, RunIdsFollowTheHighestJobidOfEachTableAndWrapAt10000) {
  struct Case {
    const char* name;
    int highestFile;  // -1: no row
    int highestExcluded;
    int fileRunId;
    int excludedRunId;
  };
  const Case cases[] = {
      {"empty tables", -1, -1, 0, 0},
      {"next ids", 41, 3, 42, 4},
      {"files wrap", 9999, 9998, 0, 9999},
      {"excluded wrap", 9998, 9999, 9999, 0},
  };
  Open();
  for (const Case& c : cases) {
    db.Clear();
    // The row with jobid 0 stands beside the highest one, so an id taken from the first row
    // instead of the maximum would fail.
    if (c.highestFile >= 0)
      db.Execute(("insert into files values ('/x/a', 1, 1, 0), ('/x/b', 1, 1, " + std::to_string(c.highestFile) + ");")
                     .c_str());
    if (c.highestExcluded >= 0)
      db.Execute(("insert into filesexcluded values ('/x/e', " + std::to_string(c.highestExcluded) + ");").c_str());
    // Must come after the inserts, because the ids are derived from the rows present at this
    // moment.
    db.BeginRun();
    EXPECT_EQ(db.FileRunId(), c.fileRunId) << c.name;
    EXPECT_EQ(db.ExcludedRunId(), c.excludedRunId) << c.name;
  }
  // Rows written in this run carry its ids.
  db.InsertFile("/x/new", 7, 8);
  db.MarkExcluded("/x/e2");
  // The ids are still those of the last case, "excluded wrap": 9999 for files and 0 for excluded
  // paths.
  EXPECT_EQ(Rows("select jobid from files where filename = '/x/new'"), Lines({"9999"}));
  EXPECT_EQ(Rows("select jobid from filesexcluded where filename = '/x/e2'"), Lines({"0"}));
}

TEST_F(SyncDBTest, TheVolumesCaseRuleChoosesTheCollation) {
  struct Case {
    bool caseSensitive;
    const char* collation;
    // Under NOCASE the second insert meets the row of "/x/Report" and replaces it, spelling
    // included, which leaves one row with the values 2 and 2. Under BINARY both rows stay.
    Lines files;
    bool excludedInOtherCase;
  };
  const Case cases[] = {
      {false, "NOCASE", {"/x/report|2|2|0"}, true},
      {true, "BINARY", {"/x/Report|1|1|0", "/x/report|2|2|0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collation);
    Open(c.caseSensitive);
    db.InsertFile("/x/Report", 1, 1);
    db.InsertFile("/x/report", 2, 2);
    db.MarkExcluded("/x/Cache");
    EXPECT_EQ(Files(), c.files);
    EXPECT_EQ(db.IsExcluded("/x/CACHE"), c.excludedInOtherCase);
    // The collation is part of the stored CREATE TABLE text, so it is read back from sqlite_master
    // for each table that is keyed by a path.
    for (const char* table : {"files", "filesinprogress", "filesexcluded"})
      EXPECT_NE(Rows(("select sql from sqlite_master where name = '" + std::string(table) + "'").c_str())[0].find(
                    std::string("COLLATE ") + c.collation),
                std::string::npos)
          << table;
    db.Close();
    // An existing file would keep the collation its tables were created with, so the next case
    // needs a new file as well as a new answer to the case probe.
    std::remove(file.c_str());
    ResetCaseSensitivityCache();
  }
}

TEST_F(SyncDBTest, PathsAreStoredAndLookedUpInNFC) {
  const std::string nfd = "/x/Cafe\xCC\x81";  // "e" and a combining acute accent
  const std::string nfc = "/x/Caf\xC3\xA9";
  Open();
  // One file goes in under each spelling of the folder. Both must end up below the same NFC
  // folder, or the lookups and the DeleteTree further down would reach just one of them.
  db.InsertFile((nfd + "/menu.txt").c_str(), 10, 20);
  db.InsertFile((nfc + "/list.txt").c_str(), 11, 21);
  db.MarkInProgress((nfd + "/menu.txt").c_str());
  db.MarkExcluded(nfd.c_str());
  EXPECT_EQ(Files(), Lines({nfc + "/list.txt|11|21|0", nfc + "/menu.txt|10|20|0"}));
  EXPECT_EQ(Rows("select filename from filesinprogress"), Lines({nfc + "/menu.txt"}));
  EXPECT_EQ(Rows("select filename from filesexcluded"), Lines({nfc}));
  // The row was marked with the decomposed spelling and is looked up with the composed one; the
  // DeleteTree below goes the other way, from a decomposed argument to composed rows.
  EXPECT_TRUE(db.IsExcluded(nfc.c_str()));
  EXPECT_EQ(db.GetLastModified((nfc + "/menu.txt").c_str()), 10);
  db.ClearInProgress((nfc + "/menu.txt").c_str());
  EXPECT_TRUE(Rows("select filename from filesinprogress").empty());
  db.DeleteTree(nfd.c_str());
  EXPECT_TRUE(Files().empty());
}

TEST_F(SyncDBTest, RecordFileOnlyStampsAPathThatHasARow) {
  Open();
  db.InsertFile("/x/known", 100, 10);
  // The first run had id 0 and left a row with jobid 0, so this one gets id 1 and a stamp becomes
  // visible in the last column.
  db.BeginRun();
  ASSERT_EQ(db.FileRunId(), 1);
  // The row exists, so its time 100 and size 10 stay and the 200 and 20 passed here are not
  // stored; just the jobid moves to 1. The next path has no row and is inserted with its values.
  db.RecordFile("/x/known", 200, 20);
  db.RecordFile("/x/new", 300, 30);
  db.TouchFile("/x/missing");  // no row: nothing
  EXPECT_EQ(Files(), Lines({"/x/known|100|10|1", "/x/new|300|30|1"}));
}

// Every row starts in run 0; the operation runs in run 1. "/x/ab" and "/x/a.txt" share
// the folder's name as a prefix without lying below it.
TEST_F(SyncDBTest, FolderOperationsReachTheFolderAndWhatIsBelowItOnly) {
  struct Case {
    const char* name;
    void (SyncDB::*operation)(const char*);
    Lines files;
  };
  // DeleteTree removes the folder's own row as well. TouchTree and DeleteStaleFiles act strictly
  // below it: "/x/a" keeps jobid 0 under the first and survives the second although it is stale.
  const Case cases[] = {
      {"DeleteTree", &SyncDB::DeleteTree, {"/x/a.txt|1|1|0", "/x/ab|1|1|0"}},
      {"TouchTree",
       &SyncDB::TouchTree,
       {"/x/a.txt|1|1|0", "/x/a/b/c|1|1|1", "/x/a/b|1|1|1", "/x/a|1|1|0", "/x/ab|1|1|0"}},
      {"DeleteStaleFiles", &SyncDB::DeleteStaleFiles, {"/x/a.txt|1|1|0", "/x/a/b|1|1|1", "/x/a|1|1|0", "/x/ab|1|1|0"}},
  };
  Open();
  for (const Case& c : cases) {
    db.Clear();
    db.Execute(
        "insert into files values ('/x/a', 1, 1, 0), ('/x/a/b', 1, 1, 0), ('/x/a/b/c', 1, 1, 0), "
        "('/x/ab', 1, 1, 0), ('/x/a.txt', 1, 1, 0);");
    db.BeginRun();
    ASSERT_EQ(db.FileRunId(), 1);
    // Without this stamp the sweep would remove everything below the folder, and the case could
    // not show that rows of the current run are spared. "/x/a/b/c" stays at 0 and goes.
    if (c.operation == &SyncDB::DeleteStaleFiles) db.TouchFile("/x/a/b");  // seen in this run: stays
    (db.*c.operation)("/x/a");
    EXPECT_EQ(Sorted(Files()), Sorted(c.files)) << c.name;
  }
}

TEST_F(SyncDBTest, ExcludedPathsAreStampedPerRunAndSweptBelowTheFolder) {
  Open();
  db.MarkExcluded("/x/a/old");
  db.MarkExcluded("/x/a/seen");
  db.MarkExcluded("/x/b/other");
  db.BeginRun();
  ASSERT_EQ(db.ExcludedRunId(), 1);
  db.MarkExcluded("/x/a/seen");  // known path: stamped, not inserted again
  // Below "/x/a", "old" still has jobid 0 and goes, while "seen" was stamped 1 and stays.
  // "/x/b/other" is just as stale but lies outside the folder.
  db.DeleteStaleExcluded("/x/a");
  EXPECT_EQ(Rows("select filename, jobid from filesexcluded order by 1"), Lines({"/x/a/seen|1", "/x/b/other|0"}));
  EXPECT_FALSE(db.IsExcluded("/x/a/old"));
  // An excluded path below a folder does not make the folder itself excluded.
  EXPECT_FALSE(db.IsExcluded("/x/a"));
}

// Names with LIKE's wildcards, and names that differ from the folder only in letter
// case, are other folders on a case-sensitive volume: a sweep of one leaves the others.
// Every row starts in run 0, the sweep runs in run 1; rows are "filename|jobid", sorted.
TEST_F(SyncDBTest, FolderSweepsTakeWildcardsAndLetterCaseLiterally) {
  // Read as LIKE patterns, "a_b" would also match "aXb" and "50%" would also match "50abc", so
  // each wildcard folder has such a neighbour here. "/x/a_b" is also a row itself, which
  // DeleteTree removes and the other operations leave alone.
  const char* const kFiles[] = {"/x/a_b", "/x/a_b/f", "/x/aXb/f", "/x/a/f", "/x/A/f", "/x/50%/f", "/x/50abc/f"};
  const char* const kExcluded[] = {"/x/a_b/e", "/x/aXb/e", "/x/a/e", "/x/A/e", "/x/50%/e", "/x/50abc/e"};
  // Builds the expected rows from the inserted paths. "gone" lists what is absent at the end for
  // either reason: in "NOCASE DeleteStaleFiles a_b", "/x/a_b/f" was swept, whereas "/x/a/f" is
  // missing because "/x/A/f" had replaced it.
  auto rows = [](const auto& paths, const std::vector<std::string>& gone, const std::vector<std::string>& stamped) {
    Lines out;
    for (const char* p : paths) {
      const std::string path = p;
      if (std::find(gone.begin(), gone.end(), path) != gone.end()) continue;
      const bool inRun = std::find(stamped.begin(), stamped.end(), path) != stamped.end();
      out.push_back(path + (inRun ? "|1" : "|0"));
    }
    return Sorted(out);
  };
  struct Case {
    const char* name;
    bool caseSensitive;
    void (SyncDB::*operation)(const char*);
    const char* folder;
    Lines files;
    Lines excluded;
  };
  // On a volume that ignores case, "/x/A/f" replaced the row of "/x/a/f" and "/x/A/e"
  // found the row of "/x/a/e": there the two spellings are one folder.
  const Case cases[] = {
      {"DeleteTree a_b", true, &SyncDB::DeleteTree, "/x/a_b", rows(kFiles, {"/x/a_b", "/x/a_b/f"}, {}),
       rows(kExcluded, {}, {})},
      {"DeleteTree a", true, &SyncDB::DeleteTree, "/x/a", rows(kFiles, {"/x/a/f"}, {}), rows(kExcluded, {}, {})},
      {"DeleteTree 50%", true, &SyncDB::DeleteTree, "/x/50%", rows(kFiles, {"/x/50%/f"}, {}), rows(kExcluded, {}, {})},
      {"TouchTree a_b", true, &SyncDB::TouchTree, "/x/a_b", rows(kFiles, {}, {"/x/a_b/f"}), rows(kExcluded, {}, {})},
      {"TouchTree a", true, &SyncDB::TouchTree, "/x/a", rows(kFiles, {}, {"/x/a/f"}), rows(kExcluded, {}, {})},
      {"TouchTree 50%", true, &SyncDB::TouchTree, "/x/50%", rows(kFiles, {}, {"/x/50%/f"}), rows(kExcluded, {}, {})},
      {"DeleteStaleFiles a_b", true, &SyncDB::DeleteStaleFiles, "/x/a_b", rows(kFiles, {"/x/a_b/f"}, {}),
       rows(kExcluded, {}, {})},
      {"DeleteStaleFiles A", true, &SyncDB::DeleteStaleFiles, "/x/A", rows(kFiles, {"/x/A/f"}, {}),
       rows(kExcluded, {}, {})},
      {"DeleteStaleFiles 50%", true, &SyncDB::DeleteStaleFiles, "/x/50%", rows(kFiles, {"/x/50%/f"}, {}),
       rows(kExcluded, {}, {})},
      {"DeleteStaleExcluded a_b", true, &SyncDB::DeleteStaleExcluded, "/x/a_b", rows(kFiles, {}, {}),
       rows(kExcluded, {"/x/a_b/e"}, {})},
      {"DeleteStaleExcluded a", true, &SyncDB::DeleteStaleExcluded, "/x/a", rows(kFiles, {}, {}),
       rows(kExcluded, {"/x/a/e"}, {})},
      {"DeleteStaleExcluded 50%", true, &SyncDB::DeleteStaleExcluded, "/x/50%", rows(kFiles, {}, {}),
       rows(kExcluded, {"/x/50%/e"}, {})},
      {"NOCASE DeleteTree a", false, &SyncDB::DeleteTree, "/x/a", rows(kFiles, {"/x/a/f", "/x/A/f"}, {}),
       rows(kExcluded, {"/x/A/e"}, {})},
      {"NOCASE DeleteStaleFiles a_b", false, &SyncDB::DeleteStaleFiles, "/x/a_b",
       rows(kFiles, {"/x/a/f", "/x/a_b/f"}, {}), rows(kExcluded, {"/x/A/e"}, {})},
      {"NOCASE DeleteStaleExcluded 50%", false, &SyncDB::DeleteStaleExcluded, "/x/50%", rows(kFiles, {"/x/a/f"}, {}),
       rows(kExcluded, {"/x/A/e", "/x/50%/e"}, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.caseSensitive);
    // Order matters under NOCASE: for files the later spelling "/x/A/f" is the one kept, for
    // excluded paths the earlier "/x/a/e". Reordering the lists changes the expected rows.
    for (const char* path : kFiles) db.InsertFile(path, 1, 1);
    for (const char* path : kExcluded) db.MarkExcluded(path);
    // Nothing is touched after this, so every row is stale and a stale sweep must clear all that
    // lies below its folder.
    db.BeginRun();
    (db.*c.operation)(c.folder);
    EXPECT_EQ(Sorted(Rows("select filename, jobid from files")), c.files);
    EXPECT_EQ(Sorted(Rows("select filename, jobid from filesexcluded")), c.excluded);
    db.Close();
    std::remove(file.c_str());
    ResetCaseSensitivityCache();
  }
}

// What lies below a folder is found through the filename index, under either collation.
TEST_F(SyncDBTest, FolderSweepsSearchTheFilenameIndex) {
  for (bool caseSensitive : {true, false}) {
    SCOPED_TRACE(caseSensitive ? "BINARY" : "NOCASE");
    Open(caseSensitive);
    int below = 0;
    // The loop has no bound of its own: GetStatement throws for an index past the end, and that
    // ends it. New statements are therefore covered without changing the test.
    for (int i = 0;; i++) {
      sqlite3_stmt* statement;
      try {
        statement = db.GetStatement(i);
      } catch (const KDException&) {
        break;  // past the last statement
      }
      const std::string sql = sqlite3_sql(statement);
      // sqlite3_sql returns the text with its parameter names, so this name picks out the
      // statements that work on a folder.
      if (sql.find("@directoryname") == std::string::npos) continue;
      below++;
      // EXPLAIN QUERY PLAN describes the steps without carrying them out, so updates and deletes
      // change nothing and need no bound values.
      const Lines plan = Rows(("EXPLAIN QUERY PLAN " + sql).c_str());
      ASSERT_EQ(plan.size(), 1u) << sql;
      EXPECT_NE(plan[0].find("SEARCH "), std::string::npos) << sql << ": " << plan[0];
      // Both bounds must be served by the index. A SEARCH with one bound would still walk every
      // name to one end of it.
      EXPECT_NE(plan[0].find("(filename>? AND filename<?)"), std::string::npos) << sql << ": " << plan[0];
    }
    // Keeps the test from passing emptily if the parameter is renamed and the filter above matches
    // nothing.
    EXPECT_EQ(below, 4);
    db.Close();
    std::remove(file.c_str());
    ResetCaseSensitivityCache();
  }
}

// 2100-01-01: past what 32 bits hold.
TEST_F(SyncDBTest, TimesAfter2038AndSizesPast4GBRoundTrip) {
  // The time is above 2147483647, the signed 32-bit limit, and would turn negative there. The size
  // is above 4294967295 as well; cut to 32 bits it would read 705032704.
  const int64_t time = 4102444800;
  const int64_t size = 5000000000;
  Open();
  db.InsertFile("/x/inserted", time, size);
  db.RecordFile("/x/recorded", time, size);
  EXPECT_EQ(Files(), Lines({"/x/inserted|4102444800|5000000000|0", "/x/recorded|4102444800|5000000000|0"}));
  for (const char* path : {"/x/inserted", "/x/recorded"}) {
    const std::optional<SyncFileRecord> record = db.GetFileRecord(path);
    ASSERT_TRUE(record) << path;
    EXPECT_EQ(record->lastModified, time) << path;
    EXPECT_EQ(record->fileSize, size) << path;
    EXPECT_EQ(db.GetLastModified(path), time) << path;
  }
  EXPECT_FALSE(db.GetFileRecord("/x/none"));
  // A missing row reads as time 0 here, while GetFileRecord reports it as an empty optional.
  EXPECT_EQ(db.GetLastModified("/x/none"), 0);
}

TEST_F(SyncDBTest, TransfersInProgressSettingsAndClear) {
  Open();
  db.MarkInProgress("/x/a");
  // Marking twice keeps one row, so a single ClearInProgress is enough to remove it.
  db.MarkInProgress("/x/a");
  db.MarkInProgress("/x/b");
  db.ClearInProgress("/x/a");
  EXPECT_EQ(Rows("select filename from filesinprogress"), Lines({"/x/b"}));
  db.ClearAllInProgress();
  EXPECT_TRUE(Rows("select filename from filesinprogress").empty());

  db.SetMeta("DELETE_ASAP", "1");
  db.SetMeta("DELETE_ASAP", "1");
  EXPECT_EQ(Rows("select name, value from meta"), Lines({"DELETE_ASAP|1"}));
  db.DeleteMeta("DELETE_ASAP");
  EXPECT_TRUE(Rows("select name from meta").empty());

  // Puts a row into each of the four tables first, so the zero counts after Clear mean something
  // for each one.
  db.BeginTransaction();
  db.InsertFile("/x/f", 1, 2);
  db.MarkInProgress("/x/f");
  db.MarkExcluded("/x/e");
  db.SetMeta("DELETE_ASAP", "1");
  db.CommitTransaction();
  db.Clear();
  for (const char* table : {"files", "filesinprogress", "meta", "filesexcluded"})
    EXPECT_EQ(Rows((std::string("select count(*) from ") + table).c_str()), Lines({"0"})) << table;
}

TEST_F(SyncDBTest, ClosedDatabaseRefusesOperationsAtOnce) {
  // The fixture's Open is not called, so the IsOpen() assertion refuses the insert; errorDetails
  // holds the text of the failed condition.
  const KDException e = CatchKD([&] { db.InsertFile("/x/a", 1, 1); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "IsOpen()");
}

}  // namespace
