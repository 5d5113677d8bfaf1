// The volume mounted for real, as the monitor mounts it, over a disk of s3rver, at the
// mount point the drive-mapping panel stores: a file written through the mount is read
// back from the disk. GVfs runs under a private session bus (tests/support/SessionBus.h);
// davfs2 where the test runs as root. Each skips with its reason where the machine lacks
// the tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/KDException.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kPassword = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

class VolumeMountTest : public VolumeDiskTest {
 protected:
  void SetUp() override {
    VolumeDiskTest::SetUp();
    // The volume asks for its credentials, as the service's does: davfs2 talks to it as
    // its own user, who is no administrator.
    server_->SetAccess({nullptr, kPassword});
    SetVolumeRoot(volumes_.Path().c_str());
  }
  void TearDown() override {
    // A mount a failed test left is taken down before its folder goes.
    CStr left;
    if (FindMountedWebDAVVolume(drive_.c_str(), left)) UnmountVolume(left.c_str());
    SetVolumeMounter(nullptr);
    SetVolumeRoot(nullptr);
    VolumeDiskTest::TearDown();
  }
  // Mounts "/disk" at the drive's mount point (a fully-qualified path, as the drive-mapping
  // panel stores it), writes a file through the mount, reads it from the disk, unmounts.
  void RoundTrip(const char* name, bool unmountFirst) {
    try {
      RoundTripSteps(name, unmountFirst);
    } catch (const KDException& e) {
      ADD_FAILURE() << "KDException " << e.code << ": " << e.errorDetails.c_str();
    }
  }
  void RoundTripSteps(const char* name, bool unmountFirst) {
    CStr path;
    std::string why;
    ASSERT_EQ(MountWebDAVVolume("/disk", port_, drive_.c_str(), true, path, {KDServer::kVolumeUser, kPassword}, &why),
              0)
        << why;
    EXPECT_EQ(std::string(path.c_str()), drive_);
    const std::string data = std::string("written through ") + name + "\n";
    {
      std::ofstream out(std::string(path.c_str()) + "/mounted.txt", std::ios::binary);
      out << data;
      out.close();
      ASSERT_TRUE(out.good()) << path.c_str();
    }
    CStr found;
    EXPECT_TRUE(FindMountedWebDAVVolume(drive_.c_str(), found));
    EXPECT_EQ(found, path);
    // The upload ends after close returns (GVfs's FUSE release); davfs2 keeps the file in
    // its cache until the unmount, which sends it.
    if (!unmountFirst) {
      EXPECT_TRUE(Eventually([&] { return Exists("/mounted.txt"); }));
    }
    EXPECT_TRUE(UnmountVolume(path.c_str()));
    EXPECT_FALSE(FindMountedWebDAVVolume(drive_.c_str(), found));
    EXPECT_EQ(Read("/mounted.txt"), data);
  }
  TempDir volumes_{"volumes"};
  std::string drive_ = volumes_.Path() + "/drives/kdisk";
  DavfsMounter davfs_;
};

// The answers davfs2 reads (neon's PROPFIND of a folder, its entries, their properties)
// let it list a large folder and write into it: a folder of 1,000 files is listed whole.
TEST_F(VolumeMountTest, ADavfs2MountListsAFolderOfAThousandEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: davfs2 mounts need root";
  if (!DavfsMounter::Available()) GTEST_SKIP() << "skipped: mount.davfs (davfs2) is not installed";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: /dev/fuse is not usable here";
  SetVolumeMounter(&davfs_);
  constexpr int kEntries = 1000;
  for (int i = 0; i < kEntries; ++i) Put("/many/file " + std::to_string(i) + ".txt", std::to_string(i));
  CStr path;
  std::string why;
  ASSERT_EQ(MountWebDAVVolume("/disk", port_, drive_.c_str(), true, path, {KDServer::kVolumeUser, kPassword}, &why), 0)
      << why;
  const std::string folder = std::string(path.c_str()) + "/many";
  std::error_code error;
  int listed = 0;
  bool sawFirst = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    ++listed;
    if (entry.path().filename() == "file 0.txt") sawFirst = true;
  }
  EXPECT_FALSE(error) << error.message() << server_->GetLogText(false).c_str();
  EXPECT_EQ(listed, kEntries);
  EXPECT_TRUE(sawFirst);
  {
    std::ifstream in(folder + "/file 7.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "7");
  }
  {
    std::ofstream out(folder + "/written.txt", std::ios::binary);
    out << "through davfs2\n";
    out.close();
    EXPECT_TRUE(out.good());
  }
  EXPECT_TRUE(UnmountVolume(path.c_str()));
  EXPECT_EQ(Read("/many/written.txt"), "through davfs2\n");
}

TEST_F(VolumeMountTest, AFileWrittenThroughAGvfsMountIsOnTheDisk) {
  if (const std::string why = SessionBus::WhyGvfsCannotMount(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  SessionBus bus;
  ASSERT_TRUE(GvfsMounter::Available());
  RoundTrip("GVfs", false);
}

TEST_F(VolumeMountTest, AFileWrittenThroughADavfs2MountIsOnTheDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: davfs2 mounts need root";
  if (!DavfsMounter::Available()) GTEST_SKIP() << "skipped: mount.davfs (davfs2) is not installed";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: /dev/fuse is not usable here";
  SetVolumeMounter(&davfs_);
  RoundTrip("davfs2", true);
}

}  // namespace
