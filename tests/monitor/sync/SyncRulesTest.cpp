// The rules of the folder lists, the schedule box and the sync folder dialogs without a
// display: remote names, the folder rows and what they give back, the slider mapping,
// typed paths, and the OK checks of a sync folder against the recording fake of the
// service (folders looked up and created there, network drives, conflicts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/sync/FolderRows.h"
#include "monitor/sync/ScheduleRules.h"
#include "monitor/sync/SyncFolderRules.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// The rule functions are called directly, mostly from tables of inputs and expected results, and
// the row tests add folders and compare what the list shows and gives back. For the checks made on
// OK, a fixture holds a few existing sync folders and scripts the service's answers.
// CheckSyncFolder then gives back a refusal with message and caption, or nothing, in which case
// the remote path is in its last argument. Folder builds the configurations used throughout; an
// empty local path stands for a remote folder not synced here.
std::unique_ptr<BackupDirectoryConfig> Folder(const char* basePath, const char* local) {
  auto c = std::make_unique<BackupDirectoryConfig>();
  c->basePath.value = basePath;
  c->directoryName.value = local;
  return c;
}

// Reads the rows in their current order, so one comparison checks both the texts and the sorting.
std::vector<std::string> Column(const BackupDirectoryRows& rows, int column) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < rows.Count(); i++) texts.push_back(rows.Text(i, column));
  return texts;
}

// Only a first part that is exactly "/sync" is cut off, and empty parts after it vanish:
// "/sync//a//b/" leaves a and b, shown as "a/b". Other paths come back unchanged, including
// "/synced/x", which merely starts with the same letters, and "/Sync/x", as case counts.
TEST(FolderRowsTest, RemoteNamesForDisplay) {
  const struct {
    const char* basePath;
    const char* name;
  } cases[] = {
      {"/sync/Photos/", "Photos"},
      {"/sync/Photos", "Photos"},
      {"/sync", ""},
      {"/sync/", ""},
      {"/sync//a//b/", "a/b"},
      {"/other/x", "/other/x"},
      {"/synced/x", "/synced/x"},
      {"/Sync/x", "/Sync/x"},
      {"", ""},
      {"/sync/Fotos \xc3\xa9t\xc3\xa9", "Fotos \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteNameForDisplay(c.basePath), c.name) << c.basePath;
}

TEST(FolderRowsTest, RowsStayInBasePathOrderAndSameNameReplaces) {
  BackupDirectoryRows rows;
  rows.AddDirectory(Folder("/sync/b/", "/home/ann/b"));
  rows.AddDirectory(Folder("/sync/c/", ""));
  rows.AddDirectory(Folder("/sync/a/", "/home/ann/a"));
  EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Column(rows, 1), (std::vector<std::string>{"/home/ann/a", "/home/ann/b", ""}));
  // Row c has no local folder and so shows as unchecked.
  EXPECT_EQ(rows.Picture(2), kFolderPicUnchecked);
  EXPECT_EQ(rows.Picture(0), kFolderPicChecked);
  // Three rows end at index 2; an index past the end gives -1.
  EXPECT_EQ(rows.Picture(3), -1);
  EXPECT_EQ(rows.Text(0, 2), "");

  // The same remote name (here without the trailing '/') takes the row over.
  rows.AddDirectory(Folder("/sync/c", "/home/ann/c"));
  // Still three rows: the entry was replaced, not added, and its new local folder makes it
  // checked.
  ASSERT_EQ(rows.Count(), 3u);
  EXPECT_EQ(rows.Text(2, 1), "/home/ann/c");
  EXPECT_EQ(rows.Picture(2), kFolderPicChecked);

  // The local path is compared as exact text, so neither a trailing slash nor a parent folder
  // matches.
  EXPECT_TRUE(rows.HasDirectory("/home/ann/a"));
  EXPECT_FALSE(rows.HasDirectory("/home/ann/a/"));
  EXPECT_FALSE(rows.HasDirectory("/home/ann"));

  // Header clicks: local folder descending, then ascending.
  rows.sort.Click(1);
  // Set by hand, so that the next click on the same column has to turn the order back to
  // ascending.
  rows.sort.sortAscending = false;
  rows.Sort();
  EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"c", "b", "a"}));
  rows.sort.Click(1);
  rows.Sort();
  EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FolderRowsTest, GetDirectoriesGivesCheckedRowsWithoutTrailingSlash) {
  BackupDirectoryRows rows;
  auto docs = Folder("/sync/Documents/", "/Users/a/Documents/");
  // Set also marks the value as modified, unlike writing to value directly; the check of the copy
  // below depends on it.
  docs->syncDirection.Set(dsUploadOnly);
  rows.AddDirectory(std::move(docs));
  rows.AddDirectory(Folder("/sync/Unsynced/", ""));
  rows.AddDirectory(Folder("/sync/Music", "/Users/a/Music"));
  // Rows are in base path order, Documents, Music, Unsynced, so Music is at 1 although it was
  // added last.
  rows.At(1)->unchecked = true;  // the user unchecked Music

  ConfigList<BackupDirectoryConfig> list("syncConfig");
  // An entry from before, to show that GetDirectories replaces the content of the list and does
  // not append to it.
  list.Append(Folder("/sync/old", "/old").release());
  rows.GetDirectories(list);
  EXPECT_TRUE(list.modified);
  std::vector<std::string> got;
  for (BackupDirectoryConfig* c : list) got.push_back(std::string(c->directoryName.value.View()));
  // One entry is left: Unsynced has no local folder, Music is unchecked and the old entry is gone.
  // Documents has lost its trailing slash.
  EXPECT_EQ(got, (std::vector<std::string>{"/Users/a/Documents"}));
  // The copy keeps the flags of the row's configuration.
  EXPECT_TRUE(list.First()->syncDirection.modified);
  EXPECT_EQ(list.First()->syncDirection.value, dsUploadOnly);

  // An empty list with no checked rows stays unmodified.
  BackupDirectoryRows none;
  none.AddDirectory(Folder("/sync/x", ""));
  ConfigList<BackupDirectoryConfig> empty("syncConfig");
  none.GetDirectories(empty);
  EXPECT_FALSE(empty.modified);
  EXPECT_EQ(empty.First(), nullptr);
}

TEST(ScheduleRulesTest, SliderValuesAndLabels) {
  using schedule::kIntervalDay;
  using schedule::kIntervalWeek;
  // On the weekly slider one step is an hour counted from Sunday midnight: 86 is 3 * 24 + 14, so
  // Wednesday at 14:00. On the others a step is a quarter of an hour and the day stays 0: 47 is 11
  // * 4 + 3, so 11:45. In the labels hour 0 reads as 12 AM and hour 12 as 12 PM.
  const struct {
    int interval, value, day, hour, minute;
    const char* label;
  } cases[] = {
      {kIntervalWeek, 86, 3, 14, 0, "Wednesday 2:00 PM"},
      {kIntervalWeek, 0, 0, 0, 0, "Sunday 12:00 AM"},
      {kIntervalWeek, 12, 0, 12, 0, "Sunday 12:00 PM"},
      {kIntervalWeek, 167, 6, 23, 0, "Saturday 11:00 PM"},
      {kIntervalDay, 3, 0, 0, 45, "12:45 AM"},
      {kIntervalDay, 47, 0, 11, 45, "11:45 AM"},
      {kIntervalDay, 48, 0, 12, 0, "12:00 PM"},
      {kIntervalDay, 95, 0, 23, 45, "11:45 PM"},
      {3, 5, 0, 1, 15, "1:15 AM"},
  };
  for (const auto& c : cases) {
    const schedule::SlotTime t = schedule::TimeOfSlider(c.interval, c.value);
    EXPECT_EQ(t.label, c.label);
    EXPECT_EQ(t.dayOfWeek, c.day) << c.label;
    EXPECT_EQ(t.hourOfDay, c.hour) << c.label;
    EXPECT_EQ(t.minOfHour, c.minute) << c.label;
  }
  // The first row of the table the other way round.
  EXPECT_EQ(schedule::SliderOfSchedule(kIntervalWeek, 3, 14, 0), 86);
  // 50 minutes fall to the quarter hour below.
  EXPECT_EQ(schedule::SliderOfSchedule(kIntervalDay, 0, 0, 50), 3);

  // Every interval: every slider value gives a time whose slider value is the same, in
  // the range the scheduler accepts.
  for (int interval = 0; interval < schedule::kIntervalCount; interval++) {
    // Relies on the order of the interval numbers: those from kIntervalDay up show a time, the
    // ones below do not.
    EXPECT_EQ(schedule::ShowsTime(interval), interval >= kIntervalDay) << interval;
    const int max = schedule::SliderMax(interval);
    // The last steps of a week in hours, 7 * 24 - 1, and of a day in quarter hours, 24 * 4 - 1.
    EXPECT_EQ(max, interval == kIntervalWeek ? 167 : 95);
    for (int v = 0; v <= max; v++) {
      const schedule::SlotTime t = schedule::TimeOfSlider(interval, v);
      // Getting each value back also proves that no two slider positions stand for the same time.
      ASSERT_EQ(schedule::SliderOfSchedule(interval, t.dayOfWeek, t.hourOfDay, t.minOfHour), v) << interval;
      ASSERT_TRUE(t.hourOfDay >= 0 && t.hourOfDay < 24 && t.minOfHour >= 0 && t.minOfHour < 60 && t.dayOfWeek >= 0 &&
                  t.dayOfWeek < 7)
          << interval << " " << v;
    }
  }
}

TEST(SyncFolderRulesTest, TypedTexts) {
  // The first result is for a path that must be absolute, the second for one that may be relative.
  // A single slash at the end is allowed, and so is "/" alone, but an empty part elsewhere or a
  // "." or ".." part refuses the path either way: "a//" fails although "/home/ann/Work/" passes.
  const struct {
    const char* text;
    bool absoluteOk, relativeOk;
  } paths[] = {
      {"/home/ann/Work", true, true},
      {"/home/ann/Work/", true, true},
      {"/", true, true},
      {"Work", false, true},
      {"", false, false},
      {"/home/../etc", false, false},
      {"/home/ann/..", false, false},
      {"/home//ann", false, false},
      {"/home/./ann", false, false},
      {"..", false, false},
      {"//", false, false},
      {"a//", false, false},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(syncfolder::IsSafeTypedPath(p.text, true), p.absoluteOk) << p.text;
    EXPECT_EQ(syncfolder::IsSafeTypedPath(p.text, false), p.relativeOk) << p.text;
  }
  // The length is given because the text holds a null character; without it the string would end
  // there and "/home/a" would pass.
  EXPECT_FALSE(syncfolder::IsSafeTypedPath(std::string("/home/a\0b", 9), true));

  // The suggested name is what follows the last slash. A path that ends in a slash, or has none,
  // suggests nothing.
  EXPECT_EQ(syncfolder::FollowedRemoteName("/Users/ann/Documents"), "Documents");
  EXPECT_EQ(syncfolder::FollowedRemoteName("/Users/ann/"), "");
  EXPECT_EQ(syncfolder::FollowedRemoteName("Documents"), "");

  EXPECT_FALSE(syncfolder::ForbiddenCharacterRefusal("/home/ann; notes"));
  EXPECT_FALSE(syncfolder::ForbiddenCharacterRefusal("/home/ann: notes"));  // a colon is a plain character
  EXPECT_EQ(syncfolder::ForbiddenCharacterRefusal("/home/a?"),
            (syncfolder::Refusal{"/home/a?: Path cannot contain any of: :?*\"<>", "Path Validation Error"}));

  // Each of the three positions must survive the way to an include type and back.
  for (int position = 0; position < 3; position++)
    EXPECT_EQ(syncfolder::WhatToSyncPosition(syncfolder::IncludeTypeOfPosition(position)), position);
  // Position and type are different numbers, so one cannot be used for the other; a type without a
  // position gives -1.
  EXPECT_EQ(syncfolder::IncludeTypeOfPosition(0), 2);
  EXPECT_EQ(syncfolder::WhatToSyncPosition(3), -1);
}

TEST(SyncFolderRulesTest, RemoteSyncDialogResult) {
  // folderChoice decides which of the two texts counts, and the other is not looked at, however
  // odd it is. A name must be a single part and gets "/sync/" in front; a path is passed on as
  // typed.
  const struct {
    bool folderChoice;
    const char* name;
    const char* pathText;
    const char* path;  // null: refused with the message
    const char* message;
    const char* caption;
  } cases[] = {
      {false, "Documents", "", "/sync/Documents", nullptr, nullptr},
      {true, "", "/Shared/Projects", "/Shared/Projects", nullptr, nullptr},
      {true, "ignored", "Projects", "Projects", nullptr, nullptr},  // kept as typed
      {false, "Docs", "/not/examined", "/sync/Docs", nullptr, nullptr},
      {true, "x", "", nullptr, "Please enter a remote sync path.", "Remote Sync Folder Needed"},
      {false, "", "/x", nullptr, "Please enter a remote sync name.", "Remote Sync Folder Needed"},
      {false, "a/b", "", nullptr, "You cannot nest folders inside the sync folder.", "Cannot Nest in Sync Folder"},
      {false, "..", "", nullptr, "\"..\" is not a valid sync folder name.", "Remote Sync Folder Needed"},
      {true, "", "/Shared/../etc", nullptr,
       "\"/Shared/../etc\" is not a remote path without empty, \".\" or \"..\" parts.", "Remote Sync Folder Needed"},
  };
  for (const auto& c : cases) {
    // Holds a marker, so the check below can tell that a refusal leaves the caller's path
    // untouched.
    std::string path = "unchanged";
    const auto refusal = syncfolder::RemoteSyncResult(c.folderChoice, c.name, c.pathText, path);
    if (c.path) {
      EXPECT_FALSE(refusal) << c.name << c.pathText;
      EXPECT_EQ(path, c.path);
    } else {
      ASSERT_TRUE(refusal) << c.name << c.pathText;
      EXPECT_EQ(*refusal, (syncfolder::Refusal{c.message, c.caption}));
      EXPECT_EQ(path, "unchanged");
    }
  }
}

// A listing answer of folders (full paths) for "mgr.GetLocalDirectoryListing".
ScriptedAnswer LocalFolders(std::vector<std::string> names) {
  // The names are captured by value, because the answer is put together when a request arrives,
  // after this function has returned.
  return ScriptedAnswer::Value([names](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& n : names) list.AddEntry(n.c_str(), true, 0, 1700000000, 0);
    r.AddParam("return", &list);
  });
}

class SyncFolderCheckTest : public ::testing::Test {
 protected:
  SyncFolderCheckTest() {
    // Two folders in use and one that exists only remotely, marked by the flag and the empty local
    // path. Team lies outside "/sync" and has a trailing slash, so the comparisons have to cope
    // with both.
    items.push_back({Folder("/sync/Work", "/home/ann/Work"), false, "Work"});
    items.push_back({Folder("/Shared/Team/", "/home/ann/Team"), false, "/Shared/Team/"});
    items.push_back({Folder("/sync/Unsynced", ""), true, "Unsynced"});
  }

  // Runs the check for a folder whose local folder exists at the service.
  std::optional<syncfolder::Refusal> Check(const std::string& remote, const std::string& local,
                                           const BackupDirectoryConfig* editing = nullptr) {
    ScriptedTransport& t = service.Transport();
    // The service answers with the last part of the local path, "Sub" for "/home/ann/Work/Sub", so
    // the folder is found in its parent's listing. Without a slash find_last_of gives npos, and
    // adding 1 makes that 0, so the whole text is used, which also covers an empty path.
    t.Script("mgr.GetLocalDirectoryListing", LocalFolders({local.substr(local.find_last_of('/') + 1)}));
    syncfolder::SyncFolderInput input{remote, local, &items, editing};
    // Emptied first, so a result left by an earlier case cannot pass for this one's.
    path.clear();
    // The confirmation declines, so a folder wrongly taken for missing would come back as a
    // refusal.
    return syncfolder::CheckSyncFolder(
        input, service.Proxy(), [](const std::string&, const std::string&) { return false; }, path);
  }

  RecordingService service;
  BackupDirectoryItems items;
  // Takes the remote path that CheckSyncFolder works out.
  std::string path;
};

TEST_F(SyncFolderCheckTest, ConflictsWithOtherSyncFolders) {
  // Local and remote paths are both compared, and in both directions: "/home/ann/Work/Sub" lies in
  // a synced folder, while "/home/ann" contains one. Whole parts are compared, so Workshop does
  // not clash with Work. A plain name is placed under "/sync/" before the comparison, and a remote
  // text with a leading slash is taken as a full path.
  const struct {
    const char* remote;
    const char* local;
    const char* path;  // null: refused
    const char* message;
    const char* caption;
  } cases[] = {
      {"Notes", "/home/ann/Notes", "/sync/Notes", nullptr, nullptr},
      {"Workshop", "/home/ann/Workshop", "/sync/Workshop", nullptr, nullptr},
      // A remote folder not synced here is taken up.
      {"Unsynced", "/home/ann/U", "/sync/Unsynced", nullptr, nullptr},
      {"/Projects/a", "/home/ann/P", "/Projects/a", nullptr, nullptr},
      {"W2", "/home/ann/Work", nullptr, "You are already syncing \"/home/ann/Work\"", "Already syncing"},
      {"Sub", "/home/ann/Work/Sub", nullptr,
       "This folder on your local system conflicts with \"/home/ann/Work\" which you are already syncing.",
       "Cannot nest sync folders"},
      {"ann", "/home/ann", nullptr,
       "This folder on your local system conflicts with \"/home/ann/Work\" which you are already syncing.",
       "Cannot nest sync folders"},
      {"Work", "/home/ann/Other", nullptr, "You are already syncing \"/sync/Work\"", "Already syncing"},
      {"/Shared/Team/x", "/home/ann/X", nullptr,
       "This folder on your online disk conflicts with \"/Shared/Team\" which you are already syncing.",
       "Cannot nest sync folders"},
      {"/sync", "/home/ann/All", nullptr,
       "This folder on your online disk conflicts with \"/sync/Work\" which you are already syncing.",
       "Cannot nest sync folders"},
      {"a/b", "/home/ann/b", nullptr, "You cannot nest folders inside the sync folder.", "Cannot nest in sync folder"},
      {"", "/home/ann/b", nullptr, "Please enter a remote sync name.", "Remote Sync Name Needed"},
      {"b", "", nullptr, "Please enter a local sync folder.", "Local Sync Folder Needed"},
      {"/Shared//x", "/home/ann/x", nullptr,
       "\"/Shared//x\" is not a remote path without empty, \".\" or \"..\" parts.", "Remote Sync Folder Needed"},
      {"x", "/home/ann/../x", nullptr,
       "The folder \"/home/ann/../x\" is not a full path without empty, \".\" or \"..\" parts.\n\n"
       "Please choose a different local sync folder.",
       "Local Sync Folder Needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.local);
    const auto refusal = Check(c.remote, c.local);
    if (c.path) {
      // The message is read only when the expectation fails, which is when there is a refusal to
      // read it from.
      EXPECT_FALSE(refusal) << refusal->message;
      EXPECT_EQ(path, c.path);
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, (syncfolder::Refusal{c.message, c.caption}));
    }
  }
  // Nothing was created for folders that exist.
  EXPECT_EQ(service.Transport().Count("mgr.CreateLocalDirectory"), 0);
}

TEST_F(SyncFolderCheckTest, AnEditedFolderIsComparedWithTheOthersOnly) {
  const BackupDirectoryConfig* work = items[0].config.get();
  // The entry is recognised by the pointer to its configuration. Without the third argument the
  // folder would clash with itself as already synced.
  EXPECT_FALSE(Check("Work", "/home/ann/Work", work));
  EXPECT_EQ(path, "/sync/Work");
  // Also with the entries after its own.
  const auto refusal = Check("Work", "/home/ann/Team", work);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->caption, "Already syncing");
}

TEST_F(SyncFolderCheckTest, MissingFolderIsCreatedAtTheServiceWhenTheUserAgrees) {
  ScriptedTransport& t = service.Transport();
  // "/" lists "home" only: /home exists, /home/ann and below do not.
  t.Script("mgr.GetLocalDirectoryListing", LocalFolders({}));
  t.ScriptOnce("mgr.GetLocalDirectoryListing", LocalFolders({}));  // the first look at /home/ann/New/Deep
  // One-time answers are used in the order they were scripted, before the standing one. So the
  // listing of "/home/ann/New" is empty, "/" shows home, and "/home" gets the standing empty
  // answer, which makes ann the first missing part.
  t.ScriptOnce("mgr.GetLocalDirectoryListing", LocalFolders({"home"}));
  t.Script("mgr.CreateLocalDirectory", ScriptedAnswer::Return(true));
  std::vector<std::string> asked;
  // Notes each question, so the test can tell that the user is asked once for the whole path and
  // not for each missing level.
  const syncfolder::Confirm agree = [&](const std::string& message, const std::string& caption) {
    asked.push_back(caption + ": " + message);
    return true;
  };
  syncfolder::SyncFolderInput input{"Deep", "/home/ann/New/Deep", &items, nullptr};
  EXPECT_FALSE(syncfolder::CheckSyncFolder(input, service.Proxy(), agree, path));
  EXPECT_EQ(asked, (std::vector<std::string>{"Missing Local Sync Folder: The folder \"/home/ann/New/Deep\" does not "
                                             "exist.\n\nWould you like to create it?"}));
  std::vector<std::string> listed, created;
  for (const RecordedCall& c : t.CallsOf("mgr.GetLocalDirectoryListing")) listed.push_back(c.String("path"));
  for (const RecordedCall& c : t.CallsOf("mgr.CreateLocalDirectory")) created.push_back(c.String("path"));
  // Its parent shows that Deep is missing; the search for the first missing part then starts at
  // the top. It stops at "/home", since nothing can exist below a missing ann.
  EXPECT_EQ(listed, (std::vector<std::string>{"/home/ann/New", "/", "/home"}));
  // Parents come first, as each folder needs the one above it.
  EXPECT_EQ(created, (std::vector<std::string>{"/home/ann", "/home/ann/New", "/home/ann/New/Deep"}));
  EXPECT_EQ(path, "/sync/Deep");

  // Declined: nothing to show, nothing created.
  t.ClearCalls();
  // The calls are forgotten but the scripts stay, so the standing empty listing still makes the
  // folder count as missing.
  const auto declined = syncfolder::CheckSyncFolder(
      input, service.Proxy(), [](const std::string&, const std::string&) { return false; }, path);
  ASSERT_TRUE(declined);
  // It is still a refusal, so the folder is not accepted; the empty message means that the user
  // has just answered and needs no second box.
  EXPECT_TRUE(declined->message.empty());
  EXPECT_EQ(t.Count("mgr.CreateLocalDirectory"), 0);

  // The service cannot create it.
  t.Script("mgr.CreateLocalDirectory", ScriptedAnswer::Return(false));
  const auto failed = syncfolder::CheckSyncFolder(input, service.Proxy(), agree, path);
  ASSERT_TRUE(failed);
  // The message names the path that was typed, not the level at which creating failed.
  EXPECT_EQ(*failed, (syncfolder::Refusal{"Could not create \"/home/ann/New/Deep\".\n\nPlease choose a different "
                                          "local sync folder.",
                                          "Create Local Sync Folder"}));
}

TEST_F(SyncFolderCheckTest, NetworkDrivesAreRefused) {
  GlobalConfig config;
  auto* disk = new BucketConfig;
  disk->networkDrive.mountPath.Set("/mnt/kd");
  config.AddBucket(disk);
  // Copied into a string of its own, because the view points into a temporary that is gone after
  // this statement.
  const std::string text(SerializeConfigForLink(config).View());
  // The check learns the mount paths from the service's active configuration, so the drive is
  // supplied through that request.
  service.Transport().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(text.c_str()));
  const syncfolder::Refusal drive{"Please choose a local folder to synchronize. Network drives are not supported.",
                                  "Local Sync Folder Needed"};
  const auto inside = Check("x", "/mnt/kd/x");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, drive);
  // Starts with the same letters as the mount path but is a folder beside it, not inside it.
  EXPECT_FALSE(Check("x", "/mnt/kdx"));
  // A path that starts with two backslashes counts as a network drive by its form alone, even with
  // no configuration given.
  EXPECT_TRUE(syncfolder::IsInNetworkDrive(nullptr, "\\\\server\\share"));
}

}  // namespace
