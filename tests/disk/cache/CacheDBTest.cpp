/*
 * Runs CacheDB against real SQLite files in a temporary folder and checks the stored format, the
 * cache rows and listings, prefix renames, the queue of operations, and recovery from damage or
 * refused writes. Tests change data through CacheDB's methods and, where the stored form matters,
 * read the tables directly with QueryRows, so an answer held in memory cannot hide a wrong row.
 * The fixture opens a database before the test body; a derived fixture adds an observer that
 * records reported losses. Files are damaged while the database is closed and then opened again.
 * The read-only case needs a mount, so one test starts a child process for another that is
 * disabled in ordinary runs.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KDExceptionReport.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestChild.h"

namespace {

class CacheDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before Open, and later checks of lastCheck compare with clock_.Now()
    // instead of the system time.
    db_.SetClock(clock_.Function());
    db_.Open(path_.c_str());
  }

  // Every row of cacheentries as "path|type|lastcheck|etag|size|dirty", by path.
  std::vector<std::string> Rows() {
    // A file "/a" added with lastcheck 1, a null etag and size 1 reads "/a|0|1||1|0". The etag
    // column is not null, so a missing etag is stored as empty text.
    return QueryRows(db_, "select path, type, lastcheck, etag, size, dirty from cacheentries order by path;");
  }
  // Takes over the list and empties it entry by entry. A null list also gives an empty vector, so
  // a test that cares about null has to check the pointer itself.
  std::vector<std::string> Paths(std::unique_ptr<CacheEntryList> list) {
    std::vector<std::string> paths;
    if (list)
      while (CacheEntryPtr e = list->TakeFirst()) paths.emplace_back(e->path.c_str());
    return paths;
  }

  // The order of these members matters: path_ is built from dir_, and destruction runs backwards,
  // so db_ goes before the clock it was given and before the folder that holds its file.
  TempDir dir_;
  std::string path_ = dir_.File("cache.db");
  SecondsClock clock_;
  CacheDB db_;
};

// The stored format: compared whole, so any change to it is deliberate.
TEST_F(CacheDBTest, FreshDatabaseHasExactlyTheSchemaAndVersion1) {
  // The entries are in creation order, because the query sorts by rowid. SQLite adds
  // sqlite_sequence itself when it creates the first AUTOINCREMENT table, which is why it stands
  // second. Moving a statement in the schema script changes this list too.
  const std::vector<std::string> expected = {
      "table|cacheentries|cacheentries|CREATE TABLE cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path "
      "text not null COLLATE BINARY, type integer not null, lastcheck integer not null, etag text not null, size "
      "integer not null, dirty boolean not null)",
      "table|sqlite_sequence|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
      "index|cacheentries_path|cacheentries|CREATE UNIQUE INDEX cacheentries_path ON cacheentries (path)",
      "index|cacheentries_cacheid_type|cacheentries|CREATE INDEX cacheentries_cacheid_type ON cacheentries (cacheid, "
      "type)",
      "index|cacheentries_dirty|cacheentries|CREATE INDEX cacheentries_dirty ON cacheentries (dirty)",
      "table|direntries|direntries|CREATE TABLE direntries (parentid integer not null, filename text not null "
      "COLLATE BINARY, size integer not null, blksize integer not null, modtime integer not null, isdir boolean not "
      "null, attributes text, marker text)",
      "index|direntries_parentid|direntries|CREATE INDEX direntries_parentid ON direntries (parentid)",
      "index|direntries_filename|direntries|CREATE UNIQUE INDEX direntries_filename ON direntries (parentid, "
      "filename)",
      "table|keyvalues|keyvalues|CREATE TABLE keyvalues (key text not null, value text)",
      "index|keyvalues_key|keyvalues|CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key)",
      "table|queuedoperations|queuedoperations|CREATE TABLE queuedoperations (operationid integer PRIMARY KEY "
      "AUTOINCREMENT, optype integer not null, path text, srcpath text, filesize integer, attributes text, attrset "
      "boolean)",
      "index|queuedoperations_operationsid|queuedoperations|CREATE INDEX queuedoperations_operationsid ON "
      "queuedoperations (operationid)",
  };
  // sqlite_master keeps the text of the CREATE statements, so even a changed space or column
  // spelling inside one fails here.
  EXPECT_EQ(QueryRows(db_, "select type, name, tbl_name, sql from sqlite_master order by rowid;"), expected);
  EXPECT_EQ(QueryRows(db_, "PRAGMA user_version;"), std::vector<std::string>{"1"});
  EXPECT_EQ(QueryRows(db_, "PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
  EXPECT_EQ(QueryRows(db_, "PRAGMA page_size;"), std::vector<std::string>{"4096"});

  // Reopening runs the script again and keeps what is there.
  db_.AddFile("/a", kCacheEntryFile, 5, nullptr, 7);
  db_.AddUpdateKeyValue("lastarchivetime", "123");
  db_.Close();
  CacheDB again;
  again.Open(path_.c_str());
  EXPECT_EQ(QueryRows(again, "select type, name, tbl_name, sql from sqlite_master order by rowid;"), expected);
  CacheEntryPtr e = again.GetCacheEntry("/a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 7);
  CStr value;
  EXPECT_TRUE(again.GetKeyValue("lastarchivetime", value));
  EXPECT_STREQ(value.c_str(), "123");
  // A key that was never stored gives false, not an exception.
  EXPECT_FALSE(again.GetKeyValue("backupJob[x].lastStart", value));
}

TEST_F(CacheDBTest, EntriesAreAddedFoundReplacedAndRemoved) {
  // The length is given because the literal holds a zero byte; built from a plain char pointer,
  // the tag would end after "e".
  const CStr etag(std::string_view("e\0tag", 5));  // any bytes, kept whole
  const int64_t a = db_.AddFile("/a", kCacheEntryFile, 100, &etag, 10);
  const int64_t b = db_.AddFile("/b", kCacheEntryFile, 200, nullptr, 20);
  // The ids come from AUTOINCREMENT, so two inserts in a row get neighbouring numbers.
  EXPECT_EQ(b, a + 1);

  CacheEntryPtr e = db_.GetCacheEntry("/a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cacheID, a);
  EXPECT_EQ(e->etag, etag);
  EXPECT_EQ(e->lastCheck, 100);
  EXPECT_FALSE(e->dirty);
  EXPECT_EQ(db_.GetCacheEntryByID(b)->path, CStr("/b"));
  EXPECT_FALSE(db_.GetCacheEntry("/none"));
  EXPECT_FALSE(db_.GetCacheEntryByID(999));

  // A second row for a path fails on the unique index and changes nothing.
  const std::vector<std::string> before = Rows();
  KDException dup = CatchKD([&] { db_.AddFile("/a", kCacheEntryListing, 1, nullptr, 1); });
  EXPECT_EQ(dup.code, xDatabaseFailure);
  // rfind with position 0 can match only at the start, so this is a prefix test. 19 is SQLite's
  // constraint error; the message SQLite adds after the prefix is left open.
  EXPECT_EQ(std::string(dup.errorDetails.c_str()).rfind("AddFile Insert CE DB error (19): ", 0), 0u)
      << dup.errorDetails.c_str();
  EXPECT_EQ(Rows(), before);

  EXPECT_EQ(db_.GetTotalSizeByType(kCacheEntryFile), 30);
  // With no row of the type, SQL's sum would be null; callers are promised 0.
  EXPECT_EQ(db_.GetTotalSizeByType(kCacheEntryQueuedUpload), 0);
  EXPECT_FALSE(db_.GetEntriesByType(kCacheEntryQueuedUpload));  // none, not an empty list
  EXPECT_EQ(Paths(db_.GetEntriesByType(kCacheEntryFile)), (std::vector<std::string>{"/a", "/b"}));

  db_.ExpireCacheEntry("/a", kCacheEntryListing);  // wrong type: left alone
  EXPECT_EQ(db_.GetCacheEntry("/a")->lastCheck, 100);
  // Expiring keeps the row and sets lastCheck to 0, so the entry is still found but counts as
  // never checked.
  db_.ExpireCacheEntry("/a", kCacheEntryFile);
  EXPECT_EQ(db_.GetCacheEntry("/a")->lastCheck, 0);
  db_.ExpireCacheEntriesByType(kCacheEntryFile);
  EXPECT_EQ(db_.GetCacheEntry("/b")->lastCheck, 0);

  // A temporary row committed under /b takes over; the row /b had comes back to the caller.
  const int64_t t = db_.AddFile("0123456789abcdef0123456789abcdef", kCacheEntryIncoming, 1, nullptr, 0);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int64_t oldSize = -1;
  const CStr newTag("v2");
  CacheEntryPtr displaced = db_.ReplaceFileEntry("/b", t, &newTag, 33, kCacheEntryFile, oldSize);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->cacheID, b);
  EXPECT_EQ(displaced->size, 20);
  // The old size is that of the row being committed, which was added with size 0, and not the 20
  // of the row it displaced. That one is in the returned entry.
  EXPECT_EQ(oldSize, 0);
  e = db_.GetCacheEntry("/b");
  EXPECT_EQ(e->cacheID, t);
  EXPECT_EQ(e->size, 33);
  EXPECT_EQ(e->lastCheck, clock_.Now());
  EXPECT_EQ(e->etag, newTag);
  EXPECT_FALSE(db_.GetCacheEntryByID(b));
  // Replacing a row by itself displaces nothing and reports its old size.
  EXPECT_FALSE(db_.ReplaceFileEntry("/b", t, nullptr, 40, kCacheEntryFile, oldSize));
  EXPECT_EQ(oldSize, 33);

  // A rename onto an existing path replaces that row and hands it back.
  CacheEntryPtr replaced = db_.UpdateCacheEntryPath("/a", "/b");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->cacheID, t);
  // The moved row keeps its id: /b is now row a, and row t is gone from the table and held by the
  // caller.
  EXPECT_EQ(db_.GetCacheEntry("/b")->cacheID, a);
  EXPECT_FALSE(db_.UpdateCacheEntryPath("/none", "/b"));  // nothing to move: /b stays
  EXPECT_EQ(db_.GetCacheEntry("/b")->cacheID, a);
  EXPECT_FALSE(db_.GetCacheEntry("/a"));

  e = db_.GetCacheEntry("/b");
  e->dirty = true;
  e->size = 1;
  db_.UpdateCacheEntry(*e);
  EXPECT_TRUE(db_.GetCacheEntry("/b")->dirty);
  // The id taken when the row was still /a works here because the rename changed the path and not
  // the cacheid.
  db_.MarkCacheEntryDirty(a, false);
  EXPECT_FALSE(db_.GetCacheEntry("/b")->dirty);

  EXPECT_FALSE(db_.RemoveCacheEntry("/none"));  // nothing to do, no error
  EXPECT_TRUE(db_.RemoveCacheEntry("/b"));
  // The row was already removed by its path, so removing it by id finds nothing and says so with
  // false.
  EXPECT_FALSE(db_.RemoveCacheEntryByID(a));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(CacheDBTest, ListingsKeepTheirEntriesByteForByte) {
  DirectoryList list;
  // The size needs more than 32 bits (5000000000 is above 4294967296), so a column or binding
  // narrowed to int would show up here.
  DirectoryEntry* f = list.AddEntry("/d/b.txt", false, 5000000000LL, 4102444800LL, 4096);  // past 2038
  // The bytes count 3+1 for "md5", 3+1 for "abc", 5+1 for "mattr" and 2 at the end, 16 in all.
  // Zero bytes inside the value must survive storage.
  f->attributes = CStr(std::string_view("md5\0abc\0mattr\0\x01\x02", 16));
  f->SetMarker("marker-1");
  list.AddEntry("/d/A", true, 0, 7, 0);
  list.AddEntry("/d/a", false, 1, 8, 0);
  const CStr tag("dir-v1");
  const int64_t id = db_.AddDirectoryList("/d", tag, &list);

  CacheEntryPtr row = db_.GetCacheEntry("/d");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, kCacheEntryListing);
  EXPECT_EQ(row->etag, tag);
  EXPECT_EQ(row->lastCheck, clock_.Now());
  EXPECT_FALSE(row->dirty);

  std::unique_ptr<DirectoryList> stored = db_.GetDatabaseDirectoryListing(id, "/d");
  // Added as b.txt, A, a and returned sorted by byte value: 'A' is 0x41, 'a' is 0x61, 'b' is 0x62.
  // "A" and "a" are two different names.
  EXPECT_EQ(LeafNames(*stored), (std::vector<std::string>{"A", "a", "b.txt"}));  // bytewise order
  // direntries holds only the leaf name and the parent's id, so the directory's path is passed in
  // to rebuild the full path "/d/b.txt".
  std::unique_ptr<DirectoryEntry> e = db_.GetDatabaseDirectoryEntry(id, "b.txt", "/d");
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->path, "/d/b.txt");
  EXPECT_EQ(e->arena, nullptr);  // free-standing
  EXPECT_EQ(e->fileSize, 5000000000LL);
  EXPECT_EQ(e->modifiedTime, 4102444800LL);
  EXPECT_EQ(e->blockSize, 4096);
  EXPECT_FALSE(e->isDirectory);
  EXPECT_EQ(e->attributes, f->attributes);
  EXPECT_STREQ(e->marker, "marker-1");
  e = db_.GetDatabaseDirectoryEntry(id, "A", "/d");
  EXPECT_TRUE(e->isDirectory);
  // An entry without a marker comes back with a null pointer, not an empty string.
  EXPECT_EQ(e->marker, nullptr);
  EXPECT_FALSE(db_.GetDatabaseDirectoryEntry(id, "missing", "/d"));

  db_.UpdateDirectoryEntryModifiedTime(id, "a", 4200000000LL);
  EXPECT_EQ(db_.GetDatabaseDirectoryEntry(id, "a", "/d")->modifiedTime, 4200000000LL);
  // The row is found by parent id and leaf, so this updates the stored "a" from size 1 to 99
  // although its path names another folder. The listing below still shows "a" once.
  DirectoryEntry changed("/elsewhere/a", false, 99, 9, 0);  // named by its leaf
  db_.AddUpdateDirectoryEntry(id, changed);
  EXPECT_EQ(db_.GetDatabaseDirectoryEntry(id, "a", "/d")->fileSize, 99);
  db_.RemoveDirectoryEntry(id, "A");
  EXPECT_EQ(LeafNames(*db_.GetDatabaseDirectoryListing(id, "/d")), (std::vector<std::string>{"a", "b.txt"}));

  // A new listing of the directory replaces the row and every entry under a new id.
  const int64_t id2 = db_.AddDirectoryList("/d", CStr("dir-v2"), nullptr);
  EXPECT_GT(id2, id);
  EXPECT_TRUE(db_.GetDatabaseDirectoryListing(id2, "/d")->Count() == 0);
  // Counts the whole table, since entries left under the old id would not show in any listing read
  // by the new id.
  EXPECT_EQ(QueryRows(db_, "select count(*) from direntries;"), std::vector<std::string>{"0"});

  db_.AddDirectoryList("/e", CStr(), &list);
  // Removing rows by type must take their direntries along; otherwise entries would remain whose
  // parent no longer exists.
  db_.RemoveCacheEntriesByType(kCacheEntryListing);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(QueryRows(db_, "select count(*) from direntries;"), std::vector<std::string>{"0"});
}

// Lookups are answered from memory while nothing changed: what a transaction wrote and
// then rolled back, or what changed in the file while it was closed, is never answered.
TEST_F(CacheDBTest, LookupsNeverAnswerWhatARollbackOrAnotherOpenUndid) {
  DirectoryList list;
  list.AddEntry("/d/f", false, 1, 2, 0);
  const int64_t kept = db_.AddDirectoryList("/d", CStr("v1"), &list);
  // One lookup that finds something and one that doesn't come first, so that both kinds of answer
  // may already be held in memory when the transaction changes them.
  ASSERT_TRUE(db_.GetDatabaseDirectoryEntry(kept, "f", "/d"));
  ASSERT_FALSE(db_.GetCacheEntry("/new"));
  {
    // Nothing commits this transaction, so leaving the block rolls it back. Inside the block,
    // lookups must already see its own writes.
    CacheDB::Transaction transaction(db_, "test");
    db_.AddFile("/new", kCacheEntryFile, 1, nullptr, 5);
    db_.RemoveDirectoryEntry(kept, "f");
    EXPECT_TRUE(db_.GetCacheEntry("/new"));
    EXPECT_FALSE(db_.GetDatabaseDirectoryEntry(kept, "f", "/d"));
  }  // rolled back
  EXPECT_FALSE(db_.GetCacheEntry("/new"));
  ASSERT_TRUE(db_.GetDatabaseDirectoryEntry(kept, "f", "/d"));

  // Changed by another connection while this one was closed.
  db_.Close();
  {
    // The inner scope ends the second connection before db_ opens the file again.
    CacheDB other;
    other.Open(path_.c_str());
    other.RemoveCacheEntry("/d");
    other.AddFile("/new", kCacheEntryFile, 1, nullptr, 5);
  }
  db_.Open(path_.c_str());
  EXPECT_TRUE(db_.GetCacheEntry("/new"));
  EXPECT_FALSE(db_.GetCacheEntry("/d"));
  // Removing /d through the other connection also removed its entries, so the old id must not find
  // "f" from an earlier answer.
  EXPECT_FALSE(db_.GetDatabaseDirectoryEntry(kept, "f", "/d"));
}

TEST_F(CacheDBTest, StoredNameThatMakesTooLongAPathIsRefused) {
  const std::string directory = "/" + std::string(500, 'd');
  DirectoryList list;
  // The directory is 501 bytes long, so this name has 521 and the path 501 + 1 + 521 = 1023. The
  // next name is one byte longer and makes 1024, just over the limit.
  const std::string fits(1022 - directory.size(), 'n');  // directory + "/" + name = 1023 bytes
  const std::string tooLong(1023 - directory.size(), 'n');
  list.AddEntry((directory + "/" + fits).c_str(), false, 1, 1, 0);
  list.AddEntry((directory + "/" + tooLong).c_str(), false, 1, 1, 0);
  // Storing the listing accepts both names, because only leaves are written. The limit applies
  // when a lookup joins directory and leaf.
  const int64_t id = db_.AddDirectoryList(directory.c_str(), CStr(), &list);
  EXPECT_TRUE(db_.GetDatabaseDirectoryEntry(id, fits.c_str(), directory.c_str()));
  KDException e = CatchKD([&] { db_.GetDatabaseDirectoryEntry(id, tooLong.c_str(), directory.c_str()); });
  EXPECT_EQ(e.code, xInvalidFilename);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "File path too long: " + directory + "/" + tooLong);
}

TEST_F(CacheDBTest, RenamePathMovesOnlyTheRowsBelowTheDirectory) {
  // /ab and /ab/z begin with the same characters as /a but do not lie below it, so a prefix
  // compared without the slash would move them as well.
  for (const char* p : {"/a", "/a/x", "/a/x/y", "/ab", "/ab/z", "/b/keep"})
    db_.AddFile(p, kCacheEntryFile, 1, nullptr, 1);
  DirectoryList list;
  list.AddEntry("/b/x/old", false, 1, 1, 0);
  db_.AddDirectoryList("/b/x", CStr(), &list);  // collides with /a/x and is replaced, entries and all
  // /a/x becomes /b/x and /a/x/y becomes /b/x/y. The row /a itself stays, as does /b/keep, which
  // was already under the target.
  std::unique_ptr<CacheEntryList> replaced = db_.RenamePath("/a", "/b");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"/a|0|1||1|0", "/ab|0|1||1|0", "/ab/z|0|1||1|0", "/b/keep|0|1||1|0",
                                              "/b/x|0|1||1|0", "/b/x/y|0|1||1|0"}));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->Count(), 1);
  EXPECT_EQ(replaced->First()->path, CStr("/b/x"));
  EXPECT_EQ(replaced->First()->type, kCacheEntryListing);
  EXPECT_EQ(QueryRows(db_, "select count(*) from direntries;"), std::vector<std::string>{"0"});
  // When no row lies below the directory there is nothing to replace, and the result is null.
  EXPECT_FALSE(db_.RenamePath("/none", "/b"));
}

// Regression: rows were selected with GLOB patterns made of the directory's name, so
// names with pattern characters reached other folders' rows.
TEST_F(CacheDBTest, PrefixesOfNamesWithPatternCharactersAreComparedExactly) {
  const struct {
    const char* directory;
    const char* lookalike;  // matched by a GLOB or LIKE pattern made of the directory name
  } cases[] = {
      {"/a*b", "/aXYb/f"},
      {"/a[1]", "/a1/f"},
      {"/a%_b", "/aXYb/f"},
      {"/a?", "/aZ/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    // Clears the rows of the previous round, among them /moved/f, whose path would otherwise
    // collide with this round's rename.
    db_.RemoveCacheEntriesByType(kCacheEntryFile);
    const std::string own = std::string(c.directory) + "/f";
    for (const char* p : {c.directory, own.c_str(), c.lookalike}) db_.AddFile(p, kCacheEntryFile, 1, nullptr, 1);

    EXPECT_EQ(Paths(db_.GetEntriesUnderPath(c.directory, kCacheEntryFile)), std::vector<std::string>{own});
    db_.RenamePath(c.directory, "/moved");
    std::vector<std::string> expected = {std::string(c.directory) + "|0|1||1|0", std::string(c.lookalike) + "|0|1||1|0",
                                         "/moved/f|0|1||1|0"};
    // Sorted here because the pattern character decides the order: "/a*b" comes before "/aXYb/f",
    // but "/a[1]" comes after "/a1/f", as '[' is 0x5b and '1' is 0x31.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Rows(), expected);
  }
  // The root's rows are every row below "/".
  EXPECT_EQ(Paths(db_.GetEntriesUnderPath("", kCacheEntryFile)).size(), 3u);
}

TEST_F(CacheDBTest, QueuedOperationsAreStoredInOrderWithTheirAttributes) {
  // Operations read from the database are allocated from the pool and linked into the queue. The
  // test pops them and gives them back to the pool before it reads the queue again, so the second
  // count covers just what is stored then.
  KestrelLASAlloc<QueuedOperation, KFastMutex> pool;
  KestrelList<QueuedOperation, KFastMutex, 0> queue;
  QueuedOperation write;
  write.optype = Write;
  write.path = "/docs/a.txt";
  write.srcpath = "0123456789abcdef0123456789abcdef";
  write.filesize = 5000000000LL;
  // The literal is split because "\05" would be read as one octal escape. Escapes are resolved
  // before the pieces are joined, so this gives "mtime", a zero byte, "5" and another zero byte: 8
  // bytes.
  write.attributes =
      CStr(std::string_view("mtime\0"
                            "5\0",
                            8));
  write.attrset = true;
  QueuedOperation move;
  move.optype = MoveFile;
  move.path = "/b";
  move.srcpath = "/a";
  const int64_t first = db_.AddQueuedOperation(write);
  // The new id is returned and also written into the operation passed in.
  EXPECT_EQ(write.operationid, first);
  EXPECT_EQ(db_.AddQueuedOperation(move), first + 1);

  db_.GetQueuedOperations(queue, pool);
  ASSERT_EQ(queue.Count(), 2);
  QueuedOperation* q = queue.First();
  EXPECT_EQ(q->operationid, first);
  EXPECT_EQ(q->optype, Write);
  EXPECT_EQ(q->path, write.path);
  EXPECT_EQ(q->srcpath, write.srcpath);
  EXPECT_EQ(q->filesize, write.filesize);
  EXPECT_EQ(q->attributes, write.attributes);
  EXPECT_TRUE(q->attrset);
  // The table has no column for inProgress, so an operation read back starts as not in progress.
  EXPECT_FALSE(q->inProgress);
  q = decltype(queue)::Next(q);
  EXPECT_EQ(q->optype, MoveFile);
  EXPECT_FALSE(q->attrset);
  while (QueuedOperation* done = queue.PopFirst()) pool.Free(done);

  // "wattr", a zero byte and "7" make the 7 bytes checked below; the literal is split for the same
  // reason as above. The second operation was stored with attrset false, so the flag must change
  // as well.
  db_.UpdateQueuedOperationAttributes(first + 1,
                                      CStr(std::string_view("wattr\0"
                                                            "7",
                                                            7)),
                                      true);
  db_.DeleteQueuedOperation(first);
  db_.GetQueuedOperations(queue, pool);
  ASSERT_EQ(queue.Count(), 1);
  EXPECT_EQ(queue.First()->operationid, first + 1);
  EXPECT_TRUE(queue.First()->attrset);
  EXPECT_EQ(queue.First()->attributes.Length(), 7u);
  while (QueuedOperation* done = queue.PopFirst()) pool.Free(done);
}

class CacheDBDamageTest : public CacheDBTest {
 protected:
  void SetUp() override {
    CacheDBTest::SetUp();
    db_.LossObservers().AddObserver(&observer_, 7);
  }
  // Two queued operations and a few cached files, then the file's pages of the
  // cacheentries table and its path index scribbled over (the queue's pages intact).
  void FillAndDamage() {
    for (int i = 0; i < 2; i++) {
      QueuedOperation op;
      op.optype = i ? DeleteFile : CreateDir;
      op.path = CStr::Format("/queued-%d", i);
      db_.AddQueuedOperation(op);
    }
    for (const char* p : {"/a", "/b", "/c"}) db_.AddFile(p, kCacheEntryFile, 1, nullptr, 1);
    // With so few rows, each of the two trees fits in its root page, so overwriting the root pages
    // destroys all of the table and its path index.
    const std::vector<std::string> pages = QueryRows(
        db_, "select rootpage from sqlite_master where name in ('cacheentries', 'cacheentries_path') order by name;");
    ASSERT_EQ(pages.size(), 2u);
    // Closing the last connection writes the WAL back into the main file and removes it. Without
    // that, SQLite could read whole copies of the pages from the WAL and never meet the damage.
    db_.Close();  // back to one self-contained file
    // SQLite numbers pages from 1, so page 3 starts at (3 - 1) * 4096 = 8192.
    for (const std::string& page : pages)
      OverwriteFileBytes(path_, (std::stol(page) - 1) * 4096, std::string(4096, '\xff'));
    // This open has to succeed: the schema's page is untouched, and the damage shows only when an
    // operation reads the table.
    db_.Open(path_.c_str());
  }

  RecordingLossObserver observer_;
};

// Regression: the damaged file was deleted with its queue and the process kept failing
// on it until a restart.
TEST_F(CacheDBDamageTest, DamageMetByAnOperationSetsTheFileAsideAndRebuildsAtOnce) {
  FillAndDamage();
  KDException e = CatchKD([&] { db_.GetCacheEntry("/a"); });
  EXPECT_EQ(e.code, xDatabaseCorrupt);
  // The details name the operation that met the damage and SQLite's code for it; 11 is
  // SQLITE_CORRUPT.
  EXPECT_NE(std::string(e.errorDetails.c_str()).find("(GetCacheEntry, 11)"), std::string::npos)
      << e.errorDetails.c_str();

  // The damaged file lies beside the new one, damage and all; the new one works at once.
  EXPECT_NE(ReadWholeFile(path_ + ".corrupt").find(std::string(4096, '\xff')), std::string::npos);
  EXPECT_TRUE(db_.IsOpen());
  EXPECT_FALSE(db_.GetCacheEntry("/a"));
  // Id 1 shows that the file is new: the old one had already given out three ids.
  EXPECT_EQ(db_.AddFile("/a", kCacheEntryFile, 1, nullptr, 1), 1);
  EXPECT_EQ(QueryRows(db_, "PRAGMA user_version;"), std::vector<std::string>{"1"});

  // The queued operations that went with it are reported.
  const std::vector<CacheDBLoss> losses = observer_.Losses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].path, CStr(path_.c_str()));
  EXPECT_EQ(losses[0].movedTo, CStr((path_ + ".corrupt").c_str()));
  // The queue's own pages were not overwritten, so its rows could still be read from the damaged
  // file and the list is complete.
  EXPECT_TRUE(losses[0].lostListComplete);
  ASSERT_EQ(losses[0].lostOperations.size(), 2u);
  EXPECT_EQ(losses[0].lostOperations[0].optype, CreateDir);
  EXPECT_EQ(losses[0].lostOperations[0].path, CStr("/queued-0"));
  EXPECT_EQ(losses[0].lostOperations[1].optype, DeleteFile);
}

TEST_F(CacheDBDamageTest, DamageInsideATransactionIsRolledBackAndReplacedAlike) {
  FillAndDamage();
  KDException e = CatchKD([&] { db_.RemoveCacheEntry("/b"); });
  EXPECT_EQ(e.code, xDatabaseCorrupt);
  // RemoveCacheEntry looks up the id first, and the error carries the name of that inner step, not
  // of the method called.
  EXPECT_NE(std::string(e.errorDetails.c_str()).find("(GetCacheIDFromPath, 11)"), std::string::npos)
      << e.errorDetails.c_str();
  EXPECT_TRUE(std::filesystem::exists(path_ + ".corrupt"));
  EXPECT_EQ(observer_.Losses().size(), 1u);
  // A write followed by a lookup shows that the rebuilt database takes work again after the failed
  // transaction.
  db_.AddDirectoryList("/d", CStr("v"), nullptr);
  EXPECT_TRUE(db_.GetCacheEntry("/d"));
}

TEST_F(CacheDBDamageTest, FileThatIsNoDatabaseIsSetAsideAtOpen) {
  db_.Close();
  const std::string garbage(8192, '\x5a');
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Open reads the file.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << garbage;
  db_.Open(path_.c_str());
  EXPECT_TRUE(db_.IsOpen());
  // Compared inside EXPECT_TRUE, so a failure doesn't print 8192 bytes twice.
  EXPECT_TRUE(ReadWholeFile(path_ + ".corrupt") == garbage);
  EXPECT_EQ(QueryRows(db_, "PRAGMA user_version;"), std::vector<std::string>{"1"});
  const std::vector<CacheDBLoss> losses = observer_.Losses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_FALSE(losses[0].lostListComplete);  // nothing could be read of its queue
  EXPECT_TRUE(losses[0].lostOperations.empty());
}

// Regression: a second damaged file was moved over the first one set aside.
TEST_F(CacheDBDamageTest, EachDamagedFileIsSetAsideUnderAFreeName) {
  const std::vector<std::string> asides = {path_ + ".corrupt", path_ + ".corrupt.2", path_ + ".corrupt.3"};
  for (size_t round = 0; round < asides.size(); round++) {
    db_.Close();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(8192, char('a' + round));
    // A leftover WAL makes .corrupt.3 unusable although no file has that name: SQLite would take
    // the WAL as belonging to a database put beside it. The third file therefore goes to
    // .corrupt.4.
    if (round == 2) std::ofstream(path_ + ".corrupt.3-wal") << "companion of an earlier file";
    db_.Open(path_.c_str());
    ASSERT_TRUE(db_.IsOpen());
    ASSERT_EQ(observer_.Losses().size(), round + 1);
    const std::string expected = round == 2 ? path_ + ".corrupt.4" : asides[round];
    EXPECT_EQ(observer_.Losses()[round].movedTo, CStr(expected.c_str()));
  }
  // Covers the first two files, filled with 'a' and 'b'; both must be unchanged after the later
  // rounds. The third is checked under its own name below.
  for (size_t round = 0; round < 2; round++)
    EXPECT_TRUE(ReadWholeFile(asides[round]) == std::string(8192, char('a' + round))) << asides[round];
  EXPECT_TRUE(ReadWholeFile(path_ + ".corrupt.4") == std::string(8192, 'c'));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".corrupt.3"));
}

TEST_F(CacheDBTest, OtherFailuresMapToTheirCodesAndAClosedDatabaseRefusesWork) {
  db_.Close();
  KDException closed = CatchKD([&] { db_.GetCacheEntry("/a"); });
  EXPECT_EQ(closed.code, xDatabaseCantOpen);
  // On a closed database the details are just the name of the method called.
  EXPECT_STREQ(closed.errorDetails.c_str(), "GetCacheEntry");

  CacheDB other;
  KDException missingFolder = CatchKD([&] { other.Open(dir_.File("no/such/folder/cache.db").c_str()); });
  // Open doesn't create missing folders. This failure has another code than a folder that exists
  // but is read-only, which gives xDatabaseCantOpen in the test below.
  EXPECT_EQ(missingFolder.code, xDatabaseFailure);
  EXPECT_FALSE(other.IsOpen());
}

// A cache on a file system mounted read-only (with a database made before, and without
// one) fails with one sentence that names the folder: the schema script SQLite refused
// is for the log, not for the service's status text. The child has a mount namespace of
// its own.
TEST_F(CacheDBTest, AFolderThatCannotBeWrittenIsNamedInOneSentence) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  // The DISABLED_ prefix keeps the other test out of ordinary runs, and the environment variable
  // tells it that it was started from here.
  const pid_t child =
      StartTestChildWithOwnMounts("CacheDBTest.DISABLED_OnAReadOnlyFileSystem", {"KD_TEST_OWN_MOUNTS=1"});
  ASSERT_GT(child, 0);
  const std::string ended = AwaitTestChild(child);
  // Exit code 125 means the child could not get its own mounts, which is a limit of the machine
  // and so a skip, not a failure.
  if (ended == "exit 125") GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(ended, "exit 0") << "the read-only cache failed otherwise (its output is above)";
}

TEST_F(CacheDBTest, DISABLED_OnAReadOnlyFileSystem) {
  // Running disabled tests by hand would otherwise mount file systems in the caller's own
  // namespace.
  const char* own = std::getenv("KD_TEST_OWN_MOUNTS");
  if (!own || std::strcmp(own, "1") != 0) GTEST_SKIP() << "run by AFolderThatCannotBeWrittenIsNamedInOneSentence only";
  TempDir top("kdrocache");
  ASSERT_EQ(mount("kdrocache", top.Path().c_str(), "tmpfs", 0, "mode=0700,size=4m"), 0) << std::strerror(errno);
  // Declared after top, so it is destroyed first and the mount is detached before TempDir removes
  // the folder under it. It comes after the ASSERT, so nothing is unmounted when the mount failed.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{top.Path()};
  const std::string made = top.File("made"), fresh = top.File("fresh");
  for (const std::string& folder : {made, fresh}) std::filesystem::create_directory(folder);
  {
    // The block closes this database before the remount; Linux refuses to make a file system
    // read-only while a file on it is open for writing.
    CacheDB before;
    before.Open((made + "/cache.db").c_str());
    before.AddUpdateKeyValue("lastarchivetime", "1");
  }
  ASSERT_EQ(mount(nullptr, top.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  for (const std::string& folder : {made, fresh}) {
    SCOPED_TRACE(folder);
    CacheDB db;
    const KDException e = CatchKD([&] { db.Open((folder + "/cache.db").c_str()); });
    EXPECT_EQ(e.code, xDatabaseCantOpen);
    EXPECT_EQ(std::string(e.errorDetails.c_str()),
              "The cache folder " + folder + " cannot be written (Read-only file system).");
    // The summary is the code's name, a dash, the details and a newline, with no SQL text in
    // between.
    EXPECT_EQ(std::string(FormatExceptionSummary(e).c_str()),
              "xDatabaseCantOpen - " + std::string(e.errorDetails.c_str()) + "\n");
    EXPECT_FALSE(db.IsOpen());
  }
}

}  // namespace
