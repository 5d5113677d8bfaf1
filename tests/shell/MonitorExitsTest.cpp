// kd-test-labels: gui;slow
// kd-test-split: */CtrlQ:*/FileQuit:*/Wiz*;*/Obs*:*/Sigterm*;*/SecondLaunch;*/StackedC*;*/StackedSig*;*/Tray*
// The monitor program from its start to each way out, as a person ends it: the real
// executable on this program's Xvfb display against a real service process under a test
// root, driven by keys and signals (xdotool). Every way out ends with exit status 0,
// nothing from the sanitizers, no crash log, and neither the instance socket nor the
// instance file left behind; also with two modal dialogs stacked (Configure, then
// "Create an Online Disk"), which once left SIGTERM wedged in the configure dialog's loop
// with both dialogs gone from the screen.
#include <signal.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/settings/KDMSettingsNames.h"
#include "shell/desktop/KDUserDefaults.h"
#include "tests/shell/MonitorSession.h"
#include "tests/support/gui/GuiTest.h"

namespace {

using namespace monitor_session;

const char kMainWindow[] = "Activity Monitor";
const char kWizard[] = "First Time Setup$";
const char kConfigure[] = "Server Edition Configuration$";
const char kAddDiskWizard[] = "^Create an Online Disk$";

class ExitTest;

struct ExitCase {
  const char* name;
  SessionOptions session;
  // Waits for what the user sees first and ends the monitor as the user would.
  std::function<void(ExitTest&, PeerProcess& monitor)> end;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitTest : public testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    if (GetParam().session.observer && geteuid() != 0)
      GTEST_SKIP() << "the observer's monitor runs as another user: needs root";
    session.Start(GetParam().session);
  }
  void TearDown() override {
    if (tray_.Pid() > 0) tray_.Stop();
    session.Stop();
  }

 public:
  // A system tray on the display (trayer) and the monitor's status item switched on: the
  // tray's menu is a way out too. False when no tray program is installed.
  bool StartTray() {
    if (access("/usr/bin/trayer", X_OK) != 0) return false;
    // At the bottom right, where no window of the monitor covers it (there is no window
    // manager to keep a dock above the windows).
    tray_.Launch({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                  "--SetDockType", "false", "--expand", "false"});
    SaveMonitorDefaults({{monitor_settings::kShowStatusBar, "1"}});
    return true;
  }
  // The tray's window, where the status item's icon is docked.
  std::string TrayWindow() { return FindWindow("^panel$"); }

  MonitorSession session;

 private:
  PeerProcess tray_;
};

TEST_P(ExitTest, EndsWithStatusZeroAndLeavesNothing) {
  PeerProcess monitor;
  session.LaunchMonitor(monitor);
  GetParam().end(*this, monitor);
}

void QuitWithKeys(ExitTest& test, PeerProcess& monitor, const char* title, std::vector<std::string> keys) {
  const std::string window = test.session.AwaitWindow(monitor, title);
  ASSERT_FALSE(window.empty());
  test.session.ExpectCleanExit(monitor, test.session.EndBy(monitor, [&] { PressKeys(window, keys); }));
}

void QuitBySignal(ExitTest& test, PeerProcess& monitor, const char* title, int signal) {
  ASSERT_FALSE(test.session.AwaitWindow(monitor, title).empty());
  test.session.ExpectCleanExit(monitor, test.session.EndBy(monitor, [&] { monitor.Signal(signal); }));
}

// File > Quit through the keyboard: F10 opens the first menu, Up reaches its last item.
const std::vector<std::string> kFileQuit = {"Escape", "F10", "Up", "Return"};

// Configure (Ctrl+,), then in it "Create an online disk..." (the tree's last item) and its
// button (Alt+D): two modal dialogs, one over the other. The wizard's window.
std::string OpenStackedDialogs(ExitTest& test, PeerProcess& monitor) {
  const std::string main = test.session.AwaitWindow(monitor, kMainWindow);
  if (main.empty()) return {};
  const std::string configure = test.session.OpenWindow(monitor, kConfigure, [&] { PressKeys(main, {"ctrl+comma"}); });
  if (configure.empty()) return {};
  // A click into the tree's empty room gives it the keyboard; End selects its last item.
  return test.session.OpenWindow(monitor, kAddDiskWizard, [&] {
    ClickIn(configure, 100, 300);
    PressKeys(configure, {"End", "alt+d"});
  });
}

// Two dialogs stacked, then the way out.
void QuitStacked(ExitTest& test, PeerProcess& monitor, const std::function<void(const std::string& wizard)>& quit) {
  const std::string wizard = OpenStackedDialogs(test, monitor);
  ASSERT_FALSE(wizard.empty());
  test.session.ExpectCleanExit(monitor, test.session.EndBy(monitor, [&] { quit(wizard); }));
}

const SessionOptions kConfigured{true, false, false, true};
const SessionOptions kUnconfigured{false, false, false, true};
const SessionOptions kObserver{true, false, true, true};
const SessionOptions kOnline{true, true, false, true};  // the disk menus and "Create an online disk..."

const ExitCase kCases[] = {
    {"CtrlQ", kConfigured, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, {"ctrl+q"}); }},
    {"FileQuit", kConfigured, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, kFileQuit); }},
    {"WizardCancel", kUnconfigured, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kWizard, {"Escape"}); }},
    {"ObserverQuit", kObserver, [](ExitTest& t, PeerProcess& m) { QuitWithKeys(t, m, kMainWindow, kFileQuit); }},
    {"Sigterm", kConfigured, [](ExitTest& t, PeerProcess& m) { QuitBySignal(t, m, kMainWindow, SIGTERM); }},
    {"SigtermInWizard", kUnconfigured, [](ExitTest& t, PeerProcess& m) { QuitBySignal(t, m, kWizard, SIGTERM); }},
    {"SecondLaunch", kConfigured,
     [](ExitTest& t, PeerProcess& first) {
       const std::string window = t.session.AwaitWindow(first, kMainWindow);
       ASSERT_FALSE(window.empty());
       // The second launch hands over to the first and ends; the first goes on.
       PeerProcess second;
       t.session.LaunchMonitor(second);
       t.session.ExpectCleanExit(second, second.Wait(int(std::chrono::milliseconds(kProgramStart).count())), false);
       EXPECT_EQ(first.Wait(0), -1) << first.Output();
       t.session.ExpectCleanExit(first, t.session.EndBy(first, [&] { PressKeys(window, {"ctrl+q"}); }));
     }},
    // Two modal dialogs stacked: every way out reaches through both. (The first menu's
    // Quit is not reachable while a dialog is open: the main window takes no input then;
    // Ctrl+Q is.)
    {"StackedCtrlQ", kOnline,
     [](ExitTest& t, PeerProcess& m) {
       QuitStacked(t, m, [](const std::string& wizard) { PressKeys(wizard, {"ctrl+q"}); });
     }},
    {"StackedSigterm", kOnline,
     [](ExitTest& t, PeerProcess& m) { QuitStacked(t, m, [&](const std::string&) { m.Signal(SIGTERM); }); }},
    {"StackedSigint", kOnline,
     [](ExitTest& t, PeerProcess& m) { QuitStacked(t, m, [&](const std::string&) { m.Signal(SIGINT); }); }},
    // The status item's Quit (its menu: the right button on its icon, then its last
    // item). While a dialog of the monitor is modal the toolkit's grab keeps clicks from
    // the icon, so the tray is a way out from the main window; its Quit runs what SIGTERM
    // runs, which the stacked cases above take through both dialogs.
    {"TrayQuit", kConfigured,
     [](ExitTest& t, PeerProcess& m) {
       if (!t.StartTray()) GTEST_SKIP() << "no tray program (trayer) installed";
       ASSERT_FALSE(t.session.AwaitWindow(m, kMainWindow).empty());
       t.session.ExpectCleanExit(m, t.session.EndBy(m, [&] {
         const std::string tray = t.TrayWindow();
         if (tray.empty()) return;
         Xdotool({"windowraise", tray});
         Xdotool({"mousemove", "--window", tray, "10", "10", "click", "3"});
         Xdotool({"key", "--clearmodifiers", "Up"});
         Xdotool({"key", "--clearmodifiers", "Return"});
       }));
     }},
    {"StackedSecondLaunch", kOnline,
     [](ExitTest& t, PeerProcess& first) {
       const std::string wizard = OpenStackedDialogs(t, first);
       ASSERT_FALSE(wizard.empty());
       // The second launch ends at once; the first keeps its dialogs and still quits.
       PeerProcess second;
       t.session.LaunchMonitor(second);
       t.session.ExpectCleanExit(second, second.Wait(int(std::chrono::milliseconds(kProgramStart).count())), false);
       EXPECT_EQ(first.Wait(0), -1) << first.Output();
       EXPECT_FALSE(FindWindow(kAddDiskWizard).empty()) << "the dialogs went with the second launch";
       t.session.ExpectCleanExit(first, t.session.EndBy(first, [&] { PressKeys(wizard, {"ctrl+q"}); }));
     }},
};

INSTANTIATE_TEST_SUITE_P(MonitorExits, ExitTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
