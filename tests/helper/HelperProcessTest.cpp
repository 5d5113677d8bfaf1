// The helper program itself: its socket (bound, or handed over by systemd), what it
// answers when it does not run as root, and the whole road with the client library:
// install, start, status and stop of a service through the fake systemctl.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "helper/client/LaunchWardenClient.h"
#include "link/transport/KXRHTTPTransport.h"
#include "tests/helper/HelperTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

namespace fs = std::filesystem;

TEST(HelperProcessTest, NotRootItRunsNothing) {
  HelperTree tree;
  HelperProcess::Options options;
  options.activated = true;
  options.runAs = "65534";
  HelperProcess helper(tree, options);
  LaunchWardenClient client(tree.SocketPath().c_str());
  const CStr unit(tree.UnitPath().c_str());
  const LaunchWardenResult results[] = {client.StatusForDaemonIdentifier(kUnitIdentifier),
                                        client.LoadDaemonWithPath(unit), client.UnloadDaemonWithPath(unit)};
  for (const LaunchWardenResult& result : results) {
    SCOPED_TRACE(result.Description().c_str());
    LaunchWardenResult expected;
    expected.text = "Did not run, not root";
    expected.uid = 65534;
    EXPECT_EQ(result, expected);
  }
  EXPECT_TRUE(tree.Calls().empty());
  EXPECT_FALSE(fs::exists(tree.StateFolder() + "/calls"));
}

TEST(HelperProcessTest, ItsSocketIsRootsAndTheAdminGroups) {
  const struct group* sudo = getgrnam("sudo");
  ASSERT_NE(sudo, nullptr);
  struct Case {
    std::vector<std::string> arguments;
    gid_t group;
  };
  const Case cases[] = {{{}, sudo->gr_gid}, {{"--adminGroup=no-such-group"}, 0}};
  for (const Case& c : cases) {
    HelperTree tree;
    HelperProcess::Options options;
    options.arguments = c.arguments;
    HelperProcess helper(tree, options);
    struct stat st {};
    ASSERT_EQ(lstat(tree.SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.group);
  }
}

TEST(HelperProcessTest, UnknownArgumentsStopIt) {
  HelperTree tree;
  PeerProcess helper;
  helper.Launch({HelperProgram(), "--noSuchSetting=1"}, tree.Environment());
  const int status = helper.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(helper.Output().find("Unknown argument: --noSuchSetting=1"), std::string::npos);
}

class HelperEndToEndTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return tree_.StateFolder() + "/" + name; }

  HelperTree tree_;
  HelperProcess helper_{tree_, HelperProcess::Options()};
  const std::string folder_ = tree_.HelperAppFolder() + "service";
  const std::string execPath_ = folder_ + "/kestreldiskmonitor";
  const std::string workingDirectory_ = tree_.Root() + "/var/lib/kestreldisk";
};

// A service that runs until it is stopped: running with its pid while it runs, its exit
// status once stopped.
TEST_F(HelperEndToEndTest, InstallStartStatusStop) {
  LaunchWardenClient client(tree_.SocketPath().c_str());
  const CStr unit(tree_.UnitPath().c_str());
  // A root-owned copy that no one else may write, as the helper demands of a source.
  const std::string source = tree_.Root() + "/service_standin.py";
  WriteWholeFile(source, ReadWholeFile(TestSourceDir() + "/tests/standins/service_standin.py"));
  chmod(source.c_str(), 0755);
  const LaunchWardenResult installed =
      client.InstallDaemon(kUnitIdentifier, unit, execPath_.c_str(), workingDirectory_.c_str(), source.c_str());
  EXPECT_FALSE(installed.error) << installed.Description().c_str();
  EXPECT_EQ(ReadWholeFile(execPath_), ReadWholeFile(source));

  EXPECT_EQ(client.LoadDaemonWithPath(unit).text, CStr("Ran with status 0"));
  // It runs once it has said how it was started.
  ASSERT_TRUE(Eventually([&] { return fs::exists(File("service-started")); }));
  EXPECT_EQ(ReadWholeFile(File("service-started")),
            "{\"argv\": [\"--service\"], \"cwd\": \"" + workingDirectory_ + "\"}\n");
  const LaunchWardenResult running = client.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(running.status, DaemonStatusRunning);
  ASSERT_TRUE(running.pid);
  EXPECT_EQ(std::to_string(*running.pid), ReadWholeFile(File(std::string(kUnitName) + ".pid")));
  EXPECT_FALSE(running.lastExitStatus);

  EXPECT_EQ(client.UnloadDaemonWithPath(unit).text, CStr("Ran with status 0"));
  const LaunchWardenResult stopped = client.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(stopped.status, DaemonStatusNotRunning);
  EXPECT_FALSE(stopped.pid);
  EXPECT_EQ(stopped.lastExitStatus, 0);
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"daemon-reload", "start kestreldisk.service",
                                                     "show --property=LoadState,MainPID,ExecMainStatus,"
                                                     "ExecMainExitTimestampMonotonic kestreldisk.service",
                                                     "stop kestreldisk.service",
                                                     "show --property=LoadState,MainPID,ExecMainStatus,"
                                                     "ExecMainExitTimestampMonotonic kestreldisk.service"}));
}

// Whether the service at the port answers "Ping" at its local endpoint (a fault is no
// answer).
bool AnswersPing(int port) {
  try {
    KXRHTTPTransport transport("127.0.0.1", port, KXRTransport::kServicePath);
    KXRMethodCall call("Ping");
    call.EndParams();
    KXRMethodResponse response;
    transport.Send(call, response, 10);
    return !response.IsFault();
  } catch (const KDException&) {
    return false;
  }
}

// Whether a process runs the program with that pid in its innermost PID namespace (the
// helper runs in a namespace of its own, and so does what it starts).
bool RunsWithNamespacePid(const std::string& program, pid_t pid) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).string() != program || error) continue;
    const std::string status = ReadWholeFile((entry.path() / "status").string());
    const size_t line = status.find("\nNSpid:");
    if (line == std::string::npos) continue;
    const std::string ids = status.substr(line + 8, status.find('\n', line + 1) - line - 8);
    if (ids.substr(ids.find_last_of(" \t") + 1) == std::to_string(pid)) return true;
  }
  return false;
}

// The built main program, installed and started as the service: started with "--service"
// (under the test root; a drop-in, as an administrator would write one, gives it a free
// port of loopback), it runs as the pid that status reports and answers Ping at its local
// endpoint until the helper stops it with SIGTERM; then it ends with status 0 and takes
// its status file with it.
TEST_F(HelperEndToEndTest, TheMainProgramIsInstalledAndStartedAsTheService) {
  LaunchWardenClient client(tree_.SocketPath().c_str());
  const CStr unit(tree_.UnitPath().c_str());
  const LaunchWardenResult installed =
      client.InstallDaemon(kUnitIdentifier, unit, execPath_.c_str(), workingDirectory_.c_str(), MainProgram().c_str());
  EXPECT_FALSE(installed.error) << installed.Description().c_str();
  EXPECT_TRUE(ReadWholeFile(execPath_) == ReadWholeFile(MainProgram()));
  EXPECT_NE(ReadWholeFile(tree_.UnitPath()).find("\nExecStart=" + execPath_ + " --service\n"), std::string::npos);

  const int port = FreeLoopbackPort();
  const std::string command = execPath_ + " --service --servicePort=" + std::to_string(port);
  fs::create_directories(tree_.UnitPath() + ".d");
  WriteWholeFile(tree_.UnitPath() + ".d/port.conf", "[Service]\nExecStart=\nExecStart=" + command + "\n");

  EXPECT_EQ(client.LoadDaemonWithPath(unit).text, CStr("Ran with status 0"));
  EXPECT_EQ(ReadWholeFile(File(std::string(kUnitName) + ".argv")),
            "[\"" + execPath_ + "\", \"--service\", \"--servicePort=" + std::to_string(port) + "\"]");
  // Running: its status file says so.
  const std::string statusFile = tree_.Root() + "/var/lib/kestreldisk/.kestreldisk.serverservice.status";
  // An instrumented main program starting beside other tests may take a while.
  ASSERT_TRUE(Eventually([&] { return ReadWholeFile(statusFile).find("<code>3</code>") != std::string::npos; },
                         std::chrono::seconds(90)))
      << ReadWholeFile(statusFile) << "\nits output:\n"
      << ReadWholeFile(File(std::string(kUnitName) + ".out"));
  EXPECT_NE(ReadWholeFile(statusFile).find("<port>" + std::to_string(port) + "</port>"), std::string::npos);

  const LaunchWardenResult running = client.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(running.status, DaemonStatusRunning);
  ASSERT_TRUE(running.pid) << running.Description().c_str();
  EXPECT_EQ(std::to_string(*running.pid), ReadWholeFile(File(std::string(kUnitName) + ".pid")));
  EXPECT_TRUE(RunsWithNamespacePid(execPath_, *running.pid));
  EXPECT_FALSE(running.lastExitStatus);
  EXPECT_TRUE(AnswersPing(port));

  EXPECT_EQ(client.UnloadDaemonWithPath(unit).text, CStr("Ran with status 0"));
  const LaunchWardenResult stopped = client.StatusForDaemonIdentifier(kUnitIdentifier);
  EXPECT_EQ(stopped.status, DaemonStatusNotRunning);
  EXPECT_FALSE(stopped.pid);
  EXPECT_EQ(stopped.lastExitStatus, 0) << ReadWholeFile(File(std::string(kUnitName) + ".out"));
  EXPECT_FALSE(fs::exists(statusFile));
  EXPECT_FALSE(RunsWithNamespacePid(execPath_, *running.pid));
  EXPECT_FALSE(AnswersPing(port));
  const std::vector<std::string> calls = tree_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop kestreldisk.service"), calls.end());
}

}  // namespace
