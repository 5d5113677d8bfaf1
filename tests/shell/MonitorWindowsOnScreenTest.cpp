// kd-test-labels: gui;slow
// kd-test-split: *EveryWindow*/1024x768;*EveryWindow*/1024x768Scale2;*SetupWizard*/1024x768
// Every top-level window of the real monitor opens wholly on a small screen: the program
// on an Xvfb screen of its own (1024x768, and 1024x768 points at GDK_SCALE=2), its
// windows opened by keys as a person opens them, each one's rectangle read back from the
// X server. Sizes and places stored on a larger screen come back inside this one. At
// 1024x768 the main window once opened at 452,397 761x375 (past the right and the bottom
// edge), the observer's window 190 px past the right edge, and "Connection Lost" at y
// 689..787.
#include <signal.h>

#include <string>
#include <vector>

#include "monitor/settings/KDMSettingsNames.h"
#include "shell/desktop/KDUserDefaults.h"
#include "tests/shell/MonitorSession.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/XvfbDisplay.h"

namespace {

using namespace monitor_session;

struct Screen {
  const char* name;
  int width;  // pixels of the X screen
  int height;
  int scale;  // GDK_SCALE
};

void PrintTo(const Screen& s, std::ostream* out) { *out << s.name; }

class WindowsOnScreenTest : public testing::TestWithParam<Screen> {
 protected:
  // Its clients come and go (xdotool, the monitor): the server stays until the test ends.
  void SetUp() override { display_ = xvfb_.StartScreen(GetParam().width, GetParam().height, 10000, false); }

  std::vector<std::string> MonitorEnv() const {
    return {"DISPLAY=" + display_, "GDK_SCALE=" + std::to_string(GetParam().scale)};
  }

  // The window shows wholly on the screen.
  void ExpectOnScreen(const std::string& what, const std::string& window) {
    ASSERT_FALSE(window.empty()) << what;
    const std::optional<WindowRect> r = RectOf(window, display_);
    ASSERT_TRUE(r) << what;
    SCOPED_TRACE(what + " at " + std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) +
                 "x" + std::to_string(r->height));
    EXPECT_GE(r->x, 0);
    EXPECT_GE(r->y, 0);
    EXPECT_LE(r->x + r->width, GetParam().width);
    EXPECT_LE(r->y + r->height, GetParam().height);
    EXPECT_GT(r->width, 0);
    EXPECT_GT(r->height, 0);
  }

  // Opens a window by keys typed into another one, checks it, and closes it by keys.
  void CheckWindow(PeerProcess& monitor, const std::string& from, const std::vector<std::string>& open,
                   const std::string& title, const std::vector<std::string>& close) {
    SCOPED_TRACE(title);
    const std::string window = session_.OpenWindow(
        monitor, title, [&] { PressKeys(from, open, display_); }, display_);
    ExpectOnScreen(title, window);
    if (close.empty()) return;
    Until([&] {
      PressKeys(window, close, display_);
      for (int i = 0; i < 20; i++)
        if (FindWindow(title, display_).empty()) return true;
      return false;
    });
  }

  XvfbDisplay xvfb_;
  std::string display_;
  MonitorSession session_;
};

TEST_P(WindowsOnScreenTest, EveryWindowOpensWhollyOnTheScreen) {
  session_.Start(SessionOptions{true, true, false, true});
  ASSERT_FALSE(HasFatalFailure());
  // Sizes and places stored on a larger screen.
  SaveMonitorDefaults({{"monitor.size", "1500,1000"},
                       {"monitor.position", "900,700"},
                       {"config2.size", "1400,1100"},
                       {"config2.position", "700,500"},
                       {"logviewer.size", "1300,900"},
                       {"logviewer.position", "1000,800"}});
  PeerProcess monitor;
  session_.LaunchMonitor(monitor, MonitorEnv());
  const std::string main = session_.AwaitWindow(monitor, "Activity Monitor", display_);
  ExpectOnScreen("the main window", main);
  // Configure (Ctrl+,), closed by Escape.
  CheckWindow(monitor, main, {"ctrl+comma"}, "Server Edition Configuration$", {"Escape"});
  // Help > About... (the last menu's last item), closed by Escape.
  CheckWindow(monitor, main, {"Escape", "F10", "Left", "Up", "Return"}, "^About Kestrel Disk Server Edition$",
              {"Escape"});
  // Logs > View Backup History... (the menu before Help, its second item).
  CheckWindow(monitor, main, {"Escape", "F10", "Left", "Left", "Down", "Down", "Return"}, "Backup History$",
              {"Escape"});
  // Help > View Debug Log (a window of its own, no parent).
  CheckWindow(monitor, main, {"Escape", "F10", "Left", "Up", "Up", "Up", "Return"}, "Debug Log$", {});
  // The service goes: "Connection Lost", then the question that it is not running.
  session_.Stop();
  const std::string lost = session_.AwaitWindow(monitor, "^Connection Lost$", display_);
  ExpectOnScreen("Connection Lost", lost);
  const std::string notRunning = session_.OpenWindow(
      monitor, "^Service Not Running$", [&] { PressKeys(lost, {"Return"}, display_); }, display_);
  ExpectOnScreen("Service Not Running", notRunning);
  session_.ExpectCleanExit(monitor, session_.EndBy(monitor, [&] { monitor.Signal(SIGTERM); }));
}

// The first-time setup of a service without a configuration.
TEST_P(WindowsOnScreenTest, TheSetupWizardOpensWhollyOnTheScreen) {
  session_.Start(SessionOptions{false, false, false, true});
  ASSERT_FALSE(HasFatalFailure());
  PeerProcess monitor;
  session_.LaunchMonitor(monitor, MonitorEnv());
  ExpectOnScreen("the setup wizard", session_.AwaitWindow(monitor, "First Time Setup$", display_));
  session_.ExpectCleanExit(monitor, session_.EndBy(monitor, [&] { monitor.Signal(SIGTERM); }));
}

const Screen kScreens[] = {
    {"1024x768", 1024, 768, 1},
    {"1024x768Scale2", 2048, 1536, 2},
};

INSTANTIATE_TEST_SUITE_P(Screens, WindowsOnScreenTest, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
