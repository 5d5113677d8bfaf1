// kd-test-labels: gui;slow
// kd-test-split: *CtrlQ;*FileQuit;*WizardCancel;*ObserverQuit;*Sigterm;*SigtermInWizard
// The monitor program from its start to each way out, as a person ends it: the real
// executable on this program's Xvfb display against a real service process under a test
// root, driven by keys and signals (xdotool). Every way out ends with exit status 0,
// nothing from the sanitizers, no crash log, and neither the instance socket nor the
// instance file left behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/port/KestrelPaths.h"
#include "link/host/KDService.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kProgramStart = std::chrono::seconds(120);  // an ASan program on a loaded machine
constexpr uid_t kObserverUid = 65534;                      // "nobody": no administrator

const char kMainWindow[] = "Activity Monitor";
const char kWizard[] = "First Time Setup$";

std::string Program() { return TestBinaryDir() + "/shell/kestreldiskmonitor"; }

// xdotool with these arguments: its output, empty when it failed (no such window).
std::string Xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PeerProcess tool;
  tool.Launch(argv);
  const int status = tool.Wait(60000);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return tool.Output();
}

// The newest visible window whose title matches, "" while none shows.
std::string FindWindow(const std::string& title) {
  const std::string found = Xdotool({"search", "--onlyvisible", "--name", title});
  if (found.empty()) return {};
  std::string last = found.substr(0, found.find_last_not_of('\n') + 1);
  return last.substr(last.find_last_of('\n') + 1);
}

// Keys as a person types them into the window: the pointer over it (no window manager
// here: the keyboard follows the pointer), then the keys.
void PressKeys(const std::string& window, const std::vector<std::string>& keys) {
  Xdotool({"mousemove", "--window", window, "40", "120"});
  for (const std::string& key : keys) Xdotool({"key", "--clearmodifiers", key});
}

// Lines of the sanitizers, or of a crash, in the program's output.
std::string SanitizerLines(const std::string& output) {
  std::string found;
  for (const char* mark :
       {"AddressSanitizer", "LeakSanitizer", "runtime error:", "SUMMARY:", "double free", "Segmentation fault"}) {
    if (output.find(mark) != std::string::npos) found += std::string(mark) + "; ";
  }
  return found;
}

// Asks until the condition holds or kProgramStart has passed (a hung program).
bool Until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kProgramStart;
  while (std::chrono::steady_clock::now() < deadline)
    if (condition()) return true;
  return condition();
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path().filename().string());
  return files;
}

struct ExitCase {
  const char* name;
  bool configured;  // the service has a configuration (else the setup wizard opens)
  bool observer;    // the monitor runs as a user the service lets only watch
  // Waits for what the user sees first and ends the monitor as the user would.
  std::function<void(class ExitTest&, PeerProcess& monitor)> end;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitTest : public testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    if (GetParam().observer && geteuid() != 0)
      GTEST_SKIP() << "the observer's monitor runs as another user: needs root";
    root_ = std::make_unique<TestRoot>();
    // Another user's monitor reaches its folders and the service's socket through the root.
    chmod(root_->Path().c_str(), 0711);
    const std::string settings = root_->Path() + "/var/lib/kestreldisk";
    fs::create_directories(settings);
    chmod(settings.c_str(), 0755);
    // Every host on a closed port of this computer: the service stays offline and
    // nothing leaves it.
    const int closed = FreeLoopbackPort();
    {
      std::ofstream conf(settings + "/service.conf");
      conf << "onlineCheckURL = http://127.0.0.1:" << closed << "\n"
           << "webServicesHost = 127.0.0.1:" << closed << "\n"
           << "notificationHost = 127.0.0.1:" << closed << "\n";
    }
    chmod((settings + "/service.conf").c_str(), 0600);
    if (GetParam().configured) {
      GlobalConfig config;
      config.cacheDirectory.Set((root_->Path() + "/cache/").c_str());
      SaveSettingsFile(kServiceSettingsFileName, config, 0);
    }
    port_ = FreeLoopbackPort();
    service_.Launch({Program(), "--service", "--servicePort=" + std::to_string(port_)});
    const std::string socket = settings + "/service.sock";
    ASSERT_TRUE(Eventually([&] { return KDService::IsServiceRunning(port_) && fs::exists(socket); }, kProgramStart))
        << service_.Output();
    chmod(socket.c_str(), 0777);
    // The monitor's per-user folders under the root.
    home_ = root_->Path() + "/home/tester";
    fs::create_directories(home_ + "/.cache");
    fs::create_directories(home_ + "/.config");
    if (GetParam().observer) {
      chmod((root_->Path() + "/home").c_str(), 0755);
      for (const auto& entry : fs::recursive_directory_iterator(home_))
        chown(entry.path().c_str(), kObserverUid, kObserverUid);
      chown(home_.c_str(), kObserverUid, kObserverUid);
    }
  }

  void TearDown() override {
    if (service_.Pid() > 0 && service_.Signal(SIGTERM)) service_.Wait(60000);
    service_.Stop();
  }

 public:
  // Starts the monitor of this case (as the observer when asked).
  void LaunchMonitor(PeerProcess& monitor) {
    std::vector<std::string> argv;
    if (GetParam().observer) {
      const std::string id = std::to_string(kObserverUid);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.push_back(Program());
    argv.push_back("--servicePort=" + std::to_string(port_));
    monitor.Launch(argv);
  }

  // Waits until a window with that title shows, while the monitor runs; its id.
  std::string AwaitWindow(PeerProcess& monitor, const std::string& title) {
    std::string window;
    bool ended = false;
    // Asked again each time the monitor has had a moment (each question is a process).
    Until([&] { return (ended = monitor.Wait(100) != -1) || !(window = FindWindow(title)).empty(); });
    EXPECT_FALSE(ended) << "the monitor ended before \"" << title << "\" showed: " << monitor.Output();
    EXPECT_FALSE(window.empty()) << "no window \"" << title << "\": " << monitor.Output();
    return window;
  }

  // Repeats the action until the monitor ends (a key pressed before the window took the
  // keyboard is lost); its wait status.
  int EndBy(PeerProcess& monitor, const std::function<void()>& action) {
    int status = -1;
    Until([&] {
      action();
      return (status = monitor.Wait(5000)) != -1;
    });
    return status;
  }

  // instanceGone: the instance file and socket must be gone (not while another monitor of
  // this user runs).
  void ExpectCleanExit(PeerProcess& monitor, int status, bool instanceGone = true) {
    const std::string output = monitor.Output();
    ASSERT_NE(status, -1) << "the monitor did not end: " << output;
    EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "") << ": "
                                   << output;
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(SanitizerLines(output), "") << output;
    const std::string caches = home_ + "/.cache/kestreldisk";
    if (instanceGone) {
      EXPECT_FALSE(fs::exists(caches + "/.kestreldiskserverinstance")) << "the instance file stayed";
      EXPECT_FALSE(fs::exists(caches + "/.kestreldiskserverinstance.sock")) << "the instance socket stayed";
    }
    EXPECT_TRUE(FilesIn(caches + "/CrashReporter").empty()) << "a crash log was written";
  }

 private:
  std::unique_ptr<TestRoot> root_;
  PeerProcess service_;
  int port_ = 0;
  std::string home_;
};

TEST_P(ExitTest, EndsWithStatusZeroAndLeavesNothing) {
  PeerProcess monitor;
  LaunchMonitor(monitor);
  GetParam().end(*this, monitor);
}

void QuitWithKeys(ExitTest& test, PeerProcess& monitor, const char* title, std::vector<std::string> keys) {
  const std::string window = test.AwaitWindow(monitor, title);
  ASSERT_FALSE(window.empty());
  test.ExpectCleanExit(monitor, test.EndBy(monitor, [&] { PressKeys(window, keys); }));
}

void QuitBySignal(ExitTest& test, PeerProcess& monitor, const char* title, int signal) {
  ASSERT_FALSE(test.AwaitWindow(monitor, title).empty());
  test.ExpectCleanExit(monitor, test.EndBy(monitor, [&] { monitor.Signal(signal); }));
}

// File > Quit through the keyboard: F10 opens the first menu, Up reaches its last item.
const std::vector<std::string> kFileQuit = {"Escape", "F10", "Up", "Return"};

const ExitCase kCases[] = {
    {"CtrlQ", true, false, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, {"ctrl+q"}); }},
    {"FileQuit", true, false, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, kFileQuit); }},
    {"WizardCancel", false, false, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kWizard, {"Escape"}); }},
    {"ObserverQuit", true, true, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, kFileQuit); }},
    {"Sigterm", true, false, [](ExitTest& t, PeerProcess& m) { QuitBySignal(t, m, kMainWindow, SIGTERM); }},
    {"SigtermInWizard", false, false, [](ExitTest& t, PeerProcess& m) { QuitBySignal(t, m, kWizard, SIGTERM); }},
    {"SecondLaunch", true, false,
     [](ExitTest& t, PeerProcess& first) {
       const std::string window = t.AwaitWindow(first, kMainWindow);
       ASSERT_FALSE(window.empty());
       // The second launch hands over to the first and ends; the first goes on.
       PeerProcess second;
       t.LaunchMonitor(second);
       t.ExpectCleanExit(second, second.Wait(int(std::chrono::milliseconds(kProgramStart).count())), false);
       EXPECT_EQ(first.Wait(0), -1) << first.Output();
       t.ExpectCleanExit(first, t.EndBy(first, [&] { PressKeys(window, {"ctrl+q"}); }));
     }},
};

INSTANTIATE_TEST_SUITE_P(MonitorExits, ExitTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
