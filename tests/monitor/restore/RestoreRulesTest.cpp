// The restore windows' rules without a display: chooser paths and new folder names, the
// as-of clock, original folders of online-disk data, totals, the file rows' order, vault
// labels and opening states, the folder walk and the options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/engine/RestoreFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "monitor/restore/RestoreRules.h"

using ::testing::ElementsAre;

// Platform 0 joins the components with backslashes and puts nothing in front, so an empty list
// gives an empty path. Platforms 1 and 2 start the path with a slash, so an empty list at 2 gives
// the root "/".
TEST(RestoreRules, ChooserPathsFollowTheServicePlatform) {
  struct Case {
    std::vector<std::string> components;
    int platform;
    std::string path;
  };
  const Case cases[] = {
      {{}, 0, ""},  {{"C:", "Data"}, 0, "C:\\Data"},   {{"C:"}, 0, "C:"},
      {{}, 2, "/"}, {{"srv", "data"}, 2, "/srv/data"}, {{"home"}, 1, "/home"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooserPath(c.components, c.platform), c.path) << c.path;
}

// The check takes no platform, so both kinds of slash are refused everywhere. Dots matter only
// when they are the whole name: "a..b" passes, ".." does not.
TEST(RestoreRules, NewFolderNamesStayOneComponent) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {{"restored", true}, {"a..b", true}, {"", false},     {".", false},
                        {"..", false},      {"a/b", false}, {"a\\b", false}, {"../x", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidNewFolderName(c.name), c.valid) << c.name;
}

TEST(RestoreRules, TwelveHourClockMapsToTheHourOfTheDay) {
  EXPECT_EQ(HourOfDay(12, "AM"), 0);
  EXPECT_EQ(HourOfDay(12, "PM"), 12);
  EXPECT_EQ(HourOfDay(1, "PM"), 13);
  EXPECT_EQ(HourOfDay(1, "AM"), 1);
  // A null half of the day means the hour is already on the 24-hour clock and passes through
  // unchanged.
  EXPECT_EQ(HourOfDay(13, nullptr), 13);
  // Midnight and noon both read "12" on the 12-hour clock, so the text needs its AM or PM beside
  // it to be turned back into an hour. Only the 24-hour text is padded, as in "05".
  EXPECT_EQ(AsOfClock::HourText(0, true), "12");
  EXPECT_EQ(AsOfClock::HourText(12, true), "12");
  EXPECT_EQ(AsOfClock::HourText(13, true), "1");
  EXPECT_EQ(AsOfClock::HourText(5, false), "05");
  // Minutes are rounded down to a step of five, so 37 gives "35" and not "40".
  EXPECT_EQ(AsOfClock::MinuteText(37), "35");
  // Years outside the accepted range give -1 instead of a time, so a caller has to test for -1
  // before using the result.
  EXPECT_EQ(LocalAsOfTime(1960, 0, 1, 0, 0), -1);
  EXPECT_EQ(LocalAsOfTime(2100, 0, 1, 0, 0), -1);
  const int64_t noon = LocalAsOfTime(2024, 4, 1, 12, 30);
  // 12 AM becomes hour 0, so the two times are 00:30 and 12:30 of one date. The gap of 43200
  // seconds assumes that the local zone does not change its clocks between them.
  EXPECT_EQ(LocalAsOfTime(2024, 4, 1, HourOfDay(12, "AM"), 30), noon - 12 * 3600);
}

namespace {

// A disk with file-by-file job folders: online folder -> local folder.
std::unique_ptr<BucketConfig> DiskWithFolders(const std::vector<std::pair<const char*, const char*>>& folders) {
  auto bucket = std::make_unique<BucketConfig>();
  auto* job = new BackupJobConfig;
  for (const auto& [base, local] : folders) {
    auto* folder = new BackupDirectoryConfig;
    folder->basePath.value = base;
    folder->directoryName.value = local;
    job->backupDirectories.Append(folder);
  }
  bucket->backupJobs.Append(job);
  return bucket;
}

}  // namespace

TEST(RestoreRules, OriginalFoldersMatchJobFoldersAtComponentBoundaries) {
  // The second folder lies inside the first, so a path below /data1/deep/ matches both and shows
  // which one is taken. The third has a Windows target, where the rest of the path must change its
  // slashes too.
  const auto bucket = DiskWithFolders({{"/data1/", "/srv/one"}, {"/data1/deep/", "/srv/deep"}, {"/win/", "D:\\W\\"}});
  struct Case {
    int platform;
    int mode;
    const char* path;
    bool remote;
    const char* original;
  };
  // Paths under a job folder swap its online base for the local one: /data1/x becomes /srv/one/x.
  // Otherwise /backups and the host name are dropped, and on platform 0 the next component must be
  // a single letter to become a drive: "c" gives c:\, "cd" gives nothing. With the remote flag
  // set, the answer is the online folder with a closing slash, without the archive's root in mode
  // 2.
  const Case cases[] = {
      {2, 0, "/data1/x", false, "/srv/one/x"},
      {2, 0, "/data1", false, "/srv/one/"},
      {2, 0, "/data10/x", false, ""},  // a longer name is another folder
      {2, 0, "/data2/x", false, ""},
      {2, 0, "/data1/deep/y", false, "/srv/deep/y"},  // the longest folder wins
      {0, 0, "/win/a/b", false, "D:\\W\\a\\b"},
      {2, 0, "/backups/host/home/a", false, "/home/a"},
      {0, 0, "/backups/host/c/dir/x", false, "c:\\dir\\x"},
      {0, 0, "/backups/host/c", false, "c:\\"},
      {0, 0, "/backups/host/cd/x", false, ""},
      {2, 0, "/backups/host", false, ""},
      {2, 2, "/~VersionArchive/data1/x", true, "/data1/x/"},
      {2, 2, "/~VersionArchive/data1/x", false, "/srv/one/x"},
      {2, 1, "/data1/x", true, "/data1/x/"},
      {2, 0, "/other", false, ""},
  };
  for (const Case& c : cases) {
    OriginalFolderQuery q;
    q.bucket = bucket.get();
    q.platform = c.platform;
    q.sourceMode = c.mode;
    EXPECT_EQ(OriginalFolder(q, c.path, c.remote), c.original) << c.path << " mode " << c.mode;
  }
}

TEST(RestoreRules, TotalsNameTheSizeOnlyWithEntries) {
  EXPECT_EQ(TotalsText(0, 0, 0), "Total files to restore: 0");
  EXPECT_EQ(TotalsText(3, 2, 2048), "Total files to restore: 3 (2 KB)");
}

// A file or folder inside a folder of the list is in that folder's count already.
TEST(RestoreRules, EveryFileIsCountedOnce) {
  // A row holds a path, whether it is a folder, its file count and its bytes. In the first case
  // the file's 1 and 10 are already within the folder's 3 and 31, so the totals stay 3 and 31, not
  // 4 and 41, although the file comes first.
  const struct {
    const char* name;
    std::vector<RestoreRowTotals> rows;
    int files;
    int64_t size;
  } cases[] = {
      {"a file, then its folder", {{"/docs/a.txt", false, 1, 10}, {"/docs", true, 3, 31}}, 3, 31},
      {"a folder, then a folder in it", {{"/docs", true, 3, 31}, {"/docs/sub", true, 1, 1}}, 3, 31},
      {"a folder named like the start of another", {{"/docs", true, 3, 31}, {"/docs2/a.txt", false, 1, 4}}, 4, 35},
      {"the same folder twice", {{"/docs", true, 3, 31}, {"/docs", true, 3, 31}}, 3, 31},
      {"Windows paths", {{"C:\\docs", true, 2, 20}, {"C:\\docs\\a.txt", false, 1, 10}}, 2, 20},
      {"the root holds everything", {{"/", true, 5, 50}, {"/docs/a.txt", false, 1, 10}}, 5, 50},
      {"files apart", {{"/a.txt", false, 1, 1}, {"/b.txt", false, 1, 2}}, 2, 3},
  };
  for (const auto& c : cases) {
    const RestoreTotals totals = CountRestoreTotals(c.rows);
    EXPECT_EQ(totals.files, c.files) << c.name;
    EXPECT_EQ(totals.size, c.size) << c.name;
  }
}

TEST(RestoreRules, FileRowsSortByPrimaryThenSecondaryColumn) {
  std::vector<RestoreFileListData> rows = {MakeFileRow("/a/b.txt", 10, 5, 0, 0), MakeFileRow("/a/A.txt", 10, 7, 0, 0),
                                           MakeFileRow("/a/c.txt", 5, 6, 0, 0)};
  FileSortState state;
  const auto order = [&] {
    std::vector<std::string> names;
    // Each call sorts fresh pointers in the order of rows, so the result depends on the sort state
    // alone and not on an earlier sort.
    std::vector<const RestoreFileListData*> p;
    for (const auto& r : rows) p.push_back(&r);
    // The comparison must be strictly below zero: std::stable_sort requires equal rows to compare
    // false both ways, and then keeps them in their given order.
    std::stable_sort(p.begin(), p.end(), [&](auto* a, auto* b) {
      return CompareFileRows(a, b, state.primary, state.secondary, state.ascending) < 0;
    });
    for (auto* r : p) names.push_back(r->name);
    return names;
  };
  state.Click(0);  // name ascending at start: the first click turns it
  EXPECT_THAT(order(), ElementsAre("c.txt", "b.txt", "A.txt"));
  // A click on another column starts it ascending and makes the previous one secondary. c.txt
  // leads with size 5; the two rows of size 10 follow by name ascending, even though the name
  // column was descending just before.
  state.Click(1);  // size ascending, equal sizes by name ascending
  EXPECT_THAT(order(), ElementsAre("c.txt", "A.txt", "b.txt"));
  state.Click(1);
  EXPECT_FALSE(state.ascending);
  // A missing row counts as equal to the other instead of being read.
  EXPECT_EQ(CompareFileRows(nullptr, &rows[0], 0, 0, true), 0);
}

TEST(RestoreRules, ArchivedVersionsShowTheirFileNameAndArchiveTime) {
  // The digits between ARCHIVE and the hyphen become the archive time, and what follows is the
  // name shown. This row's time comes from the fourth argument, 22, while the plain row below
  // takes the third, 11.
  const RestoreFileListData archived = MakeFileRow("/~VersionArchive/d/ARCHIVE1700000000-report.txt", 9, 11, 22, 0);
  EXPECT_EQ(archived.name, "report.txt");
  EXPECT_EQ(archived.archiveTime, 1700000000);
  EXPECT_EQ(archived.time, 22);
  const RestoreFileListData plain = MakeFileRow("/d/report.txt", 9, 11, 22, 1);
  EXPECT_EQ(plain.name, "report.txt");
  EXPECT_EQ(plain.archiveTime, 0);
  EXPECT_EQ(plain.time, 11);
}

TEST(RestoreRules, VaultLabelsAndPreferredVault) {
  std::vector<BackupVaultInfo> vaults(3);
  vaults[0].computerName = "alpha";
  vaults[0].backupGUID = "g1";
  vaults[1].computerName = "beta";
  vaults[1].backupGUID = "g2";
  vaults[2].computerName = "gamma";
  vaults[2].backupGUID = "g2";
  EXPECT_THAT(VaultLabels(vaults), ElementsAre("alpha", "beta", "gamma"));
  // Two vaults share "g2" and the later one is chosen. A GUID that matches none falls back to
  // index 0.
  EXPECT_EQ(PreferredVaultIndex(vaults, "g2"), 2);
  EXPECT_EQ(PreferredVaultIndex(vaults, "none"), 0);
  // A single repeated name is enough to put a creation note on every label: "beta" is still
  // unique, yet its label changes as well.
  vaults[2].computerName = "alpha";
  vaults[0].timeStamp = 1700000000;
  const std::vector<std::string> labels = VaultLabels(vaults);
  EXPECT_THAT(labels[0], ::testing::StartsWith("alpha (created "));
  EXPECT_THAT(labels[0], ::testing::Not(::testing::HasSubstr("1970")));
  // A vault whose record carries no date is not said to be from 1970.
  EXPECT_EQ(labels[1], "beta (creation date not known)");
}

// The two functions differ above 100: a first answer of 250 means wait, while the same value from
// a later poll means ready. Both take 100 as ready and -1 as failed.
TEST(RestoreRules, VaultOpeningStates) {
  EXPECT_EQ(FirstOpenStep(100), VaultOpenStep::kReady);
  EXPECT_EQ(FirstOpenStep(-1), VaultOpenStep::kFailed);
  EXPECT_EQ(FirstOpenStep(0), VaultOpenStep::kWait);
  EXPECT_EQ(FirstOpenStep(250), VaultOpenStep::kWait);
  EXPECT_EQ(PollOpenStep(37), VaultOpenStep::kWait);
  EXPECT_EQ(PollOpenStep(99), VaultOpenStep::kWait);
  EXPECT_EQ(PollOpenStep(100), VaultOpenStep::kReady);
  EXPECT_EQ(PollOpenStep(250), VaultOpenStep::kReady);
  EXPECT_EQ(PollOpenStep(-1), VaultOpenStep::kFailed);
}

namespace {

// A folder "/docs" of n files in one subfolder "/docs/sub", and the archive beside it.
std::unique_ptr<DirectoryList> Listing(const std::string& path, int files) {
  auto list = std::make_unique<DirectoryList>();
  // The walk asks for the root with an empty path, not with "/".
  if (path.empty()) {
    list->AddEntry("/docs", true, 0, 0, 0);
    list->AddEntry("/~VersionArchive", true, 0, 0, 0);
  } else if (path == "/docs") {
    list->AddEntry("/docs/top.txt", false, 1, 100, 0);
    list->AddEntry("/docs/sub", true, 0, 0, 0);
  } else if (path == "/docs/sub") {
    // top.txt is one of the files, so the subfolder gets one fewer: 120 files give f0 to f118.
    // Their modification time, 77, is set apart from the 100 passed to AddEntry so that a mix-up
    // would show.
    for (int i = 0; i < files - 1; ++i)
      list->AddEntry(("/docs/sub/f" + std::to_string(i)).c_str(), false, 2, 100, 0)->SetMTime(77);
  } else if (path == "/~VersionArchive") {
    list->AddEntry("/~VersionArchive/ARCHIVE5-old.txt", false, 1, 100, 0);
  }
  // An unknown path gives an empty list, never a null pointer.
  return list;
}

}  // namespace

TEST(RestoreRules, FolderWalkShowsProgressEveryFiftyFilesAndCancelAddsNothing) {
  for (bool cancel : {false, true}) {
    RestoreFileList list;
    // This entry is in the list before the walk, so a cancelled walk can be seen to leave it
    // alone: one entry of size 3 must remain.
    list.AddFile("/other", "/t/other", false, false, 0, true, 3, nullptr, 0, 9);
    std::vector<std::string> pulses;
    FolderWalk walk;
    walk.destination = "/restore/docs/";
    walk.folder = "/docs";
    walk.key = 4;
    walk.listing = [](const std::string& p) { return Listing(p, 120); };
    // Returning false stops the walk. The cancelled round does so at the second pulse, when 50
    // files have already been found.
    walk.pulse = [&](const std::string& text) {
      pulses.push_back(text);
      return !(cancel && pulses.size() == 2);
    };
    int count = 0;
    int64_t size = 0;
    EXPECT_EQ(AddFolderFiles(walk, list, count, size), !cancel);
    if (cancel) {
      // top.txt is the first file and f0 the second, so f48 is the fiftieth. None of those fifty
      // may reach the list.
      EXPECT_THAT(pulses, ElementsAre("Getting directory list...", "50 files: /docs/sub/f48..."));
      EXPECT_EQ(list.Count(), 1);
      EXPECT_EQ(list.TotalSize(), 3);
      continue;
    }
    // The last 20 files do not fill another fifty, so no pulse reports them.
    EXPECT_THAT(pulses,
                ElementsAre("Getting directory list...", "50 files: /docs/sub/f48...", "100 files: /docs/sub/f98..."));
    EXPECT_EQ(count, 120);
    EXPECT_EQ(size, 1 + 119 * 2);
    // The 120 walked files and the entry added beforehand make 121, which is also why the check of
    // the first walked file starts one past First().
    EXPECT_EQ(list.Count(), 121);
    const RestoreFileInfo* first = RestoreFileList::Next(list.First());
    EXPECT_STREQ(first->localFolder.c_str(), "/restore/docs/");
    EXPECT_STREQ(first->localFileName.c_str(), "top.txt");
    EXPECT_EQ(first->rowTag, 4);
    const RestoreFileInfo* second = RestoreFileList::Next(first);
    EXPECT_STREQ(second->localFolder.c_str(), "/restore/docs/sub/");
    EXPECT_EQ(second->lastModified, 77);
  }
}

TEST(RestoreRules, WalkingTheRootLeavesTheArchiveOut) {
  RestoreFileList list;
  FolderWalk walk;
  // The destination has no closing separator here, so the walk has to add one before it appends
  // "docs".
  walk.destination = "C:\\r";
  walk.folder = "/";
  walk.separator = '\\';
  walk.listing = [](const std::string& p) { return Listing(p, 2); };
  walk.pulse = [](const std::string&) { return true; };
  int count = 0;
  int64_t size = 0;
  ASSERT_TRUE(AddFolderFiles(walk, list, count, size));
  // top.txt and f0 make two; entering the archive would add its old file and give three.
  EXPECT_EQ(count, 2);
  std::vector<std::string> locals;
  for (const RestoreFileInfo* e = list.First(); e; e = RestoreFileList::Next(e))
    locals.push_back(std::string(e->localFolder.c_str()) + "|" + e->localFileName.c_str());
  EXPECT_THAT(locals, ElementsAre("C:\\r\\docs\\|top.txt", "C:\\r\\docs\\sub\\|f0"));
}

TEST(RestoreRules, PathsBelowTheWalkedFolder) {
  struct Case {
    const char* entry;
    const char* folder;
    const char* below;
  };
  // The archive root is ignored on either side, so an archived entry can be measured against a
  // live folder and the reverse. The ARCHIVE number and hyphen are then cut from the file name,
  // but a leading "._" stays: ._ARCHIVE5-b.txt becomes ._b.txt.
  const Case cases[] = {
      {"/docs/a/b.txt", "/docs", "/a/b.txt"},
      {"/~VersionArchive/docs/ARCHIVE5-b.txt", "/docs", "/b.txt"},
      {"/~VersionArchive/docs/._ARCHIVE5-b.txt", "/~VersionArchive/docs", "/._b.txt"},
      {"/docs/b.txt", "/~VersionArchive/docs", "/b.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathBelowFolder(c.entry, c.folder, "/~VersionArchive"), c.below) << c.entry;
}

TEST(RestoreRules, CopiesOfTheListKeepRowKeysOwnerAndOptions) {
  RestoreFileList list;
  list.defaultOwner = "1000:1000";
  list.restoreOptions = 5;
  list.AddFile("/a/b", "/t/b", false, true, 3, true, 10, nullptr, 0, 7);
  list.AddFile("/a", "/t/a", true, false, 3, true, 20, nullptr, 0, 8);
  const auto copy = CopyRestoreList(list);
  EXPECT_EQ(copy->defaultOwner.View(), "1000:1000");
  EXPECT_EQ(copy->restoreOptions, 5);
  EXPECT_EQ(copy->TotalSize(), 30);
  CStr a, b;
  // Comparing the serialized texts covers what Serialize writes for the entries without naming
  // each field.
  list.Serialize(a);
  copy->Serialize(b);
  EXPECT_EQ(a.View(), b.View());
  // Removing from the copy must not reach the original: the row of size 20 goes, leaving 10 here
  // and both entries in the first list.
  EXPECT_EQ(copy->RemoveByRowTag(8), 1);
  EXPECT_EQ(copy->TotalSize(), 10);
  EXPECT_EQ(list.Count(), 2);
}

TEST(RestoreRules, OptionsAndTheirCheckBoxes) {
  EXPECT_FALSE(OnlyMissingTicked(0));
  // The owner box is ticked when no option is set, so its bit is stored the other way round:
  // unticking it sets a bit.
  EXPECT_TRUE(RestoreOwnerTicked(0));
  EXPECT_EQ(OptionsFromTicks(0, true, false), 5);
  // Bits that belong to neither box are kept: from 8 and 5 together, only the 5 is cleared and 8
  // remains.
  EXPECT_EQ(OptionsFromTicks(8 | 5, false, true), 8);
}
