// The volume mounted for real, as the monitor mounts it, over a disk of s3rver: a file
// written through the mount is read back from the disk. GVfs runs under a private session
// bus (dbus-daemon) started here, its runtime folder a temporary one; davfs2 where the
// test runs as root. Each skips with its reason where the machine lacks the tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

// This process's children that a session bus started (gvfsd and its helpers).
std::vector<pid_t> AdoptedServices() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && (comm.rfind("gvfs", 0) == 0 || comm.rfind("dbus", 0) == 0))
      pids.push_back(pid_t(std::stoi(name)));
  }
  return pids;
}

bool Mounted(const std::string& under) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + under) != std::string::npos) return true;
  return false;
}

// A private session bus with GVfs's runtime folder in a temporary folder. Its services
// (gvfsd, gvfsd-fuse, gvfsd-dav) end with the bus; this process adopts and reaps them.
class SessionBus {
 public:
  SessionBus() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    chmod(runtime_.Path().c_str(), 0700);
    Set("XDG_RUNTIME_DIR", runtime_.Path());
    Set("GVFS_REMOTE_VOLUME_MONITOR_IGNORE", "1");
    Set("GIO_USE_VOLUME_MONITOR", "unix");
    const std::string address = "unix:path=" + runtime_.File("bus");
    bus_.Launch({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address});
    if (!bus_.WaitForOutput("unix:path=")) throw std::runtime_error("dbus-daemon did not start: " + bus_.Output());
    Set("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~SessionBus() {
    bus_.Signal(SIGTERM);  // gvfsd ends with the bus, and gvfsd-fuse unmounts its folder
    const std::string fuse = runtime_.File("gvfs");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         Mounted(fuse) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bus_.Stop();
    if (Mounted(fuse)) std::system(("fusermount3 -u -z '" + fuse + "'").c_str());
    // The bus's services, adopted once the bus went: each waited for (ended if it lingers).
    for (const pid_t pid : AdoptedServices()) {
      bool ended = false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !ended && std::chrono::steady_clock::now() < until;) {
        ended = waitpid(pid, nullptr, WNOHANG) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir runtime_{"gvfs-run"};
  PeerProcess bus_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
    if (FindMountedWebDAVVolume("Disk", left)) UnmountVolume(left.c_str());
    SetVolumeMounter(nullptr);
    SetVolumeRoot(nullptr);
    VolumeDiskTest::TearDown();
  }
  // Mounts "/disk", writes a file through the mount, reads it from the disk, unmounts.
  void RoundTrip(const char* name, bool unmountFirst) {
    try {
      RoundTripSteps(name, unmountFirst);
    } catch (const KDException& e) {
      ADD_FAILURE() << "KDException " << e.code << ": " << e.errorDetails.c_str();
    }
  }
  void RoundTripSteps(const char* name, bool unmountFirst) {
    CStr path;
    ASSERT_EQ(MountWebDAVVolume("/disk", port_, "Disk", true, path, {KDServer::kVolumeUser, kPassword}), 0);
    const std::string data = std::string("written through ") + name + "\n";
    {
      std::ofstream out(std::string(path.c_str()) + "/mounted.txt", std::ios::binary);
      out << data;
      out.close();
      ASSERT_TRUE(out.good()) << path.c_str();
    }
    CStr found;
    EXPECT_TRUE(FindMountedWebDAVVolume("Disk", found));
    EXPECT_EQ(found, path);
    // The upload ends after close returns (GVfs's FUSE release); davfs2 keeps the file in
    // its cache until the unmount, which sends it.
    if (!unmountFirst) EXPECT_TRUE(Eventually([&] { return Exists("/mounted.txt"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(UnmountVolume(path.c_str()));
    EXPECT_FALSE(FindMountedWebDAVVolume("Disk", found));
    EXPECT_EQ(Read("/mounted.txt"), data);
  }
  TempDir volumes_{"volumes"};
  DavfsMounter davfs_;
};

TEST_F(VolumeMountTest, AFileWrittenThroughAGvfsMountIsOnTheDisk) {
  if (access("/usr/libexec/gvfsd", X_OK) != 0 || access("/usr/libexec/gvfsd-fuse", X_OK) != 0)
    GTEST_SKIP() << "skipped: gvfsd or gvfsd-fuse is absent (Debian gvfs-daemons, gvfs-backends, gvfs-fuse)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: /dev/fuse is not usable here";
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
