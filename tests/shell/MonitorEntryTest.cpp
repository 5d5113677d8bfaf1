// kd-test-labels: gui
// The executable's monitor and standalone roles on a display: the monitor's own reading
// of the command line, its messages and exit statuses, the monitor's application reaching
// this computer's service, and the standalone role's box.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/host/KDService.h"
#include "link/host/KDServiceSettings.h"
#include "shell/KDMonitorCommandLine.h"
#include "shell/KDStartup.h"
#include "shell/KDToolkitEntry.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"

namespace {

struct ProgramRun {
  int status;  // exit status, or -1 when it did not exit
  std::string output;
};

ProgramRun RunExecutable(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {TestBinaryDir() + "/shell/kestreldiskmonitor"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PeerProcess program;
  program.Launch(argv);
  const int status = program.Wait(30000);
  ProgramRun run{-1, program.Output()};
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Help and version are answers (status 0, on standard output); option errors end the
// monitor's start with status 255 (on standard error).
TEST(MonitorEntry, HelpAndVersionEndWithStatus0AndOptionErrorsWith255) {
  TestRoot root;
  const std::string program = TestBinaryDir() + "/shell/kestreldiskmonitor";
  const std::string usage = MonitorUsageText(program.c_str());
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"--version"}, MonitorVersionText(), 0},
      // The service role answers its own usage and starts no service.
      {{"--service", "--help"}, ServiceUsageText(program.c_str()), 0},
      {{"-h", "--service"}, ServiceUsageText(program.c_str()), 0},
      {{"--service", "--standalone"}, "--service flag mishandled\n", 255},
      {{"--exitdelay", "0"}, "--exitdelay must be followed by a non-zero integer\n", 255},
      {{"--exitdelay"}, "--exitdelay must be followed by a non-zero integer\n", 255},
      {{"--startbackup"}, "--startbackup must be followed by one and only one backup name.\n", 255},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // The standalone role runs its service beside the monitor: on a port of its own, and
    // what it prints is not the monitor's.
    const bool standalone = std::find(arguments.begin(), arguments.end(), "--standalone") != arguments.end();
    if (standalone) arguments.push_back("--servicePort=" + std::to_string(FreeLoopbackPort()));
    ProgramRun run = RunExecutable(arguments);
    if (standalone) {
      const std::string serviceLine = "Kestrel Disk Server Edition has not been configured.\n";
      const size_t at = run.output.find(serviceLine);
      if (at != std::string::npos) run.output.erase(at, serviceLine.size());
    }
    EXPECT_EQ(run.status, c.status) << c.arguments[0] << ": " << run.output;
    EXPECT_EQ(run.output, c.message) << c.arguments[0];
  }
}

// The monitor role reads the hosts of the service's settings before anything else: a
// host value it cannot take is reported, and the monitor goes on.
TEST(MonitorEntry, TheMonitorReadsTheServiceHosts) {
  TestRoot root;
  const std::string path(ServiceSettingsPath().View());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << "webServicesHost = 127.0.0.1:8443\ns3Port = none\n"; }
  chmod(path.c_str(), 0600);
  const ProgramRun run = RunExecutable({"--help"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Hosts of the service settings not applied: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("s3Port"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Usage: "), std::string::npos) << run.output;
}

TEST(MonitorEntry, AcceptedOptionsReachTheMonitorAndTheServiceRoleAnswersHelpWithoutServing) {
  TestRoot root;
  const KXRCaller me = SessionService::Uid(int(getuid()));
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--exitdelay", "-5"}, {"--startbackups", "-bypassinstancecheck"}}) {
    // The monitor's application runs: it finds this computer's service on its socket
    // under the test root and greets it as this user.
    RunningEndpoint endpoint;
    PeerProcess monitor;
    std::vector<std::string> argv = {TestBinaryDir() + "/shell/kestreldiskmonitor"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    monitor.Launch(argv);
    bool ended = false;
    const auto greeted = [&] { return endpoint.Service().Sessions().IsGreeted(&me); };
    Eventually([&] { return (ended = ended || monitor.Wait(0) != -1) || greeted(); });
    EXPECT_TRUE(greeted()) << monitor.Output();
    EXPECT_FALSE(ended) << "the monitor ended: " << monitor.Output();
    monitor.Stop();
    EXPECT_EQ(monitor.Output().find("Usage:"), std::string::npos) << monitor.Output();
  }
  // The service role answers "-h" with its usage and ends at once: nothing serves the
  // port, and no status file is written.
  const int port = FreeLoopbackPort();
  PeerProcess service;
  service.Launch(
      {TestBinaryDir() + "/shell/kestreldiskmonitor", "--service", "-h", "--servicePort=" + std::to_string(port)});
  const int status = service.Wait(30000);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(service.Output().rfind("Usage: ", 0), 0u) << service.Output();
  EXPECT_NE(service.Output().find(" --servicePort=<n>\n"), std::string::npos) << service.Output();
  EXPECT_FALSE(KDService::IsServiceRunning(port));
  EXPECT_FALSE(std::filesystem::exists(std::string(KDService::StatusFilePath(KDService::kServiceRole).View())));
}

TEST(MonitorEntry, BackgroundProgramErrorBox) {
  wxTEST_DIALOG(ShowBackgroundProgramRunningBox(),
                ExpectModalShot<BackgroundProgramErrorDialog>(
                    wxID_OK, "shell", "background-program-error", [](BackgroundProgramErrorDialog& box) {
                      EXPECT_EQ(box.GetTitle().utf8_string(), kBackgroundProgramErrorTitle);
                      EXPECT_EQ(box.GetMessage().utf8_string(), kBackgroundProgramErrorText);
                    }));
}

}  // namespace
