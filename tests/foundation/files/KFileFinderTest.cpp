// kd-test-labels: threads
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KFileFinderCallbacks.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The folder must already exist, since an output stream creates the file but not its parents; the
// setups therefore call create_directories first. The stream is a temporary, so the content is
// flushed and the file closed before the function returns, and a listing made afterwards sees the
// final size.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs one listing to its end and gathers the names. A multiset ignores the order in which the
// folder yields its entries, which is not fixed, yet still tells a name reported twice from one
// reported once.
std::multiset<std::string> Names(KFileFinder& finder, const std::string& folder, const char* pattern, bool folders,
                                 bool links, bool others) {
  std::multiset<std::string> names;
  for (KFoundFile* f = finder.FindFirst(folder.c_str(), pattern, folders, links, others); f; f = finder.FindNext())
    names.insert(f->fileName);
  return names;
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so the result
// is one higher than the number otherwise open; that cancels out when two counts are compared.
int OpenHandles() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A folder holding one entry of every kind:
//   a.txt  b.log  .hidden  sub/inner.txt  dirsonly/{x,y}/  link -> sub  fifo
class FileFinderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("a.txt"), "abc");
    WriteFile(dir_.File("b.log"), "");
    WriteFile(dir_.File(".hidden"), "h");
    fs::create_directories(dir_.File("sub"));
    WriteFile(dir_.File("sub/inner.txt"), "i");
    fs::create_directories(dir_.File("dirsonly/x"));
    fs::create_directories(dir_.File("dirsonly/y"));
    // The target is relative, so it resolves against the folder holding the link. Its three
    // characters are also the link's own size, which EntriesCarryTheirOwnStatus checks.
    fs::create_directory_symlink("sub", dir_.File("link"));
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  }

  TempDir dir_;
  // One finder serves several listings within a test, so FindFirst has to start afresh whatever
  // the listing before left behind. Declared after dir_, it is destroyed first and lets go of its
  // folder before dir_ goes.
  KFileFinder finder_;
};

TEST_F(FileFinderListing, KindsOfEntriesAreChosenBySwitches) {
  using S = std::multiset<std::string>;
  // Regular files are expected whatever the switches say, the dot file included. The entries "."
  // and ".." belong to no row, so the exact comparison fails if they are reported.
  const S files = {".hidden", "a.txt", "b.log"};
  struct Case {
    bool folders, links, others;
    S extra;
  };
  // Each switch is tried alone and then all together, so a switch that let in a neighbouring kind,
  // such as links arriving with folders, would show up as an extra name.
  const Case cases[] = {
      {false, false, false, {}},
      {true, false, false, {"sub", "dirsonly"}},
      {false, true, false, {"link"}},
      {false, false, true, {"fifo"}},
      {true, true, true, {"sub", "dirsonly", "link", "fifo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folders << c.links << c.others);
    S expected = files;
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(Names(finder_, dir_.Path(), "*", c.folders, c.links, c.others), expected);
  }
  // Only subfolders, and folders not wanted: nothing at once.
  EXPECT_EQ(finder_.FindFirst(dir_.File("dirsonly").c_str(), "*", false, true, true), nullptr);
}

TEST_F(FileFinderListing, PatternsAreCaseSensitiveShellWildcards) {
  using S = std::multiset<std::string>;
  const std::pair<const char*, S> cases[] = {
      {"*.txt", {"a.txt"}},
      {".*", {".hidden"}},
      {"?.*", {"a.txt", "b.log"}},
      {"[ab]*", {"a.txt", "b.log"}},
      {"*.TXT", {}},
      {"s*", {"sub"}},
      {"*/*", {}},
      {"", {}},
      {"*", {".hidden", "a.txt", "b.log", "sub", "dirsonly", "link", "fifo"}},
  };
  for (const auto& [pattern, expected] : cases) {
    SCOPED_TRACE(pattern);
    // The slash added to the folder checks in passing that a trailing separator does not disturb
    // the listing.
    EXPECT_EQ(Names(finder_, dir_.Path() + "/", pattern, true, true, true), expected);
  }
}

TEST_F(FileFinderListing, EntriesCarryTheirOwnStatus) {
  const std::string past2038 = dir_.File("a.txt");
  // The first element is the access time and the second the modification time. They differ by one
  // second so that swapped fields are noticed, and both exceed 2147483647, so passing through a
  // signed 32-bit value would change them.
  const struct timespec times[2] = {{4102444801, 0}, {4102444800, 0}};  // 2100
  ASSERT_EQ(utimensat(AT_FDCWD, past2038.c_str(), times, 0), 0);

  std::set<std::string> seen;
  for (KFoundFile* f = finder_.FindFirst(dir_.Path().c_str(), "*", true, true, true); f; f = finder_.FindNext()) {
    SCOPED_TRACE(f->fileName);
    seen.insert(f->fileName);
    struct stat st;
    // lstat and not stat: for "link" the record must describe the link itself, while stat would
    // return the status of sub.
    ASSERT_EQ(lstat(dir_.File(f->fileName).c_str(), &st), 0);
    EXPECT_EQ(f->fileAttributes, int64_t(st.st_mode));
    EXPECT_EQ(f->fileSize, int64_t(st.st_size));
    EXPECT_EQ(f->deviceID, int64_t(st.st_dev));
    EXPECT_EQ(f->deviceFileID, int64_t(st.st_ino));
    EXPECT_EQ(f->nLinks, int32_t(st.st_nlink));
    EXPECT_EQ(f->modifiedTime, int64_t(st.st_mtime));
    // The creation time in a listing is the modification time repeated, not a value of its own.
    EXPECT_EQ(f->createTime, f->modifiedTime);
    EXPECT_EQ(f->lastAccessTime, int64_t(st.st_atime));
    EXPECT_EQ(f->uid, 0xFFFFFFFFu);  // the listing leaves the owner unknown
    const std::string name = f->fileName;
    // Exactly one name satisfies IsLink and one IsSpecialFile, so the link to a folder must not
    // also count as a directory.
    EXPECT_EQ(f->IsLink(), name == "link");
    EXPECT_EQ(f->IsDirectory(), name == "sub" || name == "dirsonly");
    EXPECT_EQ(f->IsSpecialFile(), name == "fifo");
    if (name == "a.txt") {
      EXPECT_EQ(f->modifiedTime, 4102444800);
      // And through the record's XML form.
      CStr xml;
      f->ToXML(xml);
      KXMLDocument doc;
      // Asserted rather than expected, because Root() is dereferenced just below and needs a
      // parsed document.
      ASSERT_EQ(doc.Parse(xml.c_str(), false), 1);
      // A fresh record, so the times checked afterwards can only have come out of the XML.
      KFoundFile back;
      back.FromXML(*doc.Root());
      EXPECT_EQ(back.modifiedTime, 4102444800);
      EXPECT_EQ(back.lastAccessTime, 4102444801);
    }
  }
  // Three files, two folders, the link and the fifo make seven. Without this count a listing that
  // ended early would pass, since the checks above run only for entries that were returned.
  EXPECT_EQ(seen.size(), 7u);

  // GetFileInfo reads a link's own status and leaves name and owner alone.
  KFoundFile info;
  // The name and the owner are filled with recognisable values first, so that a GetFileInfo which
  // wrote to either would be caught.
  std::strcpy(info.fileName, "untouched");
  info.uid = 7;
  ASSERT_TRUE(GetFileInfo(dir_.File("link").c_str(), info));
  EXPECT_TRUE(info.IsLink());
  EXPECT_EQ(info.fileSize, 3);  // the length of "sub"
  EXPECT_STREQ(info.fileName, "untouched");
  EXPECT_EQ(info.uid, 7u);
  EXPECT_FALSE(GetFileInfo(dir_.File("missing").c_str(), info));
  EXPECT_FALSE(GetFileInfo(nullptr, info));
}

TEST_F(FileFinderListing, FoldersThatCannotBeListedYieldNothing) {
  EXPECT_EQ(finder_.FindFirst(dir_.File("missing").c_str(), "*", true, true, true), nullptr);
  EXPECT_EQ(finder_.FindFirst(dir_.File("a.txt").c_str(), "*", true, true, true), nullptr);
  // Here the link is the folder to list, not an entry met in a listing, so it is followed. Its
  // target sub holds a single file, which makes the first entry predictable.
  EXPECT_EQ(finder_.FindFirst(dir_.File("link").c_str(), "*", true, true, true)->fileName,
            std::string("inner.txt"));  // a folder given by the caller is opened as given
  finder_.Close();
  EXPECT_EQ(finder_.FindNext(), nullptr);
}

TEST_F(FileFinderListing, EmptyFolderListsTheRoot) {
  KFileFinder root;
  // Two finders are used because both listings are arguments of one comparison, and neither should
  // depend on state left by the other.
  EXPECT_EQ(Names(finder_, "", "*", true, false, false), Names(root, "/", "*", true, false, false));
  // Guards the comparison above, which two empty listings would also satisfy.
  EXPECT_FALSE(Names(root, "/", "*", true, false, false).empty());
}

TEST_F(FileFinderListing, AbandonedListingsLeaveNoHandlesOpen) {
  const int before = OpenHandles();
  // Each round takes only the first entry and drops the rest, so the folder is still open when the
  // next FindFirst begins. That call has to release it; otherwise the count at the end would be
  // about 200 too high.
  for (int i = 0; i < 200; i++) ASSERT_NE(finder_.FindFirst(dir_.Path().c_str(), "*", true, true, true), nullptr);
  // Releases the listing left by the last round, which no further FindFirst replaces. The block
  // below leaves the same duty to the destructor.
  finder_.Reset();
  {
    KFileFinder scoped;
    ASSERT_NE(scoped.FindFirst(dir_.Path().c_str(), "*", false, false, false), nullptr);
  }
  EXPECT_EQ(OpenHandles(), before);
}

TEST_F(FileFinderListing, UnreadableStatusIsLoggedAndSkipped) {
  // Root passes over permission bits, so the folder below would still give up the status of its
  // entries and nothing would be logged.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every status";
  RecordingEvents events;
  // The sink is a global pointer to a local object, so it must be cleared before events goes out
  // of scope. The debug level is global as well and is put back for the tests that follow.
  SetDiskManagerEventsSink(&events);
  const int level = DebugLevel();
  SetDebugLevel(3);
  // Read permission alone lets the names be listed, but lstat on an entry needs search permission
  // on its folder and fails.
  fs::permissions(dir_.File("sub"), fs::perms::owner_read);  // listable, no status of entries
  const auto names = Names(finder_, dir_.File("sub"), "*", true, true, true);
  // Restored before any check, so that a failing expectation cannot leave behind a folder whose
  // content nobody but root can remove.
  fs::permissions(dir_.File("sub"), fs::perms::owner_all);
  SetDebugLevel(level);
  SetDiskManagerEventsSink(nullptr);
  EXPECT_TRUE(names.empty());
  const auto lines = events.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("Unable to acquire attributes from file: " + dir_.File("sub/inner.txt")) != std::string::npos;
  }));
}

// Records every callback as "kind folder|name"; can stop at a name or refuse a folder.
class Recorder : public KFileFinderCallbacks {
 public:
  // Takes every entry that is not a folder: regular files, special files and links, including a
  // link that leads to a folder.
  void FileFound(const CStr& folder, const KFoundFile& entry, bool& stop) override {
    Record("file", folder, entry, stop);
    if (entry.IsLink()) links.push_back(entry.fileName);
  }
  void DirectoryFound(const CStr& folder, const KFoundFile& entry, bool& stop) override {
    Record("dir", folder, entry, stop);
  }
  // Called after the folder was reported and before the walk opens it. onDescend runs in exactly
  // that gap, which lets a test replace the folder on disk or change the thread's identity between
  // listing and entry.
  bool ShouldDescend(const CStr& folder, const KFoundFile& entry, bool& stop) override {
    Record("descend", folder, entry, stop);
    if (onDescend) onDescend(entry);
    return entry.fileName != skip;
  }

  // Kept in the order of the calls, because several tests compare positions and not just content.
  std::vector<std::string> events;
  std::vector<std::string> links;
  std::string stopAt;  // a name whose report sets stop
  std::string skip;    // a folder not to enter
  std::function<void(const KFoundFile&)> onDescend;

 private:
  // The event is stored before stop is set, so the entry that stops a walk is the last one
  // recorded. stop is only ever raised here, never cleared, and a name in stopAt matches in
  // whichever kind of callback reports it first.
  void Record(const char* kind, const CStr& folder, const KFoundFile& entry, bool& stop) {
    events.push_back(std::string(kind) + " " + std::string(folder.View()) + "|" + entry.fileName);
    if (entry.fileName == stopAt) stop = true;
  }
};

// Cuts out what lies between the first space and the first bar. For "file /t/top|f1" these are at
// 4 and 11, so six characters from position 5 give "/t/top". Spaces in the folder do no harm, but
// a bar in it would cut the result short.
std::string FolderOf(const std::string& event) {
  return event.substr(event.find(' ') + 1, event.find('|') - event.find(' ') - 1);
}

// top/{f1, d1/{g1, d2/{h1}}, d3/, ln -> d1}
class FileFinderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The walked folder sits one level below dir_, so tests can put other folders beside it that
    // the walk has no business reporting.
    top_ = dir_.File("top");
    fs::create_directories(top_ + "/d1/d2");
    fs::create_directories(top_ + "/d3");
    WriteFile(top_ + "/f1", "1");
    WriteFile(top_ + "/d1/g1", "1");
    WriteFile(top_ + "/d1/d2/h1", "1");
    // The link leads to a sibling inside the same tree, so a walk that followed it would report g1
    // and h1 a second time.
    fs::create_directory_symlink("d1", top_ + "/ln");
  }

  // The result is false when a callback asked to stop and true otherwise, even if folders were
  // refused or skipped on the way. Completeness in the sense of "nothing left out" has to be read
  // from LastError or the log.
  bool Walk(Recorder& r, bool twoPasses, bool links = true) {
    return finder_.Walk(r, top_.c_str(), true, links, true, twoPasses);
  }

  TempDir dir_;
  std::string top_;
  KFileFinder finder_;
};

TEST_F(FileFinderWalk, EveryEntryIsReportedOnceInEitherMode) {
  // Three folders give a "dir" and a "descend" each and the four other entries a "file" each, ten
  // events in all. The link ln appears as a file and has no "descend".
  const std::multiset<std::string> expected = {
      "file " + top_ + "|f1",       "dir " + top_ + "|d1",        "descend " + top_ + "|d1", "dir " + top_ + "|d3",
      "descend " + top_ + "|d3",    "file " + top_ + "|ln",       "file " + top_ + "/d1|g1", "dir " + top_ + "/d1|d2",
      "descend " + top_ + "/d1|d2", "file " + top_ + "/d1/d2|h1",
  };
  for (bool twoPasses : {false, true}) {
    SCOPED_TRACE(twoPasses);
    Recorder r;
    EXPECT_TRUE(Walk(r, twoPasses));
    EXPECT_EQ(std::multiset<std::string>(r.events.begin(), r.events.end()), expected);
    EXPECT_EQ(r.links, std::vector<std::string>{"ln"});  // the link to d1 is reported, never entered
  }
  Recorder withoutLinks;
  EXPECT_TRUE(Walk(withoutLinks, false, false));
  // Only the report of ln goes away, leaving nine events.
  EXPECT_EQ(withoutLinks.events.size(), expected.size() - 1);
}

TEST_F(FileFinderWalk, OnePassEntersEachSubfolderWhereItIsMet) {
  Recorder r;
  ASSERT_TRUE(Walk(r, false));
  for (size_t i = 0; i < r.events.size(); i++) {
    const std::string& e = r.events[i];
    // rfind with position 0 can only match at the start, so this keeps the events that begin with
    // "dir ".
    if (e.rfind("dir ", 0) != 0) continue;
    const std::string name = e.substr(e.find('|') + 1);
    // The assertions on the index come before each access, since a walk that ended early would
    // otherwise be read past its last event.
    ASSERT_LT(i + 1, r.events.size());
    EXPECT_EQ(r.events[i + 1], "descend " + FolderOf(e) + "|" + name);
    if (name == "d3") continue;  // empty
    ASSERT_LT(i + 2, r.events.size());
    // For example "dir top/d1|d2" must be followed by its "descend" and then at once by "file
    // top/d1/d2|h1", before any other entry of d1.
    EXPECT_EQ(FolderOf(r.events[i + 2]), FolderOf(e) + "/" + name) << "after " << e;
  }
}

TEST_F(FileFinderWalk, TwoPassesReportAFolderBeforeAnyOfItsSubfolders) {
  Recorder r;
  ASSERT_TRUE(Walk(r, true));
  // firstBelow starts past the last index so that the minimum can only lower it.
  size_t lastTop = 0, firstBelow = r.events.size();
  for (size_t i = 0; i < r.events.size(); i++) {
    const std::string folder = FolderOf(r.events[i]);
    // Questions about descending are left out of the comparison, as they may be asked between the
    // walks of two subfolders. With the events f1, d1, d3, ln, descend d1, then g1, lastTop is 3
    // and firstBelow is 5.
    const bool report = r.events[i].rfind("descend ", 0) != 0;
    if (folder == top_ && report) lastTop = i;
    if (folder != top_) firstBelow = std::min(firstBelow, i);
  }
  EXPECT_LT(lastTop, firstBelow);
  // The top folder is gone through twice in this mode, but each subfolder must be offered for
  // entry a single time.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "descend " + top_ + "|d1"), 1);
}

TEST_F(FileFinderWalk, StopInADeepFolderEndsEveryLevel) {
  for (bool twoPasses : {false, true}) {
    SCOPED_TRACE(twoPasses);
    Recorder r;
    // h1 lies two folders below the top, so the stop has to travel back through d1 and top without
    // either reporting its remaining entries.
    r.stopAt = "h1";
    EXPECT_FALSE(Walk(r, twoPasses));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), "file " + top_ + "/d1/d2|h1");  // nothing after the stop
  }
  Recorder atTop;
  atTop.stopAt = "d1";
  EXPECT_FALSE(Walk(atTop, false));
  EXPECT_EQ(atTop.events.back(), "dir " + top_ + "|d1");  // not even asked to descend
}

TEST_F(FileFinderWalk, RefusedFoldersAreNotEntered) {
  Recorder r;
  r.skip = "d1";
  EXPECT_TRUE(Walk(r, true));
  // Every event must come from the top folder itself: d1 was refused, which also rules out d2
  // inside it, and d3 is empty.
  for (const std::string& e : r.events) EXPECT_EQ(FolderOf(e), top_) << e;
}

TEST_F(FileFinderWalk, FolderReplacedByALinkBeforeEntryIsNotFollowed) {
  fs::create_directories(dir_.File("elsewhere"));
  WriteFile(dir_.File("elsewhere/secret"), "s");
  Recorder r;
  // By now the walk has seen d3 as a real folder, so its decision to enter is already made when
  // the name starts to lead elsewhere. remove succeeds because d3 is empty.
  r.onDescend = [&](const KFoundFile& entry) {
    if (std::string(entry.fileName) != "d3") return;
    fs::remove(top_ + "/d3");
    fs::create_directory_symlink(dir_.File("elsewhere"), top_ + "/d3");
  };
  EXPECT_TRUE(Walk(r, false));
  for (const std::string& e : r.events) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

TEST_F(FileFinderWalk, DeepTreesAreWalkedToTheBottom) {
  std::string path = dir_.File("deep");
  for (int i = 0; i < 60; i++) {
    path += "/d";
    fs::create_directories(path);
    WriteFile(path + "/f", "");
  }
  Recorder r;
  EXPECT_TRUE(finder_.Walk(r, dir_.File("deep").c_str(), true, false, false, true));
  EXPECT_EQ(
      std::count_if(r.events.begin(), r.events.end(), [](const std::string& e) { return e.rfind("file ", 0) == 0; }),
      60);
  // path still names the deepest folder after the loop. Its file comes last because in two passes
  // each folder reports its own entries before anything below it.
  EXPECT_EQ(r.events.back(), "file " + path + "|f");
}

// A walk holds few folders open however deep the tree; with fewer descriptors than
// folders it would otherwise leave the rest out.
TEST_F(FileFinderWalk, DeepTreeIsWalkedWholeUnderFewDescriptors) {
  std::string path = dir_.File("deep");
  for (int i = 0; i < 300; i++) {
    path += "/d";
    fs::create_directories(path);
    WriteFile(path + "/f", "");
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again to the saved value without
  // privileges. About 40 descriptors remain for a tree 300 folders deep, and the limit holds for
  // the whole process until it is put back.
  low.rlim_cur = rlim_t(OpenHandles() + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto files = [](const Recorder& r) {
    return std::count_if(r.events.begin(), r.events.end(),
                         [](const std::string& e) { return e.rfind("file ", 0) == 0; });
  };
  for (bool twoPasses : {false, true}) {
    SCOPED_TRACE(twoPasses);
    Recorder r;
    EXPECT_TRUE(finder_.Walk(r, dir_.File("deep").c_str(), true, false, false, twoPasses));
    EXPECT_EQ(files(r), 300);
    // Walk also returns true when it skipped folders, so the error has to be checked as well to
    // show that none was left out.
    EXPECT_EQ(finder_.LastError(), 0);
  }
  // Allowed more folders than descriptors, the walk fails instead of answering complete.
  Recorder r;
  // Declared outside the block so that the exception outlives it; it is examined only after the
  // descriptor limit has been restored.
  KDException e;
  {
    // A budget of 1000 lets the walk keep every folder on the way down open, which runs into the
    // lowered limit long before level 300.
    const ScopedKestrelSetting budget(walkMaxOpenFoldersSetting, "1000");
    try {
      finder_.Walk(r, dir_.File("deep").c_str(), true, false, false, false);
    } catch (const KDException& thrown) {
      e = thrown;
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(e.code, xFileOpenFailed);
  EXPECT_TRUE(e.errorDetails.StartsWith("Unable to open folder ")) << e.errorDetails.c_str();
  EXPECT_LT(files(r), 300);
}

TEST_F(FileFinderWalk, FoldersReadWholeBelowTheBudgetWalkTheSame) {
  for (bool twoPasses : {false, true}) {
    // The walk under the budget in force by default serves as the reference. Its events are
    // compared as a sequence, so a smaller budget may change how folders are read but not the
    // order of the reports.
    Recorder held;
    ASSERT_TRUE(Walk(held, twoPasses));
    // Both are below the three folders, top, d1 and d2, that lie on the deepest path.
    for (const char* budget : {"1", "2"}) {
      SCOPED_TRACE(std::string(budget) + (twoPasses ? " two passes" : " one pass"));
      const ScopedKestrelSetting setting(walkMaxOpenFoldersSetting, budget);
      Recorder r;
      EXPECT_TRUE(Walk(r, twoPasses));
      EXPECT_EQ(r.events, held.events);
    }
  }
  // A folder listed, then replaced by a link, is not entered through the link.
  fs::create_directories(dir_.File("elsewhere"));
  WriteFile(dir_.File("elsewhere/secret"), "s");
  const ScopedKestrelSetting budget(walkMaxOpenFoldersSetting, "1");
  Recorder r;
  r.onDescend = [&](const KFoundFile& entry) {
    if (std::string(entry.fileName) != "d1") return;
    // The folder is moved, not deleted, because it has content. It stays inside the tree under a
    // new name, so only the absence of "secret" is checked and not the full list of events.
    fs::rename(top_ + "/d1", top_ + "/moved");
    fs::create_directory_symlink(dir_.File("elsewhere"), top_ + "/d1");
  };
  EXPECT_TRUE(Walk(r, false));
  for (const std::string& e : r.events) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

// A folder swapped for a link between its listing and its opening (the walk's hook) is
// skipped with a warning, never passed through: not as the folder opened, nor on the way
// to one below it, which past the walk's budget of open folders is reached again from a
// folder held above it, name by name. The link may even lead to the folder it replaced.
TEST_F(FileFinderWalk, AFolderSwappedForALinkIsSkippedWithAWarningNeverPassedThrough) {
  const std::string rootOnly = dir_.File("rootonly");
  // The folder behind the link has a d2 of its own, so a walk that resolved d1/d2 by name through
  // the link would find a folder there and report its secret file.
  fs::create_directories(rootOnly + "/d2");
  WriteFile(rootOnly + "/secret", "s");
  WriteFile(rootOnly + "/d2/secret", "s");
  // In every row top/d1 is what gets swapped; the rows differ in when. With opening at d1 the
  // folder itself has become a link. With opening at d1/d2, d1 was read earlier and is now only a
  // step on the way, so the warning names d2.
  const struct {
    const char* name;
    const char* budget;
    std::string opening;    // the folder about to be opened when top/d1 is swapped
    bool toTheMovedFolder;  // the link leads to d1 itself, moved out of the tree
    const char* skipped;    // the folder the warning names
  } cases[] = {
      {"the folder opened", "32", top_ + "/d1", false, "/d1"},
      {"the folder opened, past the budget", "1", top_ + "/d1", false, "/d1"},
      {"a folder on the way, past the budget", "1", top_ + "/d1/d2", false, "/d1/d2"},
      {"a folder on the way to itself, past the budget", "1", top_ + "/d1/d2", true, "/d1/d2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so the folder it led to keeps its content
    // for the next row.
    fs::remove_all(top_ + "/d1");  // the link of the case before, or the folder
    // Must be gone before the next swap, because a rename onto a folder that is not empty fails.
    fs::remove_all(dir_.File("moved"));
    fs::create_directories(top_ + "/d1/d2");
    WriteFile(top_ + "/d1/g1", "1");
    WriteFile(top_ + "/d1/d2/h1", "1");
    const ScopedKestrelSetting budget(walkMaxOpenFoldersSetting, c.budget);
    bool swapped = false;
    // The hook refers to locals of this round, so it is cleared straight after the walk.
    SetWalkOpenHook([&](const CStr& folder) {
      if (swapped || std::string(folder.c_str()) != c.opening) return;
      // Lets the swap happen once only, even if the same folder is announced for opening again.
      swapped = true;
      fs::rename(top_ + "/d1", dir_.File("moved"));
      fs::create_directory_symlink(c.toTheMovedFolder ? dir_.File("moved") : rootOnly, top_ + "/d1");
    });
    RecordingEvents events;
    SetApplicationEventsSink(&events);
    Recorder r;
    const bool complete = Walk(r, true);
    SetApplicationEventsSink(nullptr);
    SetWalkOpenHook(nullptr);

    EXPECT_TRUE(complete);
    // Without this a path in opening that the hook never saw would let the row pass with nothing
    // swapped.
    EXPECT_TRUE(swapped);
    for (const std::string& e : r.events) {
      EXPECT_EQ(e.find("secret"), std::string::npos) << e;
      // Holds for all four rows: either d1 is skipped and d2 with it, or d2 itself is the folder
      // skipped.
      EXPECT_EQ(e.find(top_ + "/d1/d2|"), std::string::npos) << e;  // nothing below the folder swapped
    }
    const auto lines = events.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("Skipped folder " + top_ + c.skipped + ": it was replaced while it was walked") !=
             std::string::npos;
    }));
  }
}

TEST_F(FileFinderWalk, FolderThatCannotBeOpenedIsLoggedAndSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's view";
  fs::create_directories(top_ + "/locked");
  WriteFile(top_ + "/locked/hidden", "h");
  // The folders on the way and the rest of the tree are opened to other users, so that locked is
  // the only one the changed identity cannot read.
  chmod(top_.c_str(), 0755);
  chmod(dir_.Path().c_str(), 0755);
  for (const char* d : {"/d1", "/d1/d2", "/d3"}) chmod((top_ + d).c_str(), 0755);
  chmod((top_ + "/locked").c_str(), 0700);
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  Recorder r;
  // setfsuid changes only the identity used for file access, and the thread stays root otherwise,
  // which is why it may switch back afterwards. Leaving id 0 also drops the capabilities that let
  // root ignore mode bits.
  setfsuid(65534);  // this thread now opens files as nobody
  const bool complete = Walk(r, false);
  setfsuid(0);
  SetApplicationEventsSink(nullptr);
  EXPECT_TRUE(complete);
  // The walk counts as complete, yet the reason for the skipped folder stays readable here.
  EXPECT_EQ(finder_.LastError(), EACCES);
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "file " + top_ + "/d1/d2|h1"), r.events.end());
  for (const std::string& e : r.events) EXPECT_EQ(e.find("hidden"), std::string::npos) << e;
  const auto lines = events.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("Skipped folder " + top_ + "/locked: Permission denied") != std::string::npos;
  }));
}

// Statuses of large folders are read ahead on a thread of the walk; each entry must still
// come with its own, in every mode, across blocks of names, and a stop ends it.
TEST_F(FileFinderWalk, LargeFoldersReportEveryEntryWithItsOwnStatus) {
  const std::string big = top_ + "/big";
  fs::create_directories(big + "/sub");
  // Neighbouring files differ in size, so a status attached to the wrong name changes an entry of
  // the result. f1500, for instance, has 1500 % 7 = 2 bytes.
  for (int i = 0; i < 2500; i++) WriteFile(big + "/f" + std::to_string(i), std::string(size_t(i % 7), 'x'));
  for (int i = 0; i < 40; i++) WriteFile(big + "/sub/g" + std::to_string(i), std::string(size_t(i % 5), 'y'));
  // "size folder|name" of every file reported.
  struct Sizes : Recorder {
    std::multiset<std::string> files;
    void FileFound(const CStr& folder, const KFoundFile& entry, bool& stop) override {
      files.insert(std::to_string(entry.fileSize) + " " + std::string(folder.View()) + "|" + entry.fileName);
      Recorder::FileFound(folder, entry, stop);
    }
  };
  std::multiset<std::string> expected;
  for (int i = 0; i < 2500; i++) expected.insert(std::to_string(i % 7) + " " + big + "|f" + std::to_string(i));
  for (int i = 0; i < 40; i++) expected.insert(std::to_string(i % 5) + " " + big + "/sub|g" + std::to_string(i));
  for (const char* budget : {"32", "1"}) {
    const ScopedKestrelSetting setting(walkMaxOpenFoldersSetting, budget);
    for (bool twoPasses : {false, true}) {
      SCOPED_TRACE(std::string(budget) + (twoPasses ? " two passes" : " one pass"));
      Sizes r;
      EXPECT_TRUE(finder_.Walk(r, big.c_str(), true, false, false, twoPasses));
      EXPECT_EQ(r.files, expected);
      Recorder stopped;
      // The folder holds 2500 files, so statuses read ahead may still be waiting when the stop
      // comes; none of them may be reported after it.
      stopped.stopAt = "f1500";
      EXPECT_FALSE(finder_.Walk(stopped, big.c_str(), true, false, false, twoPasses));
      EXPECT_EQ(stopped.events.back(), "file " + big + "|f1500");
    }
  }
}

// The thread that reads statuses ahead reads them as the walking thread may: a folder its
// user can list but not search gives names without statuses, so nothing is reported.
TEST_F(FileFinderWalk, StatusesAreReadWithTheWalkingThreadsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's view";
  for (int i = 0; i < 40; i++) WriteFile(top_ + "/t" + std::to_string(i), "");  // read ahead as root first
  fs::create_directories(top_ + "/listonly");
  for (int i = 0; i < 40; i++) WriteFile(top_ + "/listonly/f" + std::to_string(i), "x");
  chmod(dir_.Path().c_str(), 0755);
  for (const char* d : {"", "/d1", "/d1/d2", "/d3"}) chmod((top_ + d).c_str(), 0755);
  // Others get read permission without search permission: the names can be listed, but no entry's
  // status can be read.
  chmod((top_ + "/listonly").c_str(), 0744);
  RecordingEvents events;
  SetDiskManagerEventsSink(&events);
  const int level = DebugLevel();
  SetDebugLevel(3);
  Recorder r;
  r.onDescend = [](const KFoundFile& entry) {
    // The switch happens after the reading of statuses began as root. Linux keeps this identity
    // per thread, so a helper thread does not change with the walking thread by itself; if it
    // stayed root, the files in listonly would be reported.
    if (std::string(entry.fileName) == "listonly") setfsuid(65534);  // this thread walks on as nobody
  };
  const bool complete = Walk(r, true);
  setfsuid(0);
  SetDebugLevel(level);
  SetDiskManagerEventsSink(nullptr);
  EXPECT_TRUE(complete);
  // Shows that the entries of the top folder, read before the switch, did arrive.
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "file " + top_ + "|t7"), r.events.end());
  // The "dir" and "descend" events of listonly itself carry the top folder and so do not count
  // here; an event from inside it would.
  for (const std::string& e : r.events) EXPECT_NE(FolderOf(e), top_ + "/listonly") << e;
  const auto lines = events.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("Unable to acquire attributes from file: " + top_ + "/listonly/f") != std::string::npos;
  }));
}

// A walk with a trusted top, as the service walks a backup folder as root: a link on the
// way to the top that another user (nobody) could have placed, at the top or above it,
// whether there from the start or swapped in for the top as the walk opens it again,
// throws and reports nothing through it; a link of root's in a folder only root may
// change is followed.
TEST_F(FileFinderWalk, ATrustedTopIsNeverReachedThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  constexpr uid_t kUser = 65534;
  chmod(dir_.Path().c_str(), 0755);
  const std::string home = dir_.File("home");
  const std::string rootOnly = dir_.File("rootonly");
  // Gives the row with a link above the top something to reach: home/dir/bk would lead to
  // rootonly/bk and its secret file.
  fs::create_directories(rootOnly + "/bk");
  WriteFile(rootOnly + "/secret", "s");
  WriteFile(rootOnly + "/bk/secret", "s");
  chmod(rootOnly.c_str(), 0700);
  const auto link = [&](const std::string& target, const std::string& at, uid_t uid) {
    fs::create_directory_symlink(target, at);
    // lchown sets the owner of the link itself, where chown would follow it and change the target.
    // Who owns the link is what separates the refused rows from the one that is followed.
    ASSERT_EQ(lchown(at.c_str(), uid, uid), 0);
  };
  const struct {
    const char* name;
    std::string top;
    std::string refused;  // the link the refusal names; empty: the walk follows the links
    // Run for each row after home has been rebuilt empty, so it can create its entries without
    // meeting those of another row.
    std::function<void()> plant;
    bool swapAsReopened;
  } cases[] = {
      {"another user's link at the top", home + "/bk", home + "/bk", [&] { link(rootOnly, home + "/bk", kUser); },
       false},
      {"another user's link above the top", home + "/dir/bk", home + "/dir",
       [&] { link(rootOnly, home + "/dir", kUser); }, false},
      {"the top swapped for another user's link as the walk opens it again", home + "/bk", home + "/bk",
       [&] {
         fs::create_directories(home + "/bk/d1");
         WriteFile(home + "/bk/d1/mine", "m");
         ASSERT_EQ(chown((home + "/bk").c_str(), kUser, kUser), 0);
       },
       true},
      {"root's link in a folder only root may change", dir_.File("rootlink"), "",
       [&] { link(top_, dir_.File("rootlink"), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove(dir_.File("rootlink"));
    fs::remove_all(dir_.File("moved"));
    fs::create_directories(home);
    // With home owned by the other user, that user could put any name in it, which is the
    // situation the refusals are about.
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    c.plant();
    const ScopedKestrelSetting budget(walkMaxOpenFoldersSetting, "1");  // the top is opened again for d1
    if (c.swapAsReopened) {
      SetWalkOpenHook([&](const CStr&) {
        // The hook takes any folder. The first call makes the swap and later ones find the link in
        // place and return, so no separate flag is needed.
        if (fs::is_symlink(home + "/bk")) return;
        fs::rename(home + "/bk", dir_.File("moved"));
        link(rootOnly, home + "/bk", kUser);
      });
    }
    Recorder r;
    // The setting is made on a finder of its own, which leaves finder_ as the fixture created it.
    KFileFinder finder;
    finder.SetTrustedTop(true);
    std::string refusal;
    try {
      finder.Walk(r, c.top.c_str(), true, true, true, true);
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xInvalidDirectory);
      refusal = e.errorDetails.c_str();
    }
    SetWalkOpenHook(nullptr);
    for (const std::string& e : r.events) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    // A followed link leaves the reported paths as the caller spelled them: h1 appears below
    // rootlink and not below the folder it leads to.
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, "");
      EXPECT_NE(std::find(r.events.begin(), r.events.end(), "file " + c.top + "/d1/d2|h1"), r.events.end());
      EXPECT_EQ(std::string(WhyWalkRefusesTop(c.top.c_str()).c_str()), "");
      continue;
    }
    // The message names both the folder asked for and the link at fault, which differ when the
    // link lies above the top: home/dir/bk is refused because of home/dir.
    EXPECT_EQ(refusal, "Not reading the folder " + c.top + ": " + c.refused +
                           " is a symbolic link that another user could have placed");
    // The same question asked without a walk gives the same text. It holds for the swapped row
    // too, since the link is still there.
    EXPECT_EQ(std::string(WhyWalkRefusesTop(c.top.c_str()).c_str()), refusal);
    // In the swapped row the top was really opened once, so its own entries may have been reported
    // before the refusal.
    if (!c.swapAsReopened) {
      EXPECT_TRUE(r.events.empty());
    }
  }
}

TEST_F(FileFinderWalk, MissingFolderReportsNothing) {
  Recorder r;
  // A top folder that does not exist is no failure to the caller: the walk does not throw and
  // returns true, just as for an empty folder.
  EXPECT_TRUE(finder_.Walk(r, dir_.File("missing").c_str(), true, true, true, true));
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
