// Backup search: exclusion reasons and list matching, the walk of a folder (links, special
// files, mounted online disks, excluded folders) and the network-drive patterns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup/search/BackupDirectorySearch.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/port/KestrelPortSystem.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

using Texts = std::vector<const char*>;

// Replaces the list's whole content, so an item that already held texts keeps none of them. An
// empty list leaves the item empty.
void SetList(ConfigStringArray& item, const Texts& texts) {
  item.value.RemoveAll();
  for (const char* t : texts) item.value.Add(t);
}

void WriteFile(const std::string& path, const std::string& bytes = "x") { WriteWholeFile(path, bytes); }

// Records every report as "file|dir <path relative to the top>:<reason>".
class Recorder : public BackupSearchFileFinder {
 public:
  // The top must come without a trailing slash, because Add cuts its length plus one separator
  // from each path.
  explicit Recorder(std::string top) : top_(std::move(top)) {}

  // The report is recorded before the stop check, so the report that reaches stopAfter is still in
  // seen. Zero means no limit.
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    Add("file", folder, entry, reason);
    if (stopAfter && seen.size() >= stopAfter) stop = true;
  }
  // Folder reports count towards stopAfter but do not set stop themselves. The walk goes on until
  // the next file report sees the count reached.
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool&) override {
    Add("dir", folder, entry, reason);
    return true;
  }

  // For a top of "/t/top", the folder "/t/top/sub" and the name "c.txt" give "/t/top/sub/c.txt",
  // which is cut to "sub/c.txt". An excluded file then reads like "file b.tmp:3".
  void Add(const char* kind, const char* folder, const KFoundFile& entry, int reason) {
    std::string path = std::string(folder) + "/" + entry.fileName;
    path = path.substr(top_.size() + 1);
    seen.insert(std::string(kind) + " " + path + ":" + std::to_string(reason));
    if (entry.IsLink()) links.push_back(path);
    if (entry.IsSpecialFile()) specials.push_back(path);
  }

  std::string top_;
  // A multiset, because a directory listing has no guaranteed order. An entry reported twice still
  // makes the comparison fail, which a plain set would hide.
  std::multiset<std::string> seen;
  std::vector<std::string> links, specials;
  size_t stopAfter = 0;
};

// A search that keeps what its hook receives.
class HookedSearch : public BackupDirectorySearch {
 public:
  using BackupDirectorySearch::BackupDirectorySearch;
  // Holds "name:reason" with the bare name only, so a file and a folder of the same name, or equal
  // names in two folders, look alike here.
  std::multiset<std::string> excluded;

 protected:
  void OnExcludedEntry(const char*, const KFoundFile& entry, int reason, bool&) override {
    excluded.insert(std::string(entry.fileName) + ":" + std::to_string(reason));
  }
};

// Asks the two exclusion checks directly, without a walk or any real files. The expected reasons
// are 0 for an entry that passes, 1 when includeType 4 takes no files, 2 for a file missing from
// the list of files, 3 for a match in an exclusion list, 4 for a match in a wildcard list and 5
// for a file refused by its type.
TEST(BackupDirectorySearch, ExclusionReasons) {
  struct Case {
    const char* what;
    int includeType;
    // The rows fill these five lists by position and all have the same type, so a list put in the
    // wrong column still compiles and merely tests something else.
    Texts fileList, excludeFiles, excludeFilesWildcard, excludeDirectories, excludeDirectoriesWildcard;
    bool directory;
    const char* parent;
    const char* name;
    int reason;
  };
  const Case cases[] = {
      {"listed type, other case", 0, {".JPG"}, {}, {}, {}, {}, false, "/p", "a.jpg", 0},
      {"listed types: no extension", 0, {".JPG"}, {}, {}, {}, {}, false, "/p", "a", 5},
      {"listed types: other extension", 0, {".JPG"}, {}, {}, {}, {}, false, "/p", "a.png", 5},
      {"listed types: the last dot counts", 0, {".JPG"}, {}, {}, {}, {}, false, "/p", "a.jpg.tmp", 5},
      {"type group", 0, {"GROUP-5"}, {}, {}, {}, {}, false, "/p", "photo.PNG", 0},
      {"all but listed types", 1, {".psd"}, {}, {}, {}, {}, false, "/p", "x.PSD", 5},
      {"all but listed types: others pass", 1, {".psd"}, {}, {}, {}, {}, false, "/p", "x.txt", 0},
      {"list of files", 3, {"Notes.txt"}, {}, {}, {}, {}, false, "/p", "Notes.txt", 0},
      {"list of files is case-sensitive", 3, {"Notes.txt"}, {}, {}, {}, {}, false, "/p", "notes.TXT", 2},
      {"list of files: not listed", 3, {"Notes.txt"}, {}, {}, {}, {}, false, "/p", "other.txt", 2},
      {"nothing", 4, {}, {}, {}, {}, {}, false, "/p", "a.txt", 1},
      {"name pattern, any folder", 2, {}, {"*.tmp"}, {}, {}, {}, false, "/deep/down", "b.tmp", 3},
      {"path pattern", 2, {}, {"cache/*"}, {}, {}, {}, false, "cache", "x", 3},
      {"path pattern stays in its folder", 2, {}, {"cache/*"}, {}, {}, {}, false, "cache/y", "z", 0},
      {"absolute path pattern", 2, {}, {"/data/cache/*"}, {}, {}, {}, false, "/data/cache", "x", 3},
      {"absolute path pattern, deeper", 2, {}, {"/data/cache/*"}, {}, {}, {}, false, "/data/cache/y", "z", 0},
      {"exclusion list is case-sensitive", 2, {}, {"TMP"}, {}, {}, {}, false, "/p", "tmp", 0},
      {"wildcard list is not", 2, {}, {}, {"TMP"}, {}, {}, false, "/p", "tmp", 4},
      {"name list wins over wildcards", 2, {}, {"a*"}, {"a*"}, {}, {}, false, "/p", "ab", 3},
      {"exclusions before the type filter", 0, {".tmp"}, {}, {"*.TMP"}, {}, {}, false, "/p", "c.tmp", 4},
      {"folder by name", 2, {}, {}, {}, {"Cache"}, {}, true, "/p", "Cache", 3},
      {"folder by name, other case", 2, {}, {}, {}, {"Cache"}, {}, true, "/p", "cache", 0},
      {"folder wildcard", 2, {}, {}, {}, {}, {"cache*"}, true, "/p", "CacheFiles", 4},
      {"folder path", 2, {}, {}, {}, {}, {"/mnt/kd"}, true, "/mnt", "kd", 4},
      {"folders ignore the type filter", 4, {}, {}, {}, {}, {}, true, "/p", "x", 0},
      {"file lists do not apply to folders", 2, {}, {"x"}, {"x"}, {}, {}, true, "/p", "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh config, so no pattern carries over from the row before.
    BackupDirectoryConfig config;
    config.directoryName.value = "/p";
    config.includeType.value = static_cast<IncludeTypeSetting>(c.includeType);
    SetList(config.fileList, c.fileList);
    SetList(config.excludeFiles, c.excludeFiles);
    SetList(config.excludeFilesWildcard, c.excludeFilesWildcard);
    SetList(config.excludeDirectories, c.excludeDirectories);
    SetList(config.excludeDirectoriesWildcard, c.excludeDirectoriesWildcard);
    BackupDirectorySearch search(&config, false);
    // Parent and name are passed apart, which lets a bare pattern such as "*.tmp" match in any
    // folder while one with a slash is held against the parent as well. Only the file check takes
    // the separator.
    const int reason =
        c.directory ? search.IsExcludedDirectory(c.parent, c.name) : search.IsExcludedFile(c.parent, c.name, '/');
    EXPECT_EQ(reason, c.reason);
  }
}

// The second constructor argument selects where the set of types comes from. With true it is built
// from the group keys in excludeDirectories, so ".MP3" is found through "GROUP-2" and ".txt" from
// fileList is not. With false, fileList is used.
TEST(BackupDirectorySearch, TypeSetFromSyncGroupKeys) {
  BackupDirectoryConfig config;
  config.includeType.value = itListedTypes;
  SetList(config.fileList, {".txt"});
  SetList(config.excludeDirectories, {"GROUP-2"});  // music
  BackupDirectorySearch forSync(&config, true);
  EXPECT_TRUE(forSync.HasFileType(".MP3"));
  EXPECT_FALSE(forSync.HasFileType(".txt"));
  BackupDirectorySearch forBackup(&config, false);
  // Only ".txt" is counted; the group key among the excluded folders adds nothing here.
  EXPECT_EQ(forBackup.FileTypeCount(), 1);
  config.includeType.value = itAllFiles;
  // With all files included there is no type filter, so the set stays empty although fileList
  // still holds ".txt".
  EXPECT_EQ(BackupDirectorySearch(&config, false).FileTypeCount(), 0);
}

// top/
//   a.txt  b.tmp  fifo  out -> <outside>  sub/c.txt  sub/deep/d.txt  skip/e.txt
//   mnt/ (a mounted online disk) with inside.txt
class SearchWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    top = dir.File("top");
    fs::create_directories(top + "/sub/deep");
    fs::create_directories(top + "/skip");
    fs::create_directories(top + "/mnt");
    fs::create_directories(dir.File("outside"));
    // Reachable from the top only through the link "out", so a report of this name would show that
    // the walk had followed the link.
    WriteFile(dir.File("outside/secret.txt"));
    WriteFile(top + "/a.txt");
    WriteFile(top + "/b.tmp");
    WriteFile(top + "/sub/c.txt");
    WriteFile(top + "/sub/deep/d.txt");
    WriteFile(top + "/skip/e.txt");
    // Nothing is really mounted here. "mnt" is a plain folder, and only a bucket's network drive
    // setting makes it count as an online disk.
    WriteFile(top + "/mnt/inside.txt");
    fs::create_directory_symlink(dir.File("outside"), top + "/out");
    // A fatal failure in SetUp keeps the test body from running, so no test compares its results
    // against a half-built tree.
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
    config.directoryName.value = top.c_str();
    SetList(config.excludeFiles, {"*.tmp"});
    SetList(config.excludeDirectories, {"skip"});
  }

  TempDir dir;
  std::string top;
  BackupDirectoryConfig config;
};

TEST_F(SearchWalk, LinksAreRecordedNotFollowedAndMountsNotEntered) {
  TestRoot root;
  GlobalConfig settings;
  auto* disk = new BucketConfig();
  // The path carries a trailing slash, while the walk meets the entry as "mnt" in the top folder.
  // The exclusion matches only because the slash is dropped when the pattern is made.
  disk->networkDrive.ForPlatform(GetPlatformType()).value = (top + "/mnt/").c_str();
  settings.AddBucket(disk);
  settings.AddBucket(new BucketConfig());  // no network drive
  BackupJobConfig job;
  // The job gets its own folder config made from the fixture's. The drive pattern is added to that
  // one, and the search below must use it rather than the fixture's.
  job.AddBackupDirectory(new BackupDirectoryConfig(config, false));
  AddNetworkDriveExclusions(settings, job);
  BackupDirectoryConfig* folder = job.backupDirectories.First();
  // Two buckets give one pattern: the one without a network drive must add nothing, not an empty
  // text.
  ASSERT_EQ(folder->excludeDirectoriesWildcard.value.Count(), 1);

  HookedSearch search(folder, false);
  Recorder r(top);
  // The arguments after the collector are, in order: use the hook, the start folder (null means
  // the configured one), no subfolders, descend, report links, report special files.
  EXPECT_TRUE(search.Search(&r, true, nullptr, false, true, true, true));
  // The link to a folder arrives as a file, and nothing below "out", "skip" or "mnt" appears.
  EXPECT_EQ(r.seen, (std::multiset<std::string>{"file a.txt:0", "file fifo:0", "file out:0", "dir sub:0",
                                                "file sub/c.txt:0", "dir sub/deep:0", "file sub/deep/d.txt:0"}));
  EXPECT_EQ(r.links, std::vector<std::string>{"out"});
  EXPECT_EQ(r.specials, std::vector<std::string>{"fifo"});
  // With the hook on, excluded entries come here and not to the collector. Reason 4 for "mnt"
  // shows that the drive pattern sits in the wildcard list.
  EXPECT_EQ(search.excluded, (std::multiset<std::string>{"b.tmp:3", "skip:3", "mnt:4"}));
}

TEST_F(SearchWalk, SwitchesChooseWhatIsReported) {
  struct Case {
    const char* what;
    bool hook, noSubfolders, descend, links, special;
    int includeType;
    std::multiset<std::string> seen;
  };
  // In the first row "skip" is reported with reason 3 but "skip/e.txt" is missing: an excluded
  // folder is not entered even though the collector returns true. "mnt" is an ordinary folder
  // here, as no drive exclusions are added. In the last row fileList is empty, so "a.txt" gets 2,
  // while "b.tmp" gets 3 because exclusions are checked first.
  const Case cases[] = {
      {"no hook: excluded entries reach the collector",
       false,
       false,
       true,
       false,
       false,
       2,
       {"file a.txt:0", "file b.tmp:3", "dir sub:0", "dir skip:3", "dir mnt:0", "file sub/c.txt:0", "dir sub/deep:0",
        "file sub/deep/d.txt:0", "file mnt/inside.txt:0"}},
      {"one folder, no subfolders", true, true, true, true, true, 2, {"file a.txt:0", "file fifo:0", "file out:0"}},
      {"folders listed, not entered", true, false, false, false, false, 2, {"file a.txt:0", "dir sub:0", "dir mnt:0"}},
      {"list of files: folders neither listed nor entered",
       false,
       false,
       true,
       false,
       false,
       3,
       {"file a.txt:2", "file b.tmp:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.includeType.value = static_cast<IncludeTypeSetting>(c.includeType);
    // A plain search, so with the hook on the excluded entries go to the base class and do not
    // show up in r.seen.
    BackupDirectorySearch search(&config, false);
    Recorder r(top);
    EXPECT_TRUE(search.Search(&r, c.hook, nullptr, c.noSubfolders, c.descend, c.links, c.special));
    EXPECT_EQ(r.seen, c.seen);
  }
}

TEST_F(SearchWalk, FolderBelowAnExcludedFolderIsNotSearched) {
  fs::create_directories(top + "/skip/inner");
  WriteFile(top + "/skip/inner/f.txt");
  BackupDirectorySearch search(&config, false);
  Recorder r(top);
  // "inner" matches no pattern by its own name; the answer comes from its parent "skip".
  EXPECT_TRUE(search.IsUnderExcludedDirectory((top + "/skip/inner").c_str()));
  EXPECT_FALSE(search.IsUnderExcludedDirectory((top + "/sub/deep").c_str()));
  // An excluded start folder gives false before anything is reported, whether the pattern names
  // the folder itself or one above it.
  EXPECT_FALSE(search.Search(&r, false, (top + "/skip/inner").c_str(), false, true, true, true));
  EXPECT_FALSE(search.Search(&r, false, (top + "/skip").c_str(), false, true, true, true));
  EXPECT_TRUE(r.seen.empty());
  EXPECT_TRUE(search.Search(&r, false, (top + "/sub").c_str(), false, true, true, true));
  // The three are "sub/c.txt", "sub/deep" and "sub/deep/d.txt". The start folder itself is not
  // reported.
  EXPECT_EQ(r.seen.size(), 3u);
}

TEST_F(SearchWalk, StopEndsTheWalk) {
  BackupDirectorySearch search(&config, false);
  Recorder r(top);
  r.stopAfter = 1;
  // A walk ended by its collector returns false, the same result as a start folder that is
  // refused; only the recorded entry tells the two apart.
  EXPECT_FALSE(search.Search(&r, true, nullptr, false, true, true, true));
  EXPECT_EQ(r.seen.size(), 1u);
}

// The platform is a parameter, so all three forms can be checked on one machine. On Linux a
// trailing slash is dropped, so that the pattern equals the folder's own path, and an empty drive
// gives an empty pattern.
TEST(NetworkDriveExclusions, PatternPerPlatform) {
  EXPECT_EQ(NetworkDriveExclusionPattern(kPlatformMac, "Backup"), "/Volumes/Backup*");
  EXPECT_EQ(NetworkDriveExclusionPattern(kPlatformWindows, "K"), "K:\\*");
  EXPECT_EQ(NetworkDriveExclusionPattern(kPlatformLinux, "/mnt/kd/"), "/mnt/kd");
  EXPECT_EQ(NetworkDriveExclusionPattern(kPlatformLinux, "/mnt/kd"), "/mnt/kd");
  EXPECT_TRUE(NetworkDriveExclusionPattern(kPlatformLinux, "").IsEmpty());

  // The macOS pattern takes the volume and its numbered twins, nothing beside them.
  BackupDirectoryConfig config;
  config.directoryName.value = "/";
  SetList(config.excludeDirectoriesWildcard, {"/Volumes/Backup*"});
  BackupDirectorySearch search(&config, false);
  // The star also matches nothing at all, so "Backup" itself is excluded along with "Backup 1".
  EXPECT_EQ(search.IsExcludedDirectory("/Volumes", "Backup"), 4);
  EXPECT_EQ(search.IsExcludedDirectory("/Volumes", "Backup 1"), 4);
  EXPECT_EQ(search.IsExcludedDirectory("/Volumes", "Other"), 0);
}

TEST(NetworkDriveExclusions, EveryFolderOfTheJobGetsEveryDrive) {
  TestRoot root;
  GlobalConfig settings;
  for (const char* path : {"/mnt/one", "/mnt/two"}) {
    auto* disk = new BucketConfig();
    disk->networkDrive.mountPath.value = path;
    // A filler that must not turn up in the lists below: the pattern has to come from the mount
    // path.
    disk->networkDrive.mountVolume.value = "NotThisPlatform";
    settings.AddBucket(disk);
  }
  BackupJobConfig job;
  job.AddBackupDirectory(new BackupDirectoryConfig());
  job.AddBackupDirectory(new BackupDirectoryConfig());
  AddNetworkDriveExclusions(settings, job);
  for (BackupDirectoryConfig* folder : job.backupDirectories) {
    const KestrelStringArray& list = folder->excludeDirectoriesWildcard.value;
    // Fatal, so that the reads by index below stay within the list. The patterns follow the order
    // in which the buckets were added.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Get(0), "/mnt/one");
    EXPECT_EQ(list.Get(1), "/mnt/two");
  }
}

}  // namespace
