// The helper's install: the unit file and the executable with their owners and modes,
// a re-install, each failing step's text and error, and every request that would let a
// caller write elsewhere or run something else as root refused with nothing changed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/port/KestrelPortSystem.h"
#include "helper/LaunchWarden.h"
#include "helper/client/LaunchWardenClient.h"
#include "tests/helper/HelperTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives gid_t(-1) when the group does not exist. chown takes that value as "leave the group
// alone", so it must not pass for a real group; SetUp stops the test in that case.
gid_t AdminGroup() {
  const struct group* g = getgrnam("sudo");
  return g ? g->gr_gid : gid_t(-1);
}

// Uses lstat, so a symbolic link is reported as a link and fails the S_ISREG and S_ISDIR checks
// instead of being followed. If the call fails, the zeroed struct is returned and the test goes
// on.
struct stat Status(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Gives each test its own folder tree, a source program and a LaunchWarden. Install calls the
// warden directly in this process, while the tests about refused requests go through the helper's
// socket. The tests need root, since they expect files owned by uid 0 and hand files to other
// users.
class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(AdminGroup(), gid_t(-1)) << "the admin group \"sudo\" must exist";
    fs::create_directories(tree_.Root() + "/src");
    WriteSource("program one\n");
  }

  void WriteSource(const std::string& bytes) {
    // Removing the old file first makes the source a new file, with nothing left of an earlier
    // owner or mode.
    unlink(source_.c_str());
    WriteWholeFile(source_, bytes);
    // Set explicitly so that the umask has no say: a source that its group or others may write is
    // refused by the helper.
    chmod(source_.c_str(), 0755);
  }

  // The working directory is merely written into the unit, so it need not exist; the other paths
  // lie inside the test's tree.
  LaunchWardenResult Install(const std::string& workingDirectory = "/var/lib/kestreldisk") {
    return warden_.InstallDaemon(kUnitIdentifier, tree_.UnitPath().c_str(), execPath_.c_str(), workingDirectory.c_str(),
                                 source_.c_str());
  }

  // The whole expected unit file, compared byte for byte. Just the executable path and the working
  // directory vary, and both go in unquoted, which is why the helper has to be strict about their
  // characters.
  std::string UnitText(const std::string& workingDirectory = "/var/lib/kestreldisk") const {
    return "[Unit]\nDescription=kestreldisk\nDocumentation=man:kestreldiskmonitor(1)\n\n[Service]\nExecStart=" +
           execPath_ + " --service\nWorkingDirectory=" + workingDirectory +
           "\nUser=root\nGroup=root\nKillSignal=SIGTERM\nLimitNOFILE=65536\n";
  }

  // Members are initialised in the order of declaration: tree_ must come first because the paths
  // are built from it, and folder_ must precede execPath_.
  HelperTree tree_;
  LaunchWarden warden_;
  const std::string source_ = tree_.Root() + "/src/kestreldiskmonitor";
  // No slash is added here because AppFolder() already ends in one.
  const std::string folder_ = tree_.AppFolder() + "kestreldisk";
  const std::string execPath_ = folder_ + "/kestreldiskmonitor";
};

TEST_F(HelperInstallTest, WritesTheUnitAndCopiesTheExecutable) {
  const LaunchWardenResult result = Install();
  // A success is the default result with uid 0, so a stray text or error also fails the
  // comparison.
  LaunchWardenResult expected;
  expected.uid = 0;
  EXPECT_EQ(result, expected) << result.Description().c_str();

  EXPECT_EQ(ReadWholeFile(tree_.UnitPath()), UnitText());
  const struct stat unit = Status(tree_.UnitPath());
  EXPECT_TRUE(S_ISREG(unit.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
  // being set would show as well.
  EXPECT_EQ(unit.st_mode & 07777, 0644u);
  EXPECT_EQ(unit.st_uid, 0u);
  EXPECT_EQ(unit.st_gid, 0u);

  const struct stat folder = Status(folder_);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, 0u);
  // The folder and the executable belong to the admin group, while the unit file belongs to root's
  // own group.
  EXPECT_EQ(folder.st_gid, AdminGroup());

  const struct stat exec = Status(execPath_);
  EXPECT_TRUE(S_ISREG(exec.st_mode));
  EXPECT_EQ(exec.st_mode & 07777, 0755u);
  EXPECT_EQ(exec.st_uid, 0u);
  EXPECT_EQ(exec.st_gid, AdminGroup());
  EXPECT_EQ(ReadWholeFile(execPath_), "program one\n");

  // The reload is the sole systemctl call: installing neither enables nor starts the unit.
  EXPECT_EQ(tree_.Calls(), std::vector<std::string>{"daemon-reload"});
  // Nothing is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree_.UnitFolder()), fs::directory_iterator()), 1);
}

TEST_F(HelperInstallTest, ASecondInstallReplacesBoth) {
  ASSERT_FALSE(Install().error);
  // The first copy, held open: a replaced file loses its name, it is never rewritten.
  const int old = open(execPath_.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  const ino_t oldUnit = Status(tree_.UnitPath()).st_ino;
  // Spoils the folder's mode and group, so that the checks at the end prove the second install
  // sets them again on a folder that already exists.
  chmod(folder_.c_str(), 0700);
  chown(folder_.c_str(), 0, 0);

  WriteSource("program two, longer\n");
  const LaunchWardenResult result = Install("/srv/kestreldisk");
  EXPECT_FALSE(result.error) << result.Description().c_str();
  EXPECT_FALSE(result.text);
  EXPECT_EQ(ReadWholeFile(execPath_), "program two, longer\n");
  EXPECT_EQ(ReadWholeFile(tree_.UnitPath()), UnitText("/srv/kestreldisk"));
  // A different inode number means the unit was replaced by a new file and not rewritten in place.
  EXPECT_NE(Status(tree_.UnitPath()).st_ino, oldUnit);
  struct stat held {};
  ASSERT_EQ(fstat(old, &held), 0);
  // No name is left for the old copy, but the open descriptor keeps it alive; a process still
  // running from it is not disturbed by the new install.
  EXPECT_EQ(held.st_nlink, 0u);
  close(old);
  // The existing folder got its mode and owner back.
  EXPECT_EQ(Status(folder_).st_mode & 07777, 0755u);
  EXPECT_EQ(Status(folder_).st_gid, AdminGroup());
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"daemon-reload", "daemon-reload"}));
}

TEST_F(HelperInstallTest, EachFailingStepSaysWhichWithItsErrorNumber) {
  struct Case {
    FileChangeFault::Kind kind;
    // Which change of this kind is to fail, counted from 1. Owner changes come in the order unit
    // file, folder, executable; mode changes in the order folder, executable.
    int n;
    int error;
    const char* text;
    bool earlierKept;  // a failure before the executable's steps leaves an earlier copy
  };
  // The flags follow the order of the steps. The unit's owner and the folder's mode come before
  // the point where an old executable is lost, so it stays; from the folder's owner on it is gone.
  // Creating the folder has false for another reason: the test itself removes the folder first.
  const Case cases[] = {
      {FileChangeFault::kChangeOwner, 1, EPERM, "Error changing ownership of unit file", true},
      {FileChangeFault::kMakeFolder, 1, EACCES, "Error creating executable directory: 13: Permission denied", false},
      {FileChangeFault::kChangeMode, 1, EROFS, "Error setting executable directory mode: 30: Read-only file system",
       true},
      {FileChangeFault::kChangeOwner, 2, EPERM, "Error setting executable directory owner: 1: Operation not permitted",
       false},
      {FileChangeFault::kChangeMode, 2, EIO, "Error setting executable mode: 5: Input/output error", false},
      {FileChangeFault::kChangeOwner, 3, EINVAL, "Error setting executable owner: 22: Invalid argument", false},
  };
  for (const bool earlier : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (earlier ? ", over an earlier install" : ""));
      // Each run starts without folder and unit, so what is found afterwards comes from this case
      // alone.
      fs::remove_all(folder_);
      unlink(tree_.UnitPath().c_str());
      if (earlier) {
        WriteSource("earlier\n");
        ASSERT_FALSE(Install().error);
      }
      // The folder must be made for the creation to fail.
      if (c.kind == FileChangeFault::kMakeFolder) fs::remove_all(folder_);
      WriteSource("later\n");
      // Forgets the reload of the earlier install, so that the check for no calls speaks of the
      // failing one.
      tree_.ClearCalls();
      LaunchWardenResult result;
      {
        // The fault lives in a block of its own, so it is over before the checks touch the files.
        FileChangeFault fault(c.kind, c.n, c.error);
        // A working directory of its own lets the unit's text show which install wrote it.
        result = Install("/srv/later");
      }
      EXPECT_EQ(result.text, CStr(c.text));
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->domain, CStr(kErrnoErrorDomain));
      EXPECT_EQ(result.error->code, c.error);
      EXPECT_EQ(result.error->file, CStr("LaunchWarden.cpp"));
      EXPECT_EQ(result.status, DaemonStatusUnknown);
      EXPECT_EQ(result.uid, 0);
      // A failed step of the folder's owner or later leaves no executable: neither the new
      // copy nor the earlier one.
      if (earlier && c.earlierKept) {
        EXPECT_EQ(ReadWholeFile(execPath_), "earlier\n");
      } else {
        EXPECT_FALSE(fs::exists(execPath_));
      }
      // The unit is written before the first step that fails here and is not rolled back, so after
      // every one of these failures the new unit is in place.
      EXPECT_EQ(ReadWholeFile(tree_.UnitPath()), UnitText("/srv/later"));
      // The reload comes after the file steps, so a failure among them means systemd is not told
      // of the new unit.
      EXPECT_TRUE(tree_.Calls().empty());
    }
  }
}

TEST_F(HelperInstallTest, AMissingAdminGroupIsNamed) {
  ScopedKestrelSetting group(adminGroupSetting, "no-such-group");
  const LaunchWardenResult result = Install();
  EXPECT_EQ(result.text, CStr("Unable to locate admin group!"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, CStr(kErrnoErrorDomain));
  // No system call failed, so the error is present but carries code 0. Callers must test whether
  // there is an error, not whether its code differs from zero.
  EXPECT_EQ(result.error->code, 0);
  // The group is looked up before the folder is made, so this failure leaves no folder behind.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(HelperInstallTest, SystemctlThatCannotStartAfterTheFilesAreInPlace) {
  // With PATH naming a folder that does not exist, systemctl cannot be found and the start fails
  // with ENOENT.
  tree_.SetEnv("PATH", (tree_.Root() + "/no-such-folder").c_str());
  const LaunchWardenResult result = Install();
  EXPECT_EQ(result.text, CStr("Could not run systemctl: No such file or directory"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, ENOENT);
  // A failed reload does not undo the install: the executable stays.
  EXPECT_EQ(ReadWholeFile(execPath_), "program one\n");
}

TEST_F(HelperInstallTest, AFailedDaemonReloadIsInTheText) {
  tree_.SetExit(1);
  const LaunchWardenResult result = Install();
  EXPECT_EQ(result.text, CStr("Ran with status 1"));
  // A systemctl that ran but exited with 1 is told in the text alone, whereas one that could not
  // start also sets error. A caller that looks at error alone would take this for a success.
  EXPECT_FALSE(result.error);
}

// Everything a caller could use to write elsewhere, or to have root run something else,
// is refused through the socket with one error reply, and nothing changes.
TEST_F(HelperInstallTest, RequestsOutsideTheUnitAndTheApplicationFolderAreRefused) {
  const std::string other = tree_.Root() + "/elsewhere";
  fs::create_directories(other);
  WriteWholeFile(other + "/file", "x");
  const std::string unit = tree_.UnitPath();
  const std::string app = tree_.AppFolder();
  struct Case {
    const char* what;
    // Changes the tree just before the request is sent; left empty where the request alone is at
    // fault.
    std::function<void()> prepare;
    LaunchWardenRequest request;
    // A trailing * means that just the part before it is compared, since the rest is a path that
    // depends on the test's tree.
    const char* text;
  };
  // The cases start from the arguments of a good install and spoil one of them, or the file it
  // names, so that each refusal can be traced to a single rule.
  auto install = [&](const std::string& plistPath, const std::string& execPath, const std::string& workingDirectory,
                     const std::string& source, const char* identifier = kUnitIdentifier) {
    LaunchWardenRequest r;
    r.selector = kSelectorInstall;
    r.identifier = identifier;
    r.plistPath = plistPath.c_str();
    r.execPath = execPath.c_str();
    r.workingDirectory = workingDirectory.c_str();
    r.executableSourcePath = source.c_str();
    return r;
  };
  auto path = [&](const char* selector, const std::string& p) {
    LaunchWardenRequest r;
    r.selector = selector;
    r.path = p.c_str();
    return r;
  };
  const std::string wd = "/var/lib/kestreldisk";
  // The path cases cover more than location. A line break in a path would add a line of its own to
  // the unit, such as ExecStartPre=/bin/sh; a blank would split ExecStart into a program and an
  // argument; and systemd would expand %h. The source must be an absolute path to a regular file
  // that root owns and nobody else may write, and not a link.
  const std::vector<Case> cases = {
      {"another unit", {}, install(unit, execPath_, wd, source_, "ssh"), "Unit not allowed: ssh"},
      {"another unit file",
       {},
       install(tree_.UnitFolder() + "/ssh.service", execPath_, wd, source_),
       "Unit path not allowed: *"},
      {"a unit path through ..",
       {},
       install(tree_.UnitFolder() + "/../system/kestreldisk.service", execPath_, wd, source_),
       "Unit path not allowed: *"},
      {"a symlinked unit path", [&] { symlink((other + "/file").c_str(), unit.c_str()); },
       install(unit, execPath_, wd, source_), "Unit path not allowed: *"},
      {"a symlinked unit folder",
       [&] {
         // The real folder is moved aside and a link to it takes its place, so the path still
         // leads to a proper folder and the link alone is the reason for the refusal.
         fs::rename(tree_.UnitFolder(), tree_.Root() + "/etc/systemd/real");
         symlink((tree_.Root() + "/etc/systemd/real").c_str(), tree_.UnitFolder().c_str());
       },
       install(unit, execPath_, wd, source_), "Unit path not allowed: *"},
      {"a unit folder others may write", [&] { chmod(tree_.UnitFolder().c_str(), 0777); },
       install(unit, execPath_, wd, source_), "Unit path not allowed: *"},
      {"an exec path outside",
       {},
       install(unit, other + "/kestreldiskmonitor", wd, source_),
       "Executable path not allowed: *"},
      {"an exec path through ..",
       {},
       install(unit, app + "../../../elsewhere/kestreldiskmonitor", wd, source_),
       "Executable path not allowed: *"},
      {"the application folder itself",
       {},
       install(unit, app.substr(0, app.size() - 1), wd, source_),
       "Executable path not allowed: *"},
      {"an exec path in a symlinked folder", [&] { symlink(other.c_str(), folder_.c_str()); },
       install(unit, execPath_, wd, source_), "Executable path not allowed: *"},
      {"an exec path that ends a unit line",
       {},
       install(unit, execPath_ + "\nExecStartPre=/bin/sh", wd, source_),
       "Executable path not allowed: *"},
      {"an exec path with a blank",
       {},
       install(unit, app + "kestrel disk/x", wd, source_),
       "Executable path not allowed: *"},
      {"an exec path with a specifier", {}, install(unit, app + "%h/x", wd, source_), "Executable path not allowed: *"},
      {"a relative working directory",
       {},
       install(unit, execPath_, "var/lib", source_),
       "Working directory not allowed: var/lib"},
      {"a working directory that ends a unit line",
       {},
       install(unit, execPath_, wd + "\nUser=nobody", source_),
       "Working directory not allowed: *"},
      {"a world-writable source", [&] { chmod(source_.c_str(), 0757); }, install(unit, execPath_, wd, source_),
       "Executable source not allowed: *"},
      {"a group-writable source", [&] { chmod(source_.c_str(), 0775); }, install(unit, execPath_, wd, source_),
       "Executable source not allowed: *"},
      {"a source of another user", [&] { chown(source_.c_str(), 65534, 65534); }, install(unit, execPath_, wd, source_),
       "Executable source not allowed: *"},
      {"a symlinked source", [&] { symlink(source_.c_str(), (other + "/link").c_str()); },
       install(unit, execPath_, wd, other + "/link"), "Executable source not allowed: *"},
      {"a folder as source", {}, install(unit, execPath_, wd, other), "Executable source not allowed: *"},
      {"a relative source",
       {},
       install(unit, execPath_, wd, "src/kestreldiskmonitor"),
       "Executable source not allowed: src/kestreldiskmonitor"},
      {"start of another unit file", {}, path(kSelectorLoad, other + "/file"), "Unit path not allowed: *"},
      {"stop through ..",
       {},
       path(kSelectorUnload, tree_.UnitFolder() + "/../system/kestreldisk.service"),
       "Unit path not allowed: *"},
      {"start of a symlinked unit path", [&] { symlink((other + "/file").c_str(), unit.c_str()); },
       path(kSelectorLoad, unit), "Unit path not allowed: *"},
  };
  // One helper serves the whole list, so a refused request must also leave it fit for the next
  // case.
  InProcessHelper helper(tree_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare();
    tree_.ClearCalls();
    // Taken after prepare, so the case's own changes are not mistaken for something the helper
    // did.
    const std::string before = tree_.Snapshot();
    RawHelperConnection connection(tree_.SocketPath());
    connection.Send(HelperFrame(EncodeHelperRequest(c.request)));
    const LaunchWardenResult reply = connection.Reply();
    const std::string text = reply.text ? reply.text->c_str() : "(none)";
    const std::string expected = c.text;
    // For "Unit path not allowed: *" the first 23 characters of the reply are compared, which is
    // all but the star.
    if (expected.back() == '*') {
      EXPECT_EQ(text.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
    } else {
      EXPECT_EQ(text, expected);
    }
    // Domain, code and file must match, while the line number is copied from the reply so that
    // edits to the source do not matter. A reply without an error still fails, because the
    // expected side always holds one.
    EXPECT_EQ(reply.error, (LaunchWardenError{CStr(kKDErrorDomain), xAccessDenied, CStr("LaunchWarden.cpp"),
                                              reply.error ? reply.error->line : 0}));
    EXPECT_EQ(reply.status, DaemonStatusUnknown);
    // Nothing changed, nothing ran, and the connection serves the next message.
    EXPECT_EQ(tree_.Snapshot(), before);
    EXPECT_TRUE(tree_.Calls().empty());
    // A harmless status request on the same connection shows that it is still served. The
    // refusal's reply has been read already, so exactly one more may come before the close; a
    // second reply to the refusal would make it two.
    connection.Send(HelperFrame(EncodeHelperRequest(path(kSelectorStatus, "x"))));
    connection.EndSending();
    EXPECT_EQ(connection.RepliesUntilClosed().size(), 1u);
    // Back as it was for the next case.
    unlink(unit.c_str());
    // The link has to go before the real folder can take its name back, since a folder cannot be
    // renamed over a link.
    if (fs::is_symlink(tree_.UnitFolder())) {
      unlink(tree_.UnitFolder().c_str());
      fs::rename(tree_.Root() + "/etc/systemd/real", tree_.UnitFolder());
    }
    chmod(tree_.UnitFolder().c_str(), 0755);
    // Removes the link that one case puts here. The results of these cleanup calls are ignored
    // because most cases leave nothing to remove.
    unlink(folder_.c_str());
    unlink((other + "/link").c_str());
    chown(source_.c_str(), 0, 0);
    chmod(source_.c_str(), 0755);
  }
}

// A caller who is neither root nor in the admin group is refused before anything is read.
TEST_F(HelperInstallTest, AnotherUserCannotInstall) {
  InProcessHelper helper(tree_);
  // Lets the other user reach the socket, so that the refusal comes from the helper's own check
  // and not from the socket's file permissions.
  tree_.OpenSocketToAll();
  const std::string before = tree_.Snapshot();
  // The arguments are those of Install(), which succeeds for root; the caller's identity is the
  // one thing that differs.
  const LaunchWardenResult reply =
      CallAsNobody(tree_.SocketPath(), {kSelectorInstall, std::string("identifier=") + kUnitIdentifier,
                                        "plistPath=" + tree_.UnitPath(), "execPath=" + execPath_,
                                        "workingDirectory=/var/lib/kestreldisk", "executableSourcePath=" + source_});
  EXPECT_EQ(reply.text, CStr("Not authorised"));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->domain, CStr(kKDErrorDomain));
  EXPECT_EQ(reply.error->code, xAccessDenied);
  // The uid in the reply is not the caller's: it is 0 although an unprivileged user asked.
  EXPECT_EQ(reply.uid, 0);
  EXPECT_EQ(tree_.Snapshot(), before);
  EXPECT_TRUE(tree_.Calls().empty());
}

}  // namespace
