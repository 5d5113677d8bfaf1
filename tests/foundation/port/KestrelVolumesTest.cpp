/*
 * Checks how mounted volumes are listed, how a path is matched to its volume and when a volume
 * counts as available. Tests that need known mounts write a small table into the fixture's
 * directory and point the volume functions at it, while the first test reads the system's own
 * table. The chosen path stays set until TearDown clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelVolumes.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Points the volume functions at a mount table of the test's own.
class VolumesTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMountTablePath(nullptr); }
  void UseTable(const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the path is handed over.
    std::ofstream(dir_.File("mounts")) << text;
    SetMountTablePath(dir_.File("mounts").c_str());
  }
  TempDir dir_;
};

TEST_F(VolumesTest, TheSystemTableHoldsTheRoot) {
  KestrelStringArray volumes;
  ASSERT_TRUE(EnumerateMountedVolumes(volumes));
  EXPECT_GE(volumes.IndexOf("/"), 0);
  EXPECT_EQ(Str(GetVolumeMountPath("/")), "/");
}

TEST_F(VolumesTest, MountPathsAreUnescapedAndListedOnce) {
  UseTable(
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "/dev/sdc1 /mnt/back\\134slash ext4 rw 0 0\n"
      "devpts /dev/pts devpts rw 0 0\n"
      "devpts /dev/pts devpts rw 0 0\n"
      "\n");
  KestrelStringArray volumes;
  // An entry from before the call must be gone afterwards, as enumeration replaces the contents of
  // the array.
  volumes.Add("stale");
  ASSERT_TRUE(EnumerateMountedVolumes(volumes));
  // Seven lines give five volumes, since the second /dev/pts and the blank line are dropped.
  ASSERT_EQ(volumes.Count(), 5);
  EXPECT_EQ(Str(volumes.Get(0)), "/");
  // The table writes a blank as the octal escape \040 and a backslash as \134; both come back as
  // the plain character.
  EXPECT_EQ(Str(volumes.Get(2)), "/media/My Disk");
  EXPECT_EQ(Str(volumes.Get(3)), "/mnt/back\\slash");
  EXPECT_EQ(Str(GetVolumeMountPath("/media/My Disk/photos")), "/media/My Disk");
  // The volume path is a prefix of this text but ends inside a name, so the match falls back to
  // the root.
  EXPECT_EQ(Str(GetVolumeMountPath("/media/My Diskette")), "/");
  EXPECT_EQ(Str(GetVolumeMountPath("/home/user")), "/");

  SetMountTablePath(dir_.File("missing").c_str());
  EXPECT_FALSE(EnumerateMountedVolumes(volumes));
  // A failed read leaves the array empty and not with the five earlier entries.
  EXPECT_EQ(volumes.Count(), 0);
}

TEST_F(VolumesTest, IsVolumeAvailable) {
  fs::create_directories(dir_.File("present/folder"));
  UseTable("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/Stick vfat rw 0 0\n");
  const struct {
    std::string path;
    bool available;
  } cases[] = {
      {"/", true},
      {"/media/stick/deep/missing", true},  // the volume counts, ignoring case
      {dir_.File("present/folder/missing/"), true},
      {dir_.File("present"), true},
      {"/DirX", false},  // only the root exists above it, and the root is never tested
      {"/no/such/place", false},
      {"", false},
  };
  for (const auto& c : cases) {
    CStr path(c.path.c_str());
    EXPECT_EQ(IsVolumeAvailable(path), c.available) << c.path;
  }
}

}  // namespace
