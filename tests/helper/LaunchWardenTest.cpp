// The helper's status, start and stop of the service's unit, run in this process (as
// root) against the fake systemctl: what it runs, and what it makes of the answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/LaunchWarden.h"
#include "tests/helper/HelperTestSupport.h"

namespace {

// Compared with the fake's record as one string, so the order of the properties counts too.
const char kShowCall[] =
    "show --property=LoadState,MainPID,ExecMainStatus,ExecMainExitTimestampMonotonic kestreldisk.service";

// Calls LaunchWarden directly, without a socket or server. tree_ comes first, so PATH already
// leads to the fake systemctl when warden_ is made.
class LaunchWardenTest : public ::testing::Test {
 protected:
  HelperTree tree_;
  LaunchWarden warden_;
};

TEST_F(LaunchWardenTest, StatusFollowsTheFirstValueOfEachKey) {
  struct Case {
    const char* what;
    const char* show;
    int64_t status;
    std::optional<int> pid;
    std::optional<int> lastExitStatus;
  };
  // Status 2 goes with a process id, 1 with none. The last exit status counts only if the exit
  // timestamp is not 0: a timestamp of 5551234 with status 0 gives 0, but a timestamp of 0 with
  // the same status gives no value. An unknown unit hides the other values, so MainPID=9 is
  // dropped. Keys must match exactly: of "MainPID =5", "mainpid=6", " MainPID=7" and "MainPID=8"
  // only the last counts. Numbers are read up to the first character that is no digit, so "  +42x"
  // gives 42.
  const Case cases[] = {
      {"running as 123", "MainPID=123\nExecMainExitTimestampMonotonic=0\nExecMainStatus=0\nLoadState=loaded\n", 2, 123,
       std::nullopt},
      {"exited with 0", "MainPID=0\nExecMainExitTimestampMonotonic=5551234\nExecMainStatus=0\nLoadState=loaded\n", 1,
       std::nullopt, 0},
      {"exited with 203", "MainPID=0\nExecMainExitTimestampMonotonic=1\nExecMainStatus=203\nLoadState=loaded\n", 1,
       std::nullopt, 203},
      {"never started", "MainPID=0\nExecMainExitTimestampMonotonic=0\nExecMainStatus=0\nLoadState=loaded\n", 1,
       std::nullopt, std::nullopt},
      {"unit unknown", "MainPID=0\nExecMainExitTimestampMonotonic=0\nExecMainStatus=0\nLoadState=not-found\n", 1,
       std::nullopt, std::nullopt},
      {"unit unknown, other values anyway", "LoadState=not-found\nMainPID=9\nExecMainExitTimestampMonotonic=4\n", 1,
       std::nullopt, std::nullopt},
      {"a key listed twice", "MainPID=123\nMainPID=0\nLoadState=loaded\nLoadState=not-found\n", 2, 123, std::nullopt},
      {"the exit listed twice",
       "ExecMainExitTimestampMonotonic=7\nExecMainStatus=3\nExecMainExitTimestampMonotonic=0\nExecMainStatus=4\n", 1,
       std::nullopt, 3},
      {"keys of other spellings", "MainPID =5\nmainpid=6\n MainPID=7\nMainPID=8\n", 2, 8, std::nullopt},
      {"blanks and a sign before the digits", "MainPID=  +42x\n", 2, 42, std::nullopt},
      {"no line end at the end", "MainPID=9", 2, 9, std::nullopt},
      {"nothing", "", 1, std::nullopt, std::nullopt},
      {"not systemctl's", "Failed to connect to bus: No such file or directory\n", 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the record would grow from case to case, and the check for exactly one call
    // would fail from the second on.
    tree_.ClearCalls();
    tree_.SetShow(c.show);
    const LaunchWardenResult result = warden_.StatusForDaemonIdentifier(kUnitIdentifier);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.pid, c.pid);
    EXPECT_EQ(result.lastExitStatus, c.lastExitStatus);
    EXPECT_EQ(result.uid, 0);
    // The text reports systemctl's own exit status, not the unit's state, so it is the same for an
    // unknown unit and for empty output.
    EXPECT_EQ(result.text, CStr("Ran with status 0"));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(tree_.Calls(), std::vector<std::string>{kShowCall});
  }
}

TEST_F(LaunchWardenTest, StartAndStopReportSystemctlsExitStatusOnly) {
  struct Case {
    const char* what;
    bool load;
    int exit;
    const char* call;
  };
  // The helper is given the unit's path, but systemctl must be given the unit's name.
  const Case cases[] = {
      {"start exits 3", true, 3, "start kestreldisk.service"},
      {"start exits 0", true, 0, "start kestreldisk.service"},
      {"stop exits 5", false, 5, "stop kestreldisk.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree_.ClearCalls();
    tree_.SetExit(c.exit);
    const CStr path(tree_.UnitPath().c_str());
    const LaunchWardenResult result = c.load ? warden_.LoadDaemonWithPath(path) : warden_.UnloadDaemonWithPath(path);
    // Apart from uid and text the expected result keeps its defaults. Comparing it whole shows
    // that an exit status of 3 or 5 appears in the text only and sets no error, status or pid.
    LaunchWardenResult expected;
    expected.uid = 0;
    expected.text = CStr::Format("Ran with status %d", c.exit);
    EXPECT_EQ(result, expected) << result.Description().c_str();
    EXPECT_EQ(tree_.Calls(), std::vector<std::string>{c.call});
  }
}

TEST_F(LaunchWardenTest, ShowsExitStatusIsTheText) {
  // A failing show is no error either: its output is still read, and MainPID=0 gives "not running"
  // rather than "unknown".
  tree_.SetExit(4);
  tree_.SetShow("MainPID=0\nLoadState=loaded\n");
  const LaunchWardenResult result = warden_.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(result.text, CStr("Ran with status 4"));
  EXPECT_EQ(result.status, DaemonStatusNotRunning);
}

TEST_F(LaunchWardenTest, SystemctlThatCannotStartGetsItsOwnReply) {
  // PATH now names a single folder that does not exist, so neither the fake nor a real systemctl
  // can be found.
  tree_.SetEnv("PATH", (tree_.Root() + "/no-such-folder").c_str());
  const CStr path(tree_.UnitPath().c_str());
  // All three requests run before the first check, so the empty record at the end covers each of
  // them.
  const LaunchWardenResult results[] = {warden_.StatusForDaemonIdentifier(kUnitIdentifier),
                                        warden_.LoadDaemonWithPath(path), warden_.UnloadDaemonWithPath(path)};
  for (const LaunchWardenResult& result : results) {
    SCOPED_TRACE(result.Description().c_str());
    EXPECT_EQ(result.text, CStr("Could not run systemctl: No such file or directory"));
    ASSERT_TRUE(result.error);
    // The errno domain sets a program that could not be started apart from one that ran and exited
    // with a status of its own.
    EXPECT_EQ(result.error->domain, CStr(kErrnoErrorDomain));
    EXPECT_EQ(result.error->code, ENOENT);
    EXPECT_EQ(result.error->file, CStr("LaunchWarden.cpp"));
    EXPECT_GT(result.error->line, 0);
    EXPECT_EQ(result.status, DaemonStatusUnknown);
    EXPECT_EQ(result.uid, 0);
    EXPECT_FALSE(result.pid);
  }
  EXPECT_TRUE(tree_.Calls().empty());
}

TEST_F(LaunchWardenTest, OnlyTheOneUnitIsReported) {
  // The identifier has to match exactly: the unit's file name, an empty text, a line end at the
  // end and other capitals are all refused.
  for (const char* identifier : {"other", "kestreldisk.service", "", "kestreldisk\n", "KestrelDisk"}) {
    SCOPED_TRACE(identifier);
    const LaunchWardenResult result = warden_.StatusForDaemonIdentifier(identifier);
    EXPECT_EQ(result.text, CStr::Format("Unit not allowed: %s", identifier));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, CStr(kKDErrorDomain));
    EXPECT_EQ(result.error->code, xAccessDenied);
    EXPECT_EQ(result.status, DaemonStatusUnknown);
  }
  // The identifier is checked before systemctl is started, so a refusal leaves no call behind.
  EXPECT_TRUE(tree_.Calls().empty());
}

TEST_F(LaunchWardenTest, TheUnitNameIsASetting) {
  ScopedKestrelSetting name(helperUnitNameSetting, "kd-test");
  tree_.SetExit(0);
  EXPECT_FALSE(warden_.StatusForDaemonIdentifier("kd-test").error);
  EXPECT_FALSE(warden_.LoadDaemonWithPath((tree_.UnitFolder() + "/kd-test.service").c_str()).error);
  // With the setting changed, the usual unit's path is refused. The record below proves it: it
  // holds the two accepted calls and no third.
  EXPECT_TRUE(warden_.LoadDaemonWithPath(tree_.UnitPath().c_str()).error);
  EXPECT_EQ(tree_.Calls(),
            (std::vector<std::string>{"show --property=LoadState,MainPID,ExecMainStatus,ExecMainExitTimestampMonotonic "
                                      "kd-test.service",
                                      "start kd-test.service"}));
}

TEST_F(LaunchWardenTest, CapturedOutputIsCappedAtTheSetting) {
  ScopedKestrelSetting limit(helperOutputLimitSetting, "16");
  // The first 16 bytes are "LoadState=loaded": the line after them is not read.
  tree_.SetShow("LoadState=loaded\nMainPID=77\n" + std::string(100000, 'x') + "\n");
  // MainPID=77 lies beyond the cap; had it been read, the status would be "running". The exit
  // status of 0 shows that systemctl still finished normally, though its output ran far past the
  // limit.
  const LaunchWardenResult result = warden_.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(result.status, DaemonStatusNotRunning);
  EXPECT_EQ(result.text, CStr("Ran with status 0"));
}

}  // namespace
