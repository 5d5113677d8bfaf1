#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/cache/FileCache.h"
#include "foundation/port/KestrelFileOps.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    db_.SetClock(clock_.Function());
    db_.Open((folder_ + "cache.db").c_str());
  }

  void Init(int checkInterval, int64_t maxBytes, FileCache::LegacyNameParser parser = nullptr) {
    cache_.Init(&storage_, &db_, folder_.c_str(), checkInterval, maxBytes, std::move(parser));
  }
  // A committed copy of the path with these bytes, checked now.
  int64_t Commit(const char* path, const std::string& bytes, const char* etag = "", int type = kCacheEntryFile) {
    int64_t id = 0;
    FILE* f = cache_.CreateTempFile(id);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    const CStr tag(etag);
    cache_.CloseTempFile(f, id, true, path, &tag, type);
    return id;
  }
  // The bytes of the path's copy, or "<none>".
  std::string Read(const char* path, bool validate = false) {
    int64_t id = 0;
    FILE* f = cache_.OpenFile(path, validate, id);
    if (!f) return "<none>";
    std::string bytes;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    cache_.CloseFile(f, id);
    return bytes;
  }
  std::vector<std::string> CachedPaths(int type = kCacheEntryFile) {
    std::vector<std::string> paths;
    if (std::unique_ptr<CacheEntryList> rows = db_.GetEntriesByType(type))
      while (CacheEntryPtr row = rows->TakeFirst()) paths.emplace_back(row->path.c_str());
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  bool HasFile(int64_t id) { return fs::exists(cache_.GetCacheFilePath(id).c_str()); }
  // The bytes of the path's copy read through a descriptor, or "<none>".
  std::string ReadByDescriptor(const char* path) {
    int64_t id = 0, size = -1;
    const int fd = cache_.OpenDescriptor(path, false, id, size);
    if (fd < 0) return "<none>";
    std::string bytes(size_t(size), '\0');
    const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    cache_.CloseDescriptor(fd, id);
    bytes.resize(n < 0 ? 0 : size_t(n));
    return bytes;
  }
  // How many descriptors of this process name the copy's file.
  int DescriptorsOf(int64_t id) {
    const std::string name = fs::path(cache_.GetCacheFilePath(id).c_str()).filename().string();
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().find(name) != std::string::npos) count++;
    }
    return count;
  }

  TempDir dir_;
  std::string folder_ = dir_.File("cache/");
  SecondsClock clock_;
  CacheDB db_;
  FakeStorage storage_;
  FileCache cache_;
};

TEST_F(FileCacheTest, CommittedCopyIsReadBackAndCountedAndAnEarlierCopyGoes) {
  Init(120, 0);
  const int64_t first = Commit("/a", "hello", "e1");
  EXPECT_EQ(cache_.GetCacheFilePath(first), CStr::Format("%scf-%lld.tmp", folder_.c_str(), first));
  // Decrypted contents and the disk's names: for the service alone.
  for (const std::string& file : {std::string(cache_.GetCacheFilePath(first).c_str()), folder_ + "cache.db"})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  EXPECT_EQ(Read("/a"), "hello");
  int64_t id = 0;
  CStr etag;
  FILE* f = cache_.OpenFile("/a", false, id, &etag);
  ASSERT_TRUE(f);
  EXPECT_EQ(id, first);
  EXPECT_EQ(etag, CStr("e1"));
  cache_.CloseFile(f, id);
  EXPECT_EQ(cache_.CacheSize(), 5);

  const int64_t second = Commit("/a", "hi!!", "e2");
  EXPECT_EQ(Read("/a"), "hi!!");
  EXPECT_FALSE(HasFile(first));
  EXPECT_EQ(cache_.CacheSize(), 4);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{"/a"});
  CStr local;
  EXPECT_TRUE(cache_.GetCachedFilePath("/a", false, local));
  EXPECT_EQ(local, cache_.GetCacheFilePath(second));

  // A discarded temporary file leaves nothing behind.
  FILE* t = cache_.CreateTempFile(id);
  std::fputs("partial", t);
  EXPECT_EQ(db_.GetCacheEntryByID(id)->type, kCacheEntryIncoming);
  EXPECT_EQ(db_.GetCacheEntryByID(id)->path.Length(), 32u);
  cache_.CloseTempFile(t, id, false, "/b", nullptr, kCacheEntryFile);
  EXPECT_FALSE(HasFile(id));
  EXPECT_FALSE(db_.GetCacheEntryByID(id));
  EXPECT_EQ(Read("/b"), "<none>");

  // A queued upload's copy is kept under its name but not counted against the limit.
  Commit("0123456789abcdef0123456789abcdef", "queued", "", kCacheEntryQueuedUpload);
  EXPECT_EQ(Read("0123456789abcdef0123456789abcdef"), "queued");
  EXPECT_EQ(cache_.CacheSize(), 4);
  EXPECT_EQ(cache_.CacheSize(), db_.GetTotalSizeByType(kCacheEntryFile));
}

TEST_F(FileCacheTest, InitRemovesTemporaryFilesOfAnEarlierRunAndCountsTheCopies) {
  int64_t leftover = 0;
  std::string leftoverFile;
  {
    FileCache earlier;
    earlier.Init(&storage_, &db_, folder_.c_str(), 120, 0);
    int64_t id = 0;
    FILE* f = earlier.CreateTempFile(id);
    std::fputs("hello", f);
    earlier.CloseTempFile(f, id, true, "/a", nullptr, kCacheEntryFile);
    FILE* crashed = earlier.CreateTempFile(leftover);
    std::fputs("half", crashed);
    std::fclose(crashed);  // the run ends before the file is committed
    leftoverFile = earlier.GetCacheFilePath(leftover).c_str();
  }
  EXPECT_TRUE(fs::exists(leftoverFile));
  Init(120, 0);
  EXPECT_FALSE(fs::exists(leftoverFile));
  EXPECT_TRUE(CachedPaths(kCacheEntryIncoming).empty());
  EXPECT_EQ(cache_.CacheSize(), 5);
  EXPECT_EQ(Read("/a"), "hello");
}

TEST_F(FileCacheTest, CopyOlderThanTheIntervalIsCheckedAgainstStorage) {
  const struct {
    int interval;
    int64_t age;
    bool checked;
  } cases[] = {{-1, 1000000, false}, {0, 1, true}, {120, 120, false}, {120, 121, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " " << c.age);
    Init(c.interval, 0);
    storage_.SetFileObject("/f", "e1", 0);
    Commit("/f", "bytes", "e1");
    storage_.ResetCounts();
    clock_.Advance(c.age);
    EXPECT_EQ(Read("/f", false), "bytes");  // without validation: never checked
    EXPECT_EQ(storage_.ObjectChecks(), 0);
    EXPECT_EQ(Read("/f", true), "bytes");
    EXPECT_EQ(storage_.ObjectChecks(), c.checked ? 1 : 0);
    if (c.checked) {
      EXPECT_EQ(db_.GetCacheEntry("/f")->lastCheck, clock_.Now());
    }
  }
  // Changed in storage: the copy is dropped and reads go to storage.
  storage_.SetFileObject("/f", "e2", 0);
  const int64_t id = db_.GetCacheEntry("/f")->cacheID;
  clock_.Advance(200);
  EXPECT_EQ(Read("/f", true), "<none>");
  EXPECT_FALSE(db_.GetCacheEntry("/f"));
  EXPECT_FALSE(HasFile(id));
  EXPECT_EQ(cache_.CacheSize(), 0);
}

// Regression: a copy that a commit displaced while a reader found it stale was counted
// off twice, so the count drifted below the cached bytes.
TEST_F(FileCacheTest, CopyReplacedWhileBeingCheckedIsCountedOffOnce) {
  Init(0, 0);
  Commit("/f", "stale", "e1");
  storage_.SetFileObject("/f", "e2", 0);
  bool replaced = false;
  storage_.OnObjectCheck([&](const std::string&) {
    if (!replaced) Commit("/f", "current", "e2");  // another thread's download finishing
    replaced = true;
  });
  clock_.Advance(1);
  EXPECT_EQ(Read("/f", true), "<none>");  // the copy it looked at is gone either way
  EXPECT_EQ(cache_.CacheSize(), 7);
  EXPECT_EQ(cache_.CacheSize(), db_.GetTotalSizeByType(kCacheEntryFile));
  EXPECT_EQ(Read("/f"), "current");
}

TEST_F(FileCacheTest, WithoutALimitNothingIsEvicted) {
  Init(120, 0);
  Commit("/a", std::string(1000, 'a'));
  cache_.CheckCacheSize(1LL << 40);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(cache_.HasRoomFor(1LL << 40));
}

TEST_F(FileCacheTest, RoomIsThereWhenTheSizeFitsOrAloneFillsTheLimit) {
  Init(120, 100);
  Commit("/a", std::string(60, 'a'));
  const struct {
    int64_t size;
    bool room;
  } cases[] = {{0, true}, {40, true}, {41, false}, {99, false}, {100, true}, {150, true}};
  for (const auto& c : cases) EXPECT_EQ(cache_.HasRoomFor(c.size), c.room) << c.size;
}

TEST_F(FileCacheTest, EvictionTakesOldCopiesFirstAndLeavesOpenOnes) {
  Init(120, 100);
  std::vector<int64_t> ids;
  for (const char* p : {"/1", "/2", "/3", "/4"}) {
    ids.push_back(Commit(p, std::string(30, 'x')));
    clock_.Advance(1);
  }
  int64_t openID = 0;
  FILE* reading = cache_.OpenFile("/1", false, openID);  // the oldest, but in use
  ASSERT_TRUE(reading);
  cache_.CheckCacheSize(0);  // 120 bytes, limit 100
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/1", "/3", "/4"}));
  EXPECT_FALSE(HasFile(ids[1]));
  EXPECT_EQ(cache_.CacheSize(), 90);
  cache_.CloseFile(reading, openID);

  cache_.CheckCacheSize(50);  // room for 50 more: 40 bytes too many
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{"/4"});
  EXPECT_EQ(cache_.CacheSize(), 30);

  cache_.SetMaxCacheSize(10);  // a new limit is enforced at once
  EXPECT_TRUE(CachedPaths().empty());
}

// Over 20 copies: a fixed set of 20 candidates per pass, in which older copies and,
// among equally old ones, larger copies win a place, but a copy larger than twice the
// excess only displaces copies that are themselves that large.
TEST_F(FileCacheTest, EvictionPrefersOldCopiesButSparesOneMuchLargerThanNeeded) {
  Init(120, 0);
  for (int i = 0; i < 20; i++)
    db_.UpdateEntryCheckTime(Commit(CStr::Format("/s%02d", i).c_str(), std::string(10, 's')), 100 + i);
  const int64_t big = Commit("/big", std::string(1000, 'b'));
  db_.UpdateEntryCheckTime(big, 1);
  const int64_t old = Commit("/old", std::string(10, 'o'));
  db_.UpdateEntryCheckTime(old, 2);
  const int64_t wide = Commit("/wide", std::string(20, 'w'));
  db_.UpdateEntryCheckTime(wide, 100);  // as old as /s00, and larger

  cache_.SetMaxCacheSize(cache_.CacheSize() - 25);  // excess 25: twice that is 50
  std::vector<std::string> gone;
  for (const char* p : {"/big", "/old", "/wide", "/s00", "/s01"})
    if (!db_.GetCacheEntry(p)) gone.push_back(p);
  EXPECT_EQ(gone, (std::vector<std::string>{"/old", "/wide"}));
  EXPECT_EQ(cache_.CacheSize(), db_.GetTotalSizeByType(kCacheEntryFile));
}

TEST_F(FileCacheTest, CopiesAreMovedCopiedRemovedAndExpired) {
  Init(120, 0);
  const int64_t a = Commit("/a", "aaa", "ea");
  const int64_t b = Commit("/b", "bbbb", "eb");
  cache_.MoveFile("/a", "/b");  // over /b, whose copy goes
  EXPECT_FALSE(HasFile(b));
  EXPECT_EQ(Read("/b"), "aaa");
  EXPECT_EQ(db_.GetCacheEntry("/b")->cacheID, a);
  EXPECT_EQ(cache_.CacheSize(), 3);

  const std::string big(10000, 'z');  // more than one copy piece
  Commit("/big", big, "ez");
  cache_.CopyFile("/big", "/copy", nullptr);
  EXPECT_EQ(Read("/copy"), big);
  EXPECT_EQ(db_.GetCacheEntry("/copy")->etag, CStr("ez"));
  const CStr other("eo");
  cache_.CopyFile("/b", "/d/x", &other);
  EXPECT_EQ(db_.GetCacheEntry("/d/x")->etag, other);
  cache_.CopyFile("/none", "/e", nullptr);  // nothing cached: nothing to copy
  EXPECT_FALSE(db_.GetCacheEntry("/e"));
  EXPECT_EQ(cache_.CacheSize(), 3 + 20003);

  // Kept aside instead of deleted (a failed upload's data).
  const std::string aside = dir_.File("failed-upload");
  const int64_t copyID = db_.GetCacheEntry("/copy")->cacheID;
  cache_.RemoveFile("/copy", aside.c_str());
  EXPECT_FALSE(HasFile(copyID));
  EXPECT_EQ(ReadWholeFile(aside), big);
  EXPECT_EQ(cache_.CacheSize(), 3 + 10003);

  Commit("/d/y/z", "1");
  Commit("/dz", "2");
  cache_.RemoveFilesUnder("/d");
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/b", "/big", "/dz"}));

  cache_.ExpireFile("/b");
  EXPECT_EQ(db_.GetCacheEntry("/b")->lastCheck, 0);
  EXPECT_NE(db_.GetCacheEntry("/dz")->lastCheck, 0);
  cache_.Expire();
  EXPECT_EQ(db_.GetCacheEntry("/dz")->lastCheck, 0);

  Commit("0123456789abcdef0123456789abcdef", "queued", "", kCacheEntryQueuedUpload);
  cache_.Clear();
  EXPECT_TRUE(CachedPaths().empty());
  EXPECT_FALSE(HasFile(a));
  EXPECT_EQ(cache_.CacheSize(), 0);
  EXPECT_EQ(CachedPaths(kCacheEntryQueuedUpload).size(), 1u);  // only remote files' copies go

  KDException e = CatchKD([&] { cache_.CloseFile(nullptr, 424242); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "NULL != ofp");
}

TEST_F(FileCacheTest, LegacyCacheIsMigratedOnceWhenItsRootListingIsThere) {
  auto write = [&](const std::string& name, const std::string& bytes, int64_t time = 1000) {
    WriteWholeFile(folder_ + name, bytes);
    SetFileTimes((folder_ + name).c_str(), time);
  };
  for (const char* name : {"0.dir", "sub.dir", "x.longdir", "2._-tmp.archivecleanup_-log.file"}) write(name, "-");
  write("docs_x.file", "current");
  write("docs_y.file", "stale");
  write("bad.file", "?");
  write(".tmp_z.file", "temporary");
  write("long1.longfile", "long");
  write("long1.namefile", "/long/name\nmore");
  write("orphan.longfile", "no name");
  write("keep.txt", "not ours");
  storage_.SetFileObject("/docs/x", "ex", 1000);
  storage_.SetFileObject("/docs/y", "ey", 2000);  // changed since it was cached
  storage_.SetFileObject("/long/name", "el", 1000);

  // The 1.0 names of this test: "a_b.file" is /a/b.
  Init(120, 0, [](const char* name, CStr& path) {
    std::string n(name);
    if (n.find('_') == std::string::npos) return false;
    n = "/" + n.substr(0, n.size() - 5);
    std::replace(n.begin(), n.end(), '_', '/');
    path = n.c_str();
    return true;
  });
  cache_.Join();

  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/docs/x", "/long/name"}));
  EXPECT_EQ(Read("/docs/x"), "current");
  EXPECT_EQ(db_.GetCacheEntry("/docs/x")->etag, CStr("ex"));
  EXPECT_EQ(Read("/long/name"), "long");
  EXPECT_EQ(cache_.CacheSize(), 11);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("cf-", 0) != 0 && name.rfind("cache.db", 0) != 0) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp_z.file", "keep.txt"}));
}

TEST_F(FileCacheTest, LegacyFilesStayWithoutARootListingOrAParser) {
  WriteWholeFile(folder_ + "docs_x.file", "x");
  Init(120, 0, [](const char*, CStr&) { return false; });
  EXPECT_FALSE(cache_.IsRunning());
  FileCache withoutParser;
  WriteWholeFile(folder_ + "0.dir", "-");
  withoutParser.Init(&storage_, &db_, folder_.c_str(), 120, 0);
  EXPECT_FALSE(withoutParser.IsRunning());
  EXPECT_TRUE(fs::exists(folder_ + "docs_x.file"));
}

// After the database was lost its rows are gone but their files are not: the count
// starts again from nothing and new copies never land on an old copy's file.
TEST_F(FileCacheTest, LostDatabaseLeavesOldFilesAloneAndTheCountAtZero) {
  Init(120, 0);
  const int64_t a = Commit("/a", "first");
  const int64_t b = Commit("/b", "second");
  db_.Close();
  WriteWholeFile(folder_ + "cache.db", std::string(8192, 'z'));
  db_.Open((folder_ + "cache.db").c_str());
  EXPECT_EQ(cache_.CacheSize(), 0);
  const int64_t c = Commit("/c", "third");
  EXPECT_GT(c, std::max(a, b));
  EXPECT_EQ(ReadWholeFile(cache_.GetCacheFilePath(a).c_str()), "first");
  EXPECT_EQ(ReadWholeFile(cache_.GetCacheFilePath(b).c_str()), "second");
  EXPECT_EQ(Read("/c"), "third");
}

}  // namespace

namespace {

// Descriptors stay open between reads, one per copy: a copy replaced, removed, changed in
// place or evicted is never read through an old one, and no descriptor keeps a removed
// copy's file.
TEST_F(FileCacheTest, KeptDescriptorsFollowTheirCopies) {
  Init(120, 0);
  const int64_t first = Commit("/a", "one");
  EXPECT_EQ(ReadByDescriptor("/a"), "one");
  EXPECT_EQ(ReadByDescriptor("/a"), "one");  // the kept descriptor
  EXPECT_EQ(DescriptorsOf(first), 1);
  const int64_t second = Commit("/a", "two");  // replaced: the first copy goes
  EXPECT_EQ(DescriptorsOf(first), 0);
  EXPECT_EQ(ReadByDescriptor("/a"), "two");

  // Changed in place under its id.
  int64_t id = 0;
  FILE* update = cache_.OpenFileForUpdate("/a", false, id);
  ASSERT_TRUE(update);
  std::fputs("+more", update);
  cache_.CloseFile(update, id);
  EXPECT_EQ(ReadByDescriptor("/a"), "two+more");

  cache_.RemoveFile("/a");
  EXPECT_EQ(ReadByDescriptor("/a"), "<none>");
  EXPECT_EQ(DescriptorsOf(second), 0);

  // Removed while a reader holds it: that reader finishes on its bytes, then it closes.
  const int64_t held = Commit("/h", "held");
  int64_t heldID = 0, size = 0;
  const int fd = cache_.OpenDescriptor("/h", false, heldID, size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(heldID, held);
  cache_.RemoveFile("/h");
  Commit("/h", "new!");
  EXPECT_EQ(ReadByDescriptor("/h"), "new!");
  char bytes[8] = {};
  EXPECT_EQ(pread(fd, bytes, sizeof bytes, 0), 4);
  EXPECT_STREQ(bytes, "held");
  cache_.CloseDescriptor(fd, heldID);
  EXPECT_EQ(DescriptorsOf(held), 0);
}

// A kept descriptor reads its file as it is now: a copy read while it is being changed in
// place is read whole afterwards, and a copy whose file was removed behind the cache (its
// row still there) is not read through the descriptor of the removed file.
TEST_F(FileCacheTest, KeptDescriptorsReadTheirFileAsItIsNow) {
  Init(120, 0);
  Commit("/a", "two");
  int64_t id = 0;
  FILE* update = cache_.OpenFileForUpdate("/a", false, id);
  ASSERT_TRUE(update);
  EXPECT_EQ(ReadByDescriptor("/a"), "two");  // kept from here on
  std::fputs("+more", update);
  cache_.CloseFile(update, id);
  EXPECT_EQ(ReadByDescriptor("/a"), "two+more");

  const int64_t removed = Commit("/r", "gone");
  EXPECT_EQ(ReadByDescriptor("/r"), "gone");
  ASSERT_EQ(std::remove(cache_.GetCacheFilePath(removed).c_str()), 0);
  EXPECT_EQ(ReadByDescriptor("/r"), "<none>");
  EXPECT_EQ(DescriptorsOf(removed), 0);
}

TEST_F(FileCacheTest, KeptDescriptorsAreBoundedAndLeaveWithEvictedCopies) {
  Init(120, 0);
  std::vector<int64_t> ids;
  for (int i = 0; i < FileCache::kKeptDescriptors + 8; i++) {
    const CStr path = CStr::Format("/f%02d", i);
    ids.push_back(Commit(path.c_str(), std::string(10, char('a' + i))));
    clock_.Advance(1);
    EXPECT_EQ(ReadByDescriptor(path.c_str()), std::string(10, char('a' + i)));
  }
  int open = 0;
  for (int64_t id : ids) open += DescriptorsOf(id);
  EXPECT_EQ(open, FileCache::kKeptDescriptors);
  cache_.SetMaxCacheSize(10);  // all but the newest evicted
  for (size_t i = 0; i + 1 < ids.size(); i++) EXPECT_EQ(DescriptorsOf(ids[i]), 0) << i;
  EXPECT_EQ(ReadByDescriptor("/f00"), "<none>");
  EXPECT_EQ(ReadByDescriptor(CStr::Format("/f%02d", int(ids.size()) - 1).c_str()),
            std::string(10, char('a' + ids.size() - 1)));
}

}  // namespace
