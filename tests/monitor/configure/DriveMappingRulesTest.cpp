// The network-drive and drive-mapping rules without a display: cache validation both
// ways, the drive-name and mount-point checks, the emptiness of a new mount point asked
// of the service, and the check interval that sync folders need.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/DriveMappingRules.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// A local listing answer holding these files.
ScriptedAnswer Listing(std::vector<std::string> files) {
  // The lambda copies files, because the parameter is gone once Listing returns and the answer is
  // built from the copy afterwards.
  return ScriptedAnswer::Value([files](KXRMethodResponse& r) {
    DirectoryList list;
    // The false makes each entry a file; the listing in KeyboardTest.cpp passes true here for its
    // folders.
    for (const std::string& f : files) list.AddEntry(f.c_str(), false, 5, 1700000000, 0);
    r.AddParam("return", &list);
  });
}

TEST(DriveMappingRules, CacheValidationBothWays) {
  struct Case {
    int interval, syncFolders;
    bool multiple;
    int minutes;
    bool locked;
    int stored;  // saved without a change
  };
  const std::vector<Case> cases{
      {-1, 0, false, 2, false, -1},   {150, 0, true, 2, false, 120},  // minutes truncated
      {600, 0, true, 10, false, 600}, {-1, 1, true, 2, true, 120},    // sync folders force several computers
      {59, 0, true, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Two inputs decide the view. An interval of -1 without sync folders means the box for several
    // computers is off, yet 2 minutes are still offered; one sync folder turns the box on and
    // locks it, even though the stored interval is still -1.
    const CacheValidationView v = CacheValidationFor(c.interval, c.syncFolders);
    EXPECT_EQ(v.multipleComputers, c.multiple) << c.interval;
    EXPECT_EQ(v.minutes, c.minutes) << c.interval;
    EXPECT_EQ(v.locked, c.locked) << c.interval;
    // Feeds the view straight back, as a save without edits would. 150 seconds show as 2 minutes
    // and come back as 120, 59 show as 0 and come back as 0, while -1 with the box off stays -1
    // whatever the minutes say.
    EXPECT_EQ(CacheCheckIntervalFrom(v.multipleComputers, v.minutes), c.stored) << c.interval;
  }
}

TEST(DriveMappingRules, MountPointsAndVolumeNames) {
  // A path starts with one slash, has no empty part and does not end in a slash. Dashes and
  // underscores must stand singly between other characters, and within a part the underscores come
  // before the dashes: my_disk-1 passes and my-disk_1 does not.
  const std::vector<std::pair<std::string, bool>> mountPoints{
      {"/mnt/backup", true},
      {"mnt/backup", false},
      {"/mnt/backup/", false},
      {"/mnt/a__b", false},
      {"/mnt/my_disk-1", true},
      {"/mnt/my-disk_1", false},
      {"/", false},
      {"", false},
      {"//mnt", false},
      {"/mnt/a_b_c-d-e", true},
      {"/mnt/v1.0", true},
      {"/mnt/a b", false},
      {"/mnt/-a", false},
      {"/mnt/a-", false},
      {"/mnt/a_", false},
      {"/mnt/~x", false},
  };
  for (const auto& [path, ok] : mountPoints) EXPECT_EQ(IsValidMountPoint(path), ok) << path;
  // A long path is checked in one pass.
  std::string deep;
  // Six characters 20000 times make a path of 120000, which a checker that backtracks or recurses
  // for every part would be slow on or run out of stack.
  for (int i = 0; i < 20000; i++) deep += "/a_b-c";
  EXPECT_TRUE(IsValidMountPoint(deep));

  const std::vector<std::pair<std::string, bool>> volumes{
      {"My_Disk-2.0", true}, {"My Disk", false}, {"", false}, {"a/b", false}, {"x", true}};
  for (const auto& [name, ok] : volumes) EXPECT_EQ(IsValidVolumeName(name), ok) << name;
}

class DriveNameCheckTest : public ::testing::Test {
 protected:
  ScriptedTransport& Fake() { return service_.Transport(); }
  // The result is the message to show, so an empty string means the name is accepted.
  std::string Check(int platform, const std::string& text, const std::string& current = "") {
    return CheckDriveName(service_.Proxy(), platform, text, current);
  }
  RecordingService service_;
};

TEST_F(DriveNameCheckTest, NewMountPointMustBeMissingOrEmptyOnTheServicesComputer) {
  const std::string full =
      "The mount point directory exists but already contains files. Choose a different mount point.";
  // With the directory missing there is nothing to list, so the check must stop after this one
  // question.
  Fake().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(false));
  EXPECT_EQ(Check(2, "/mnt/backup"), "");
  EXPECT_EQ(Fake().CallsOf("mgr.DirectoryExistsUTF8").at(0).String("path"), "/mnt/backup");
  EXPECT_EQ(Fake().Count("mgr.GetLocalDirectoryListing"), 0);

  Fake().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
  Fake().Script("mgr.GetLocalDirectoryListing", Listing({}));
  EXPECT_EQ(Check(2, "/mnt/backup"), "");
  Fake().Script("mgr.GetLocalDirectoryListing", Listing({"notes.txt"}));
  // Forgets the listing call made for the empty directory, so that the count of 1 below belongs to
  // the next check alone; the scripted answers stay in force.
  Fake().ClearCalls();
  EXPECT_EQ(Check(2, "/mnt/backup"), full);
  ASSERT_EQ(Fake().Count("mgr.GetLocalDirectoryListing"), 1);
  EXPECT_EQ(Fake().CallsOf("mgr.GetLocalDirectoryListing").at(0).String("path"), "/mnt/backup");

  // The current mount point and an empty field are not asked about; a bad form is
  // refused before anything is asked.
  Fake().ClearCalls();
  // The scripted listing still holds notes.txt, so this path would be refused if it were not the
  // current one.
  EXPECT_EQ(Check(2, "/mnt/backup", "/mnt/backup"), "");
  EXPECT_EQ(Check(2, ""), "");
  EXPECT_EQ(Check(2, "/mnt/backup/"),
            "The mount point must be fully-qualified path and must contain valid characters.");
  // Platform 1 applies the volume name rule and platform 2 the mount point rule, while 0 accepts
  // whatever is typed.
  EXPECT_EQ(Check(1, "My Disk"),
            "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.");
  EXPECT_EQ(Check(1, "/not/a/volume/name"),
            "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.");
  EXPECT_EQ(Check(0, "anything at all"), "");
  EXPECT_TRUE(Fake().Calls().empty());
}

TEST(DriveMappingRules, SyncFoldersNeedAnInterval) {
  struct Case {
    int interval, folders, after;
  };
  // Only an interval of -1 combined with at least one folder is replaced, by 120 seconds; 300 is
  // kept although there are two folders.
  for (const Case& c : std::vector<Case>{{-1, 1, 120}, {-1, 0, -1}, {300, 2, 300}}) {
    BucketConfig b;
    b.cacheCheckInterval.value = c.interval;
    for (int i = 0; i < c.folders; i++) b.syncConfig.Append(new BackupDirectoryConfig());
    // Cleared right before the call, so a flag found set afterwards can only come from
    // ApplySyncFolderInterval.
    b.cacheCheckInterval.modified = false;
    ApplySyncFolderInterval(b);
    EXPECT_EQ(b.cacheCheckInterval.value, c.after);
    EXPECT_FALSE(b.cacheCheckInterval.modified) << "the default is not a change of the user's";
  }
}

}  // namespace
