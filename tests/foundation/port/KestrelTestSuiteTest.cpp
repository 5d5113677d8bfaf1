/*
 * Runs the self test suite and judges it by its return value and by the log file it leaves behind.
 * The log is expected below the path of the fixture's root, so each test looks at a file of its
 * own. Debug level, mount table path and log path outlive a test, and the fixture puts them back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelTestSuite.h"
#include "foundation/port/KestrelVolumes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

class TestSuiteTest : public ::testing::Test {
 protected:
  // The members are built before SetUp and destroyed after TearDown, so both resets happen while
  // root_ exists.
  void SetUp() override { ResetMonitorLogPath(); }
  void TearDown() override {
    // AtTheDefaultLevelNothingIsKept sets no level itself and relies on this one when it runs
    // after a test that chose 5.
    SetDebugLevel(3);
    SetMountTablePath(nullptr);
    ResetMonitorLogPath();
  }
  std::string LogFile() const { return root_.Path() + "/home/tester/.cache/kestreldisk/kestreldiskservermonitor.log"; }
  TestRoot root_;
};

TEST_F(TestSuiteTest, AtLevelFiveEveryLineReachesTheLogFile) {
  SetDebugLevel(5);
  EXPECT_TRUE(RunTestSuite());
  const std::string log = ReadWholeFile(LogFile());
  for (const char* line :
       {": [RunTestSuite] Starting Test Suite\n", ": [RunTestSuite] TEST: RunVolumeEnumerationTest ...\n",
        "] Volume[0]: ", ": RunVolumeEnumerationTest - Success\n", ": [RunTestSuite] TEST: RunPathChecker ...\n",
        ": [RunPathChecker] Volume[5]: / -- Parent Volume is MOUNTED\n",
        ": [RunPathChecker] Volume[7]: /tmp -- Parent Volume is MOUNTED\n",
        ": [RunPathChecker] Volume[8]: /DirX -- Parent Volume is NOT MOUNTED\n", ": RunPathChecker - Success\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  int samples = 0;
  // Each search starts one past the last hit, so no line counts twice. The function name in the
  // pattern leaves out the Volume lines of the enumeration test; the nine hits are Volume[0] to
  // Volume[8].
  for (size_t at = log.find("[RunPathChecker] Volume["); at != std::string::npos;
       at = log.find("[RunPathChecker] Volume[", at + 1))
    samples++;
  EXPECT_EQ(samples, 9);
}

TEST_F(TestSuiteTest, AtTheDefaultLevelNothingIsKept) {
  EXPECT_TRUE(RunTestSuite());
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(TestSuiteTest, AVolumeListThatCannotBeReadFailsTheSuite) {
  SetDebugLevel(5);
  // No test creates this file, so reading the table fails.
  SetMountTablePath((root_.Path() + "/no-mounts").c_str());
  EXPECT_FALSE(RunTestSuite());
  const std::string log = ReadWholeFile(LogFile());
  EXPECT_NE(log.find("[RunVolumeEnumerationTest] Error from EnumerateMountedVolumes()\n"), std::string::npos);
  EXPECT_NE(log.find("RunVolumeEnumerationTest - Failed\n"), std::string::npos);
  EXPECT_NE(log.find("RunPathChecker - Success\n"), std::string::npos);  // the other test still ran
}

}  // namespace
