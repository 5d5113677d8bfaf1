// The real monitor program and a real service process under a test root, as a person
// uses them: windows found by title and driven by keys (xdotool) on an X display (this
// program's Xvfb, or one the test names), and the program's end checked as a person would
// want it: status 0, nothing from the sanitizers, no crash log, no instance file left.
// Header only; the test program's main thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "link/host/KDService.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace monitor_session {

namespace fs = std::filesystem;

constexpr auto kProgramStart = std::chrono::seconds(120);  // an ASan program on a loaded machine
constexpr uid_t kObserverUid = 65534;                      // "nobody": no administrator

inline std::string Program() { return TestBinaryDir() + "/shell/kestreldiskmonitor"; }

// xdotool with these arguments on that display ("" for this program's): its output,
// empty when it failed (no such window).
inline std::string Xdotool(const std::vector<std::string>& arguments, const std::string& display = "") {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PeerProcess tool;
  tool.Launch(argv, display.empty() ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY=" + display});
  const int status = tool.Wait(60000);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return tool.Output();
}

// The newest visible window whose title matches, "" while none shows.
inline std::string FindWindow(const std::string& title, const std::string& display = "") {
  const std::string found = Xdotool({"search", "--onlyvisible", "--name", title}, display);
  if (found.empty()) return {};
  std::string last = found.substr(0, found.find_last_not_of('\n') + 1);
  return last.substr(last.find_last_of('\n') + 1);
}

// Keys as a person types them into the window: the pointer over it (no window manager
// here: the keyboard follows the pointer), then the keys.
inline void PressKeys(const std::string& window, const std::vector<std::string>& keys,
                      const std::string& display = "") {
  Xdotool({"mousemove", "--window", window, "40", "120"}, display);
  for (const std::string& key : keys) Xdotool({"key", "--clearmodifiers", key}, display);
}

// A click at that place of the window.
inline void ClickIn(const std::string& window, int x, int y, const std::string& display = "") {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}, display);
}

// Where the window is on its screen; nothing when it is gone.
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};
inline std::optional<WindowRect> RectOf(const std::string& window, const std::string& display = "") {
  const std::string text = Xdotool({"getwindowgeometry", "--shell", window}, display);
  if (text.empty()) return std::nullopt;
  WindowRect r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = value;
    if (key == "Y") r.y = value;
    if (key == "WIDTH") r.width = value;
    if (key == "HEIGHT") r.height = value;
  }
  return r;
}

// Lines of the sanitizers, or of a crash, in the program's output.
inline std::string SanitizerLines(const std::string& output) {
  std::string found;
  for (const char* mark :
       {"AddressSanitizer", "LeakSanitizer", "runtime error:", "SUMMARY:", "double free", "Segmentation fault"}) {
    if (output.find(mark) != std::string::npos) found += std::string(mark) + "; ";
  }
  return found;
}

// Asks until the condition holds or kProgramStart has passed (a hung program).
inline bool Until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kProgramStart;
  while (std::chrono::steady_clock::now() < deadline)
    if (condition()) return true;
  return condition();
}

inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path().filename().string());
  return files;
}

// What the session's service is.
struct SessionOptions {
  bool configured = true;  // the service has a configuration (else the setup wizard opens)
  bool online = false;     // the online check answers (else every host is a closed port)
  bool observer = false;   // the monitor runs as a user the service lets only watch
  bool service = true;     // a service runs at all
};

class MonitorSession {
 public:
  // Sets the root up and starts the service; ASSERTs inside (check HasFatalFailure).
  void Start(const SessionOptions& options) {
    options_ = options;
    root_ = std::make_unique<TestRoot>();
    // Another user's monitor reaches its folders and the service's socket through the root.
    chmod(root_->Path().c_str(), 0711);
    const std::string settings = root_->Path() + "/var/lib/kestreldisk";
    fs::create_directories(settings);
    chmod(settings.c_str(), 0755);
    // Every other host on a closed port of this computer: nothing leaves it.
    const int closed = FreeLoopbackPort();
    if (options.online) check_ = std::make_unique<OnlineCheckStandin>();
    {
      std::ofstream conf(settings + "/service.conf");
      conf << "onlineCheckURL = " << (check_ ? check_->URL() : "http://127.0.0.1:" + std::to_string(closed)) << "\n"
           << "webServicesHost = 127.0.0.1:" << closed << "\n"
           << "notificationHost = 127.0.0.1:" << closed << "\n";
    }
    chmod((settings + "/service.conf").c_str(), 0600);
    if (options.configured) {
      GlobalConfig config;
      config.cacheDirectory.Set((root_->Path() + "/cache/").c_str());
      SaveSettingsFile(kServiceSettingsFileName, config, 0);
    }
    port_ = FreeLoopbackPort();
    // The monitor's per-user folders under the root.
    home_ = root_->Path() + "/home/tester";
    fs::create_directories(home_ + "/.cache");
    fs::create_directories(home_ + "/.config");
    if (options.observer) {
      chmod((root_->Path() + "/home").c_str(), 0755);
      for (const auto& entry : fs::recursive_directory_iterator(home_))
        chown(entry.path().c_str(), kObserverUid, kObserverUid);
      chown(home_.c_str(), kObserverUid, kObserverUid);
    }
    if (!options.service) return;
    service_.Launch({Program(), "--service", "--servicePort=" + std::to_string(port_)});
    const std::string socket = settings + "/service.sock";
    ASSERT_TRUE(Eventually([&] { return KDService::IsServiceRunning(port_) && fs::exists(socket); }, kProgramStart))
        << service_.Output();
    chmod(socket.c_str(), 0777);
  }

  // Ends the service (when one runs).
  void Stop() {
    if (service_.Pid() > 0 && service_.Signal(SIGTERM)) service_.Wait(60000);
    service_.Stop();
  }
  ~MonitorSession() { Stop(); }

  // Starts the monitor of this session (as the observer when asked); env: more variables
  // of its environment (its DISPLAY, GDK_SCALE).
  void LaunchMonitor(PeerProcess& monitor, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv;
    if (options_.observer) {
      const std::string id = std::to_string(kObserverUid);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.push_back(Program());
    argv.push_back("--servicePort=" + std::to_string(port_));
    monitor.Launch(argv, env);
  }

  // Waits until a window with that title shows, while the monitor runs; its id.
  std::string AwaitWindow(PeerProcess& monitor, const std::string& title, const std::string& display = "") {
    std::string window;
    bool ended = false;
    // Asked again each time the monitor has had a moment (each question is a process).
    Until([&] { return (ended = monitor.Wait(100) != -1) || !(window = FindWindow(title, display)).empty(); });
    EXPECT_FALSE(ended) << "the monitor ended before \"" << title << "\" showed: " << monitor.Output();
    EXPECT_FALSE(window.empty()) << "no window \"" << title << "\": " << monitor.Output();
    return window;
  }

  // Repeats the action until a window with that title shows (a key pressed before the
  // window took the keyboard is lost); its id.
  std::string OpenWindow(PeerProcess& monitor, const std::string& title, const std::function<void()>& action,
                         const std::string& display = "") {
    std::string window;
    bool ended = false;
    Until([&] {
      action();
      for (int i = 0; i < 20 && window.empty() && !ended; i++)
        ended = monitor.Wait(100) != -1 || !(window = FindWindow(title, display)).empty();
      return ended || !window.empty();
    });
    ended = ended && window.empty();
    EXPECT_FALSE(ended) << "the monitor ended before \"" << title << "\" showed: " << monitor.Output();
    EXPECT_FALSE(window.empty()) << "no window \"" << title << "\": " << monitor.Output();
    return window;
  }

  // Repeats the action until the monitor ends; its wait status.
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
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    }
    EXPECT_EQ(SanitizerLines(output), "") << output;
    const std::string caches = home_ + "/.cache/kestreldisk";
    if (instanceGone) {
      EXPECT_FALSE(fs::exists(caches + "/.kestreldiskserverinstance")) << "the instance file stayed";
      EXPECT_FALSE(fs::exists(caches + "/.kestreldiskserverinstance.sock")) << "the instance socket stayed";
    }
    EXPECT_TRUE(FilesIn(caches + "/CrashReporter").empty()) << "a crash log was written";
  }

  const std::string& Home() const { return home_; }
  const std::string& RootPath() const { return root_->Path(); }
  int Port() const { return port_; }

 private:
  SessionOptions options_;
  std::unique_ptr<TestRoot> root_;
  std::unique_ptr<OnlineCheckStandin> check_;
  PeerProcess service_;
  int port_ = 0;
  std::string home_;
};

}  // namespace monitor_session
