// Running another program with its output read back, and the admin group.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelProcess.h"
#include "tests/support/TempDir.h"

namespace {

ProgramRun Shell(const std::string& script, bool capture = true, size_t limit = 1000) {
  return RunProgram({CStr("sh"), CStr("-c"), CStr(script.c_str())}, capture, limit);
}

TEST(RunProgram, AnswersHowTheProgramEnded) {
  struct Case {
    const char* script;
    int exitStatus;
    bool signalled;
  };
  const Case cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"kill -TERM $$", SIGTERM, true},
      // This process ignores broken pipes; the program starts with the default actions.
      {"kill -PIPE $$", SIGPIPE, true},
  };
  IgnoreBrokenPipes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = Shell(c.script);
    EXPECT_EQ(run.startError, 0);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.signalled, c.signalled);
  }
}

TEST(RunProgram, AProgramThatCannotStartSaysWhy) {
  EXPECT_EQ(RunProgram({CStr("kestreldisk-no-such-program")}, true, 100).startError, ENOENT);
  TempDir dir;
  WriteWholeFile(dir.File("not-executable"), "#!/bin/sh\n");
  chmod(dir.File("not-executable").c_str(), 0644);
  EXPECT_EQ(RunProgram({CStr(dir.File("not-executable").c_str())}, false, 100).startError, EACCES);
  EXPECT_EQ(RunProgram({}, false, 100).startError, EINVAL);
}

TEST(RunProgram, CapturesBothOutputsUpToTheLimit) {
  ProgramRun run = Shell("printf out; printf err >&2; printf more");
  EXPECT_STREQ(run.output.c_str(), "outerrmore");
  EXPECT_FALSE(run.outputCut);
  // Output past the limit is read and dropped: the program is not held up by it.
  run = Shell("head -c 1000000 /dev/zero | tr '\\0' x; exit 4", true, 10);
  EXPECT_STREQ(run.output.c_str(), "xxxxxxxxxx");
  EXPECT_TRUE(run.outputCut);
  EXPECT_EQ(run.exitStatus, 4);
}

TEST(RunProgram, OnlyTheThreeStandardDescriptorsReachTheProgram) {
  const int open = ::open("/dev/null", O_RDONLY);  // not closed on exec
  ASSERT_GE(open, 3);
  const ProgramRun run = Shell("ls /proc/self/fd | wc -l");
  ::close(open);
  // 0, 1, 2 and the one ls reads the folder with.
  EXPECT_STREQ(run.output.c_str(), "4\n");
  EXPECT_EQ(Shell("read line; echo \"[$line]\"").output, CStr("[]\n"));  // standard input is empty
}

TEST(AdminGroup, RootAndTheGroupsMembers) {
  const struct group* sudo = getgrnam("sudo");
  ASSERT_NE(sudo, nullptr);
  gid_t gid = 0;
  EXPECT_TRUE(FindGroupID("sudo", gid));
  EXPECT_EQ(gid, sudo->gr_gid);
  EXPECT_FALSE(FindGroupID("kestreldisk-no-such-group", gid));
  EXPECT_FALSE(FindGroupID("", gid));

  EXPECT_TRUE(IsAdminUser(0));
  EXPECT_FALSE(IsAdminUser(65534));  // nobody is in no group but nogroup
  {
    ScopedKestrelSetting group(adminGroupSetting, "nogroup");  // nobody's primary group
    EXPECT_TRUE(IsAdminUser(65534));
  }
  {
    ScopedKestrelSetting group(adminGroupSetting, "kestreldisk-no-such-group");
    EXPECT_TRUE(IsAdminUser(0));
    EXPECT_FALSE(IsAdminUser(65534));
  }
  EXPECT_FALSE(IsUserInGroup(4000000000u, 0));  // no such user
}

}  // namespace
