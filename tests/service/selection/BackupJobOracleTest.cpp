// The backup-job oracle over job configurations built in the test: folder check states,
// exclusions, the edits it applies (include types, lists, advanced options, network-share
// logins), default remote folders, and a check against the vault engine: on a test tree,
// the files the oracle shows backed up are exactly those a search-only run finds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/SelectionCodes.h"
#include "tests/service/selection/EngineSearch.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Checks the backup-job oracle in two ways: against tables of expected answers for hand-made jobs,
// and against the files that a search by the engine really finds. Jobs are described as short
// folder specs, which MakeJob turns into a configuration whose modified flags start cleared, so a
// test can tell which edit set a flag. The table tests use paths that need not exist on disk. The
// last test writes a tree, runs the search first, gives the oracle a copy of the same job and
// compares the two file by file.
struct FolderSpec {
  const char* name;
  int includeType = itAllFiles;
  bool includeSubdirs = true;
  std::vector<const char*> excludeDirectories = {};
  std::vector<const char*> excludeDirectoriesWildcard = {};
  std::vector<const char*> excludeFiles = {};
  std::vector<const char*> excludeFilesWildcard = {};
  std::vector<const char*> fileList = {};
  const char* basePath = nullptr;
};

void Fill(KestrelStringArray& list, const std::vector<const char*>& texts) {
  for (const char* t : texts) list.Add(t);
}

// A job of the folders, every path below root, with the modified flags cleared.
std::unique_ptr<BackupJobConfig> MakeJob(const std::vector<FolderSpec>& folders, const std::string& root = "",
                                         BackupJobType type = bjBlock) {
  BackupJobConfig job;
  job.backupJobType.Set(type);
  for (const FolderSpec& f : folders) {
    auto* d = new BackupDirectoryConfig();
    d->directoryName.Set((root + f.name).c_str());
    d->includeType.Set(static_cast<IncludeTypeSetting>(f.includeType));
    d->includeSubdirs.Set(f.includeSubdirs);
    // Null leaves the remote folder as constructed, whereas an empty string is stored as an empty
    // remote folder; the default remote folder test uses the latter.
    if (f.basePath) d->basePath.Set(f.basePath);
    // Puts root before entries that begin with '/', and leaves plain names such as "tmp" alone so
    // that they still match at any depth. The texts are taken by value, so the spec itself is not
    // changed.
    auto withRoot = [&](std::vector<const char*> texts, std::vector<std::string>& keep) {
      for (const char*& t : texts)
        if (t[0] == '/') t = keep.emplace_back(root + t).c_str();
      return texts;
    };
    std::vector<std::string> keep;
    // The pointers handed to Fill point into these strings. Growing the vector would move the
    // strings and leave earlier pointers dangling, so the room is reserved up front; one folder
    // may have at most 64 entries that begin with '/'.
    keep.reserve(64);
    Fill(d->excludeDirectories.value, withRoot(f.excludeDirectories, keep));
    Fill(d->excludeDirectoriesWildcard.value, f.excludeDirectoriesWildcard);
    Fill(d->excludeFiles.value, withRoot(f.excludeFiles, keep));
    Fill(d->excludeFilesWildcard.value, f.excludeFilesWildcard);
    Fill(d->fileList.value, f.fileList);
    job.AddBackupDirectory(d);
  }
  // The copy is what carries the cleared flags; tests that expect IsModified() to be false before
  // their first edit depend on it.
  return std::make_unique<BackupJobConfig>(job, false);
}

// Comparing the whole vector checks order and duplicates as well as content.
std::vector<std::string> Texts(const KestrelStringArray& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); i++) out.emplace_back(list.Get(i).c_str());
  return out;
}

TEST(BackupJobOracle, FolderCheckStatesFollowTheCoveringFolderAndItsExclusions) {
  BackupJobOracle oracle(MakeJob({
      {"/data/home"},
      {"/data/nosub", itAllFiles, false},
      {"/data/proj", itAllFiles, true, {"/data/proj/in/skip"}},
      {"/data/pics", itAllFiles, true, {}, {"cache"}},
      {"/data/names", itAllFiles, true, {"tmp"}},
      {"/data/typed", itListedTypes},
      {"/data/listed", listOfFiles, true, {}, {}, {}, {}, {"a.txt"}},
      {"/data/files", itAllFiles, true, {}, {}, {"/data/files/in/x.txt"}},
  }));
  struct Case {
    const char* path;
    int state;
  };
  // The configured folder itself gets a kFolderBackup state, a folder below it a kFolderCovered
  // one. Restricted means that something at or below the folder may be left out: with
  // /data/proj/in/skip excluded, /data/proj and /data/proj/in are restricted, but the sibling
  // /data/proj/other is covered whole. Paths match by whole components, so /data/hom has nothing
  // to do with /data/home.
  const Case cases[] = {
      {"/data/home", kFolderBackupAll},
      {"/data/nosub", kFolderBackupRestricted},
      {"/data/nosub/below", kFolderNotBackedUp},  // its search never enters subfolders
      {"/data/home/inner", kFolderCoveredAll},
      {"/data/home/inner/deeper", kFolderCoveredAll},
      {"/data/proj", kFolderBackupRestricted},
      {"/data/proj/in", kFolderCoveredRestricted},
      {"/data/proj/in/skip", kFolderExcludedByList},
      {"/data/proj/in/skip/deep", kFolderExcludedByAncestor},
      {"/data/proj/in/Skip", kFolderCoveredAll},  // a plain entry in another case does not match
      {"/data/proj/other", kFolderCoveredAll},
      {"/data/pics", kFolderBackupRestricted},
      {"/data/pics/Cache", kFolderExcludedByWildcard},  // a wildcard matches in any case
      {"/data/pics/Cache/x", kFolderExcludedByWildcard},
      {"/data/pics/Caches", kFolderCoveredRestricted},  // the wildcard list restricts every folder
      {"/data/names/x", kFolderCoveredRestricted},      // a name entry can match below any folder
      {"/data/names/x/tmp", kFolderExcludedByList},
      {"/data/typed/x", kFolderCoveredRestricted},
      {"/data/listed/x", kFolderNotBackedUp},  // a list of files names files of the folder itself
      {"/data/files/in", kFolderCoveredRestricted},
      {"/data/files/out", kFolderCoveredAll},
      {"/data", kFolderHoldsBackup},
      {"/", kFolderHoldsBackup},
      {"/elsewhere", kFolderNotBackedUp},
      {"/data/hom", kFolderNotBackedUp},
  };
  for (const Case& c : cases) EXPECT_EQ(oracle.GetFolderCheckState(c.path), c.state) << c.path;
}

TEST(BackupJobOracle, CoveringFolderIsTheLongestAndTheFirstOnATie) {
  BackupJobOracle oracle(MakeJob({{"/a"}, {"/a/b"}, {"/a/b", itAllFiles, false}, {"/a/b"}}));
  // Three folders share the path /a/b, so the test compares addresses: the result must be the
  // second entry of the list, the first of the three.
  BackupDirectoryConfig* second = oracle.Job().backupDirectories.Next(oracle.Job().backupDirectories.First());
  bool notExact = false;
  EXPECT_EQ(oracle.FindDirConfig("/a/b", notExact), second);
  EXPECT_FALSE(notExact);
  EXPECT_EQ(oracle.FindDirConfig("/a/b/c", notExact), second);
  EXPECT_TRUE(notExact);
  // "bc" merely begins with "b", so /a/b does not cover it and the shorter /a is found.
  EXPECT_EQ(oracle.FindDirConfig("/a/bc", notExact), oracle.Job().backupDirectories.First());
  // With no covering folder the result is null and notExact is true, so a caller has to test the
  // pointer before relying on the flag.
  EXPECT_EQ(oracle.FindDirConfig("/x", notExact), nullptr);
  EXPECT_TRUE(notExact);
}

TEST(BackupJobOracle, ExclusionOfFilesAndFoldersWithTheSearchsPatterns) {
  BackupJobOracle oracle(MakeJob(
      {{"/d", itAllFiles, true, {"/d/gone", "/d/*/old"}, {"T*p"}, {"secret.txt", "/d/keep/a?.log"}, {"*.BAK"}}}));
  struct Case {
    const char* path;
    bool isFolder;
    int exclusion;
  };
  // What lies below a folder excluded by the list reports kAncestorExcluded, but below one
  // excluded by a pattern it reports the pattern again: /d/gone/x against /d/TEMP/f. An entry with
  // a path is held against the full path, so "/d/keep/a?.log" matches a1.log in keep but not in
  // keep/sub. kNotExcluded does not mean backed up: /elsewhere has no covering folder at all.
  const Case cases[] = {
      {"/d/gone", true, kExcludedByList},
      {"/d/gone/x", true, kAncestorExcluded},
      {"/d/gone/x/f.txt", false, kAncestorExcluded},
      {"/d/a/old", true, kExcludedByList},
      {"/d/a/b/old", true, kNotExcluded},  // '*' never matches '/'
      {"/d/temp", true, kExcludedByPattern},
      {"/d/TEMP/f", false, kExcludedByPattern},
      {"/d/temp.txt", false, kNotExcluded},  // folder patterns do not apply to files
      {"/d/x/secret.txt", false, kExcludedByList},
      {"/d/x/Secret.txt", false, kNotExcluded},
      {"/d/keep/a1.log", false, kExcludedByList},
      {"/d/keep/sub/a1.log", false, kNotExcluded},
      {"/d/x/f.bak", false, kExcludedByPattern},
      {"/d", true, kNotExcluded},  // the folder itself: its search starts there
      {"/elsewhere/secret.txt", false, kNotExcluded},
  };
  for (const Case& c : cases) EXPECT_EQ(oracle.GetExclusion(c.path, c.isFolder, nullptr), c.exclusion) << c.path;
}

TEST(BackupJobOracle, IncludeTypesCreateChangeAndRemoveFolders) {
  BackupJobOracle oracle(MakeJob({}));
  // A fixed machine name makes the remote folder of a new entry predictable; otherwise it would
  // contain the name of the computer running the test.
  oracle.SetMachineNameSource([] { return CStr("office"); });
  BackupJobConfig& job = oracle.Job();

  // 4 on a folder that is none changes nothing.
  EXPECT_EQ(oracle.SetIncludeType("/home/ann", itNoFiles, true), nullptr);
  EXPECT_EQ(job.backupDirectories.Count(), 0);
  EXPECT_FALSE(job.IsModified());

  BackupDirectoryConfig* d = oracle.SetIncludeType("/home/ann", itListedTypes, false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(job.backupDirectories.Count(), 1);
  EXPECT_TRUE(job.backupDirectories.modified);
  EXPECT_EQ(d->backupJobConfig, &job);
  EXPECT_STREQ(d->basePath.value.c_str(), "/backups/office/home/ann/");
  EXPECT_TRUE(d->includeType.modified);
  EXPECT_TRUE(d->includeSubdirs.modified);

  struct Case {
    int from, to;
    bool keepsList;
  };
  // Whether the list survives depends on the direction as well as the pair. Going to itAllFiles
  // empties a list of types but keeps a list of files; a list of files is emptied on the way to
  // itAllButListedTypes, since its names are not types. Switching between the two type modes, or
  // setting the same mode again, keeps it.
  const Case cases[] = {
      {itListedTypes, itAllFiles, false},
      {itAllFiles, listOfFiles, true},
      {listOfFiles, itAllButListedTypes, false},
      {itAllButListedTypes, itListedTypes, true},
      {itAllFiles, itAllFiles, true},
      {listOfFiles, itAllFiles, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    // Each case starts from a known mode, a cleared flag and one list entry, so nothing carries
    // over from the case before.
    d->includeType.value = static_cast<IncludeTypeSetting>(c.from);
    d->includeType.modified = false;
    d->fileList.value.RemoveAll();
    d->fileList.value.Add(".jpg");
    EXPECT_EQ(oracle.SetIncludeType("/home/ann", c.to, true), d);
    EXPECT_EQ(d->includeType.value, c.to);
    // Setting the value it already has must not mark the field, as in the case from itAllFiles to
    // itAllFiles.
    EXPECT_EQ(d->includeType.modified, c.from != c.to);
    EXPECT_EQ(d->fileList.value.Count(), c.keepsList ? 1 : 0);
  }

  // Creating the folder has already set this flag; it is cleared so that the check below sees the
  // removal set it. The removal also ends the use of d, which must not be read afterwards.
  job.backupDirectories.modified = false;
  EXPECT_EQ(oracle.SetIncludeType("/home/ann", itNoFiles, true), nullptr);
  EXPECT_EQ(job.backupDirectories.Count(), 0);
  EXPECT_TRUE(job.backupDirectories.modified);
}

TEST(BackupJobOracle, DefaultRemoteFolder) {
  struct Case {
    const char* machine;
    const char* path;
    const char* expected;
  };
  // The ':' is dropped from machine name and path, backslashes become '/', doubled slashes shrink
  // to one and the result ends in exactly one '/'. Below a configured folder the machine name
  // plays no part: /srv/docs/2024/May keeps its tail 2024/May and puts it after /remote/docs/.
  // /srv lies above the configured folders, not below one, so it gets the ordinary default.
  const Case cases[] = {
      {"office", "/home/ann/Work", "/backups/office/home/ann/Work/"},
      {"office", "/home/ann/Work/", "/backups/office/home/ann/Work/"},
      {"off:ice", "C:/Work", "/backups/office/C/Work/"},
      {"office", "a\\b//c", "/backups/office/a/b/c/"},
      // Below a backup folder: its remote folder continues, a '/' joined in when it lacks one.
      {"office", "/srv/docs/2024/May", "/remote/docs/2024/May/"},
      {"office", "/srv/plain/x", "/remote/plain/x/"},
      {"office", "/srv/empty/x", "/x/"},
      {"office", "/srv", "/backups/office/srv/"},
  };
  BackupJobOracle oracle(MakeJob({{"/srv/docs", itAllFiles, true, {}, {}, {}, {}, {}, "/remote/docs/"},
                                  {"/srv/plain", itAllFiles, true, {}, {}, {}, {}, {}, "/remote/plain"},
                                  {"/srv/empty", itAllFiles, true, {}, {}, {}, {}, {}, ""}}));
  // A folder created below another continues that one's remote folder, at any depth.
  oracle.Job().backupDirectories.First()->basePath.value = "/remote/docs/";
  for (const Case& c : cases) {
    oracle.SetMachineNameSource([m = c.machine] { return CStr(m); });
    EXPECT_STREQ(oracle.GetDefaultBasePath(c.path).c_str(), c.expected) << c.path;
  }
  // The real computer name by default.
  BackupJobOracle plain(MakeJob({}));
  char host[256] = {};
  // The buffer is zeroed and its last byte is kept out of the call, so the name is terminated even
  // if it had to be cut.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(plain.GetDefaultBasePath("/x").c_str(), ("/backups/" + std::string(host) + "/x/").c_str());
}

TEST(BackupJobOracle, ListEditsAdvancedOptionsAndShares) {
  BackupJobOracle oracle(MakeJob({{"/d"}}));
  BackupDirectoryConfig* d = oracle.Job().backupDirectories.First();

  oracle.ExcludeFolder("/d/a");
  oracle.ExcludeFolder("/d/a");
  oracle.ExcludeFolder("/other/a");  // no covering folder
  EXPECT_EQ(Texts(d->excludeDirectories.value), std::vector<std::string>{"/d/a"});
  // Puts a second, equal entry in behind the oracle's back: IncludeFolder must remove both copies,
  // not just the first it meets.
  d->excludeDirectories.value.Add("/d/a");
  oracle.IncludeFolder("/d/a");
  EXPECT_TRUE(d->excludeDirectories.value.Count() == 0);
  oracle.AddType(".jpg", d);
  oracle.AddType(".JPG", d);
  oracle.AddType(".jpg", d);
  // Removal heeds the case, since taking out ".JPG" leaves ".jpg" in place. The single entry left
  // also shows that adding ".jpg" again stored no duplicate.
  oracle.RemoveType(".JPG", d);
  EXPECT_EQ(Texts(d->fileList.value), std::vector<std::string>{".jpg"});
  EXPECT_FALSE(oracle.Job().IsModified());  // list edits set no flag

  KestrelStringArray folders, files;
  folders.Add("Cache");
  EXPECT_EQ(oracle.SetAdvancedOptions("/d", "/remote/", folders, files, true), d);
  EXPECT_TRUE(d->excludeDirectoriesWildcard.modified);
  EXPECT_FALSE(d->excludeFilesWildcard.modified);  // the same list stays unmarked
  EXPECT_TRUE(d->alwaysBackup.modified);
  CStr remote;
  KestrelStringArray gotFolders, gotFiles;
  // The output list is filled beforehand to show that the call replaces its content; had it
  // appended, "stale" would still be there.
  gotFiles.Add("stale");
  bool unchanged = false;
  oracle.GetAdvancedOptions("/d", remote, gotFolders, gotFiles, unchanged);
  EXPECT_STREQ(remote.c_str(), "/remote/");
  EXPECT_EQ(Texts(gotFolders), std::vector<std::string>{"Cache"});
  EXPECT_EQ(gotFiles.Count(), 0);
  EXPECT_TRUE(unchanged);

  struct Assertion {
    std::function<void()> call;
    const char* text;
  };
  // The advanced options need a folder that is itself in the job: /d/sub is covered by /d and
  // still fails. The type edits need a folder entry and fail on null.
  const Assertion asserts[] = {
      {[&] { oracle.SetAdvancedOptions("/d/sub", "/x/", folders, files, false); }, "NULL != backupDir"},
      {[&] { oracle.GetAdvancedOptions("/nothing", remote, gotFolders, gotFiles, unchanged); }, "NULL != backupDir"},
      {[&] { oracle.AddType(".png", nullptr); }, "NULL != dirConfig"},
      {[&] { oracle.RemoveType(".png", nullptr); }, "NULL != dirConfig"},
  };
  for (const Assertion& a : asserts) {
    try {
      a.call();
      // Reached only if the call returned without throwing.
      ADD_FAILURE() << a.text;
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xAssertFailed);
      EXPECT_NE(std::string(e.errorDetails.c_str()).find(a.text), std::string::npos) << e.errorDetails.c_str();
    }
  }
  // The failed GetAdvancedOptions call left its output as the earlier successful one had set it.
  EXPECT_STREQ(remote.c_str(), "/remote/");

  EXPECT_TRUE(oracle.SetNetworkShare("//nas/share", "ann", "pw"));
  EXPECT_TRUE(oracle.Job().networkShares.modified);
  oracle.Job().networkShares.modified = false;
  NetworkShareConfig* share = oracle.Job().networkShares.First();
  // Creating the share marked its fields, so they are cleared before the second call to show which
  // one that call changes. The share is then updated in place: the pointer stays good, the count
  // stays 1, and only the password is marked, not the user name or the list.
  share->username.modified = share->password.modified = false;
  EXPECT_TRUE(oracle.SetNetworkShare("//nas/share", "ann", "new"));
  EXPECT_EQ(oracle.Job().networkShares.Count(), 1);
  EXPECT_FALSE(share->username.modified);
  EXPECT_TRUE(share->password.modified);
  EXPECT_STREQ(share->password.value.c_str(), "new");
  EXPECT_FALSE(oracle.Job().networkShares.modified);
}

// ---- the oracle against the vault engine's search-only run

// Collects what ListFolderFiles reports.
class Listing : public BackupSearchFileFinder {
 public:
  // Records the state under the full path, the same form the search result uses, so the two can be
  // compared directly. The last argument is left untouched.
  void OnFile(const char* folder, const KFoundFile& entry, int state, bool&) override {
    states[std::string(folder) + "/" + entry.fileName] = state;
  }
  bool OnDirectory(const char*, const KFoundFile&, int, bool&) override { return true; }
  std::map<std::string, int> states;
};

class OracleAgainstEngine : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    // Created after the base class has set up its log recording and destroyed before that is taken
    // down, so the engine lives wholly inside it.
    engine_ = std::make_unique<EngineSearch>();
  }
  void TearDown() override {
    engine_.reset();
    RecordingLogTest::TearDown();
  }
  std::set<std::string> RunSearch(const BackupJobConfig& job) { return engine_->Files(job); }

  TempDir work_{"oracle"};
  std::unique_ptr<EngineSearch> engine_;
};

TEST_F(OracleAgainstEngine, FilesShownBackedUpAreExactlyThoseTheRunFinds) {
  const std::string root = work_.Path();
  const std::vector<std::string> files = {
      "/A/top.txt",           "/A/Alpha/a.txt",    "/A/x/f.txt",     "/A/x/tmp/t.txt",      "/A/x/y/deep.txt",
      "/A/skip/s.txt",        "/A/skip/in/s2.txt", "/A/Cache/c.txt", "/A/Cache/sub/c2.txt", "/A/keep/k.bak",
      "/A/keep/k.txt",        "/A/keep/secret",    "/B/p.jpg",       "/B/P2.JPG",           "/B/doc.txt",
      "/B/sub/q.jpg",         "/C/a.txt",          "/C/b.txt",       "/C/sub/a.txt",        "/D/whole/w.txt",
      "/D/whole/more/w2.bin", "/D/none",           "/outside/o.txt", "/E/x/f.txt",          "/E/x/tmp/t.txt",
  };
  for (const std::string& f : files) {
    fs::create_directories(fs::path(root + f).parent_path());
    WriteWholeFile(root + f, "bytes of " + f);
  }
  // The link is not in the files list; that is why the number of files shown is expected to be one
  // higher.
  fs::create_symlink(root + "/A/top.txt", root + "/D/whole/link");
  // A: exclusions of every kind, and a folder wildcard that matches the backup folder's
  // own name; B: a type list; C: a list of files with subfolders asked for; D: all; E: a
  // folder name excluded at any depth.
  std::unique_ptr<BackupJobConfig> job =
      MakeJob({{"/A", itAllFiles, true, {"/A/skip", "tmp"}, {"cache", "a*"}, {"secret"}, {"*.BAK"}},
               {"/B", itListedTypes, true, {}, {}, {}, {}, {".jpg"}},
               {"/C", listOfFiles, true, {}, {}, {}, {}, {"a.txt"}},
               {"/D"},
               {"/E", itAllFiles, true, {"tmp"}}},
              root);
  job->reportSummaries.Set(false);
  job->reportLogs.Set(false);
  const std::set<std::string> found = RunSearch(*job);
  // With an empty result, the checks that excluded files are absent would all pass without proving
  // anything.
  ASSERT_FALSE(found.empty());

  // The oracle works on its own copy of the configuration that was searched, so both sides answer
  // for the same settings.
  BackupJobOracle oracle(std::make_unique<BackupJobConfig>(*job, false));
  std::vector<std::string> folders = {root, root + "/outside"};
  // The iterator does not yield root itself, which is why it is in the list from the start. Linked
  // directories are left out, so the folders are those really in the tree.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path().string());

  std::map<std::string, int> shown;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const int state = oracle.GetFolderCheckState(folder.c_str());
    std::vector<std::string> below;
    // Matches only at the start of the path, and the added '/' keeps a folder from claiming a
    // sibling whose name merely begins the same way.
    for (const std::string& f : files)
      if ((root + f).rfind(folder + "/", 0) == 0) below.push_back(root + f);
    // Excluded folders give no file; folders shown whole give every file below them.
    if (state == kFolderExcludedByList || state == kFolderExcludedByWildcard || state == kFolderExcludedByAncestor ||
        state == kFolderNotBackedUp) {
      for (const std::string& f : below) EXPECT_EQ(found.count(f), 0u) << f;
    }
    // Restricted folders, and those that only hold a backup folder, match neither block, because
    // their state promises nothing about single files; the listing below settles those. For
    // /D/whole both w.txt and more/w2.bin must have been found.
    if (state == kFolderBackupAll || state == kFolderCoveredAll) {
      for (const std::string& f : below) EXPECT_EQ(found.count(f), 1u) << f;
    }

    bool notExact = false;
    Listing listing;
    // The folder passed in may be null, as for root and /outside, which no configured folder
    // covers; their files are then shown as kFileFolderNotBackedUp.
    oracle.ListFolderFiles(&listing, folder.c_str(), oracle.FindDirConfig(folder.c_str(), notExact));
    for (const auto& [path, fileState] : listing.states) {
      // Checks both directions at once: a file shown as backed up must have been found, and one
      // shown with another state must not.
      EXPECT_EQ(fileState == kFileBackedUp, found.count(path) == 1) << path << " shown " << fileState;
      shown[path] = fileState;
    }
  }
  // Every file of the tree was listed once, the link too; what the oracle shows of a few.
  EXPECT_EQ(shown.size(), files.size() + 1);
  // The equality above cannot tell one reason for leaving a file out from another, so these pin
  // the exact state. top.txt is kept although "a*" matches its folder A, because exclusions apply
  // only below the backup folder. P2.JPG passes the type list in another case, and C/sub/a.txt is
  // left out although subfolders were asked for.
  const std::map<std::string, int> expected = {
      {"/A/top.txt", kFileBackedUp},
      {"/A/Alpha/a.txt", kFileFolderExcluded},
      {"/A/x/tmp/t.txt", kFileFolderExcluded},
      {"/A/Cache/sub/c2.txt", kFileFolderExcluded},
      {"/A/keep/k.bak", kFileExcludedByWildcard},
      {"/A/keep/secret", kFileExcludedByName},
      {"/B/P2.JPG", kFileBackedUp},
      {"/B/doc.txt", kFileExcludedByType},
      {"/C/b.txt", kFileNotListed},
      {"/C/sub/a.txt", kFileFolderNotBackedUp},
      {"/D/whole/link", kFileBackedUp},
      {"/outside/o.txt", kFileFolderNotBackedUp},
  };
  for (const auto& [path, state] : expected) EXPECT_EQ(shown[root + path], state) << path;
  EXPECT_EQ(oracle.GetFolderCheckState((root + "/A/x").c_str()), kFolderCoveredRestricted);
  EXPECT_EQ(oracle.GetFolderCheckState((root + "/D/whole").c_str()), kFolderCoveredAll);
  EXPECT_EQ(oracle.GetFolderCheckState((root + "/E/x").c_str()), kFolderCoveredRestricted);
}

}  // namespace
