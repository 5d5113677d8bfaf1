// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/BaseDB.h"
#include "foundation/db/DatabaseFiles.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace {

// A small database in the shape of the real ones: one table, statements by index,
// every operation under the database mutex.
class ItemDB : public BaseDB {
 public:
  // The values are the indexes the statements are registered under. kStatementCount is no
  // statement of this class but the first free index, where some tests register one of their own.
  enum Statement { kInsertItem, kSelectItem, kCountItems, kStatementCount };

  // Makes the schema hook throw, to test an Open that fails halfway.
  bool failSchema = false;
  int pragmaRuns = 0;

  // The mutex is held from BEGIN to COMMIT, so another thread can neither start a transaction
  // inside this one nor insert a row before the id is read. A null note is stored as NULL; a null
  // name breaks the NOT NULL rule and takes the rollback path.
  int64_t AddItem(const char* name, const char* note) {
    KScopedLock lock(*this);
    BeginTransaction();
    try {
      // Declared inside the try block, so on an exception the holder is destroyed before the
      // handler rolls back.
      StatementHolder s(*this, kInsertItem);
      s.BindText(":name", name);
      if (note)
        s.BindText(":note", CStr(note));
      else
        s.BindNull(":note");
      Step(s);
      // Read while the lock is still held, since a later insert on this connection would change
      // it.
      const int64_t id = LastInsertRowId();
      CommitTransaction();
      return id;
    } catch (KDException& e) {
      // Without the rollback the transaction would stay open and the next BeginTransaction would
      // fail.
      RollbackTransaction();
      KD_RETHROW(e);
    }
  }

  // Has three outcomes: "<missing>" when no row matches, the fallback when the note is NULL, and
  // otherwise the stored text.
  std::string Note(const char* name, const char* fallback) {
    KScopedLock lock(*this);
    StatementHolder s(*this, kSelectItem);
    s.BindText(":name", name);
    // Step answers true when there is a row to read and false when the statement has finished.
    if (!Step(s)) return "<missing>";
    return ColumnText(s, 0, fallback);
  }

  int64_t Count() {
    KScopedLock lock(*this);
    StatementHolder s(*this, kCountItems);
    Step(s);
    return ColumnInt64(s, 0, -1);
  }

 protected:
  void ApplyPragmas() override {
    pragmaRuns++;
    Execute("PRAGMA synchronous = NORMAL;");
  }
  void CreateOrUpgradeSchema() override {
    if (failSchema) KD_THROW(xDatabaseSchemaInvalid, "schema refused");
    // IF NOT EXISTS lets the hook run again when an existing file is opened.
    Execute(
        "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT);"
        "CREATE INDEX IF NOT EXISTS items_name ON items(name);");
  }
  // Statements are compiled against the existing tables, so on a new file this must come after the
  // schema hook.
  void RegisterStatements() override {
    RegisterStatement(kInsertItem, "INSERT INTO items (name, note) VALUES (:name, :note);");
    RegisterStatement(kSelectItem, "SELECT note FROM items WHERE name = :name;");
    RegisterStatement(kCountItems, "SELECT count(*) FROM items;");
  }
};

class BaseDBTest : public ::testing::Test {
 protected:
  // Puts the rows in one transaction, which spares a commit per row. Notes of 200 bytes make 300
  // rows take about 60000 bytes, enough pages for the damage tests to hit some and leave the first
  // one whole.
  void Fill(ItemDB& db, int rows) {
    KScopedLock lock(db);
    db.BeginTransaction();
    for (int i = 0; i < rows; i++) {
      // A new holder per row, so that the statement starts again without the previous row's
      // values.
      BaseDB::StatementHolder s(db, ItemDB::kInsertItem);
      s.BindText(":name", CStr::Format("item %d", i));
      s.BindText(":note", std::string(200, 'a' + i % 26).c_str());
      BaseDB::Step(s);
    }
    db.CommitTransaction();
  }

  TempDir dir;
  std::string file = dir.File("items.db");
};

TEST_F(BaseDBTest, OpenCreatesFileAndStatementsWork) {
  ItemDB db;
  EXPECT_FALSE(db.IsOpen());
  db.Open(file.c_str());
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(db.Path(), file.c_str());

  EXPECT_EQ(db.AddItem("a", "first"), 1);
  EXPECT_EQ(db.AddItem("b", nullptr), 2);
  // Counts the rows of the latest insert, not the two added so far.
  EXPECT_EQ(db.Changes(), 1);
  EXPECT_EQ(db.Note("a", "dflt"), "first");
  EXPECT_EQ(db.Note("b", "dflt"), "dflt");  // NULL column gives the default, not ""
  EXPECT_EQ(db.Note("c", "dflt"), "<missing>");
  EXPECT_EQ(db.Count(), 2);

  // Outside text goes through parameters, quotes and all.
  db.AddItem("x'); DROP TABLE items; --", "q");
  EXPECT_EQ(db.Note("x'); DROP TABLE items; --", ""), "q");
  EXPECT_EQ(db.Count(), 3);

  int rows = 0, columns = 0;
  char** table = db.GetTable("SELECT name, note FROM items ORDER BY id;", &rows, &columns);
  ASSERT_EQ(rows, 3);
  ASSERT_EQ(columns, 2);
  // The column names come first, so with two columns the rows start at index 2. Index 5 is the
  // second row's note, which is NULL and given as a null pointer, not as text.
  EXPECT_STREQ(table[2], "a");
  EXPECT_EQ(table[5], nullptr);
  BaseDB::FreeTable(table);

  EXPECT_TRUE(db.Vacuum());
  EXPECT_TRUE(db.Analyze());
  EXPECT_TRUE(db.Reindex());
  EXPECT_TRUE(db.CheckIntegrity(true));
  EXPECT_TRUE(db.CheckIntegrity(false));
  db.Close();
  EXPECT_FALSE(db.IsOpen());

  db.Open(file.c_str());  // statements registered again by the hook
  EXPECT_EQ(db.Count(), 3);
}

// The holder used to keep the previous call's bindings, so an unbound parameter stored
// the last item's note.
TEST_F(BaseDBTest, AParameterLeftUnboundIsNullNotThePreviousCallsValue) {
  ItemDB db;
  db.Open(file.c_str());
  db.AddItem("a", "first");
  {
    KScopedLock lock(db);
    // The :note parameter is deliberately left unbound; the insert before it used the same
    // statement with "first".
    BaseDB::StatementHolder s(db, ItemDB::kInsertItem);
    s.BindText(":name", "b");
    BaseDB::Step(s);
  }
  EXPECT_EQ(db.Note("b", "dflt"), "dflt");
  EXPECT_EQ(db.Note("a", "dflt"), "first");
}

// A statement remembers the parameter index of each name by the name's address; a name
// passed from a buffer that held another name before, or a statement compiled again with
// its parameters in another order, must still bind the parameter the name says.
TEST_F(BaseDBTest, ParametersBindByTheirNameWhateverBufferHoldsIt) {
  ItemDB db;
  db.Open(file.c_str());
  const auto insert = [&](const char* item, const char* note) {
    KScopedLock lock(db);
    // Both names pass through this one buffer, so they share an address. An index remembered by
    // address alone would bind the item to :note as well and leave :name NULL.
    char name[8];
    BaseDB::StatementHolder s(db, ItemDB::kInsertItem);
    std::strcpy(name, ":note");
    s.BindText(name, note);
    std::strcpy(name, ":name");
    s.BindText(name, item);
    BaseDB::Step(s);
  };
  insert("a", "first");
  insert("b", "second");
  EXPECT_EQ(db.Note("a", ""), "first");
  EXPECT_EQ(db.Note("b", ""), "second");

  // Registering under a used index replaces the statement. The parameters change places: :name was
  // first and is now second, so a remembered index would store the note as the name.
  db.RegisterStatement(ItemDB::kInsertItem, "INSERT INTO items (note, name) VALUES (:note, :name);");
  db.AddItem("c", "third");
  insert("d", "fourth");
  EXPECT_EQ(db.Note("c", ""), "third");
  EXPECT_EQ(db.Note("d", ""), "fourth");
}

TEST_F(BaseDBTest, OpenTwiceFailsAndKeepsFirstConnection) {
  ItemDB db;
  db.Open(file.c_str());
  db.AddItem("a", "1");
  // The second Open must fail before it touches the connection; the checks below show that the
  // first one still answers.
  KDException e = CatchKD([&] { db.Open(file.c_str()); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.codeString.c_str(), "xAssertFailed");
  EXPECT_STREQ(e.errorDetails.c_str(), "!isOpen");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.Count(), 1);
}

TEST_F(BaseDBTest, ThrowingHookLeavesClosedAndReopenable) {
  ItemDB db;
  db.failSchema = true;
  KDException e = CatchKD([&] { db.Open(file.c_str()); });
  EXPECT_EQ(e.code, xDatabaseSchemaInvalid);
  EXPECT_EQ(e.LocationCount(), 2);  // thrower and Open
  EXPECT_FALSE(db.IsOpen());
  // The failed Open must leave no statement to fetch; the object behaves as if it had not been
  // opened.
  EXPECT_EQ(CatchKD([&] { db.GetStatement(0); }).code, xAssertFailed);

  db.failSchema = false;
  db.Open(file.c_str());
  EXPECT_EQ(db.pragmaRuns, 2);
  db.AddItem("a", "1");
  EXPECT_EQ(db.Count(), 1);
}

TEST_F(BaseDBTest, SecondBeginFailsAndFirstTransactionStaysUsable) {
  ItemDB db;
  db.Open(file.c_str());
  // Held through the whole test. The database calls below lock again on the same thread, which
  // works because the mutex is recursive.
  KScopedLock lock(db);
  db.BeginTransaction();
  KDException e = CatchKD([&] { db.BeginTransaction(); });
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_STREQ(e.errorDetails.c_str(), "Database request failed [1]: cannot start a transaction within a transaction");
  EXPECT_EQ(e.LocationCount(), 2);

  // BEGIN released its own hold of the mutex on the failing path too.
  std::atomic<bool> lockedElsewhere{false};
  // The attempt needs another thread, because the owner of a recursive mutex can simply take it
  // again. Joining at once makes the result ready to read.
  std::thread([&] {
    if (db.TryLock()) {
      lockedElsewhere = true;
      db.Unlock();
    }
  }).join();
  EXPECT_FALSE(lockedElsewhere);  // only our scope's hold remains

  {
    BaseDB::StatementHolder s(db, ItemDB::kInsertItem);
    s.BindText(":name", "inside");
    s.BindNull(":note");
    // An insert gives no row, so Step answers false even though it succeeded.
    EXPECT_FALSE(BaseDB::Step(s));
  }
  db.CommitTransaction();
  EXPECT_EQ(db.Count(), 1);
  db.RollbackTransaction();  // nothing open: reported, not thrown
}

TEST_F(BaseDBTest, RollbackUndoesTheFailedOperation) {
  ItemDB db;
  db.Open(file.c_str());
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so it is AddItem's
  // rollback that has to end it.
  db.Execute(
      "CREATE TRIGGER no_bad BEFORE INSERT ON items WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  db.AddItem("good", "1");
  KDException e = CatchKD([&] { db.AddItem("bad", "2"); });
  EXPECT_STREQ(e.errorDetails.c_str(), "Database request failed [19]: refused");
  db.AddItem("after", "3");  // no transaction was left open
  // "good" and "after" remain; the refused row is gone.
  EXPECT_EQ(db.Count(), 2);
}

TEST_F(BaseDBTest, CloseAfterWALLeavesDeleteMode) {
  ItemDB db;
  db.Open(file.c_str());
  ASSERT_TRUE(db.SetJournalMode(BaseDB::kJournalWAL));
  db.AddItem("a", "1");
  // The log file exists while the connection is open, which shows that the database really was in
  // WAL mode before Close.
  EXPECT_TRUE(std::filesystem::exists(file + "-wal"));
  db.Close();
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  // Reads the file itself, since the journal mode is kept in its header and outlasts the
  // connection.
  const std::string header = ReadWholeFile(file);
  ASSERT_GE(header.size(), 20u);
  EXPECT_EQ(header[18], 1);  // file format versions: 1 rollback journal, 2 WAL
  EXPECT_EQ(header[19], 1);

  db.Open(file.c_str());
  int rows = 0, columns = 0;
  // One row of one column: index 0 holds the column name and index 1 the mode.
  char** table = db.GetTable("PRAGMA journal_mode;", &rows, &columns);
  ASSERT_EQ(rows, 1);
  EXPECT_STREQ(table[1], "delete");
  BaseDB::FreeTable(table);
  EXPECT_EQ(db.Count(), 1);
  EXPECT_TRUE(db.SetJournalMode(BaseDB::kJournalTruncate));
}

TEST_F(BaseDBTest, FailuresCarryTheirCodesAndTexts) {
  ItemDB db;
  // Closed object.
  EXPECT_STREQ(CatchKD([&] { db.BeginTransaction(); }).errorDetails.c_str(), "isOpen");
  EXPECT_STREQ(CatchKD([&] { db.CommitTransaction(); }).errorDetails.c_str(), "isOpen");
  EXPECT_STREQ(CatchKD([&] { db.RollbackTransaction(); }).errorDetails.c_str(), "isOpen");
  // Unlike the transaction calls above, these report a closed database by their result and do not
  // throw.
  EXPECT_FALSE(db.SetJournalMode(BaseDB::kJournalWAL));
  EXPECT_FALSE(db.CheckIntegrity(true));
  EXPECT_FALSE(db.Vacuum());
  db.Close();  // only logs
  // On a closed database this must simply return; the test has no result to check.
  db.Interrupt();

  // SQLite creates a missing file but not a missing directory, so this Open fails.
  KDException open = CatchKD([&] { db.Open((dir.Path() + "/missing/x.db").c_str()); });
  EXPECT_EQ(open.code, xDatabaseFailure);
  EXPECT_EQ(std::string(open.errorDetails.c_str()),
            "Failed to open database file " + dir.Path() + "/missing/x.db: unable to open database file (14)");
  EXPECT_FALSE(db.IsOpen());

  db.Open(file.c_str());
  // Each run has to throw with exactly this code and text. They share one open database, so a
  // failure must also leave it usable for the next case.
  struct Case {
    const char* name;
    std::function<void()> run;
    int code;
    const char* message;
  } cases[] = {
      {"execute", [&] { db.Execute("BOGUS"); }, xDatabaseFailure,
       "SQL Execute failed (1): near \"BOGUS\": syntax error [BOGUS]"},
      {"table", [&] { db.GetTable("SELECT * FROM nope", nullptr, nullptr); }, xDatabaseFailure,
       "SQL Get Table failed (1): no such table: nope [SELECT * FROM nope]"},
      {"prepare", [&] { db.RegisterStatement(7, "SELECT * FROM nope"); }, xDatabaseFailure,
       "Error preparing statement: no such table: nope (SELECT * FROM nope)"},
      {"index", [&] { db.GetStatement(ItemDB::kStatementCount + 5); }, xAssertFailed, "\"Invalid statement index\""},
      {"journal", [&] { db.SetJournalMode(3); }, xNotImplemented, ""},
      {"bind",
       [&] {
         // SQLite gives index 0 for an unknown parameter name, and binding to 0 is out of range,
         // which is where error 25 comes from.
         BaseDB::StatementHolder s(db, ItemDB::kInsertItem);
         s.BindInt(":nope", 1);
       },
       xDatabaseFailure, "Failed to bind parameter :nope: column index out of range (25)"},
      {"constraint", [&] { db.AddItem(nullptr, "x"); }, xDatabaseFailure,
       "Database request failed [19]: NOT NULL constraint failed: items.name"},
  };
  for (const Case& c : cases) {
    KDException e = CatchKD(c.run);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_STREQ(e.errorDetails.c_str(), c.message) << c.name;
  }
  // A negative index gives null, while one past the end throws, as the "index" case above shows.
  EXPECT_EQ(db.GetStatement(-1), nullptr);
  EXPECT_NE(db.GetStatement(ItemDB::kCountItems), nullptr);
  EXPECT_EQ(db.Count(), 0);
}

TEST_F(BaseDBTest, ForeignFileIsRefusedAndLeftUntouched) {
  const std::string garbage(8192, '\x5a');
  // The temporary stream is destroyed at the end of this line, so the bytes are written out before
  // Open reads the file.
  std::ofstream(file, std::ios::binary) << garbage;
  ItemDB db;
  KDException e = CatchKD([&] { db.Open(file.c_str()); });
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_STREQ(e.errorDetails.c_str(), "SQL Execute failed (26): file is not a database [PRAGMA synchronous = NORMAL;]")
      << e.errorDetails.c_str();
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(ReadWholeFile(file), garbage);
}

// Regression: the check answered true whenever the pragma ran, even when its rows
// listed damage.
TEST_F(BaseDBTest, CheckIntegrityFailsOnDamagedFile) {
  {
    ItemDB db;
    db.Open(file.c_str());
    Fill(db, 300);
    EXPECT_TRUE(db.CheckIntegrity(true));
  }
  const size_t size = std::filesystem::file_size(file);
  // Makes sure that the offsets below lie inside the file, as writing past its end would damage
  // nothing.
  ASSERT_GT(size, 8 * 4096u);
  // Scribble over the middle of a page of the index and table b-trees.
  OverwriteFileBytes(file, 4 * 4096 + 8, std::string(64, '\x7f'));
  // This is the last page. Starting 8 bytes in keeps the header of a leaf page and damages the
  // cell pointers after it.
  OverwriteFileBytes(file, static_cast<long>(size) - 4096 + 8, std::string(64, '\x01'));
  ItemDB db;
  // The damage lies beyond the first page, so opening still works and it is the check that has to
  // find it.
  db.Open(file.c_str());
  EXPECT_FALSE(db.CheckIntegrity(true));
  EXPECT_FALSE(db.CheckIntegrity(false));
}

TEST_F(BaseDBTest, DamagedFileFailsTheQueryInsteadOfAnsweringPartially) {
  {
    ItemDB db;
    db.Open(file.c_str());
    Fill(db, 300);
  }
  // Blanks the four pages from byte 20480 to 36863. The header and schema on the first page stay
  // whole, so Open succeeds and the query meets the damage.
  OverwriteFileBytes(file, 5 * 4096, std::string(4 * 4096, '\0'));  // table pages gone
  ItemDB db;
  db.Open(file.c_str());
  db.RegisterStatement(ItemDB::kStatementCount, "SELECT name, note FROM items;");
  // Kept outside the lambda so that the count is still there after the exception.
  int rows = 0;
  KDException e = CatchKD([&] {
    KScopedLock lock(db);
    BaseDB::StatementHolder s(db, ItemDB::kStatementCount);
    while (BaseDB::Step(s)) rows++;
  });
  // Some rows may be read before the damage is reached, so the number is only bounded. What
  // matters is that the scan ends in an exception and not as if it were complete.
  EXPECT_LT(rows, 300);
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_STREQ(e.errorDetails.c_str(), "Database request failed [11]: database disk image is malformed");
  KDException table = CatchKD([&] {
    int r = 0, c = 0;
    // GetTable throws before it returns, so FreeTable is not reached here; the call is there for
    // the case that it succeeds.
    BaseDB::FreeTable(db.GetTable("SELECT name, note FROM items;", &r, &c));
  });
  EXPECT_STREQ(table.errorDetails.c_str(),
               "SQL Get Table failed (11): database disk image is malformed [SELECT name, note FROM items;]");
}

TEST_F(BaseDBTest, TruncatedFileIsRefusedAtOpenAndLeftAsItWas) {
  {
    ItemDB db;
    db.Open(file.c_str());
    Fill(db, 300);
  }
  // Keeps three whole pages, 12288 bytes, while the header still records the larger page count.
  // SQLite notices the mismatch at the first read.
  std::filesystem::resize_file(file, 3 * 4096);
  const std::string before = ReadWholeFile(file);
  ItemDB db;
  KDException e = CatchKD([&] { db.Open(file.c_str()); });
  EXPECT_EQ(e.code, xDatabaseFailure);
  EXPECT_STREQ(e.errorDetails.c_str(),
               "SQL Execute failed (11): database disk image is malformed [PRAGMA synchronous = NORMAL;]");
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(ReadWholeFile(file), before);
}

// A transaction of another connection, read or write, is a lock held elsewhere; a missing
// file and a connection that is open but idle are not.
TEST_F(BaseDBTest, IsLockedElsewhereSeesTheTransactionsOfOtherConnections) {
  EXPECT_FALSE(BaseDB::IsLockedElsewhere(file.c_str()));
  // The question about a missing file must not create it.
  EXPECT_FALSE(std::filesystem::exists(file));
  ItemDB db;
  db.Open(file.c_str());
  db.AddItem("a", "first");
  EXPECT_FALSE(BaseDB::IsLockedElsewhere(file.c_str()));
  // A plain BEGIN takes no lock until something is read, so the first case adds a SELECT to get a
  // read lock. The other two take a write lock at once.
  for (const char* begin : {"BEGIN; SELECT count(*) FROM items;", "BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;"}) {
    SCOPED_TRACE(begin);
    db.Execute(begin);
    EXPECT_TRUE(BaseDB::IsLockedElsewhere(file.c_str()));
    // Ends the transaction so that the next round starts without a lock; the check after it shows
    // that the answer turns back to false.
    db.Execute("COMMIT;");
    EXPECT_FALSE(BaseDB::IsLockedElsewhere(file.c_str()));
  }
  EXPECT_EQ(db.Count(), 1);
}

TEST_F(BaseDBTest, InterruptStopsAStatementOfAnotherThread) {
  ItemDB db;
  db.Open(file.c_str());
  // The recursion has no end condition, so this count finishes only when it is interrupted.
  db.RegisterStatement(ItemDB::kStatementCount,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  // Written by the worker and read after the join, so it needs no lock.
  KDException caught(0);
  GuardedThread worker([&] {
    KScopedLock lock(db);
    BaseDB::StatementHolder s(db, ItemDB::kStatementCount);
    // Set just before the step, so the main thread may interrupt before the query is running.
    started = true;
    try {
      BaseDB::Step(s);
    } catch (KDException& e) {
      caught = e;
    }
    done = true;
  });
  while (!started) std::this_thread::yield();
  // An interrupt with no statement running is lost, so one call could come too early. Repeating it
  // until the worker reports back covers that gap.
  while (!done) {
    db.Interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  EXPECT_EQ(caught.code, xDatabaseFailure);
  EXPECT_STREQ(caught.errorDetails.c_str(), "Database request failed [9]: interrupted");
}

TEST_F(BaseDBTest, ConcurrentOperationsSerialiseOnTheDatabaseMutex) {
  ItemDB db;
  db.Open(file.c_str());
  std::vector<GuardedThread> threads;
  // Four threads add 50 items each, 200 in total. The thread number is captured by value because
  // the loop goes on changing it.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&db, t] {
      // If two of these overlapped on the shared connection, the second BEGIN would fail as a
      // transaction within a transaction.
      for (int i = 0; i < 50; i++) db.AddItem(CStr::Format("t%d-%d", t, i).c_str(), "n");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db.Count(), 200);
  EXPECT_EQ(db.Note("t3-49", ""), "n");
}

// A damaged database set aside twice (within one second, for names made of the time) must
// not replace the first: the name is free of the file and of its companions.
TEST(DatabaseFiles, FreeNameTakesNeitherAFileNorACompanionOfOne) {
  TempDir dir;
  const std::string base = dir.File("vault.db.1700000000-bad");
  // Numbering starts at 2. In the last case the base name exists and ".2" itself is free, but its
  // "-journal" companion is there, so the answer moves on to ".3".
  const struct {
    std::vector<std::string> existing;
    std::string expected;
  } cases[] = {
      {{}, base},
      {{base}, base + ".2"},
      {{base + "-wal"}, base + ".2"},
      {{base, base + ".2-journal"}, base + ".3"},
  };
  for (const auto& c : cases) {
    // Clears the directory first, as files left from the previous case would make further names
    // count as taken.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(entry.path());
    for (const std::string& name : c.existing) WriteWholeFile(name, "x");
    EXPECT_EQ(std::string(FreeDatabaseName(CStr(base.c_str())).c_str()), c.expected) << c.existing.size();
  }
}

}  // namespace
