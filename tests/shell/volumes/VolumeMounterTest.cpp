// Network volumes: the mountinfo reader, and the monitor's mount and unmount calls over a
// fake mounter that records its calls and keeps a mount table of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

// Fields in a mountinfo line are separated by spaces, so a space inside a path is written as its
// octal code: "/a b" becomes "/a\040b". Other characters pass unchanged, so paths given here must
// hold no tab, line break or backslash.
std::string Escape(const std::string& path) {
  std::string out;
  for (char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
  return out;
}

// Builds one line with a single optional field before the dash. Id 1, "/", "ext4" and "/dev/sda1"
// give "1 1 0:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw". Only the mount point is escaped, so
// the source must hold no space.
std::string MountInfoLine(int id, const std::string& mountPoint, const std::string& type, const std::string& source) {
  return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + Escape(mountPoint) + " rw,relatime shared:1 - " +
         type + " " + source + " rw\n";
}

// Writes each successful mount into the same table file the fixture names with SetMountInfoPath,
// which is how a later lookup or second mount call finds the volume.
class FakeMounter : public KDVolumeMounter {
 public:
  explicit FakeMounter(std::string table) : table_(std::move(table)) {}
  int Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
            std::string& message) override {
    // Recorded before the failure check, so a refused attempt counts in mounts too.
    mounts.push_back(url + " " + mountPoint);
    presented.push_back(credentials.user + ":" + credentials.password);
    if (failWith != 0) {
      message = "refused";
      return failWith;
    }
    // The list already holds this mount, so the first one gets id 101, clear of the ids 1 and 50
    // the tests write themselves.
    AddLine(MountInfoLine(100 + static_cast<int>(mounts.size()), mountPoint, "davfs", url));
    return 0;
  }
  // The line stays in the table whatever the answer, so a volume is still found as mounted after
  // an accepted unmount.
  bool Unmount(const std::string& mountPoint) override {
    unmounts.push_back(mountPoint);
    return unmountAnswer;
  }
  // Rewrites the whole file with the line at its end; the line must bring its own line break.
  void AddLine(const std::string& line) { WriteWholeFile(table_, ReadWholeFile(table_) + line); }

  std::vector<std::string> mounts;
  std::vector<std::string> unmounts;
  std::vector<std::string> presented;  // "user:password" of each mount
  // When not zero, Mount returns this status with the message "refused" and adds nothing to the
  // table.
  int failWith = 0;
  bool unmountAnswer = true;

 private:
  std::string table_;
};

class VolumeMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table starts with the root file system alone, so no test begins with a WebDAV volume
    // mounted.
    WriteWholeFile(table_, MountInfoLine(1, "/", "ext4", "/dev/sda1"));
    SetMountInfoPath(table_.c_str());
    SetVolumeMounter(&fake_);
    SetVolumeRoot(volumes_.c_str());
    SetApplicationEventsSink(&events_);
  }
  // The setters reach beyond the fixture, and two of them hold pointers to its members, so they
  // are cleared before the members are destroyed.
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SetVolumeRoot(nullptr);
    SetVolumeMounter(nullptr);
    SetMountInfoPath(nullptr);
  }
  TestRoot root_;
  TempDir dir_;
  // Members are initialised in the order they are declared: the folder must come before the paths
  // made from it, and the table's path before the mounter that takes it.
  std::string table_ = dir_.File("mountinfo");
  std::string volumes_ = dir_.File("Volumes");
  FakeMounter fake_{table_};
  RecordingEvents events_;
};

// The number of optional fields before the dash varies, two in the first line and none in the
// second, so the type can only be found by looking for the dash.
TEST(MountInfo, LinesAndEscapes) {
  MountedVolume v;
  ASSERT_TRUE(ParseMountInfoLine(
      "36 35 98:0 / /home/u/My\\040Disk rw,noatime master:1 shared:2 - davfs http://localhost:80/d rw", v));
  EXPECT_EQ(v.mountPoint, "/home/u/My Disk");
  EXPECT_EQ(v.Name(), "My Disk");
  EXPECT_EQ(v.fsType, "davfs");
  EXPECT_EQ(v.source, "http://localhost:80/d");
  EXPECT_TRUE(v.IsWebDAV());
  ASSERT_TRUE(ParseMountInfoLine("1 0 8:1 / / rw - ext4 /dev/sda1 rw", v));
  EXPECT_FALSE(v.IsWebDAV());
  // davfs2 as this kernel shows it: plain "fuse" with the URL as its source.
  ASSERT_TRUE(ParseMountInfoLine("90 1 0:52 / /v/Disk rw - fuse http://127.0.0.1:8090/disk rw,user_id=0", v));
  EXPECT_TRUE(v.IsWebDAV());
  ASSERT_TRUE(ParseMountInfoLine("91 1 0:53 / /run/user/0/doc rw - fuse portal rw,user_id=0", v));
  EXPECT_FALSE(v.IsWebDAV());
  // Two ways to fail: too few fields, and enough fields but no dash to mark where the type begins.
  EXPECT_FALSE(ParseMountInfoLine("garbage line", v));
  EXPECT_FALSE(ParseMountInfoLine("1 0 8:1 / / rw no dash here at all", v));
}

// The second call is answered from the line the fake mounter added to the table, so it yields the
// same path while the count of mounts stays at one.
TEST_F(VolumeMounterTest, MountsOnceAndAnswersAMountedVolumeWithoutMountingAgain) {
  CStr path;
  ASSERT_EQ(MountWebDAVVolume("/disks/abc", 8090, "Disk", true, path), 0);
  EXPECT_EQ(std::string(path.c_str()), volumes_ + "/Disk");
  ASSERT_EQ(fake_.mounts.size(), 1u);
  EXPECT_EQ(fake_.mounts[0], "http://127.0.0.1:8090/disks/abc " + volumes_ + "/Disk");

  CStr again;
  EXPECT_EQ(MountWebDAVVolume("/disks/abc", 8090, "Disk", false, again), 0);
  EXPECT_EQ(again, path);
  EXPECT_EQ(fake_.mounts.size(), 1u);  // no second mount
  CStr found;
  EXPECT_TRUE(FindMountedWebDAVVolume("Disk", found));
  EXPECT_FALSE(FindMountedWebDAVVolume("Other", found));
}

// An ext4 volume called "Disk" must not be answered as the wanted one. A real mount follows, and
// as the folder "Disk" exists already, the volume lands in "Disk 1".
TEST_F(VolumeMounterTest, AVolumeOfTheSameNameThatIsNotWebDAVDoesNotCount) {
  fake_.AddLine(MountInfoLine(50, "/media/Disk", "ext4", "/dev/sdb1"));
  std::filesystem::create_directories(volumes_ + "/Disk");  // the name is taken in the root too
  CStr path;
  ASSERT_EQ(MountWebDAVVolume("/d", 1, "Disk", true, path), 0);
  EXPECT_EQ(std::string(path.c_str()), volumes_ + "/Disk 1");
}

TEST_F(VolumeMounterTest, FailuresAndRefusedNames) {
  // The mounter's status comes back to the caller unchanged, with the path left empty.
  fake_.failWith = 13;
  CStr path;
  EXPECT_EQ(MountWebDAVVolume("/d", 1, "Disk", true, path), 13);
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(volumes_ + "/Disk"));  // no mount point left behind
  fake_.failWith = 0;
  // An empty name or a dot would mean the volume root itself, two dots its parent, and a slash a
  // folder further down. The mounter would accept mounts again here, so the refusal comes from the
  // name alone.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_NE(MountWebDAVVolume("/d", 1, name, true, path), 0) << name;
  }
  // The one entry is the failed attempt above; none of the refused names reached the mounter.
  EXPECT_EQ(fake_.mounts.size(), 1u);
}

// The drive-mapping panel stores a fully-qualified mount point on this platform: that
// path is where the volume is mounted (made with its parents when missing, an empty
// folder used as it is), and where it is found again; what cannot be a mount point (a
// file, a full folder, a path through a link or a folder others may change) is refused
// with the reason the user is shown, and nothing is mounted.
TEST_F(VolumeMounterTest, ANetworkDrivePathIsTheVolumesMountPoint) {
  const std::string drives = dir_.File("drives");
  std::filesystem::create_directories(drives + "/empty");
  std::filesystem::create_directories(drives + "/full/inside");
  WriteWholeFile(drives + "/file", "x");
  std::filesystem::create_directories(drives + "/elsewhere");
  std::filesystem::create_directory_symlink(drives + "/elsewhere", drives + "/link");
  std::filesystem::create_directories(drives + "/open");
  // The mode is set separately because the process's umask may take write bits from a newly
  // created folder.
  chmod((drives + "/open").c_str(), 0777);  // anyone may swap its entries
  struct Case {
    std::string value;
    int status;
    std::string why;  // "" when mounted
  };
  // A value that starts with a slash is judged as a mount point, while the relative one is judged
  // as a volume name, where a slash is not allowed; hence its different sentence.
  const std::vector<Case> cases = {
      {drives + "/new/kdisk", 0, ""},
      {drives + "/empty", 0, ""},
      {drives + "/full", EEXIST, "The mount point \"" + drives + "/full\" exists and is not an empty folder"},
      {drives + "/file", EEXIST, "The mount point \"" + drives + "/file\" exists and is not an empty folder"},
      {drives + "/../etc", EINVAL, "The mount point \"" + drives + "/../etc\" is not a fully-qualified folder path"},
      {"relative/kdisk", EINVAL, "Refused volume name \"relative/kdisk\""},
      {drives + "/link/kdisk", EPERM,
       "The mount point \"" + drives + "/link/kdisk\" lies behind a link or in a folder of another user"},
      {drives + "/open/kdisk", EPERM,
       "The mount point \"" + drives + "/open/kdisk\" lies behind a link or in a folder of another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // All cases share one fake mounter, so each compares against the count before it rather than a
    // fixed number.
    const size_t before = fake_.mounts.size();
    CStr path;
    std::string why;
    EXPECT_EQ(MountWebDAVVolume("/kdisk", 2667, c.value.c_str(), true, path, {}, &why), c.status);
    EXPECT_EQ(why, c.why);
    if (c.status != 0) {
      EXPECT_EQ(fake_.mounts.size(), before);
      EXPECT_TRUE(path.IsEmpty());
      continue;
    }
    EXPECT_EQ(std::string(path.c_str()), c.value);
    ASSERT_EQ(fake_.mounts.size(), before + 1);
    EXPECT_EQ(fake_.mounts.back(), "http://127.0.0.1:2667/kdisk " + c.value);
    CStr found;
    EXPECT_TRUE(FindMountedWebDAVVolume(c.value.c_str(), found));
    EXPECT_EQ(found, path);
    EXPECT_EQ(MountWebDAVVolume("/kdisk", 2667, c.value.c_str(), true, found), 0);  // mounted: no second mount
    EXPECT_EQ(fake_.mounts.size(), before + 1);
  }
  // A refused mount leaves the folder it made no trace; one that was there stays.
  fake_.failWith = 13;
  CStr path;
  std::string why;
  std::string details;
  // This folder did not exist before the call, unlike "kept" below; the pair shows that cleaning
  // up depends on who made the folder.
  EXPECT_EQ(MountWebDAVVolume("/kdisk", 2667, (drives + "/refused/kdisk").c_str(), true, path, {}, &why, &details), 13);
  // The mounter's own words are details; the user reads a sentence.
  EXPECT_EQ(why, MountFailureSentence(13, "refused"));
  EXPECT_EQ(details, "refused");
  EXPECT_FALSE(std::filesystem::exists(drives + "/refused/kdisk"));
  std::filesystem::create_directories(drives + "/kept");
  EXPECT_EQ(MountWebDAVVolume("/kdisk", 2667, (drives + "/kept").c_str(), true, path, {}, &why), 13);
  EXPECT_TRUE(std::filesystem::is_directory(drives + "/kept"));
}

// A path missing from the mount table is refused and logged before the mounter is asked, whereas a
// mounted volume's answer is the mounter's own.
TEST_F(VolumeMounterTest, UnmountOfAMountedVolumeAndOfAnUnknownPath) {
  EXPECT_FALSE(UnmountVolume("/nowhere"));
  EXPECT_TRUE(fake_.unmounts.empty());
  const std::vector<std::string> lines = events_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Couldn't get disk for volume path: \"/nowhere\"\n");

  CStr path;
  ASSERT_EQ(MountWebDAVVolume("/d", 1, "Disk", true, path), 0);
  fake_.unmountAnswer = false;
  EXPECT_FALSE(UnmountVolume(path.c_str()));  // refused: the volume stays
  fake_.unmountAnswer = true;
  EXPECT_TRUE(UnmountVolume(path.c_str()));
  // Both calls reached the mounter, the refused and the accepted one, because the first left the
  // volume in the table.
  EXPECT_EQ(fake_.unmounts, (std::vector<std::string>{path.c_str(), path.c_str()}));
}

TEST_F(VolumeMounterTest, WithoutDavfs2TheMountFailsWithItsReason) {
  // The expected message depends on mount.davfs being absent, so the test means nothing where it
  // is installed.
  if (DavfsMounter::Available()) GTEST_SKIP() << "mount.davfs is installed here";
  // Without the fake, MountWebDAVVolume has to choose a mounter itself.
  SetVolumeMounter(nullptr);
  CStr path;
  EXPECT_NE(MountWebDAVVolume("/d", 1, "Disk", true, path), 0);
  EXPECT_TRUE(path.IsEmpty());
  bool logged = false;
  for (const std::string& line : events_.Lines()) {
    logged = logged || line.find("WebDAV mounting needs davfs2 (mount.davfs not found)") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  std::string message;
  DavfsMounter davfs;
  EXPECT_NE(davfs.Mount("http://127.0.0.1:1/d", volumes_, {}, message), 0);
  EXPECT_EQ(message, kDavfsMissingMessage);
}

TEST_F(VolumeMounterTest, MountsPresentTheVolumePasswordWhereItCanBeRead) {
  const std::string file = dir_.File("volume-password");
  // The file ends in a line break that must not become part of the password: 65 characters are
  // written and 64 are presented.
  WriteWholeFile(file, std::string(64, 'a') + "\n");
  SetVolumeCredentials("kestreldisk", file.c_str());
  CStr path;
  ASSERT_EQ(MountWebDAVVolume("/d", 1, "Disk", true, path), 0);
  // A file this user cannot read, or that holds no password, gives nothing to present.
  WriteWholeFile(file, "not a password\n");
  // Each mount uses a new name, since a volume already mounted would be answered without calling
  // the mounter and nothing would be recorded.
  ASSERT_EQ(MountWebDAVVolume("/e", 1, "Other", true, path), 0);
  SetVolumeCredentials("kestreldisk", dir_.File("missing").c_str());
  ASSERT_EQ(MountWebDAVVolume("/f", 1, "Third", true, path), 0);
  // Cleared so that mounts in later tests present no credentials from here.
  SetVolumeCredentials(nullptr, nullptr);
  // A lone colon is an empty user with an empty password: without a password the user name is held
  // back as well.
  EXPECT_EQ(fake_.presented, (std::vector<std::string>{"kestreldisk:" + std::string(64, 'a'), ":", ":"}));
}

// Stand-ins for gio, mount and mount.davfs first on PATH record their arguments, their
// standard input and the davfs2 files they were given: the password reaches each mounter
// only through its standard input or a 0600 secrets file, never its command line.
class MounterProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Keeps an unset variable apart from an empty one, so that TearDown can unset it again.
    oldBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    setenv("PATH", (bin_.Path() + ":" + oldPath_).c_str(), 1);
    // No bus answers at this address, so the programs run here stay away from the real session
    // bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    std::filesystem::create_directories(share_);
    // Arguments and input are appended, so one file shows the calls in order. The cat runs until
    // its input ends, so the caller has to close it. The final exit keeps the failed comparison
    // for commands other than info from becoming the status.
    Program("gio", "echo \"$@\" >> " + dir_.File("gio.args") + "\ncat >> " + dir_.File("gio.input") +
                       "\n[ \"$1\" = info ] && echo 'local path: " + share_ + "'\nexit 0\n");
    Program("mount.davfs", "exit 0\n");
    // Cuts the configuration path out of the arguments, reads the secrets path from that file,
    // then copies the secrets and their mode. This must happen during the call, as the test
    // expects the files to be gone afterwards.
    Program("mount", "echo \"$@\" > " + dir_.File("mount.args") +
                         "\nconf=$(echo \"$@\" | sed 's/.*conf=\\([^ ]*\\).*/\\1/')\n"
                         "secrets=$(sed -n 's/^secrets //p' \"$conf\")\n"
                         "cp \"$secrets\" " +
                         dir_.File("secrets.copy") + "\nstat -c %a \"$secrets\" > " + dir_.File("secrets.mode") +
                         "\nexit 0\n");
    SetVolumeRoot(dir_.File("Volumes").c_str());
  }
  void TearDown() override {
    SetVolumeRoot(nullptr);
    setenv("PATH", oldPath_.c_str(), 1);
    if (oldBus_)
      setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Writes a shell script into the folder that comes first on PATH; it needs the execute bits to
  // be found and run.
  void Program(const std::string& name, const std::string& body) {
    WriteWholeFile(bin_.File(name), "#!/bin/sh\n" + body);
    chmod(bin_.File(name).c_str(), 0755);
  }
  TestRoot root_;
  TempDir dir_;
  TempDir bin_;
  // The path holds a colon, commas and equals signs, so whoever reads the "local path: " line must
  // take all of the rest of it.
  std::string share_ = dir_.File("gvfs/dav:host=127.0.0.1,port=8090,ssl=false/disk");
  std::string oldPath_;
  std::optional<std::string> oldBus_;
  // The password holds a double quote and a backslash, the two characters that need escaping in
  // the davfs2 secrets file but must reach gio as they are.
  const WebDAVCredentials credentials_{"kd-volume", "s3cr\"t\\pw"};
};

TEST_F(MounterProgramsTest, GvfsGetsTheCredentialsOnItsInputAndTheVolumeIsALinkToTheShare) {
  ASSERT_TRUE(GvfsMounter::Available());
  CStr path;
  ASSERT_EQ(MountWebDAVVolume("/disk", 8090, "Disk", true, path, credentials_), 0);
  EXPECT_EQ(ReadWholeFile(dir_.File("gio.input")), "kd-volume\ns3cr\"t\\pw\n");
  const std::string args = ReadWholeFile(dir_.File("gio.args"));
  // The share is mounted first, then info is asked for its local path, which becomes the target of
  // the link.
  EXPECT_EQ(args, "mount dav://127.0.0.1:8090/disk\ninfo dav://127.0.0.1:8090/disk\n");
  EXPECT_EQ(std::filesystem::read_symlink(path.c_str()).string(), share_);
  CStr found;
  EXPECT_TRUE(FindMountedWebDAVVolume("Disk", found));
  EXPECT_EQ(found, path);
  CStr again;
  EXPECT_EQ(MountWebDAVVolume("/disk", 8090, "Disk", true, again, credentials_), 0);  // no second mount
  // Unchanged arguments show that the second call ran gio not even for a query.
  EXPECT_EQ(ReadWholeFile(dir_.File("gio.args")), args);
  EXPECT_TRUE(UnmountVolume(path.c_str()));
  // This looks at the link itself, so one left dangling would still be noticed.
  EXPECT_FALSE(std::filesystem::is_symlink(path.c_str()));
  // The unmount names the share behind the link, not the volume's path.
  EXPECT_NE(ReadWholeFile(dir_.File("gio.args")).find("mount -u " + share_), std::string::npos);
  // A line break would let a password answer the next question: refused.
  EXPECT_EQ(MountWebDAVVolume("/disk", 8090, "Disk", true, again, {"kd-volume", "a\nb"}), EINVAL);
}

TEST_F(MounterProgramsTest, Davfs2GetsTheCredentialsInAPrivateSecretsFileThatIsGoneAfterwards) {
  DavfsMounter davfs;
  // Set explicitly, because with no mounter set the call may choose gio, as the test above shows.
  SetVolumeMounter(&davfs);
  CStr path;
  const int status = MountWebDAVVolume("/disk", 8090, "Disk", true, path, credentials_);
  // Cleared before the assertion, which may leave the test early while the mounter is a local
  // object.
  SetVolumeMounter(nullptr);
  ASSERT_EQ(status, 0);
  const std::string args = ReadWholeFile(dir_.File("mount.args"));
  EXPECT_EQ(args.find("s3cr"), std::string::npos) << args;
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix.
  EXPECT_EQ(args.rfind("-t davfs -o conf=", 0), 0u) << args;
  EXPECT_EQ(ReadWholeFile(dir_.File("secrets.copy")),
            "\"http://127.0.0.1:8090/disk\" \"kd-volume\" \"s3cr\\\"t\\\\pw\"\n");
  EXPECT_EQ(ReadWholeFile(dir_.File("secrets.mode")), "600\n");
  // The prefix checked above is 17 characters long, so the path starts at 17 and runs to the next
  // space; a space at 40 would give 23 characters.
  const std::string conf = args.substr(17, args.find(' ', 17) - 17);
  // The folder around the configuration file must be gone too, not just the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(conf).parent_path())) << conf;
}

}  // namespace
