/*
 * Exercises the desktop layer against real files and links: moving to the trash, deleting trees,
 * turning OS versions into codes, installing and removing a share link, and several calls that
 * only have to report success. Tests that touch the user's trash or data folder create a TestRoot
 * first and look for results beneath its path. The version and share tests also read log lines
 * back through events_, which their fixture inherits. Return codes are mostly paired with a check
 * of what is left on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelPaths.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

std::string Trash(const TestRoot& root) { return root.Path() + "/home/tester/.local/share/Trash"; }

TEST(MoveToTrash, EntriesKeepTheirOriginAndNeverCollide) {
  TestRoot root;
  TempDir dir;
  const std::string file = dir.File("my report.txt");
  // Both passes trash the same path, so the second finds "my report.txt" already taken and must
  // arrive as "my report.txt.2", leaving "first" intact.
  for (const char* contents : {"first", "second"}) {
    std::ofstream(file) << contents;
    EXPECT_EQ(MoveToTrash(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(ReadWholeFile(Trash(root) + "/files/my report.txt"), "first");
  EXPECT_EQ(ReadWholeFile(Trash(root) + "/files/my report.txt.2"), "second");
  const std::string info = ReadWholeFile(Trash(root) + "/info/my report.txt.trashinfo");
  // rfind with position 0 acts as a prefix test. The space is percent-encoded in Path, although
  // the stored file keeps it in its name.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.Path() + "/my%20report.txt\nDeletionDate=", 0), 0u) << info;
  // The date varies per run, so only its length is checked: 19 characters plus a newline, with
  // nothing after them.
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=" + dir.Path() + "/my%20report.txt\nDeletionDate=").size() +
                             std::string("2024-01-01T00:00:00\n").size());
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(fs::status(Trash(root)).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(dir.File("folder/inner"));
  // With a trailing slash the last path component is empty, yet the entry must still be stored as
  // "folder".
  EXPECT_EQ(MoveToTrash((dir.File("folder") + "/").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(Trash(root) + "/files/folder/inner"));
  EXPECT_NE(MoveToTrash(dir.File("missing").c_str()), 0);
  EXPECT_NE(MoveToTrash(""), 0);
}

TEST(MoveToTrash, AnotherVolumeUsesItsOwnTrashFolder) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
  TestRoot root;
  TempDir home;  // make sure the home trash lies on another volume than /dev/shm
  root.SetEnv("XDG_DATA_HOME", home.Path().c_str());
  const std::string topTrash = "/dev/shm/.Trash-" + std::to_string(getuid());
  // Read before the move, so that cleanup deletes the user's real trash folder only if this test
  // brought it into being.
  const bool existed = fs::exists(topTrash);
  char name[] = "/dev/shm/kdtrash-XXXXXX";
  // mkstemp overwrites the X characters in place, hence the writable array.
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string leaf = fs::path(name).filename().string();
  ASSERT_EQ(MoveToTrash(name), 0);
  EXPECT_FALSE(fs::exists(name));
  // Saved before the cleanup below removes the evidence.
  const bool inTopTrash = fs::exists(topTrash + "/files/" + leaf);
  EXPECT_TRUE(inTopTrash);
  std::error_code ec;
  fs::remove(topTrash + "/files/" + leaf, ec);
  fs::remove(topTrash + "/info/" + leaf + ".trashinfo", ec);
  if (!existed) fs::remove_all(topTrash, ec);
}

TEST(DestroyFile, RemovesTreesWithoutFollowingLinks) {
  TempDir dir, outside;
  std::ofstream(outside.File("keep")) << "x";
  fs::create_directories(dir.File("tree/sub"));
  // Following this link during deletion would wipe out "keep" in the other directory.
  fs::create_symlink(outside.Path(), dir.File("tree/sub/link"));
  EXPECT_EQ(DestroyFile(dir.File("tree").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir.File("tree")));
  EXPECT_TRUE(fs::exists(outside.File("keep")));
  EXPECT_NE(DestroyFile(dir.File("tree").c_str()), 0);
}

class OSVersionTest : public RecordingLogTest {};

TEST_F(OSVersionTest, VersionCodes) {
  // Text after the third number is dropped, a missing patch reads as 0 ("5.15" gives 5, 15, 0),
  // and a release without numbers gives all zeros.
  const struct {
    const char* release;
    int major, minor, patch;
  } releases[] = {{"6.1.0-18-amd64", 6, 1, 0}, {"10.12.6", 10, 12, 6}, {"5.15", 5, 15, 0}, {"odd", 0, 0, 0}};
  for (const auto& r : releases) {
    const KestrelOSVersion v = ParseOSVersion(r.release);
    EXPECT_EQ(v.major, r.major) << r.release;
    EXPECT_EQ(v.minor, r.minor) << r.release;
    EXPECT_EQ(v.patch, r.patch) << r.release;
  }
  EXPECT_EQ(SystemVersionForMinor(8), -2);
  EXPECT_EQ(SystemVersionForMinor(13), 13);
  // Codes for 9 and 12 equal the minor minus 8, but 13 and 8 both give 5, so a 5 does not identify
  // one version.
  EXPECT_EQ(PlatformCodeForMinor(9), 1);
  EXPECT_EQ(PlatformCodeForMinor(12), 4);
  EXPECT_EQ(PlatformCodeForMinor(13), 5);
  EXPECT_EQ(PlatformCodeForMinor(8), 5);

  // The host's version is unknown here, so expectations are computed from it with the helpers
  // checked above.
  const KestrelOSVersion running = GetRunningOSVersion();
  EXPECT_GT(running.major, 0);
  SetDebugLevel(0);  // logged whatever the level
  EXPECT_EQ(GetOSXSystemVersion(), SystemVersionForMinor(running.minor));
  // Stops the test here because back() on an empty container is undefined.
  ASSERT_FALSE(events_.Lines().empty());
  EXPECT_EQ(events_.Lines().back(), "[GetOSXSystemVersion] Version: " + std::to_string(running.major) + "." +
                                        std::to_string(running.minor) + "." + std::to_string(running.patch) + "\n");
  EXPECT_EQ(GetOSXPlatformCode(), PlatformCodeForMinor(running.minor));
  EXPECT_EQ(GetOSXPatchVersion(), running.patch);
}

TEST_F(OSVersionTest, ShareActionLinksIntoTheUsersFolderAndGoesToTheTrash) {
  TestRoot root;
  const std::string services = root.Path() + "/home/tester/.local/share/nautilus/scripts";
  const std::string link = services + "/Share with Kestrel Disk.workflow";
  ASSERT_TRUE(InstallShareServiceWorkflow());
  EXPECT_EQ(fs::read_symlink(link).string(),
            std::string(GetApplicationFolder().c_str()) + "Automator/Share with Kestrel Disk.workflow");
  EXPECT_FALSE(InstallShareServiceWorkflow());  // the link is there already
  bool logged = false;
  for (const auto& line : events_.Lines()) logged |= line.rfind("Creating Symbolic Link from '", 0) == 0;
  EXPECT_TRUE(logged);

  EXPECT_TRUE(RemoveShareServiceWorkflow());
  // is_symlink inspects the link itself; exists would follow it and also be false for a dangling
  // link.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(root.Path() + "/home/tester/.local/share/Trash/files/Share with Kestrel Disk.workflow"));
}

TEST(DesktopStandIns, AnswerSuccess) {
  RequestUserAttention();
  EXPECT_EQ(OSXCustomIcon("Drive"), 0);
  EXPECT_TRUE(GenerateSyncFolderIcon("/tmp", true));
  EXPECT_TRUE(MarkSyncFolderBusy("/tmp", true));
  KestrelGrowl& growl = KestrelGrowl::GetInstance();
  EXPECT_EQ(&growl, &KestrelGrowl::GetInstance());
  EXPECT_TRUE(growl.enabled);
  growl.Notify("title", "message", "id", false);
}

}  // namespace
