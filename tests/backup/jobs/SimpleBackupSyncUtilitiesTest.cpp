// The file utilities of simple backup and folder sync: path, name and listing order with
// names that differ only in case kept apart, the transfer rule (5 GiB on a sparse file, the
// service's caches, restore temporaries), modification times, remote folders created for
// local ones with their Finder information, and AppleDouble companions byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "config/BackupDirectoryConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KestrelList.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/backup/support/SimpleBackupTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

// The two spellings differ in bytes, five against six, because é is one code point in the first
// and an e with a combining accent in the second. A plain byte comparison would take them for two
// names.
const char kNFC[] = "caf\xc3\xa9";   // café, composed
const char kNFD[] = "cafe\xcc\x81";  // café, decomposed

// Comparison functions promise only the sign of their result, so the tables hold -1, 0 or 1 and
// the result is reduced to that before it is compared.
int Sign(int v) { return (v > 0) - (v < 0); }

// The table pins down what counts as the same path: doubled, leading and trailing slashes make no
// difference, and an empty path equals "/". A folder comes before what it contains, and the first
// differing folder decides, so "A/b" comes before "a/B" whatever follows.
TEST(SyncOrder, PathsAndNames) {
  struct Case {
    const char* a;
    const char* b;
    // -1 compares the whole paths; any other value compares only that many leading characters.
    // With 3, "abc/def" and "abc/xyz" both count as "abc" and are equal; with 5 they are "abc/d"
    // and "abc/x", so the first comes earlier.
    int limit;
    int order;
  };
  const Case cases[] = {
      {"a/b", "a//b", -1, 0},          {"/a/b/", "/a/b", -1, 0},      {"a", "a/b", -1, -1}, {"a/b", "a", -1, 1},
      {"/B/sub", "/B2", -1, -1},                             // folder by folder, not character by character
      {"A/b", "a/B", -1, -1},                                // case tells names apart
      {"/x/a.txt", "/x/A.txt", -1, 1}, {kNFC, kNFD, -1, 0},  // one name in two spellings
      {"abc/def", "abc/xyz", 3, 0},    {"abc/def", "abc/xyz", 5, -1}, {"", "", -1, 0},      {"/", "", -1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(ComparePaths(c.a, c.b, c.limit)), c.order) << c.a << " vs " << c.b;
  EXPECT_EQ(CompareSyncNames(kNFC, kNFD), 0);
  EXPECT_NE(CompareSyncNames("a.txt", "A.txt"), 0);
  // The unaccented name comes before the accented one even in the decomposed spelling, where its
  // four letters are the exact beginning of the other name.
  EXPECT_LT(CompareSyncNames("cafe", kNFD), 0);
}

// A folder contains itself and everything below it, matched by whole names: "/a" holds "/a/b" but
// not "/ab", though the letters agree. An empty folder and "/" both stand for the root and hold
// every path in the table.
TEST(SyncOrder, PathsWithinFolders) {
  struct Case {
    const char* folder;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/a", "/a", true},    {"/a", "/a/b", true}, {"/a/", "/a//b/c", true}, {"/a", "/ab", false},
      {"/a/b", "/a", false}, {"", "/x", true},     {"/", "/x", true},        {"/a", "/A/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithinDiskPath(c.folder, c.path), c.within) << c.folder << " " << c.path;
  // One name in its two spellings is one folder.
  EXPECT_TRUE(IsWithinDiskPath((std::string("/") + kNFC).c_str(), (std::string("/") + kNFD + "/x").c_str()));
}

// The base path at the front of the remote path is exchanged for the local directory, and exactly
// one slash joins the parts whether or not the directory ends in one: "/Docs/x/y.txt" becomes
// "/home/u/Docs/x/y.txt". The sync folder itself, "/Docs", maps to the directory without a
// trailing slash, although the base path is written "/Docs/".
TEST(SyncOrder, RemotePathsMapIntoTheirSyncFolder) {
  struct Case {
    const char* basePath;
    const char* directoryName;
    const char* remote;
    const char* local;  // null: not inside the sync folder
  };
  const Case cases[] = {
      {"/Docs/", "/home/u/Docs", "/Docs/a.txt", "/home/u/Docs/a.txt"},
      {"/Docs/", "/home/u/Docs", "/Docs/x/y.txt", "/home/u/Docs/x/y.txt"},
      {"/Docs/", "/home/u/Docs", "/Docs", "/home/u/Docs"},
      {"/Docs/", "/home/u/Docs/", "/Docs/a.txt", "/home/u/Docs/a.txt"},
      {"/", "/srv/all", "/Docs/a.txt", "/srv/all/Docs/a.txt"},
      {"/Docs/", "/", "/Docs/a.txt", "/a.txt"},
      {"/Docs/", "/home/u/Docs", "/Docsx/a.txt", nullptr},
      {"/Docs/", "/home/u/Docs", "/docs/a.txt", nullptr},
      {"/Docs/Sub/", "/home/u/Sub", "/Docs", nullptr},
  };
  for (const Case& c : cases) {
    BackupDirectoryConfig folder;
    folder.basePath.Set(c.basePath);
    folder.directoryName.Set(c.directoryName);
    if (c.local) {
      EXPECT_STREQ(MapRemotePathToLocal(c.remote, folder).c_str(), c.local) << c.basePath << " " << c.remote;
    } else {
      // A path outside the sync folder is an error for the caller, not an empty result. "/Docsx"
      // shares only letters with "/Docs/", "/docs" differs in case, and "/Docs" lies above
      // "/Docs/Sub/".
      const KDException e = CatchKD([&] { MapRemotePathToLocal(c.remote, folder); });
      EXPECT_EQ(e.code, xAssertFailed) << c.basePath << " " << c.remote;
    }
  }
}

// The kind of entry is compared before the name: the folder "a" comes after the file "b.txt",
// though by name alone it would come first. Between two files the name decides, with "B" before
// "b".
TEST(SyncOrder, ListingsPutFilesBeforeFolders) {
  DirectoryEntry folder("/x/a", true, 0, 0, 0), upper("/x/B.txt", false, 1, 0, 0), lower("/x/b.txt", false, 1, 0, 0);
  EXPECT_LT(CompareListingEntries(&upper, &folder), 0);
  EXPECT_GT(CompareListingEntries(&folder, &lower), 0);
  EXPECT_LT(CompareListingEntries(&upper, &lower), 0);
  EXPECT_EQ(CompareListingEntries(&lower, &lower), 0);
}

// A small record for the templates CompareFoundFiles and CanTransferFile, which work on whatever
// type has these field names. It is its own list node, so a list links the records themselves. The
// two pointers without a default must be set before a record is compared or checked.
struct Found : KestrelListNode<1> {
  const char* localFolder = "/home/u";
  const char* remoteFolder;
  const char* fileName;
  int64_t fileSize = 1;
  int32_t fileStatus = 1;
};

TEST(SyncOrder, FoundFilesSortByRemoteFolderThenName) {
  // The vector gets its full size at once and must not grow later, since the list keeps the
  // addresses of its elements.
  std::vector<Found> files(7);
  const char* entries[][2] = {{"/B2", "z"}, {"/B/sub", "a"}, {"/B", "a.txt"}, {"/B", "A.txt"},
                              {"/B", kNFD}, {"/A", "q"},     {"/B", "b"}};
  KestrelList<Found, KNullMutex, 0> list;
  for (size_t i = 0; i < files.size(); i++) {
    files[i].remoteFolder = entries[i][0];
    files[i].fileName = entries[i][1];
    list.AddTail(&files[i]);
  }
  // The folder is the first key and the file name the second, so the four files of "/B" stay
  // together ahead of "/B/sub", and "/B2" comes after both.
  SortListNodes(list, CompareFoundFiles<Found>);
  std::vector<std::string> order;
  for (Found* f = list.First(); f; f = list.Next(f)) order.push_back(std::string(f->remoteFolder) + "/" + f->fileName);
  const std::vector<std::string> expected = {"/A/q",     "/B/A.txt", "/B/a.txt", "/B/b", std::string("/B/") + kNFD,
                                             "/B/sub/a", "/B2/z"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(list.Count(), 7);
  // The record added first, "/B2/z", is now last and still at its own address: sorting relinks the
  // nodes and copies no record.
  EXPECT_EQ(list.Last(), &files[0]);
}

class TransferRule : public RecordingLogTest {};

TEST_F(TransferRule, Table) {
  // Must stay alive for the whole table. The row "being restored" has an ordinary looking name and
  // is refused only because this object has registered its exact path; "archive.001" in the same
  // folder is not registered and passes.
  ScopedRestoreTemporary beingRestored("/home/u/docs/report.pdf.4711");
  // Ends in a slash, yet the folder without one must be refused as well, while "kestreldisk2",
  // which only begins with the same letters, must pass.
  const char* cache = "/var/cache/kestreldisk/";
  struct Case {
    const char* what;
    const char* folder;
    const char* name;
    int64_t size;
    // The state goes in and comes out. Files too large or in the caches are marked
    // kFoundFileNoTransfer; companions and restore temporaries are refused with their state left
    // as it was. The limit itself, 5 × 1024³ = 5368709120 bytes, is still allowed.
    int32_t state;
    bool transfer;
    int32_t stateAfter;
  };
  const Case cases[] = {
      {"companion", "/home/u", "._a", 10, 0, false, 0},
      {"ordinary", "/home/u", "a", 10, 1, true, 1},
      {"exactly 5 GiB", "/home/u", "big", 5368709120LL, 1, true, 1},
      {"a byte more", "/home/u", "big", 5368709121LL, 1, false, kFoundFileNoTransfer},
      {"in the caches", "/var/cache/kestreldisk", "cache.db", 10, 1, false, kFoundFileNoTransfer},
      {"in the caches, trailing /", "/var/cache/kestreldisk/", "cache.db", 10, 1, false, kFoundFileNoTransfer},
      {"below the caches", "/var/cache/kestreldisk/disk-1/files", "0001", 10, 2, false, kFoundFileNoTransfer},
      {"beside the caches", "/var/cache/kestreldisk2", "x", 10, 1, true, 1},
      {"old restore name", "/home/u", "a.doc.$$$restoring$$$", 10, 1, false, 1},
      {"restore name inside", "/home/u", "a.$$$restoring$$$.doc", 10, 1, true, 1},
      {"being restored", "/home/u/docs", "report.pdf.4711", 10, 1, false, 1},
      {"numbered user file", "/home/u/docs", "archive.001", 10, 1, true, 1},
  };
  for (const Case& c : cases) {
    // A copy for each row, because CanTransferFile writes to the state it is given and the table
    // is constant.
    int32_t state = c.state;
    EXPECT_EQ(CanTransferFile(c.folder, c.name, c.size, state, cache), c.transfer) << c.what;
    EXPECT_EQ(state, c.stateAfter) << c.what;
  }
  // An empty cache folder switches the cache rule off instead of matching every path: the folder
  // refused in the table is accepted here.
  int32_t state = 1;
  EXPECT_TRUE(CanTransferFile("/var/cache/kestreldisk", "x", 1, state, ""));  // no cache folder set

  // The overload for a found file takes the folder, name and size from the record and the cache
  // folder from the configuration, and writes the mark back into fileStatus.
  GlobalConfig config;
  config.cacheDirectory.Set("/srv/kd-cache/");
  Found inCache;
  inCache.localFolder = "/srv/kd-cache/disk";
  inCache.fileName = "x";
  inCache.remoteFolder = "/x";
  EXPECT_FALSE(CanTransferFile(inCache, config));
  EXPECT_EQ(inCache.fileStatus, kFoundFileNoTransfer);
}

TEST_F(TransferRule, SparseFilesAtTheLimit) {
  TempDir dir;
  const std::string path = dir.File("disk.img");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so the file reports 5 GiB while taking next to no room
  // on a file system with sparse files.
  ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
  int32_t state = 1;
  EXPECT_TRUE(CanTransferFile(dir.Path().c_str(), "disk.img", GetFileSize(path.c_str()), state, ""));
  EXPECT_TRUE(events_.Reports().empty());

  // One byte more crosses the limit. The accepted size logged nothing, so the single warning
  // expected below can come only from this refusal.
  ASSERT_EQ(ftruncate(fd, 5368709121LL), 0);
  close(fd);
  EXPECT_FALSE(CanTransferFile(dir.Path().c_str(), "disk.img", GetFileSize(path.c_str()), state, ""));
  EXPECT_EQ(state, kFoundFileNoTransfer);
  ASSERT_EQ(events_.Reports().size(), 1u);
  EXPECT_EQ(events_.Reports()[0].type, kReportWarning);
  EXPECT_EQ(events_.Reports()[0].code, xFileTooLarge);
  EXPECT_EQ(events_.Reports()[0].message, "Backup: File exceeds maximum size (5GB): " + path);
}

// With the flag set, a local time ahead by whole hours, up to twelve, is taken for a time zone
// change and not for an edit: 3600, 7200 and 43200 seconds do not count as newer. 3601 is no whole
// hour and 46800 is thirteen hours, so both do. Without the flag a single second is enough. An
// older or equal local time is never newer.
TEST(ModificationTimes, TimeZoneChangesIgnoredOnlyWhenAsked) {
  const int64_t t = 1700000000;
  struct Case {
    int64_t local;
    bool ignore;
    bool newer;
  };
  const Case cases[] = {
      {t + 7200, true, false}, {t + 46800, true, true}, {t + 43200, true, false}, {t + 7200, false, true},
      {t - 5, true, false},    {t - 5, false, false},   {t + 3601, true, true},   {t + 3600, true, false},
      {t - 3600, true, false}, {t, false, false},       {t + 1, false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNewerModificationTime(c.local, t, c.ignore), c.newer) << c.local - t << " " << c.ignore;
}

// Finder information is 32 bytes long. The tag in its first byte differs between a folder and its
// parent, so information copied from the wrong level shows up in the comparison.
std::string Info(char tag) {
  std::string info(32, '\0');
  info[0] = tag;
  info[8] = 0x01;  // a flag
  return info;
}

// Remote folders carry their Finder information as Base64 text in the attribute "mattr", so
// expected values are encoded before they are compared.
std::string Base64(const std::string& bytes) { return Base64Encode(bytes.data(), unsigned(bytes.size())).c_str(); }

// Remote folders made on s3rver through the fault proxy, which keeps the order of the
// requests s3rver received.
class RemoteFolders : public SimpleBackupTest {
 protected:
  void SetUp() override {
    SimpleBackupTest::SetUp();
    // Parents stand before their children because each call makes one folder. "Photos" and
    // "photos" are two folders only on a file system that tells case apart, which the case about
    // differing names relies on.
    for (const char* folder : {"Users", "Users/u", "Users/u/Photos", "Users/u/Photos/2020", "Users/u/photos"}) {
      ASSERT_TRUE(CreateDirectory(Local(folder).c_str()));
      if (std::string(folder) == "Users/u/photos") continue;  // one without Finder information
      // The last letter of the path becomes the tag: 'u' for "Users/u", 's' for "Users/u/Photos"
      // and '0' for "Users/u/Photos/2020". The expected tags in the test below come from here.
      const std::string info = Info(folder[std::strlen(folder) - 1]);
      ASSERT_TRUE(SetXattr(Local(folder).c_str(), kFinderInfoXattr, info.data(), info.size()));
    }
  }
  // The objects s3rver was asked to store, in order, below the bucket ("Backup/" for a
  // folder, "Backup/#attrs" for its attributes).
  std::vector<std::string> Stored() {
    // Built at each call from the current configuration, since the bucket can change between
    // calls.
    const std::string prefix = "PUT /" + std::string(config_->bucketName.value.c_str()) + "/";
    std::vector<std::string> stored;
    for (const std::string& line : Proxy().Requests()) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      // Keeps what lies between the bucket and the protocol: with a bucket b, "PUT
      // /b/Backup/%23attrs HTTP/1.1" gives "Backup/%23attrs", and the next line turns %23 back
      // into "#".
      std::string key = line.substr(prefix.size(), line.rfind(" HTTP/") - prefix.size());
      for (size_t at; (at = key.find("%23")) != std::string::npos;) key.replace(at, 3, "#");
      stored.push_back(key);
    }
    return stored;
  }
  // Gives an empty string both for a missing folder and for a folder without the attribute, so an
  // empty result alone does not prove that the folder exists. The text is copied before the entry
  // that owns it is freed.
  std::string MAttr(const char* path) {
    std::unique_ptr<DirectoryEntry> entry = RemoteEntry(path);
    const char* mattr = entry ? entry->GetAttribute("mattr") : nullptr;
    return mattr ? mattr : "";
  }
};

// Each case on a new bucket: the folders stored, in the order s3rver stored them, and the
// Finder information each got.
TEST_F(RemoteFolders, CreatedFromTheTopWithTheFinderInformationOfTheFoldersTheyMirror) {
  struct Case {
    const char* what;
    const char* local;
    const char* remote;
    std::vector<std::string> existing;
    std::vector<std::string> stored;
    // Parents take the information of the local folders beside them, going upwards, as long as the
    // names agree. In the first case 2020 and Photos agree, and "/Backup" then gets that of
    // "Users/u". In the second, Pics against Photos breaks the match, so neither Pics nor
    // "/Backup" gets any.
    std::vector<std::pair<std::string, char>> finderInfo;  // 0: none
  };
  const Case cases[] = {
      {"mirrored parents",
       "Users/u/Photos/2020",
       "/Backup/Photos/2020",
       {},
       {"Backup/", "Backup/#attrs", "Backup/Photos/", "Backup/Photos/#attrs", "Backup/Photos/2020/",
        "Backup/Photos/2020/#attrs"},
       {{"/Backup", 'u'}, {"/Backup/Photos", 's'}, {"/Backup/Photos/2020", '0'}}},
      {"a parent that does not mirror",
       "Users/u/Photos/2020",
       "/Backup/Pics/2020",
       {},
       {"Backup/", "Backup/Pics/", "Backup/Pics/2020/", "Backup/Pics/2020/#attrs"},
       {{"/Backup", 0}, {"/Backup/Pics", 0}, {"/Backup/Pics/2020", '0'}}},
      {"names that differ in case do not mirror",
       "Users/u/photos/2020",
       "/Backup/Photos/2020",
       {},
       {"Backup/", "Backup/Photos/", "Backup/Photos/2020/"},  // and that folder has no Finder information
       {{"/Backup/Photos/2020", 0}}},
      {"an existing parent",
       "Users/u/Photos",
       "/Backup/Photos",
       {"/Backup"},
       {"Backup/Photos/", "Backup/Photos/#attrs"},
       {{"/Backup", 0}, {"/Backup/Photos", 's'}}},
  };
  ASSERT_TRUE(CreateDirectory(Local("Users/u/photos/2020").c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDisk(Backend::kS3);
    for (const std::string& folder : c.existing) Disk().CreateDirectory(folder.c_str(), 0);
    // Forgets the requests made by starting the disk and by the folders created beforehand, so
    // that only those of CreateRemoteDirectory are compared.
    Proxy().Clear();
    CreateRemoteDirectory(Disk(), Local(c.local).c_str(), c.remote, 0);
    std::vector<std::string> stored;
    for (const std::string& key : Stored())
      if (key.compare(0, 6, "Backup") == 0) stored.push_back(key);
    // Order matters as much as content: each parent is stored before its child, and each folder
    // before its own attributes. Folders that already exist are not stored again.
    EXPECT_EQ(stored, c.stored);
    for (const auto& [folder, tag] : c.finderInfo)
      EXPECT_EQ(MAttr(folder.c_str()), tag ? Base64(Info(tag)) : "") << folder;
    EXPECT_TRUE(RemoteExists(c.remote));
  }
}

// Companions written to a disk of the plain test format in memory and read back.
class Companions : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    settings_ = std::make_unique<TestSettings>();
    manager_.Start(settings_->AddDisk("memory-disk"));
    // "/Backup" has to come before "/Backup/docs". "/B" starts empty, so the tests that expect no
    // companion can simply count its entries.
    for (const char* folder : {"/B", "/Backup", "/Backup/docs"}) manager_.Disk()->CreateDirectory(folder, 0);
  }
  void TearDown() override {
    // The disk stops while the recording log of the base class is still in place, the reverse of
    // the order in SetUp.
    manager_.Stop();
    RecordingLogTest::TearDown();
  }
  KestrelDiskAPI& Disk() { return *manager_.Disk(); }
  std::string Read(const char* path) {
    StringSink sink;
    Disk().ReadFile(path, StringSink::Write, &sink, false, true, 0);
    return sink.data;
  }
  std::string MakeFile(const char* name) {
    const std::string path = dir_.File(name);
    WriteWholeFile(path, "data");
    return path;
  }
  // The header as the AppleDouble format lays it out, written out by hand.
  static std::string Header(const std::string& finderInfo, uint32_t forkLength) {
    // Worked out apart from the code under test, so that a mistake there is not repeated here. The
    // fixed part takes 4 + 4 + 16 + 2 = 26 bytes and the two entries 12 each, which puts the
    // Finder information at 50 and the resource fork at 50 + 32 = 82.
    std::string h;
    auto be32 = [&h](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) h.push_back(char((v >> shift) & 0xff));
    };
    be32(0x00051607);
    be32(0x00020000);
    h.append(16, '\0');
    h.push_back(0);
    h.push_back(2);
    // Each entry is an id, an offset and a length: 9 is the Finder information, 2 the resource
    // fork. The entry for the fork is there even when its length is 0.
    be32(9), be32(50), be32(32);
    be32(2), be32(82), be32(forkLength);
    return h + finderInfo;
  }
  TestRoot root_;
  // Declared before the manager and therefore destroyed after it, so the settings outlast the disk
  // that was added from them.
  std::unique_ptr<TestSettings> settings_;
  BucketManagerStandIn manager_{PlainDiskFactory(Backend::kMemory, false)};
  TempDir dir_;
};

TEST_F(Companions, FinderInformationAloneGivesAnEightyTwoByteCompanion) {
  const std::string path = MakeFile("note.txt");
  // Eight characters and 24 zero bytes make up the full 32. With no resource fork the companion
  // ends right after them, at byte 82.
  const std::string info = "TEXTttxt" + std::string(24, '\0');
  ASSERT_TRUE(SetXattr(path.c_str(), kFinderInfoXattr, info.data(), info.size()));
  EXPECT_TRUE(UploadAppleDoubleCompanion(Disk(), path.c_str(), "/Backup/docs", "note.txt", 0, nullptr, nullptr));
  const std::string companion = Read("/Backup/docs/._note.txt");
  EXPECT_EQ(companion, Header(info, 0));
  EXPECT_EQ(companion.size(), size_t(kAppleDoubleHeaderSize));
}

TEST_F(Companions, TheResourceForkFollowsTheHeader) {
  const std::string path = MakeFile("icon");
  std::string fork;
  // Steps of seven run through all 256 byte values, zero included, so a copy that stopped at a
  // zero byte or treated the fork as text would be noticed.
  for (int i = 0; i < 1000; i++) fork.push_back(char(i * 7));
  ASSERT_TRUE(SetXattr(path.c_str(), kResourceForkXattr, fork.data(), fork.size()));
  // An empty remote folder means the root of the disk. The file has no Finder information, so
  // those 32 bytes are zeros and the fork still begins at 82.
  EXPECT_TRUE(UploadAppleDoubleCompanion(Disk(), path.c_str(), "", "icon", 0, nullptr, nullptr));
  EXPECT_EQ(Read("/._icon"), Header(std::string(32, '\0'), 1000) + fork);
}

TEST_F(Companions, OrdinaryFilesGetNone) {
  const std::string plain = MakeFile("plain");
  const std::string zeros = MakeFile("zeros");
  // Finder information made up of zeros counts as none, and so does an attribute of another name;
  // neither is a reason to store a companion.
  ASSERT_TRUE(SetXattr(zeros.c_str(), kFinderInfoXattr, std::string(32, '\0').data(), 32));
  ASSERT_TRUE(SetXattr(zeros.c_str(), "user.other", "x", 1));
  EXPECT_FALSE(UploadAppleDoubleCompanion(Disk(), plain.c_str(), "/B", "plain", 0, nullptr, nullptr));
  EXPECT_FALSE(UploadAppleDoubleCompanion(Disk(), zeros.c_str(), "/B", "zeros", 0, nullptr, nullptr));
  // A file that has vanished is no exception: the call returns false, stores nothing and logs
  // error 2, which is ENOENT.
  EXPECT_FALSE(UploadAppleDoubleCompanion(Disk(), dir_.File("gone").c_str(), "/B", "gone", 0, nullptr, nullptr));
  EXPECT_EQ(Disk().GetDirectoryListing("/B", nullptr)->Count(), 0);
  ASSERT_FALSE(events_.Lines().empty());
  EXPECT_NE(events_.Lines().back().find("Backup: Failed to make path ref (2): " + dir_.File("gone")),
            std::string::npos);
}

TEST_F(Companions, AStopEndsTheUpload) {
  const std::string path = MakeFile("note.txt");
  ASSERT_TRUE(SetXattr(path.c_str(), kFinderInfoXattr, Info('x').data(), 32));
  // Set before the call, so the upload meets the stop at its first check. It ends with an
  // exception rather than false, which would mean that the file needs no companion, and leaves
  // nothing in the folder.
  std::atomic<bool> stop{true};
  const KDException e =
      CatchKD([&] { UploadAppleDoubleCompanion(Disk(), path.c_str(), "/B", "note.txt", 0, nullptr, &stop); });
  EXPECT_EQ(e.code, xOperationAborted);
  EXPECT_EQ(Disk().GetDirectoryListing("/B", nullptr)->Count(), 0);
}

TEST(FinderInfoByteOrder, FieldByFieldAndBack) {
  unsigned char info[16], extended[16];
  // Each byte holds its own position, so the expected arrays below read as the place each byte
  // came from.
  for (int i = 0; i < 16; i++) info[i] = extended[i] = static_cast<unsigned char>(i);
  SwapFinderInfo(info, extended);
  // The fields are big-endian, so a little-endian machine must turn each one round by its own
  // width: in the first half two of four bytes and four of two, in the extended half six of two
  // bytes and a last one of four.
  if (std::endian::native == std::endian::little) {
    const unsigned char swappedInfo[16] = {3, 2, 1, 0, 7, 6, 5, 4, 9, 8, 11, 10, 13, 12, 15, 14};
    const unsigned char swappedExtended[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 15, 14, 13, 12};
    EXPECT_EQ(0, std::memcmp(info, swappedInfo, 16));
    EXPECT_EQ(0, std::memcmp(extended, swappedExtended, 16));
  }
  // Swapping is its own inverse, so one function serves both directions; this holds for either
  // byte order and is checked outside the condition.
  SwapFinderInfo(info, extended);
  for (int i = 0; i < 16; i++) EXPECT_EQ(info[i], i);
}

}  // namespace
