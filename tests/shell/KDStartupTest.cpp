#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelVolumes.h"
#include "shell/KDStartup.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

extern char** environ;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDebugLevel(3);
    SetMountTablePath(nullptr);
    ResetMonitorLogPath();
  }
  StartupOptions Parse(std::vector<const char*> arguments) {
    StartupOptions options;
    SetStartupDefaults(options);
    for (const char* a : arguments) ApplyStartupOption(a, options);
    return options;
  }
  TestRoot root_;
};

TEST_F(StartupTest, OptionsAndDefaults) {
  StartupOptions o = Parse({});
  EXPECT_EQ(o.role, kRoleMonitor);
  EXPECT_EQ(o.servicePort, 10904);
  EXPECT_EQ(DebugLevel(), 3);
  EXPECT_TRUE(o.settingsPath.IsEmpty());

  EXPECT_EQ(Parse({"--standalone", "--service"}).role, kRoleService);
  EXPECT_EQ(Parse({"--service", "--standalone"}).role, kRoleStandalone);
  EXPECT_TRUE(Parse({"--pseudoservice"}).pseudoService);
  EXPECT_EQ(Parse({"--servicePort=12345"}).servicePort, 12345);
  EXPECT_EQ(Parse({"--servicePort=abc"}).servicePort, 0);
  EXPECT_EQ(Parse({"--servicePort"}).servicePort, 10904);
  EXPECT_FALSE(Parse({"-f"}).foreground);
  EXPECT_EQ(Parse({"--test", "--unknown"}).role, kRoleSelfTest);
  Parse({"-d", "-d0"});
  EXPECT_EQ(DebugLevel(), 4);
  Parse({"-d0", "-d"});
  EXPECT_EQ(DebugLevel(), 5);

  // The portable-mode marker next to the program.
  const std::string folder = GetApplicationFolder().c_str();
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "kestreldiskusb.txt") << "";
  o = Parse({});
  EXPECT_EQ(o.role, kRoleStandalone);
  EXPECT_EQ(std::string(o.settingsPath.c_str()), folder + "kestreldiskserver-settings.xml");
  EXPECT_EQ(Parse({"--service"}).role, kRoleService);
}

TEST_F(StartupTest, SelfTestRoleExitStatusFollowsTheTests) {
  char program[] = "kestreldiskmonitor";
  char test[] = "--test";
  char* argv[] = {program, test, nullptr};
  EXPECT_EQ(RunProgram(2, argv), 0);
  SetMountTablePath((root_.Path() + "/no-mounts").c_str());
  EXPECT_EQ(RunProgram(2, argv), 1);
  char* monitor[] = {program, nullptr};
  EXPECT_EQ(RunProgram(1, monitor), 1);  // no user interface in this build yet
}

// The executable itself: "kestreldiskmonitor --test -d" writes the suite to the debug log.
TEST_F(StartupTest, ExecutableRunsTheSelfTestsAtDebugLevelFive) {
  const std::string exe = TestBinaryDir() + "/shell/kestreldiskmonitor";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--test"), const_cast<char*>("-d"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadWholeFile(root_.Path() + "/home/tester/.cache/kestreldisk/kestreldiskservermonitor.log");
  EXPECT_NE(log.find("[RunTestSuite] Starting Test Suite"), std::string::npos) << log;
  EXPECT_NE(log.find("RunVolumeEnumerationTest - Success"), std::string::npos) << log;
  EXPECT_NE(log.find("[RunPathChecker] Volume[8]: /DirX -- Parent Volume is NOT MOUNTED"), std::string::npos);
  EXPECT_NE(log.find("RunPathChecker - Success"), std::string::npos);
}

}  // namespace
