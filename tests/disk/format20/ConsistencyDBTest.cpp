/*
 * Checks the database that compares a bucket's pointers with its data blocks and lists what does
 * not fit together. The fixture opens a database file in a temporary folder before the test body
 * runs, and its helpers build object names and hand them to AddPointer. Data goes in separately
 * through AddBlock, so a test can leave a pointer without data or data without a pointer. The
 * tests then call the question methods and compare the returned rows, often in order. Where two
 * listings matter, SetRepairCutoff and BeginPass come before the rows they govern.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "disk/format20/ConsistencyDB.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

// 32-character markers from a short tag.
std::string M(const std::string& tag) { return tag + std::string(32 - tag.size(), '0'); }

std::vector<std::string> Markers(const ConsistencyList& rows) {
  std::vector<std::string> out;
  for (const ConsistencyRow& r : rows) out.emplace_back(r.marker.c_str());
  return out;
}
std::vector<std::string> Names(const ConsistencyList& rows) {
  std::vector<std::string> out;
  for (const ConsistencyRow& r : rows) out.emplace_back(r.fileName.c_str());
  return out;
}

// The order of the members matters: path_ is initialised from dir_, so dir_ has to stand before
// it. db_ comes last and is therefore destroyed first, before dir_.
class ConsistencyDBTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.Open(path_.c_str()); }

  // Top-level entries name the marker "ROOT" as their parent. The root's own parent and name are
  // empty, yet the missing-parent and empty-name questions must not report it.
  void Root() { db_.AddPointer("0.dir", 100, "ROOT", "ROOT", "", true, 0, 0); }
  // Takes the parent before the marker, while AddPointer wants the marker first. Both are part of
  // the object name, so one marker under two parents gives two rows.
  void Dir(const std::string& parent, const std::string& marker, const std::string& name, int64_t time = 100) {
    db_.AddPointer((parent + "/" + marker + "/dir/" + name).c_str(), time, marker.c_str(), parent.c_str(), name.c_str(),
                   true, 0, 0);
  }
  void File(const std::string& parent, const std::string& marker, const std::string& name, int64_t size,
            int64_t time = 100) {
    db_.AddPointer((parent + "/" + marker + "/file/" + name + "/" + std::to_string(size) + "/0").c_str(), time,
                   marker.c_str(), parent.c_str(), name.c_str(), false, size, 0);
  }
  // Query fills a row from ten columns, so the count travels in the first one, objectID, and
  // constants fill the rest. A count without grouping returns one row even for an empty table,
  // which keeps front() valid.
  int64_t Count(const char* table) {
    return db_.Query((std::string("select count(*), '', 0, '', '', '', 0, 0, 0, 0 from ") + table + ";").c_str())
        .front()
        .objectID;
  }

  TempDir dir_;
  std::string path_ = dir_.File("consistency.db");
  ConsistencyDB db_;
};

TEST_F(ConsistencyDBTest, AReusedFileStartsEmptyAndAnyOldFileIsReplaced) {
  Root();
  db_.AddBlock(M("a").c_str(), 0, 10);
  db_.AddChunk("guid", 1, 500);
  db_.Close();
  db_.Open(path_.c_str());
  for (const char* table : {"pointers", "files", "blocks", "chunks"}) EXPECT_EQ(Count(table), 0) << table;
  db_.Close();

  // Text that SQLite cannot read as a database: Open has to replace the file, and adding the root
  // shows that the new tables work.
  WriteWholeFile(path_, "not a database at all");
  db_.Open(path_.c_str());
  Root();
  int64_t files, dirs, bytes, chunks;
  db_.GetTotals(files, dirs, bytes, chunks);
  EXPECT_EQ(dirs, 1);

  // The folder "missing" does not exist, so SQLite cannot create the file. The database from the
  // step above is still open here, and IsOpen must be false after the failed Open.
  const KDException e = CatchKD([&] { db_.Open((dir_.Path() + "/missing/consistency.db").c_str()); });
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Failed to open database file " + dir_.Path(), 0), 0u)
      << e.errorDetails.c_str();
  EXPECT_FALSE(db_.IsOpen());
}

TEST_F(ConsistencyDBTest, TotalsCountTheRootAsADirectory) {
  int64_t files = -1, dirs = -1, bytes = -1, chunks = -1;
  Root();
  db_.GetTotals(files, dirs, bytes, chunks);
  EXPECT_EQ((std::vector<int64_t>{files, dirs, bytes, chunks}), (std::vector<int64_t>{0, 1, 0, 0}));
  EXPECT_FALSE(db_.IsRootMissing());

  Dir("ROOT", M("d"), "Docs");
  // 3000000000 is above 2147483647, the signed 32-bit maximum, so a narrower sum would overflow.
  // Bytes come from the pointer sizes, as no block is added: 3000000000 + 5 = 3000000005. The
  // chunks total is a sum of sizes too, 4000000000 + 7, not the count 2.
  File(M("d"), M("f1"), "a.txt", 3000000000LL);
  File(M("d"), M("f2"), "b.txt", 5);
  db_.AddChunk("guid", 1, 4000000000LL);
  db_.AddChunk("guid", 2, 7);
  db_.GetTotals(files, dirs, bytes, chunks);
  EXPECT_EQ((std::vector<int64_t>{files, dirs, bytes, chunks}),
            (std::vector<int64_t>{2, 2, 3000000005LL, 4000000007LL}));
}

// A file may have several data objects; each index is one block of the same files row.
TEST_F(ConsistencyDBTest, DataObjectsOfOneMarkerSumIntoOneFilesRow) {
  db_.AddBlock(M("a").c_str(), 0, 1000);
  db_.AddBlock(M("a").c_str(), 1, 234);
  // A single block at index 3 gives maxblocks 4, the highest index plus one, while marker a with
  // indexes 0 and 1 gives 2.
  db_.AddBlock(M("b").c_str(), 3, 7);
  // Query maps columns by position: the last three land in fileSize, actualSize and blockSize,
  // which here carry filesize, blocks and maxblocks.
  const ConsistencyList rows =
      db_.Query("select fileid, marker, 0, marker, '', '', 0, filesize, blocks, maxblocks from files order by marker;");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].marker, CStr(M("a").c_str()));
  EXPECT_EQ(rows[0].fileSize, 1234);
  EXPECT_EQ(rows[0].actualSize, 2);  // blocks
  EXPECT_EQ(rows[0].blockSize, 2);   // maxblocks
  EXPECT_EQ(rows[1].fileSize, 7);
  EXPECT_EQ(rows[1].blockSize, 4);
  EXPECT_EQ(Count("blocks"), 3);
}

// Names reach SQLite only as bound values, and times are 64-bit.
TEST_F(ConsistencyDBTest, TextsAndTimesComeBackExactly) {
  Root();
  // The quote would end a text literal early if the name were pasted into the SQL. The count of 2
  // pointers at the end shows that the table is still there.
  const std::string name = "it's 100% \"x\"; drop table pointers; --";
  const int64_t late = 4102444800LL;  // 2100
  db_.AddPointer(("ROOT/" + M("q") + "/file/x/1/0").c_str(), late, M("q").c_str(), "ROOT", name.c_str(), false, 1, 0);
  // Two bytes of data against a pointer size of 1 make a size mismatch, which is how this test
  // gets the row back.
  db_.AddBlock(M("q").c_str(), 0, 2);
  const ConsistencyList rows = db_.GetSizeMismatches();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::string(rows[0].fileName.c_str()), name);
  EXPECT_EQ(rows[0].createDate, late);
  EXPECT_EQ(rows[0].fileSize, 1);
  EXPECT_EQ(rows[0].actualSize, 2);
  EXPECT_EQ(Count("pointers"), 2);
}

// One bucket with one case of every problem, and the rows each question returns.
TEST_F(ConsistencyDBTest, TheSevenQuestions) {
  Root();
  Dir("ROOT", M("d"), "Docs");
  File(M("d"), M("ok"), "fine.txt", 4);
  db_.AddBlock(M("ok").c_str(), 0, 4);
  File(M("gone"), M("orphan"), "orphan.txt", 0);  // parent missing
  File("ROOT", M("twice"), "twice.txt", 0, 100);  // doubly linked, older
  File(M("d"), M("twice"), "twice.txt", 0, 200);  // doubly linked, newer
  db_.AddBlock(M("lost").c_str(), 0, 9);          // data without pointer
  File(M("d"), M("nodata"), "nodata.txt", 5);     // pointer without data
  File(M("d"), M("empty0"), "zero.txt", 0);       // size 0 without data: fine
  File(M("d"), M("size"), "size.txt", 10);        // size mismatch
  db_.AddBlock(M("size").c_str(), 0, 12);
  File(M("d"), M("dup1"), "same.txt", 0, 300);  // duplicate names
  File(M("d"), M("dup2"), "same.txt", 0, 400);
  // Parent and name joined give "xabc" for both rows, so the two must be compared separately.
  // Neither parent exists, so both rows also turn up among the missing parents.
  File("xa", M("x1"), "bc", 0);  // "xa"+"bc" and "xab"+"c" are not duplicates
  File("xab", M("x2"), "c", 0);
  File(M("d"), M("noname"), "", 0);  // empty name

  EXPECT_EQ(Markers(db_.GetMissingParents()), (std::vector<std::string>{M("orphan"), M("x1"), M("x2")}));
  const ConsistencyList doubly = db_.GetDoublyLinked();
  EXPECT_EQ(Markers(doubly), (std::vector<std::string>{M("twice"), M("twice")}));
  // Newest first: the link of time 200 precedes the one of time 100.
  EXPECT_EQ(doubly[0].createDate, 200);
  EXPECT_EQ(doubly[0].parentMarker, CStr(M("d").c_str()));
  const ConsistencyList unlinked = db_.GetUnlinkedFiles();
  ASSERT_EQ(Markers(unlinked), std::vector<std::string>{M("lost")});
  EXPECT_EQ(unlinked[0].objectName, CStr(M("lost").c_str()));
  EXPECT_EQ(unlinked[0].fileSize, 9);
  EXPECT_EQ(Markers(db_.GetMissingFiles()), std::vector<std::string>{M("nodata")});
  const ConsistencyList sizes = db_.GetSizeMismatches();
  // nodata.txt is absent although it has size 5 and no data: GetMissingFiles reports it, and it
  // must not show up here as well.
  ASSERT_EQ(Markers(sizes), std::vector<std::string>{M("size")});
  EXPECT_EQ(sizes[0].fileSize, 10);
  EXPECT_EQ(sizes[0].actualSize, 12);
  const ConsistencyList dups = db_.GetDuplicateNames();
  EXPECT_EQ(Markers(dups), (std::vector<std::string>{M("dup2"), M("dup1")}));
  EXPECT_EQ(Names(dups), (std::vector<std::string>{"same.txt", "same.txt"}));
  EXPECT_EQ(Markers(db_.GetEmptyNames()), std::vector<std::string>{M("noname")});
  for (const ConsistencyRow& r : db_.GetDuplicateNames()) EXPECT_TRUE(r.settled);
}

TEST_F(ConsistencyDBTest, RowsFollowUpdatesAndDeletes) {
  Root();
  File(M("gone"), M("orphan"), "orphan.txt", 0);
  ConsistencyRow row = db_.GetMissingParents().at(0);
  row.parentMarker = "ROOT";
  row.objectName = ("ROOT/" + M("orphan") + "/file/orphan.txt/0/0").c_str();
  row.createDate = 5000000000LL;
  db_.UpdatePointer(row);
  EXPECT_TRUE(db_.GetMissingParents().empty());
  const int64_t id =
      db_.AddOwnPointer("ROOT/x/file/orphan.txt/0/0", 1, M("x").c_str(), "ROOT", "orphan.txt", false, 0, 0);
  const ConsistencyList dups = db_.GetDuplicateNames();
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].createDate, 5000000000LL);
  db_.DeletePointer(id);
  EXPECT_TRUE(db_.GetDuplicateNames().empty());

  // A row renamed to a name another row has (an earlier repair's leftover) takes its place.
  File(M("d"), M("left"), "left.txt", 0);
  ConsistencyRow left = db_.GetMissingParents().at(0);
  // The table holds three rows here: the root, the repaired orphan and left. Taking over the
  // orphan's object name removes the orphan's row and leaves 2; renaming that row to "0.dir" then
  // replaces the root's and leaves 1.
  left.objectName = row.objectName;
  db_.UpdatePointer(left);
  EXPECT_EQ(Count("pointers"), 2);
  db_.RenamePointer(row.objectName.c_str(), "0.dir");
  EXPECT_EQ(Count("pointers"), 1);

  const KDException e = CatchKD([&] { db_.Query("select nothing from nowhere;"); });
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("Failed to get consistency list: ", 0), 0u);
}

// Over two listings: what must be present is taken from the last, what must be absent
// from both; a row is settled only when both saw it and it and its data are older than
// the cutoff.
TEST_F(ConsistencyDBTest, TwoPassesAndTheCutoffDecideWhatIsSettled) {
  db_.SetRepairCutoff(1000);
  db_.BeginPass(1);
  Root();
  Dir("ROOT", M("d"), "Docs");
  File(M("d"), M("late"), "late.txt", 5);          // data arrives between the listings
  File(M("d"), M("nodata"), "nodata.txt", 5);      // never has data
  File(M("d"), M("renamed"), "old.txt", 0);        // renamed between the listings
  File(M("d"), M("fresh"), "fresh.txt", 5, 2000);  // new, with data
  db_.AddBlock(M("fresh").c_str(), 0, 5, 2000);
  File(M("d"), M("newdata"), "newdata.txt", 5);  // old pointer, data newer than the cutoff
  // Six bytes against a pointer size of 5 are a mismatch, but the block's time 1500 lies past the
  // cutoff 1000, so the row is listed and left unsettled.
  db_.AddBlock(M("newdata").c_str(), 0, 6, 1500);
  db_.AddBlock(M("orph").c_str(), 0, 3);
  Dir(M("d"), M("moved"), "Sub");  // a directory moved away, and its child
  File(M("moved"), M("child"), "child.txt", 0);

  db_.BeginPass(2);
  Root();
  Dir("ROOT", M("d"), "Docs");
  db_.AddBlock(M("late").c_str(), 0, 5);
  File(M("d"), M("late"), "late.txt", 5);
  File(M("d"), M("nodata"), "nodata.txt", 5);
  File(M("d"), M("renamed"), "new.txt", 0);
  File(M("d"), M("fresh"), "fresh.txt", 5, 2000);
  db_.AddBlock(M("fresh").c_str(), 0, 5, 2000);
  File(M("d"), M("newdata"), "newdata.txt", 5);
  db_.AddBlock(M("newdata").c_str(), 0, 6, 1500);
  // The directory's row changes parent while the child keeps the same parent marker, so the move
  // may produce neither a double link nor a missing parent.
  Dir("ROOT", M("moved"), "Sub");
  File(M("moved"), M("child"), "child.txt", 0);

  File(M("d"), M("brandnew"), "brandnew.txt", 5);  // listed once only
  db_.AddBlock(M("orph").c_str(), 0, 3);
  db_.AddBlock(M("orph2").c_str(), 0, 3);

  const ConsistencyList missing = db_.GetMissingFiles();
  ASSERT_EQ(Markers(missing), (std::vector<std::string>{M("nodata"), M("brandnew")}));
  EXPECT_TRUE(missing[0].settled);
  EXPECT_FALSE(missing[1].settled);
  const ConsistencyList unlinked = db_.GetUnlinkedFiles();
  ASSERT_EQ(Markers(unlinked), (std::vector<std::string>{M("orph"), M("orph2")}));
  EXPECT_TRUE(unlinked[0].settled);
  EXPECT_FALSE(unlinked[1].settled);
  EXPECT_TRUE(db_.GetDoublyLinked().empty());  // the old name is gone in the last listing
  EXPECT_TRUE(db_.GetMissingParents().empty());
  const ConsistencyList sizes = db_.GetSizeMismatches();
  ASSERT_EQ(Markers(sizes), std::vector<std::string>{M("newdata")});
  EXPECT_FALSE(sizes[0].settled);

  // A row the check writes is settled at once.
  const int64_t own = db_.AddOwnPointer("x", 5000, M("own").c_str(), M("d").c_str(), "own.txt", false, 1, 0);
  const ConsistencyList ownMissing = db_.GetMissingFiles();
  ASSERT_EQ(ownMissing.back().objectID, own);
  EXPECT_TRUE(ownMissing.back().settled);

  int64_t files, dirs, bytes, chunks;
  db_.GetTotals(files, dirs, bytes, chunks);
  // From the second pass late, nodata, new.txt, fresh, newdata, child and brandnew make 7 files,
  // and own.txt makes 8. The directories are the root, Docs and Sub in its new place.
  EXPECT_EQ(files, 8);  // the renamed file's old name counts no more
  EXPECT_EQ(dirs, 3);
}

}  // namespace
