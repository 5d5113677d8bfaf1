/*
 * Checks how the program starts: how its arguments become a role and options, how the monitor then
 * reads the same command line, and how signals are handled. Most of this state belongs to the
 * process and not to an object, so StartupTest puts the debug level, mount table and log path back
 * after each test, and the signal tests restore the actions they replace. The self-tests are run
 * twice over, once in this process through RunProgram and once in the built executable, whose exit
 * status and debug log are read afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelVolumes.h"
#include "net/services/PingwellClientSingleton.h"
#include "shell/KDMonitorCommandLine.h"
#include "shell/KDSignalPipe.h"
#include "shell/KDStartup.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

// Handed to posix_spawn below, so that the child runs with this process's environment.
extern char** environ;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  // Level 3 is the default that the first test expects, so a test that changed it with "-d" does
  // not affect the next one.
  void TearDown() override {
    SetDebugLevel(3);
    SetMountTablePath(nullptr);
    ResetMonitorLogPath();
  }
  // Defaults are filled in first and the arguments are applied from left to right, so a later one
  // overrides an earlier one. The debug level is not part of the result; it is set for the process
  // and read with DebugLevel().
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

  // The last role named wins, in either order.
  EXPECT_EQ(Parse({"--standalone", "--service"}).role, kRoleService);
  EXPECT_EQ(Parse({"--service", "--standalone"}).role, kRoleStandalone);
  EXPECT_TRUE(Parse({"--pseudoservice"}).pseudoService);
  EXPECT_EQ(Parse({"--servicePort=12345"}).servicePort, 12345);
  // A value that is not a number gives port 0, while the option without "=" leaves the default
  // 10904 alone.
  EXPECT_EQ(Parse({"--servicePort=abc"}).servicePort, 0);
  EXPECT_EQ(Parse({"--servicePort"}).servicePort, 10904);
  EXPECT_FALSE(Parse({"-f"}).foreground);
  EXPECT_EQ(Parse({"--test", "--unknown"}).role, kRoleSelfTest);
  // "-d" stands for level 5 and "-d0" for level 4; again the last one decides.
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
  // The marker changes only the default role, so a role given as an argument still overrides it.
  EXPECT_EQ(Parse({"--service"}).role, kRoleService);
}

TEST_F(StartupTest, SelfTestRoleExitStatusFollowsTheTests) {
  // Writable arrays, as argv takes char* and not string literals, with the closing null that main
  // would get.
  char program[] = "kestreldiskmonitor";
  char test[] = "--test";
  char* argv[] = {program, test, nullptr};
  EXPECT_EQ(RunProgram(2, argv), 0);
  // A mount table that does not exist makes a self-test fail, which turns the exit status from 0
  // to 1. TearDown sets the path back.
  SetMountTablePath((root_.Path() + "/no-mounts").c_str());
  EXPECT_EQ(RunProgram(2, argv), 1);
}

TEST(MonitorCommandLineTest, OptionsAndTheirErrors) {
  // The message is compared in each case and is empty when the monitor starts. The fields after it
  // are compared only for command lines that start.
  struct Case {
    std::vector<const char*> arguments;
    bool starts;
    const char* message;
    std::vector<std::string> backups;
    bool all;
    int exitDelay;
    int port;
  };
  const std::string usage =
      "Usage: prog [switches]\n --standalone\n --service\n --servicePort=<n>\n --startbackup <job name or GUID>\n"
      " --startbackups\n --exitdelay <minutes>\n --exit\n -d\n -d0\n --test\n -h, --help\n --version\n";
  const std::string version = std::string("kestreldiskmonitor ") + PingwellClientSingleton::kVersionText + "\n";
  // Some rows show which option prevails: "--version" before "--help" answers with the version,
  // "--exitdelay 7" followed by "--exit" ends with a delay of 1, and a bare "--servicePort" keeps
  // the 77 given before it. A delay of 0 is refused, but -5 is accepted.
  const Case cases[] = {
      {{}, true, "", {}, false, 0, 10904},
      {{"--service"}, false, "--service flag mishandled\n", {}, false, 0, 10904},
      {{"-h"}, false, usage.c_str(), {}, false, 0, 10904},
      {{"--help"}, false, usage.c_str(), {}, false, 0, 10904},
      {{"--version", "--help"}, false, version.c_str(), {}, false, 0, 10904},
      {{"--startbackup", "Job A", "--startbackup", "{GUID}"}, true, "", {"Job A", "{GUID}"}, false, 0, 10904},
      {{"--startbackup"},
       false,
       "--startbackup must be followed by one and only one backup name.\n",
       {},
       false,
       0,
       10904},
      {{"--startbackups", "-bypassinstancecheck", "--unknown"}, true, "", {}, true, 0, 10904},
      {{"--exitdelay", "0"}, false, "--exitdelay must be followed by a non-zero integer\n", {}, false, 0, 10904},
      {{"--exitdelay"}, false, "--exitdelay must be followed by a non-zero integer\n", {}, false, 0, 10904},
      {{"--exitdelay", "-5"}, true, "", {}, false, -5, 10904},
      {{"--exitdelay", "7", "--exit"}, true, "", {}, false, 1, 10904},
      {{"--servicePort=77", "--servicePort"}, true, "", {}, false, 0, 77},
      {{"--servicePort=x"}, true, "", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    MonitorCommandLine options;
    // Role and port are filled in beforehand, as the reader changes only what the arguments name;
    // the 10904 in most rows is this value coming back untouched.
    options.role = kRoleMonitor;
    options.servicePort = 10904;
    std::string message;
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(ReadMonitorCommandLine(static_cast<int>(argv.size()), argv.data(), options, message), c.starts) << label;
    EXPECT_EQ(message, c.message) << label;
    // Help and version are answers, told on standard output; the rest are errors.
    EXPECT_EQ(options.informationOnly, c.message == usage || c.message == version) << label;
    if (!c.starts) continue;
    EXPECT_EQ(options.backupsToStart, c.backups) << label;
    EXPECT_EQ(options.startAllBackups, c.all) << label;
    EXPECT_EQ(options.exitDelayMinutes, c.exitDelay) << label;
    EXPECT_EQ(options.servicePort, c.port) << label;
  }
  // "--standalone" and "--test" change the monitor's copy only until the entry's role
  // replaces it.
  const char* argv[] = {"prog", "--standalone", "--test"};
  MonitorCommandLine options;
  options.role = kRoleMonitor;
  std::string message;
  EXPECT_TRUE(ReadMonitorCommandLine(3, argv, options, message));
  EXPECT_EQ(options.role, kRoleMonitor);
}

// Saves a signal's action and puts it back.
class SavedSignal {
 public:
  // With a null new action, sigaction only reads the current one. The object must therefore be
  // created before the handlers under test are installed.
  explicit SavedSignal(int signal) : signal_(signal) { sigaction(signal, nullptr, &saved_); }
  ~SavedSignal() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_ {};
};

TEST(ProcessSignalsTest, WriteToAClosedSocketAndAHangUpLeaveTheProcessRunning) {
  SavedSignal pipe(SIGPIPE), hangUp(SIGHUP), urgent(SIGURG);
  InstallProcessSignals();
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // With the other end closed, the write raises SIGPIPE, whose default action would end the test
  // program. Ignored, it leaves the write to fail with EPIPE.
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
  // The hang-up handler installs itself again: two in a row are both survived.
  raise(SIGHUP);
  // Nothing is expected after these lines because surviving them is the check: the default action
  // of SIGHUP would end the process here.
  raise(SIGHUP);
  raise(SIGURG);
}

TEST(ProcessSignalsTest, TerminationSignalsGoThroughThePipeNotTheHandler) {
  SavedSignal term(SIGTERM), quit(SIGQUIT);
  ASSERT_TRUE(SignalPipe::Install({SIGQUIT, SIGTERM}));
  ASSERT_GE(SignalPipe::ReadFd(), 0);
  // A timeout of 0 only looks, and 0 is the answer when no signal is waiting.
  EXPECT_EQ(SignalPipe::Take(0), 0);
  // raise returns after the handler has run, so the order in the pipe is certain: SIGTERM first,
  // although Install was given SIGQUIT first.
  raise(SIGTERM);
  raise(SIGQUIT);
  // The process goes on; the loop learns of both, in order.
  EXPECT_EQ(SignalPipe::Take(1000), SIGTERM);
  EXPECT_EQ(SignalPipe::Take(1000), SIGQUIT);
  // Each signal is handed out once, so the pipe is empty again.
  EXPECT_EQ(SignalPipe::Take(0), 0);
}

// The executable itself: "kestreldiskmonitor --test -d" writes the suite to the debug log.
TEST_F(StartupTest, ExecutableRunsTheSelfTestsAtDebugLevelFive) {
  const std::string exe = TestBinaryDir() + "/shell/kestreldiskmonitor";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--test"), const_cast<char*>("-d"), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number directly instead of setting errno, so the result is
  // compared with 0.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child ended by itself and not by a signal, so this
  // has to hold first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log is read only after waitpid, when the child can no longer add to it. The path lies
  // under this test's root, so the child must have taken its home folder from there.
  const std::string log = ReadWholeFile(root_.Path() + "/home/tester/.cache/kestreldisk/kestreldiskservermonitor.log");
  EXPECT_NE(log.find("[RunTestSuite] Starting Test Suite"), std::string::npos) << log;
  EXPECT_NE(log.find("RunVolumeEnumerationTest - Success"), std::string::npos) << log;
  EXPECT_NE(log.find("[RunPathChecker] Volume[8]: /DirX -- Parent Volume is NOT MOUNTED"), std::string::npos);
  EXPECT_NE(log.find("RunPathChecker - Success"), std::string::npos);
}

}  // namespace
