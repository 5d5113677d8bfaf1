// kd-test-labels: gui
// The executable's monitor and standalone roles on a display: the monitor's own reading
// of the command line, its messages and exit statuses, and the standalone role's box.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "shell/KDToolkitEntry.h"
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

TEST(MonitorEntry, OptionErrorsEndTheMonitorsStartWithStatus255) {
  TestRoot root;
  const std::string program = TestBinaryDir() + "/shell/kestreldiskmonitor";
  const std::string usage = "Usage: " + program +
                            " [switches]\n --standalone\n --service\n --servicePort=<n>\n"
                            " --startbackup <job name or GUID>\n --startbackups\n --exitdelay <minutes>\n --exit\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"--service", "--standalone"}, "--service flag mishandled\n"},
      {{"--exitdelay", "0"}, "--exitdelay must be followed by a non-zero integer\n"},
      {{"--exitdelay"}, "--exitdelay must be followed by a non-zero integer\n"},
      {{"--startbackup"}, "--startbackup must be followed by one and only one backup name.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunExecutable(c.arguments);
    EXPECT_EQ(run.status, 255) << c.arguments[0] << ": " << run.output;
    EXPECT_EQ(run.output, c.message) << c.arguments[0];
  }
}

TEST(MonitorEntry, AcceptedOptionsReachTheMonitorAndTheServiceRoleIgnoresHelp) {
  TestRoot root;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--exitdelay", "-5"}, {"--startbackups", "-bypassinstancecheck"}}) {
    const ProgramRun run = RunExecutable(arguments);
    // Without the monitor's windows in this build, a monitor that started ends with 1.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.find("Usage:"), std::string::npos);
  }
  const ProgramRun service = RunExecutable({"--service", "-h"});
  EXPECT_EQ(service.output.find("Usage:"), std::string::npos) << service.output;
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
