// Format 2.0 on a bucket in memory, on s3rver and on the Cloud Files stand-in: the root and directory pointers, file
// pointers and data objects, attributes, duplicate names, listings that skip broken
// names, keys and name encryption, moves, copies, deletes, imports and the version
// archive with its policy.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "disk/cache/CacheDB.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// A marker of the layout's form that sorts by its last digit.
std::string TestMarker(char last) { return std::string(31, '0') + last; }

bool IsMarker(const std::string& text) {
  return text.size() == kStandardMarkerLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class AdvDiskTest : public DiskTest {
 protected:
  KestrelDiskAdv& Adv() { return static_cast<KestrelDiskAdv&>(Disk()); }

  std::string MarkerOf(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    EXPECT_TRUE(entry && entry->marker) << path;
    return entry && entry->marker ? entry->marker : "";
  }
  std::string PointerOf(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    EXPECT_TRUE(entry) << path;
    return entry ? Str(Adv().GetPointerObjectName(*entry)) : "";
  }
  // Every object of the bucket with its size.
  std::map<std::string, int64_t> Objects() {
    struct Collect {
      static bool Add(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* self) {
        if (type == fotObject) (*static_cast<std::map<std::string, int64_t>*>(self))[name] = size;
        return true;
      }
    };
    std::map<std::string, int64_t> objects;
    Storage().GetObjectListCB("", Collect::Add, &objects, nullptr, 0, nullptr);
    return objects;
  }
  std::string ObjectData(const std::string& name) {
    StringSink sink;
    const auto ignoreHeaders = [](int, int64_t, CStr, void*) {};
    Storage().ReadFile(name.c_str(), StringSink::Write, ignoreHeaders, &sink, 0);
    return sink.data;
  }
  std::set<std::string> ListSet(const std::string& path) {
    const std::vector<std::string> names = List(path);
    return {names.begin(), names.end()};
  }
  void Move(const std::string& from, const std::string& to) {
    Disk().CopyMovePath(from.c_str(), to.c_str(), true, true, false, 0);
  }
  void Copy(const std::string& from, const std::string& to) {
    Disk().CopyMovePath(from.c_str(), to.c_str(), true, false, false, 0);
  }
  void Delete(const std::string& path) { Disk().DeletePath(path.c_str(), 0, nullptr); }
  // Raw objects of a file: its data and, in the directory of parentMarker, its pointer.
  void PutFile(const std::string& parentMarker, const std::string& marker, const std::string& leaf,
               const std::string& data, const std::string& attributes = "") {
    PutObject("FILES/" + marker + "/0", data);
    PutObject(parentMarker + "/" + marker + "/file/" + leaf + "/" + std::to_string(data.size()) + "/0" +
                  (attributes.empty() ? "" : "/" + attributes),
              std::string(16, 'p'));
  }
  // Archive names and cleanups see this time.
  void UseArchiveClock() {
    Disk().SetArchiveClock([this] { return archiveTime_; });
  }

  int64_t archiveTime_ = 1700000000;
};

// ---- the root, directories and files

TEST_P(AdvDiskTest, AnEmptyBucketGetsItsRootPointerAndDirectoriesTheirs) {
  StartDisk();
  EXPECT_TRUE(List("").empty());
  ASSERT_EQ(Objects(), (std::map<std::string, int64_t>{{"0.dir", 16}}));
  CStr version;
  bool touched = false;
  ASSERT_TRUE(Adv().FetchDirectoryListing("", version, touched));
  EXPECT_EQ(Str(version), Str(Storage().GetObjectEtag("0.dir", nullptr)));
  EXPECT_FALSE(touched);

  MakeDirectory("/Docs");
  const std::string marker = MarkerOf("/Docs");
  EXPECT_TRUE(IsMarker(marker)) << marker;
  EXPECT_EQ(Objects(), (std::map<std::string, int64_t>{{"0.dir", 16}, {"ROOT/" + marker + "/dir/Docs", 16}}));
  const std::vector<RecordingActivityLog::Line> lines = Log().LinesOfType(OperationType::CreateDir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].result, "OK");

  // An existing directory is left alone, and needs no write access for that.
  config_->bucketAccess.Set(1);
  const auto before = Objects();
  MakeDirectory("/Docs");
  EXPECT_EQ(Objects(), before);
  EXPECT_EQ(CatchKD([&] { MakeDirectory("/Other"); }).code, xAccessDenied);
  config_->bucketAccess.Set(3);

  Reopen();
  EXPECT_EQ(List(""), std::vector<std::string>{"Docs"});
  EXPECT_EQ(MarkerOf("/Docs"), marker);
  MakeDirectory("/Docs/Sub");
  EXPECT_TRUE(HasObject(marker + "/" + MarkerOf("/Docs/Sub") + "/dir/Sub"));

  Write("/file.txt", "x");
  struct Refusal {
    const char* path;
    int code;
    const char* message;  // null: not compared
  } refusals[] = {
      {"Docs", xInvalidPath, "Create Directory - invalid path: Docs"},
      {"/file.txt", xFileExists, nullptr},
      {"/Missing/Sub", xParentDirectoryNotFound, nullptr},
      {"", xAssertFailed, nullptr},
  };
  for (const Refusal& r : refusals) {
    const KDException e = CatchKD([&] { MakeDirectory(r.path); });
    EXPECT_EQ(e.code, r.code) << r.path;
    if (r.message) {
      EXPECT_EQ(Str(e.errorDetails), r.message);
    }
  }
}

TEST_P(AdvDiskTest, AFileIsAPointerNamingItsSizeAndOneDataObject) {
  config_->archiveFlag.Set(0);
  StartDisk();
  MakeDirectory("/Docs");
  const std::string docs = MarkerOf("/Docs");
  Write("/Docs/a_b-c.txt", "hello");
  const std::string first = MarkerOf("/Docs/a_b-c.txt");
  // The leaf is stored as it is; attributes carry the plaintext's MD5.
  const std::string pointer = docs + "/" + first + "/file/a_b-c.txt/5/0/md5-5d41402abc4b2a76b9719d911017c592";
  EXPECT_EQ(PointerOf("/Docs/a_b-c.txt"), pointer);
  EXPECT_EQ(Objects().at(pointer), 16);
  EXPECT_EQ(ObjectData("FILES/" + first + "/0"), "hello");

  // A new version: a new marker; the old objects go.
  Write("/Docs/a_b-c.txt", "hello again");
  const std::string second = MarkerOf("/Docs/a_b-c.txt");
  EXPECT_NE(second, first);
  EXPECT_FALSE(HasObject(pointer));
  EXPECT_FALSE(HasObject("FILES/" + first + "/0"));
  EXPECT_EQ(ObjectData("FILES/" + second + "/0"), "hello again");

  Write("/empty", "");
  EXPECT_EQ(Objects().at("FILES/" + MarkerOf("/empty") + "/0"), 0);
  const std::string empty = "ROOT/" + MarkerOf("/empty") + "/file/empty/0/0/";
  EXPECT_EQ(PointerOf("/empty").substr(0, empty.size()), empty);

  Reopen();
  EXPECT_EQ(Read("/Docs/a_b-c.txt"), "hello again");
  EXPECT_EQ(Str(Adv().GetFileObjectName("/Docs/a_b-c.txt")), "FILES/" + second + "/0");
  const KDException e = CatchKD([&] { Adv().GetFileObjectName("/Docs/none"); });
  EXPECT_EQ(e.code, xFileNotFound);
  EXPECT_EQ(Str(e.errorDetails), "File not found: /Docs/none");
}

TEST_P(AdvDiskTest, AttributesRewriteOnlyThePointer) {
  StartDisk();
  MakeDirectory("/d");
  Write("/d/f.txt", "content");
  const std::string data = "FILES/" + MarkerOf("/d/f.txt") + "/0";
  const std::string dirMarker = MarkerOf("/d");

  // Unchanged attributes: nothing written, nothing logged.
  const auto before = Objects();
  Log().Clear();
  Disk().SetAttributes("/d/f.txt", Disk().GetFileInfo("/d/f.txt")->attributes, 0);
  EXPECT_EQ(Objects(), before);
  EXPECT_TRUE(Log().LinesOfType(OperationType::SetAttr).empty());

  const CStr fileAttributes = Attributes({{"mtime", "1234"}, {"wattr", "32"}});
  Disk().SetAttributes("/d/f.txt", fileAttributes, 0);
  const std::string pointer = dirMarker + "/" + MarkerOf("/d/f.txt") + "/file/f.txt/7/0/mtime-1234-wattr-32";
  EXPECT_EQ(PointerOf("/d/f.txt"), pointer);
  const CStr dirAttributes = Attributes({{"mtime", "99"}});
  Disk().SetAttributes("/d", dirAttributes, 0);
  EXPECT_EQ(PointerOf("/d"), "ROOT/" + dirMarker + "/dir/d/mtime-99");
  // Only the two pointers changed names.
  std::map<std::string, int64_t> after = Objects();
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after.count(data));
  EXPECT_EQ(Log().LinesOfType(OperationType::SetAttr).size(), 2u);

  Reopen();
  EXPECT_EQ(Str(Disk().GetFileInfo("/d/f.txt")->attributes), Str(fileAttributes));
  EXPECT_EQ(Str(Disk().GetFileInfo("/d")->attributes), Str(dirAttributes));
  EXPECT_EQ(Read("/d/f.txt"), "content");  // the directory kept its marker, so its children

  Disk().SetAttributes("", dirAttributes, 0);  // the root is left alone
  const KDException e = CatchKD([&] { Disk().SetAttributes("/d/none", fileAttributes, 0); });
  EXPECT_EQ(e.code, xFileNotFound);
  EXPECT_EQ(Str(e.errorDetails), "Path: /d/none");
}

// ---- listings

TEST_P(AdvDiskTest, OfEntriesSharingANameOnlyTheNewestKeepsIt) {
  StartDisk();
  MakeDirectory("/a");
  const std::string a = MarkerOf("/a");
  // Written in marker order: the last is the newest by time or, within one second, by
  // marker.
  PutFile(a, TestMarker('1'), "x.txt", "v1");
  PutFile(a, TestMarker('2'), "x.txt", "v2");
  PutFile(a, TestMarker('3'), "x.txt", "v3");
  PutFile(a, TestMarker('4'), "README", "r1");
  PutFile(a, TestMarker('5'), "README", "r2");
  Reopen();
  const std::set<std::string> expected{"x.txt", "x-" + TestMarker('1') + ".txt", "x-" + TestMarker('2') + ".txt",
                                       "README", "README-" + TestMarker('4')};
  EXPECT_EQ(ListSet("/a"), expected);
  EXPECT_EQ(Read("/a/x.txt"), "v3");
  EXPECT_EQ(Read("/a/x-" + TestMarker('1') + ".txt"), "v1");
  EXPECT_EQ(Read("/a/README-" + TestMarker('4')), "r1");
  // Renamed in storage: the old names are gone, the markers kept.
  EXPECT_FALSE(HasObject(a + "/" + TestMarker('1') + "/file/x.txt/2/0"));
  EXPECT_TRUE(HasObject(a + "/" + TestMarker('1') + "/file/x-" + TestMarker('1') + ".txt/2/0"));
  const auto settled = Objects();
  Reopen();
  EXPECT_EQ(ListSet("/a"), expected);
  EXPECT_EQ(Objects(), settled);
}

TEST_P(AdvDiskTest, TwoPointersOfOneEntryAreOneEntry) {
  // What an attribute change or a move leaves when it stops between its two steps.
  StartDisk();
  MakeDirectory("/a");
  const std::string a = MarkerOf("/a");
  const std::string m = TestMarker('6');
  PutFile(a, m, "y.txt", "yy");
  const std::string older = a + "/" + m + "/file/y.txt/2/0";
  PutObject(a + "/" + m + "/file/y.txt/2/0/mtime-5", std::string(16, 'p'));
  Reopen();
  EXPECT_EQ(List("/a"), std::vector<std::string>{"y.txt"});  // never renamed aside
  EXPECT_EQ(Disk().GetFileInfo("/a/y.txt")->GetMTime(0), 5);
  EXPECT_EQ(Read("/a/y.txt"), "yy");
  // The older is deleted when the storage's times tell it (s3rver's within one second do not).
  if (InMemory(GetParam())) {
    EXPECT_FALSE(HasObject(older));
  }
}

TEST_P(AdvDiskTest, AnotherComputersChangesShowOnceTheCachesExpire) {
  StartDisk();
  Disk().Directories().SetNotifyDelay(0);
  MakeDirectory("/shared");
  Write("/shared/doc.txt", "mine");
  EXPECT_EQ(Read("/shared/doc.txt"), "mine");
  const std::string folder = MarkerOf("/shared");
  const std::string mine = MarkerOf("/shared/doc.txt");
  const std::string myPointer = PointerOf("/shared/doc.txt");
  const std::string folderPointer = PointerOf("/shared");
  // Another computer rewrites doc.txt (a new marker), adds a file and publishes both by
  // rewriting the folder's pointer.
  const std::string rewritten = TestMarker('8');
  PutFile(folder, rewritten, "doc.txt", "theirs");
  Storage().DeleteFile(myPointer.c_str());
  Storage().DeleteFile(GetObjectNameForFile(mine.c_str(), 0).c_str());
  PutFile(folder, TestMarker('9'), "new.txt", "their new file");
  PutObject(folderPointer, "rewritten pointer");

  Disk().ExpireDirectoryCache();
  EXPECT_EQ(ListSet("/shared"), (std::set<std::string>{"doc.txt", "new.txt"}));
  EXPECT_EQ(MarkerOf("/shared/doc.txt"), rewritten);
  Disk().ExpireFileCache();  // the copy is checked against the marker listed now
  EXPECT_EQ(Read("/shared/doc.txt"), "theirs");
  EXPECT_EQ(Read("/shared/new.txt"), "their new file");
}

// The paths of the directory cache's flushes, in order.
class FlushedPaths : public IObserver<KestrelStringArray, int> {
 public:
  void Notify(int, std::unique_ptr<KestrelStringArray> paths) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < paths->Count(); i++) paths_.emplace_back((*paths)[i]->c_str());
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> paths_;  // guarded by lock_
};

// A process killed after it stored a pointer and before its cached listing held it (an
// interrupted upload of the write-back queue or of a folder sync) leaves the key of a
// running disk in its cache: the next start fetches the cached listings again. After a
// clean stop they are trusted as before. A listing that changed meanwhile is announced, as
// the write would have been.
TEST_P(AdvDiskTest, AfterAnUncleanStopCachedListingsAreFetchedAgain) {
  if (InMemory(GetParam())) GTEST_SKIP() << "the bucket in memory goes with its disk";
  StartDisk();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    const std::string folder = killed ? "/killed" : "/stopped";
    MakeDirectory(folder);
    Write(folder + "/old.txt", "old");
    EXPECT_EQ(ListSet(folder), std::set<std::string>{"old.txt"});
    const std::string marker = MarkerOf(folder);
    const std::string cacheDB = std::string(config_->GetCachePath().c_str()) + CacheDB::kFileName;
    manager_->Stop();
    if (killed) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(cacheDB.c_str(), &db), SQLITE_OK);
      const std::string sql =
          std::string("insert or replace into keyvalues (key, value) values ('") + kDiskRunningKey + "', '1');";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    StartDisk();
    FlushedPaths flushed;
    Disk().Directories().FlushObservers().AddObserver(&flushed, 0);
    // Stored by the process before it ended, after its listing was cached.
    PutFile(marker, TestMarker(killed ? 'b' : 'a'), "late.txt", "late");
    const std::set<std::string> expected =
        killed ? std::set<std::string>{"late.txt", "old.txt"} : std::set<std::string>{"old.txt"};
    EXPECT_EQ(ListSet(folder), expected);
    // What the ended process stored but never announced is announced now, so that other
    // computers look again.
    Disk().Directories().FlushDirtyDirectories();
    EXPECT_EQ(flushed.Paths(), killed ? std::vector<std::string>{folder} : std::vector<std::string>{});
    Disk().Directories().FlushObservers().RemoveObserver(&flushed);
  }
}

// The notes of rewrites that a process left when it ended (killed between the note and
// the removal of the old entry) are resolved when the disk starts again: where the new
// pointer landed the old entry is retired; where it never landed the note goes and the
// old entry stays the file.
TEST_P(AdvDiskTest, ANextStartResolvesTheNotesOfInterruptedRewrites) {
  if (InMemory(GetParam())) GTEST_SKIP() << "the bucket in memory goes with its disk";
  StartDisk();
  // The writes stand for a writer stopped before it archived the old version.
  config_->archiveConfig.archiveUpdated.Set(false);
  MakeDirectory("/a");
  Write("/a/landed.bin", "first");
  const std::string oldMarker = MarkerOf("/a/landed.bin");
  const std::string oldPointer = PointerOf("/a/landed.bin");
  const std::string oldData = "FILES/" + oldMarker + "/0";
  const std::string pointerBytes = ObjectData(oldPointer), dataBytes = ObjectData(oldData);
  Write("/a/landed.bin", "second");
  const std::string newMarker = MarkerOf("/a/landed.bin");
  PutObject(oldPointer, pointerBytes);
  PutObject(oldData, dataBytes);
  Write("/a/lost.bin", "kept");
  const std::string keptPointer = PointerOf("/a/lost.bin");
  const std::map<std::string, std::string> notes = {
      {"replacing:" + newMarker, oldMarker + " /a/landed.bin"},
      {"replacing:" + std::string(32, 'c'), MarkerOf("/a/lost.bin") + " /a/lost.bin"}};
  const std::string cacheDB = std::string(config_->GetCachePath().c_str()) + CacheDB::kFileName;
  manager_->Stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cacheDB.c_str(), &db), SQLITE_OK);
  for (const auto& [key, value] : notes) {
    const std::string sql = "insert into keyvalues (key, value) values ('" + key + "', '" + value + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);

  // The disk keeps replaced versions: the old one goes to the archive, as its write would
  // have put it.
  config_->archiveConfig.archiveUpdated.Set(true);
  StartDisk();
  EXPECT_FALSE(HasObject(oldPointer)) << "retired at the start";
  EXPECT_TRUE(HasObject(oldData)) << "archived";
  const std::vector<std::string> archived = List("/~VersionArchive/a");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(Read("/~VersionArchive/a/" + archived[0]), "first");
  for (const auto& [key, value] : notes) {
    CStr left;
    EXPECT_FALSE(Disk().Database().GetKeyValue(key.c_str(), left)) << key;
  }
  EXPECT_TRUE(HasObject(keptPointer));
  EXPECT_EQ(ListSet("/a"), (std::set<std::string>{"landed.bin", "lost.bin"}));
  EXPECT_EQ(Read("/a/landed.bin"), "second");
  EXPECT_EQ(Read("/a/lost.bin"), "kept");
}

TEST_P(AdvDiskTest, ListingsSkipNamesThatDoNotParse) {
  StartDisk();
  MakeDirectory("/a");
  const std::string a = MarkerOf("/a");
  Write("/a/good.txt", "g");
  PutObject(a + "/" + TestMarker('1') + "/file/no-size", "p");
  PutObject(a + "/" + TestMarker('2') + "/file/bad-attributes/1/0/a-b-c", "p");
  Reopen();
  EXPECT_EQ(List("/a"), std::vector<std::string>{"good.txt"});
}

TEST_P(AdvDiskTest, AVanishedDirectoryPointerMeansNoListing) {
  StartDisk();
  MakeDirectory("/gone");
  Write("/gone/f.txt", "f");
  const std::string pointer = PointerOf("/gone");
  Storage().DeleteFile(pointer.c_str());  // by another computer, behind the caches' back
  CStr version;
  bool touched = false;
  EXPECT_EQ(Adv().FetchDirectoryListing("/gone", version, touched), nullptr);
  EXPECT_EQ(Disk().GetFileInfo("/gone"), nullptr);  // the parent was listed again
  EXPECT_TRUE(Adv().FetchDirectoryObject("/gone", true, version, nullptr));
}

TEST_P(AdvDiskTest, AWriteIntoAFolderAnotherComputerDeletedFailsAndLeavesNothing) {
  StartDisk();
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  for (const Case& c : std::vector<Case>{{"file", [this] { Write("/c/new.txt", "new"); }},
                                         {"folder", [this] { MakeDirectory("/c/sub"); }}}) {
    SCOPED_TRACE(c.what);
    MakeDirectory("/c");
    Write("/c/old.txt", "old");
    const std::string folder = MarkerOf("/c");
    const std::string data = GetObjectNameForFile(MarkerOf("/c/old.txt").c_str(), 0).c_str();
    // Another computer deletes /c whole; this disk's cached listings still show it.
    for (const auto& [name, size] : Objects())
      if (name.rfind(folder + "/", 0) == 0 || name == PointerOf("/c") || name == data)
        Storage().DeleteFile(name.c_str());
    ASSERT_TRUE(PathExists(Disk(), "/c"));
    const std::map<std::string, int64_t> before = Objects();

    const KDException e = CatchKD(c.write);
    EXPECT_EQ(e.code, xParentDirectoryNotFound) << e.errorDetails.c_str();
    EXPECT_EQ(Objects(), before);            // the new pointer and data went again
    EXPECT_FALSE(PathExists(Disk(), "/c"));  // the stale listing was forgotten
    MakeDirectory("/c");                     // made again, the folder takes the write
    c.write();
    Disk().ExpireDirectoryCache();
    EXPECT_EQ(List("/c").size(), 1u);
    Disk().DeleteDirectoryTree("/c", nullptr, 0, nullptr);
  }
}

// ---- keys

TEST_P(AdvDiskTest, APasswordWithoutKeyFileStoresNothingUntilTheKeyFileIsWritten) {
  if (!InMemory(GetParam())) {
    StartDisk();
    Write("/before.txt", "plain");
    manager_->Stop();
  }
  config_->encryptionKey.Set("pw");
  StartDisk();
  if (!InMemory(GetParam())) {
    EXPECT_EQ(Read("/before.txt"), "plain");  // reads go on
  }
  List("");
  const auto before = Objects();
  const KDException refused = CatchKD([&] { Write("/new.txt", "secret"); });
  EXPECT_EQ(refused.code, xUnknownEncryptionKey);
  EXPECT_EQ(Objects(), before);

  Adv().ChangeBucketPassword("", "pw", false, nullptr);
  ASSERT_TRUE(HasObject("0.key"));
  EXPECT_EQ(ObjectData("0.key").find("<keyfile>"), std::string::npos);  // stored encrypted
  Write("/new.txt", "secret");
  EXPECT_NE(ObjectData("FILES/" + MarkerOf("/new.txt") + "/0"), "secret");

  const CStr keyTag = Storage().GetObjectEtag("0.key", nullptr);
  EXPECT_EQ(CatchKD([&] { Adv().ChangeBucketPassword("wrong", "other", false, nullptr); }).code,
            xIncorrectBucketPassword);
  EXPECT_EQ(Str(Storage().GetObjectEtag("0.key", nullptr)), Str(keyTag));

  Reopen();  // on s3rver a fresh disk object, which loads the key file
  EXPECT_EQ(Read("/new.txt"), "secret");
  if (!InMemory(GetParam())) {
    EXPECT_EQ(Read("/before.txt"), "plain");
  }
  Write("/later.txt", "also secret");
  EXPECT_EQ(Read("/later.txt"), "also secret");
}

TEST_P(AdvDiskTest, EncryptedNamesReadOnlyWithTheirMarker) {
  config_->encryptionKey.Set("pw");
  StartDisk();
  Adv().ChangeBucketPassword("", "pw", true, nullptr);  // a new disk: names encrypted from now on
  MakeDirectory("/Docs");
  const std::string sixteen = "0123456789abcdef";
  const std::string seventeen = "0123456789abcdefg";
  Write("/Docs/" + sixteen, "16");
  Write("/Docs/" + seventeen, "17");
  Write("/Docs/again", "a");
  for (const auto& [name, size] : Objects()) EXPECT_EQ(name.find("Docs"), std::string::npos) << name;
  // The name field: Base64 of whole cipher blocks, '_' as pad.
  struct Case {
    std::string leaf;
    size_t length;
    const char* end;
  } cases[] = {{sixteen, 24, "=="}, {seventeen, 44, "="}};
  for (const Case& c : cases) {
    std::string field = PointerOf("/Docs/" + c.leaf);
    field = field.substr(2 * kStandardMarkerLength + 7);  // past "<m>/<m>/file/"
    field = field.substr(0, field.find('/'));
    EXPECT_EQ(field.size(), c.length) << c.leaf;
    EXPECT_EQ(field.substr(c.length - std::strlen(c.end)), std::string(std::strlen(c.end), '_'));
  }
  Reopen();
  EXPECT_EQ(List(""), std::vector<std::string>{"Docs"});
  EXPECT_EQ(ListSet("/Docs"), (std::set<std::string>{sixteen, seventeen, "again"}));
  EXPECT_EQ(Read("/Docs/" + seventeen), "17");
}

// ---- moves, copies, deletes, imports

TEST_P(AdvDiskTest, MovingADirectoryRewritesItsPointerAndNothingBelow) {
  StartDisk();
  MakeDirectory("/src");
  const std::string src = MarkerOf("/src");
  // Files put directly: 1,000 in memory, fewer on s3rver.
  const int files = InMemory(GetParam()) ? 1000 : 40;
  for (int i = 0; i < files; i++)
    PutFile(src, std::string(24, 'a') + std::to_string(10000000 + i), "f" + std::to_string(i) + ".txt", "data");
  Reopen();
  ASSERT_EQ(List("/src").size(), size_t(files));
  std::mutex writtenLock;
  std::vector<std::string> written;  // guarded by writtenLock (the caches write too)
  if (InMemory(GetParam()))
    MemoryStorage().OnWriteStart([&](const std::string& name) {
      std::lock_guard<std::mutex> guard(writtenLock);
      written.push_back(name);
    });
  const auto before = Objects();

  Move("/src", "/dst");
  if (InMemory(GetParam())) MemoryStorage().OnWriteStart(nullptr);

  std::map<std::string, int64_t> after = Objects();
  std::vector<std::string> gone, added;
  for (const auto& [name, size] : before)
    if (!after.count(name)) gone.push_back(name);
  for (const auto& [name, size] : after)
    if (!before.count(name)) added.push_back(name);
  EXPECT_EQ(gone, std::vector<std::string>{"ROOT/" + src + "/dir/src"});
  EXPECT_EQ(added, std::vector<std::string>{"ROOT/" + src + "/dir/dst"});
  // Besides the new pointer and the move's note (gone again), at most the root's version
  // was touched.
  std::lock_guard<std::mutex> guard(writtenLock);
  for (const std::string& name : written)
    EXPECT_TRUE(name == "ROOT/" + src + "/dir/dst" || name == "0.dir" || name == "MOVES/" + src + "/ROOT/ROOT") << name;

  Reopen();
  EXPECT_EQ(List(""), std::vector<std::string>{"dst"});
  EXPECT_EQ(List("/dst").size(), size_t(files));
  EXPECT_EQ(Read("/dst/f7.txt"), "data");

  // Onto an existing directory the trees merge, entry by entry.
  MakeDirectory("/m1");
  Write("/m1/f.txt", "f");
  MakeDirectory("/m2");
  Write("/m2/g.txt", "g");
  Move("/m1", "/m2");
  EXPECT_EQ(ListSet("/m2"), (std::set<std::string>{"f.txt", "g.txt"}));
  EXPECT_EQ(Disk().GetFileInfo("/m1"), nullptr);
  EXPECT_EQ(Read("/m2/f.txt"), "f");
}

TEST_P(AdvDiskTest, FileMovesKeepTheMarkerAndCopiesGetANewOne) {
  StartDisk();
  MakeDirectory("/a");
  MakeDirectory("/b");
  Write("/a/f.txt", "moved");
  const std::string marker = MarkerOf("/a/f.txt");
  Move("/a/f.txt", "/b/f.txt");
  EXPECT_EQ(MarkerOf("/b/f.txt"), marker);
  EXPECT_TRUE(List("/a").empty());
  EXPECT_TRUE(HasObject("FILES/" + marker + "/0"));

  Copy("/b/f.txt", "/a/copy.txt");
  EXPECT_NE(MarkerOf("/a/copy.txt"), marker);

  // Onto a file: the target is kept as a version once the moved entry stands.
  archiveTime_ = 1700000500;
  UseArchiveClock();
  Write("/b/old.txt", "old");
  Move("/b/f.txt", "/b/old.txt");
  Reopen();
  EXPECT_EQ(Read("/b/old.txt"), "moved");
  EXPECT_EQ(List("/b"), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(Read("/~VersionArchive/b/ARCHIVE1700000500-old.txt"), "old");
  EXPECT_EQ(Read("/a/copy.txt"), "moved");

  MakeDirectory("/b/dir");
  KDException e = CatchKD([&] { Move("/a/copy.txt", "/b/dir"); });
  EXPECT_EQ(e.code, xFileExists);
  EXPECT_EQ(Str(e.errorDetails), "Can't overwrite directory /b/dir with file /a/copy.txt");
  e = CatchKD([&] { Move("/b/dir", "/a/copy.txt"); });
  EXPECT_EQ(e.code, xFileExists);
  EXPECT_EQ(Str(e.errorDetails), "Can't overwrite file /a/copy.txt with directory /b/dir");
}

TEST_P(AdvDiskTest, ADeleteRemovesThePointerOrKeepsTheDataAsAVersion) {
  archiveTime_ = 1700000700;
  StartDisk();
  UseArchiveClock();
  MakeDirectory("/docs");
  Write("/docs/a.txt", "kept");
  std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo("/docs/a.txt");
  const std::string marker = entry->marker;
  Delete("/docs/a.txt");
  EXPECT_TRUE(List("/docs").empty());
  EXPECT_TRUE(HasObject("FILES/" + marker + "/0"));
  const std::string archived = "/~VersionArchive/docs/ARCHIVE1700000700-a.txt";
  std::unique_ptr<DirectoryEntry> version = Disk().GetFileInfo(archived.c_str());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->marker, marker);
  EXPECT_EQ(version->GetBTime(0), entry->modifiedTime);
  Reopen();
  EXPECT_EQ(Read(archived), "kept");

  config_->archiveFlag.Set(0);
  Write("/docs/b.txt", "gone");
  const std::string b = MarkerOf("/docs/b.txt");
  const auto before = Objects();
  Delete("/docs/b.txt");
  const auto after = Objects();
  EXPECT_EQ(after.size() + 2, before.size());
  EXPECT_FALSE(HasObject("FILES/" + b + "/0"));

  const std::string dirPointer = PointerOf("/docs");
  Delete("/docs");
  EXPECT_FALSE(HasObject(dirPointer));
}

TEST_P(AdvDiskTest, AnImportTakesAFileOverOnce) {
  StartDisk();
  IConverterDestination& destination = Adv();  // as the converter sees the disk
  destination.CreateDirectory("/imp", 0);
  destination.SetAttributes("/imp", Attributes({{"mtime", "7"}}), 0);
  PutObject("legacy/x.txt", "legacy bytes");  // an object of the disk being converted
  DirectoryEntry source("/imp/x.txt", false, 12, 0, 0);
  source.attributes = Attributes({{"mtime", "42"}});
  destination.ImportFile(source, "legacy/x.txt", &Storage(), nullptr);
  EXPECT_EQ(Read("/imp/x.txt"), "legacy bytes");
  EXPECT_EQ(Disk().GetFileInfo("/imp/x.txt")->GetMTime(0), 42);
  EXPECT_EQ(Disk().GetFileInfo("/imp")->GetMTime(0), 7);

  const int writes = InMemory(GetParam()) ? MemoryStorage().Writes() : 0;
  const auto before = Objects();
  destination.ImportFile(source, "legacy/x.txt", &Storage(), nullptr);
  if (InMemory(GetParam())) {
    EXPECT_EQ(MemoryStorage().Writes(), writes);
  }
  EXPECT_EQ(Objects(), before);

  DirectoryEntry bad("/imp/\xff.txt", false, 1, 0, 0);
  const KDException e = CatchKD([&] { destination.ImportFile(bad, "legacy/x.txt", &Storage(), nullptr); });
  EXPECT_EQ(e.code, xInvalidFilename);
  EXPECT_EQ(Str(e.errorDetails), "Path contains invalid UTF8 characters: /imp/\xff.txt");
}

// ---- the version archive

TEST_P(AdvDiskTest, OverwrittenVersionsAreArchivedUnderTheirTime) {
  archiveTime_ = 1700000100;
  StartDisk();
  UseArchiveClock();
  MakeDirectory("/docs");
  Write("/docs/a.txt", "v1");
  Write("/docs/a.txt", "v2");
  const std::string archived = "/~VersionArchive/docs/ARCHIVE1700000100-a.txt";
  EXPECT_EQ(ListSet("/~VersionArchive/docs"), (std::set<std::string>{"ARCHIVE1700000100-a.txt"}));
  EXPECT_EQ(Read(archived), "v1");
  // The companion takes the time of its file, once; a later one the time then.
  archiveTime_ += 5;
  Write("/docs/._a.txt", "c1");
  Write("/docs/._a.txt", "c2");
  archiveTime_ += 1;
  Write("/docs/._a.txt", "c3");
  EXPECT_EQ(
      ListSet("/~VersionArchive/docs"),
      (std::set<std::string>{"ARCHIVE1700000100-a.txt", "._ARCHIVE1700000100-a.txt", "._ARCHIVE1700000106-a.txt"}));
  EXPECT_EQ(Read("/~VersionArchive/docs/._ARCHIVE1700000100-a.txt"), "c1");
  Reopen();
  EXPECT_EQ(Read(archived), "v1");
  EXPECT_EQ(Read("/docs/a.txt"), "v2");
}

TEST_P(AdvDiskTest, TheEleventhVersionDeletesTheOldest) {
  StartDisk();
  UseArchiveClock();
  Write("/f.txt", "v0");
  std::vector<std::string> markers;
  for (int i = 1; i <= 11; i++) {
    markers.push_back(MarkerOf("/f.txt"));
    archiveTime_ = 1700001000 + i;
    Write("/f.txt", "v" + std::to_string(i));
  }
  std::set<std::string> expected;
  for (int i = 2; i <= 11; i++) expected.insert("ARCHIVE" + std::to_string(1700001000 + i) + "-f.txt");
  EXPECT_EQ(ListSet("/~VersionArchive"), expected);
  EXPECT_FALSE(HasObject("FILES/" + markers[0] + "/0"));
  EXPECT_TRUE(HasObject("FILES/" + markers[1] + "/0"));
  EXPECT_EQ(Read("/~VersionArchive/ARCHIVE1700001002-f.txt"), "v1");
}

TEST_P(AdvDiskTest, ArchiveCleanupExpiresVersionsAndRemovesEmptiedFolders) {
  StartDisk();
  UseArchiveClock();
  MakeDirectory("/docs");
  MakeDirectory("/docs/sub");
  for (const char* path : {"/docs/sub/a.txt", "/docs/b.txt"}) {
    for (int i = 0; i < 3; i++) {
      archiveTime_++;
      Write(path, "v" + std::to_string(i));
    }
  }
  // a's versions at ...02 and ...03, b's at ...05 and ...06.
  EXPECT_EQ(List("/~VersionArchive/docs/sub").size(), 2u);

  // Old versions go, but for the newest of each file.
  config_->archiveCleanupConfig.minArchiveCount.Set(1);
  archiveTime_ = 1700000100;
  Disk().ArchiveCleanup(0);
  EXPECT_EQ(ListSet("/~VersionArchive/docs/sub"), (std::set<std::string>{"ARCHIVE1700000003-a.txt"}));
  EXPECT_EQ(ListSet("/~VersionArchive/docs"), (std::set<std::string>{"sub", "ARCHIVE1700000006-b.txt"}));
  EXPECT_EQ(Disk().ReadLastArchiveTime(), 1700000100);

  // Without a minimum, only what was archived in this very second stays; emptied folders go.
  config_->archiveCleanupConfig.minArchiveCount.Set(0);
  Write("/docs/b.txt", "v3");
  Disk().ArchiveCleanup(0);
  EXPECT_EQ(ListSet("/~VersionArchive/docs"), (std::set<std::string>{"ARCHIVE1700000100-b.txt"}));

  archiveTime_ += 1;
  Disk().ArchiveCleanup(0);
  EXPECT_TRUE(List("/~VersionArchive").empty());
  EXPECT_EQ(Disk().ReadLastArchiveTime(), 1700000101);
  Reopen();
  EXPECT_TRUE(List("/~VersionArchive").empty());
  EXPECT_EQ(Read("/docs/sub/a.txt"), "v2");
}

// Regression: a version archived in the same second as the one before took its name,
// and a later listing renamed one of the two out of its file's versions.
TEST_P(AdvDiskTest, VersionsArchivedInOneSecondKeepNamesOfTheirOwn) {
  StartDisk();
  UseArchiveClock();
  MakeDirectory("/docs");
  for (const char* version : {"v1", "v2", "v3", "v4"}) Write("/docs/a.txt", version);
  const std::map<std::string, std::string> expected = {
      {"ARCHIVE1700000000-a.txt", "v1"}, {"ARCHIVE1700000001-a.txt", "v2"}, {"ARCHIVE1700000002-a.txt", "v3"}};
  for (const bool reopened : {false, true}) {
    if (reopened) Reopen();
    std::map<std::string, std::string> found;
    for (const std::string& name : List("/~VersionArchive/docs")) {
      bool companion = false;
      int64_t time = 0;
      CStr file;
      EXPECT_TRUE(ParseArchiveFileName(name.c_str(), companion, time, &file)) << name;
      EXPECT_EQ(Str(file), "a.txt") << name;
      found[name] = Read("/~VersionArchive/docs/" + name);
    }
    EXPECT_EQ(found, expected) << (reopened ? "listed anew" : "cached");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AdvDiskTest,
                         ::testing::Values(Backend::kFormat20Memory, Backend::kFormat20S3, Backend::kFormat20CF),
                         BackendName);

// ---- on the bucket in memory, whose object times a test sets

class AdvMemoryTest : public AdvDiskTest {};

TEST_P(AdvMemoryTest, PointersOfOneEntryWithEqualTimesAreBothKept) {
  // Which of the two is older the storage cannot tell: its writer may still be between
  // its two steps, so neither is deleted.
  StartDisk();
  MakeDirectory("/a");
  const std::string a = MarkerOf("/a");
  const std::string m = TestMarker('7');
  PutFile(a, m, "y.txt", "yy");
  const std::string first = a + "/" + m + "/file/y.txt/2/0";
  const std::string second = first + "/mtime-5";
  PutObject(second, std::string(16, 'p'));
  MemoryStorage().SetModified(first, 1700005000);
  MemoryStorage().SetModified(second, 1700005000);
  Reopen();
  EXPECT_EQ(List("/a"), std::vector<std::string>{"y.txt"});
  EXPECT_EQ(Read("/a/y.txt"), "yy");
  EXPECT_TRUE(HasObject(first));
  EXPECT_TRUE(HasObject(second));
}

// Another computer deletes a folder while a write into it stores its pointer, and this
// computer's listings learn of it before the write checks the folder: the write fails
// and takes its pointer and data along.
TEST_P(AdvMemoryTest, AWriteWhoseFolderVanishesAsItsPointerLandsLeavesNothing) {
  StartDisk();
  MakeDirectory("/c");
  MakeDirectory("/c/d");
  const std::string d = MarkerOf("/c/d");
  const std::vector<std::string> deleted = {PointerOf("/c"), PointerOf("/c/d")};
  std::map<std::string, int64_t> expected = Objects();
  for (const std::string& name : deleted) expected.erase(name);
  std::atomic<bool> gone{false};
  MemoryStorage().OnWriteStart([&](const std::string& name) {
    if (name.rfind(d + "/", 0) != 0 || gone.exchange(true)) return;
    for (const std::string& folder : deleted) MemoryStorage().Remove(folder);
    Disk().Directories().InvalidateTree("");
  });
  const KDException e = CatchKD([&] { Write("/c/d/new.txt", "new"); });
  MemoryStorage().OnWriteStart(nullptr);
  ASSERT_TRUE(gone);
  EXPECT_EQ(e.code, xParentDirectoryNotFound) << e.errorDetails.c_str();
  EXPECT_EQ(Objects(), expected);
  EXPECT_FALSE(PathExists(Disk(), "/c"));
}

// A rewrite cut off between its new pointer and the removal of the old one leaves both
// under one name, and storage keeps their times to the second: the version written last
// keeps the name, as the times its markers were made tell.
TEST_P(AdvMemoryTest, OfAFileRewrittenWithinOneSecondTheLastWriteKeepsTheName) {
  StartDisk();
  MakeDirectory("/a");
  std::vector<std::pair<std::string, std::string>> left;  // objects of the older versions
  for (int i = 0; i < 8; i++) {
    Write("/a/x.bin", "version " + std::to_string(i));
    const std::string pointer = PointerOf("/a/x.bin");
    const std::string data = "FILES/" + MarkerOf("/a/x.bin") + "/0";
    for (const std::string& name : {pointer, data}) left.emplace_back(name, ObjectData(name));
  }
  for (const auto& [name, bytes] : left) {
    PutObject(name, bytes);
    MemoryStorage().SetModified(name, 1700005000);
  }
  Reopen();
  EXPECT_EQ(Read("/a/x.bin"), "version 7");
  EXPECT_EQ(ListSet("/a").size(), 8u);  // the others renamed aside

  // Markers made across a change of their time's low byte (little-endian in the marker).
  const std::string a = MarkerOf("/a");
  PutFile(a, Str(NewMarker(0x655555ff, 0xfffff0)), "y.txt", "older");
  PutFile(a, Str(NewMarker(0x65555600, 0x000010)), "y.txt", "newer");
  for (const auto& [name, size] : Objects())
    if (name.find("/y.txt/") != std::string::npos) MemoryStorage().SetModified(name, 1700005000);
  Reopen();
  EXPECT_EQ(Read("/a/y.txt"), "newer");
}

// A process stopped between a rewrite's new pointer and the removal of the old one
// leaves both under one name. With the note of the replacement in its cache, the next
// start retires the old entry. Any computer also reads the replaced marker from the new
// pointer: it leaves the old entry out while the write may still be under way and
// retires it once the new pointer is an hour old; neither is renamed aside. Where the
// disk keeps replaced versions of the path the retired version goes to the archive, as
// the write would have put it. Two writes that replaced nothing of each other (two
// computers) rename the older aside.
TEST_P(AdvMemoryTest, AnInterruptedRewriteLeavesNoDuplicateName) {
  StartDisk();
  MakeDirectory("/a");
  enum class Left {
    kNoted,
    kNamedRecently,
    kNamedAnHourAgo,
    kOtherWriter,
    kNamedVersionsKept,
    kNamedAnHourAgoVersionsKept,
    kNotedVersionsKept
  };
  const struct {
    const char* what;
    Left left;
    const char* leaf;
  } cases[] = {
      {"noted here", Left::kNoted, "x.bin"},
      {"named by the new pointer, just written", Left::kNamedRecently, "y.bin"},
      {"named by the new pointer, an hour ago", Left::kNamedAnHourAgo, "z.bin"},
      {"written by another computer", Left::kOtherWriter, "w.bin"},
      {"named by the new pointer, versions kept", Left::kNamedVersionsKept, "v.bin"},
      {"named by the new pointer an hour ago, versions kept", Left::kNamedAnHourAgoVersionsKept, "t.bin"},
      {"noted here, versions kept", Left::kNotedVersionsKept, "u.bin"},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool kept = c.left == Left::kNamedVersionsKept || c.left == Left::kNamedAnHourAgoVersionsKept ||
                      c.left == Left::kNotedVersionsKept;
    // Set after the writes, which stand for a writer stopped before it retired the old version.
    config_->archiveConfig.archiveUpdated.Set(false);
    const std::string folder = kept ? std::string("/kept-") + c.leaf : "/a";
    const std::string path = folder + "/" + c.leaf;
    if (kept) {
      MakeDirectory(folder);
    } else {
      names.insert(c.leaf);
    }
    Write(path, "first");
    const std::string oldMarker = MarkerOf(path);
    const std::string oldPointer = PointerOf(path);
    const std::string oldData = "FILES/" + oldMarker + "/0";
    const std::string pointerBytes = ObjectData(oldPointer), dataBytes = ObjectData(oldData);
    if (c.left == Left::kOtherWriter) {
      PutFile(MarkerOf("/a"), TestMarker('9'), c.leaf, "second");
      MemoryStorage().SetModified(oldPointer, 1);  // the older of the two
      Reopen();
      names.insert(std::string(MakeDuplicateName(path.c_str(), oldMarker.c_str()).View()).substr(3));
      EXPECT_EQ(ListSet("/a"), names);
      EXPECT_EQ(Read(path), "second");
      continue;
    }
    Write(path, "second");
    const std::string newMarker = MarkerOf(path);
    const std::string newPointer = PointerOf(path);
    // As the write left storage and the cache when its process ended before the old
    // objects went.
    PutObject(oldPointer, pointerBytes);
    PutObject(oldData, dataBytes);
    if (c.left == Left::kNoted || c.left == Left::kNotedVersionsKept)
      Disk().Database().AddUpdateKeyValue(("replacing:" + newMarker).c_str(), (oldMarker + " " + path).c_str());
    // Storage times as storage gives them: the new pointer is the later.
    const bool anHourAgo = c.left == Left::kNamedAnHourAgo || c.left == Left::kNamedAnHourAgoVersionsKept;
    const int64_t stored = GetCurrentTime() - (anHourAgo ? KestrelDiskAdv::kReplacedKeepSeconds + 60 : 0);
    MemoryStorage().SetModified(newPointer, stored);
    MemoryStorage().SetModified(oldPointer, stored - 5);
    config_->archiveConfig.archiveUpdated.Set(kept);
    Reopen();
    EXPECT_EQ(Read(path), "second");
    if (c.left == Left::kNamedVersionsKept) {  // the setting is the disk's: these rows come last
      // Left out while its writer may still be archiving it.
      EXPECT_EQ(ListSet(folder), (std::set<std::string>{c.leaf}));
      EXPECT_TRUE(HasObject(oldPointer));
      EXPECT_TRUE(List("/~VersionArchive" + folder).empty());
      continue;
    }
    if (c.left == Left::kNotedVersionsKept || c.left == Left::kNamedAnHourAgoVersionsKept) {
      // The writer's note, or the hour gone by, retires the old version into the archive,
      // as the write would have.
      EXPECT_EQ(ListSet(folder), (std::set<std::string>{c.leaf}));
      EXPECT_FALSE(HasObject(oldPointer));
      EXPECT_TRUE(HasObject(oldData));
      const std::vector<std::string> archived = List("/~VersionArchive" + folder);
      ASSERT_EQ(archived.size(), 1u);
      EXPECT_EQ(Read("/~VersionArchive" + folder + "/" + archived[0]), "first");
      CStr note;
      EXPECT_FALSE(Disk().Database().GetKeyValue(("replacing:" + newMarker).c_str(), note));
      continue;
    }
    EXPECT_EQ(ListSet("/a"), names);
    const bool retired = c.left != Left::kNamedRecently;
    EXPECT_EQ(HasObject(oldPointer), !retired);
    EXPECT_EQ(HasObject(oldData), !retired);
    CStr note;
    EXPECT_FALSE(Disk().Database().GetKeyValue(("replacing:" + newMarker).c_str(), note));
  }
}

// A rewrite of another computer stopped before its old version went leaves both; a listing
// here leaves the old one out while the new pointer is young. Whatever this computer then
// does to the name's entry (delete it, move it, give it new attributes, write it again),
// the old version never comes back in its place, nor as a renamed copy. Where the disk
// keeps replaced versions, it goes to the archive; else it goes. One the writer retired
// meanwhile is left alone.
TEST_P(AdvMemoryTest, AVersionLeftOutBehindANewerOneStaysGoneWhateverHappensToThatOne) {
  StartDisk();
  const struct {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::function<std::set<std::string>(const std::string& leaf)> left;  // the names of the folder after it
    const char* content;                                                 // of the path after it; null: gone
  } cases[] = {
      {"deleted", [&](const std::string& path) { Delete(path); },
       [](const std::string&) { return std::set<std::string>{}; }, nullptr},
      {"renamed", [&](const std::string& path) { Move(path, path + ".moved"); },
       [](const std::string& leaf) { return std::set<std::string>{leaf + ".moved"}; }, nullptr},
      {"new attributes",
       [&](const std::string& path) {
         std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
         ASSERT_TRUE(entry);
         CStr attributes = entry->attributes;
         attributes.SetPairInt64("mtime", 77);
         Disk().SetAttributes(path.c_str(), attributes, 0);
       },
       [](const std::string& leaf) { return std::set<std::string>{leaf}; }, "second"},
      {"written again", [&](const std::string& path) { Write(path, "third"); },
       [](const std::string& leaf) { return std::set<std::string>{leaf}; }, "third"},
  };
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "versions kept" : "versions not kept");
    const std::string folder = keep ? "/kept" : "/a";
    const std::string archive = "/~VersionArchive" + folder;
    MakeDirectory(folder);
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Set after the writes, which stand for the other computer's.
      config_->archiveConfig.archiveUpdated.Set(false);
      config_->archiveConfig.archiveDeleted.Set(false);
      const std::string leaf = "f" + std::to_string(n++) + ".bin";
      const std::string path = folder + "/" + leaf;
      Write(path, "first");
      const std::string oldPointer = PointerOf(path);
      const std::string oldData = "FILES/" + MarkerOf(path) + "/0";
      const std::string pointerBytes = ObjectData(oldPointer), dataBytes = ObjectData(oldData);
      Write(path, "second");
      // As the other computer's write left storage when it stopped before the old objects went.
      PutObject(oldPointer, pointerBytes);
      PutObject(oldData, dataBytes);
      MemoryStorage().SetModified(PointerOf(path), GetCurrentTime());
      MemoryStorage().SetModified(oldPointer, GetCurrentTime() - 5);
      config_->archiveConfig.archiveUpdated.Set(keep);
      Reopen();
      ASSERT_EQ(ListSet(folder), (std::set<std::string>{leaf}));
      ASSERT_TRUE(HasObject(oldPointer));  // left out, not retired: the writer may be between its steps

      c.change(path);
      EXPECT_FALSE(HasObject(oldPointer));
      EXPECT_EQ(HasObject(oldData), keep);
      Reopen();
      EXPECT_EQ(ListSet(folder), c.left(leaf));
      if (c.content) {
        EXPECT_EQ(Read(path), c.content);
      } else {
        EXPECT_FALSE(PathExists(Disk(), path.c_str()));
      }
      std::multiset<std::string> archived;
      for (const std::string& name : List(archive))
        if (name.find("-" + leaf) != std::string::npos) archived.insert(Read(archive + "/" + name));
      std::multiset<std::string> expected;
      if (keep) expected.insert("first");
      if (keep && std::string(c.what) == "written again") expected.insert("second");
      EXPECT_EQ(archived, expected);
      for (const std::string& name : c.left(leaf)) Delete(folder + "/" + name);
    }
  }
  // The notes went with what they named.
  EXPECT_TRUE(Disk().Database().GetKeyValuesStartingWith("hidden:").empty());

  // The writer retired the version left out here (into its archive) before this computer
  // changed the newest entry: nothing is removed or archived twice.
  config_->archiveConfig.archiveUpdated.Set(false);
  Write("/kept/g.bin", "first");
  const std::string oldPointer = PointerOf("/kept/g.bin");
  const std::string oldData = "FILES/" + MarkerOf("/kept/g.bin") + "/0";
  const std::string pointerBytes = ObjectData(oldPointer), dataBytes = ObjectData(oldData);
  Write("/kept/g.bin", "second");
  PutObject(oldPointer, pointerBytes);
  PutObject(oldData, dataBytes);
  MemoryStorage().SetModified(PointerOf("/kept/g.bin"), GetCurrentTime());
  MemoryStorage().SetModified(oldPointer, GetCurrentTime() - 5);
  config_->archiveConfig.archiveUpdated.Set(true);
  Reopen();
  ASSERT_EQ(ListSet("/kept"), (std::set<std::string>{"g.bin"}));
  MemoryStorage().Remove(oldPointer);  // as its writer archived it: the data stays
  Delete("/kept/g.bin");
  EXPECT_TRUE(HasObject(oldData));
  EXPECT_TRUE(Disk().Database().GetKeyValuesStartingWith("hidden:").empty());
}

// A note of a replacement whose old entry is gone (retired by another computer, or its
// removal noted too late) holds nothing back: the file is deleted or moved, and the note
// goes. While the old entry is still stored, it holds the file in place.
TEST_P(AdvMemoryTest, ANoteOfAReplacementHoldsTheFileOnlyWhileTheOldEntryIsStored) {
  StartDisk();
  config_->archiveConfig.archiveUpdated.Set(false);
  MakeDirectory("/a");
  const struct {
    const char* what;
    bool oldStored;
    bool move;
  } cases[] = {
      {"gone, deleted", false, false},
      {"gone, moved", false, true},
      {"stored, deleted", true, false},
      {"stored, moved", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/a/f" + std::to_string(n++) + ".bin";
    Write(path, "first");
    const std::string oldMarker = MarkerOf(path), oldPointer = PointerOf(path);
    const std::string oldData = "FILES/" + oldMarker + "/0";
    const std::string pointerBytes = ObjectData(oldPointer), dataBytes = ObjectData(oldData);
    Write(path, "second");
    const std::string key = "replacing:" + MarkerOf(path);
    Disk().Database().AddUpdateKeyValue(key.c_str(), (oldMarker + " " + path).c_str());
    if (c.oldStored) {
      PutObject(oldPointer, pointerBytes);
      PutObject(oldData, dataBytes);
      // Its archive is refused: the old entry cannot be retired.
      config_->archiveConfig.archiveUpdated.Set(true);
      MemoryStorage().OnWriteStart([&](const std::string& name) {
        if (name.find(oldMarker) != std::string::npos) throw KD_EXCEPTION(xHTTPBadResult);
      });
    }
    const auto change = [&] {
      if (c.move)
        Move(path, path + ".moved");
      else
        Delete(path);
    };
    if (c.oldStored) {
      EXPECT_EQ(CatchKD(change).code, xFileWriteFailed);
      EXPECT_EQ(Read(path), "second");
      MemoryStorage().OnWriteStart(nullptr);
      config_->archiveConfig.archiveUpdated.Set(false);
      continue;
    }
    change();
    EXPECT_FALSE(PathExists(Disk(), path.c_str()));
    EXPECT_EQ(PathExists(Disk(), (path + ".moved").c_str()), c.move);
    CStr note;
    EXPECT_FALSE(Disk().Database().GetKeyValue(key.c_str(), note));
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, AdvMemoryTest, ::testing::Values(Backend::kFormat20Memory), BackendName);

// ---- policies (no storage needed beyond a configured disk)

class ArchivePolicyTest : public AdvDiskTest {};

TEST_P(ArchivePolicyTest, WhatIsKept) {
  StartDisk();
  const int64_t mib = 1048576;
  BackupJobConfig job;
  job.customArchiveConfig.Set(true);
  job.archiveConfig.archiveDeleted.Set(false);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* path;
    int64_t logID;
    bool isDelete;
    int64_t size;
    const BackupJobConfig* job;
    bool kept;
  } cases[] = {
      {"defaults", [] {}, "/d/a.txt", 0, false, 10, nullptr, true},
      {"inside the archive", [] {}, "/~VersionArchive/d/ARCHIVE0000000001-a.txt", 0, true, 10, nullptr, false},
      {".DS_Store", [] {}, "/d/.DS_Store", 0, true, 10, nullptr, false},
      {"._.DS_Store", [] {}, "/d/._.DS_Store", 0, true, 10, nullptr, false},
      {"largest kept", [] {}, "/d/big", 0, true, 5000 * mib, nullptr, true},
      {"too large", [] {}, "/d/big", 0, true, 5000 * mib + 1, nullptr, false},
      {"no size limit", [&] { config_->archiveConfig.maxArchiveSize.Set(0); }, "/d/big", 0, true, 50000 * mib, nullptr,
       true},
      {"backup runs only, not logged 0", [&] { config_->archiveFlag.Set(1); }, "/d/a.txt", 0, true, 1, nullptr, false},
      {"backup runs only, a run", [&] { config_->archiveFlag.Set(1); }, "/d/a.txt", 7, true, 1, nullptr, true},
      {"deletes not kept", [&] { config_->archiveConfig.archiveDeleted.Set(false); }, "/d/a.txt", 0, true, 1, nullptr,
       false},
      {"the job's own settings", [] {}, "/d/a.txt", 0, true, 1, &job, false},
      {"excluded folder",
       [&] {
         config_->archiveConfig.enableExcludeFolders.Set(true);
         config_->archiveConfig.archiveExcludeFolders.value.Add("/tmp");
       },
       "/tmp/a.txt", 0, true, 1, nullptr, false},
      {"beside the excluded folder",
       [&] {
         config_->archiveConfig.enableExcludeFolders.Set(true);
         config_->archiveConfig.archiveExcludeFolders.value.Add("/tmp");
       },
       "/tmpfiles/a.txt", 0, true, 1, nullptr, true},
      {"excluded type",
       [&] {
         config_->archiveConfig.enableExcludeTypes.Set(true);
         config_->archiveConfig.archiveExcludeTypes.value.Add("*.tmp");
       },
       "/d/x.tmp", 0, false, 1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    EXPECT_EQ(Disk().ShouldArchive(c.path, c.logID, c.isDelete, c.size, c.job), c.kept);
    config_->archiveFlag.Set(3);
    config_->archiveConfig.archiveDeleted.Set(true);
    config_->archiveConfig.maxArchiveSize.Set(5000);
    config_->archiveConfig.enableExcludeFolders.Set(false);
    config_->archiveConfig.enableExcludeTypes.Set(false);
  }
}

TEST_P(ArchivePolicyTest, ArchiveNamesPairCompanionsAndSkipRepeats) {
  StartDisk();
  UseArchiveClock();
  archiveTime_ = 1700000000;
  bool paired = false;
  CStr name;
  uint64_t time = 0;
  ASSERT_TRUE(Disk().MakeArchiveName("/docs/a.txt", 11, paired, name, time));
  EXPECT_EQ(Str(name), "/~VersionArchive/docs/ARCHIVE1700000000-a.txt");
  EXPECT_FALSE(paired);
  Disk().RememberArchivedFile("/docs/a.txt", 11, time, paired);
  EXPECT_FALSE(Disk().MakeArchiveName("/docs/a.txt", 11, paired, name, time));  // this version again
  archiveTime_ = 1700000009;
  ASSERT_TRUE(Disk().MakeArchiveName("/docs/._a.txt", 12, paired, name, time));
  EXPECT_EQ(Str(name), "/~VersionArchive/docs/._ARCHIVE1700000000-a.txt");
  EXPECT_TRUE(paired);
  Disk().RememberArchivedFile("/docs/._a.txt", 12, time, paired);
  ASSERT_TRUE(Disk().MakeArchiveName("/a.txt", 0, paired, name, time));
  EXPECT_EQ(Str(name), "/~VersionArchive/ARCHIVE1700000009-a.txt");

  for (const char* off : {"", "relative"}) {
    config_->archivePath.Set(off);
    EXPECT_FALSE(Disk().MakeArchiveName("/b.txt", 0, paired, name, time)) << off;
  }
}

TEST_P(ArchivePolicyTest, GatewayUploadsStartAtOneAndFiveMebibytes) {
  StartDisk();
  GlobalConfig& global = settings_->Root();
  global.featureBits.Set(kAccountFeatureGateway);
  global.loginTicket.Set("ticket");
  struct Case {
    int64_t size;
    bool delta;
    bool resume;
  } cases[] = {{1048575, false, false}, {1048576, true, false}, {5242879, true, false}, {5242880, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(Disk().UseDeltaUpdate("/f", c.size), c.delta) << c.size;
    EXPECT_EQ(Disk().UseResumableUpload("/f", c.size), c.resume) << c.size;
  }
  const std::function<void()> offs[] = {
      [&] { config_->deltaUpdates.Set(false), config_->uploadResume.Set(false); },
      [&] { global.loginTicket.Set(""); },
      [&] { global.featureBits.Set(0); },
  };
  for (const auto& off : offs) {
    off();
    EXPECT_FALSE(Disk().UseDeltaUpdate("/f", 6 * 1048576));
    EXPECT_FALSE(Disk().UseResumableUpload("/f", 6 * 1048576));
    config_->deltaUpdates.Set(true);
    config_->uploadResume.Set(true);
    global.loginTicket.Set("ticket");
    global.featureBits.Set(kAccountFeatureGateway);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, ArchivePolicyTest, ::testing::Values(Backend::kFormat20Memory), BackendName);

}  // namespace
