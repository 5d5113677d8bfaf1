// The main window's refresh rules without windows: from the application's link values
// and the snapshot's flags, which notice rows show, which status-icon state is sent,
// when menus and toolbar are enabled (once per change) and when an idle monitor asks to
// quit. The window applies the result. What reaches the desktop's notifications is
// DesktopNotices' to decide. User-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the application tells the window about its link to the service.
struct LinkState {
  bool connected = false;      // the service answered "Hello" on the current link
  bool everConnected = false;  // some "Hello" succeeded since the monitor started
  bool sessionReady = false;   // the manager handle is held
  int takenOver = 0;           // 1: another client took the service over
  bool stalled = false;        // the connection thread's last poll began too long ago
};

// Status-icon states.
namespace status_icon {
constexpr int kNormal = 1;
constexpr int kError = 2;
constexpr int kActive = 3;
constexpr int kOffline = 4;
constexpr int kConnecting = 5;
}  // namespace status_icon

// A desktop notification: its title, its text, and a name that tells its kind apart
// ("Backup Failed"); the name is not shown.
struct Notification {
  std::string title;
  std::string text;
  std::string name;
  bool operator==(const Notification&) const = default;
};

struct RowVisibility {
  bool connecting = false;
  bool displaced = false;
  bool stalled = false;
  bool backupInfo = false;
  bool operator==(const RowVisibility&) const = default;
};

RowVisibility WantedRows(const LinkState& link);

class MainWindowStatus {
 public:
  // What one tick asks of the window.
  struct Tick {
    RowVisibility rows;
    bool pulseStalledGauge = false;
    bool linkUsable = false;   // connected and sessionReady
    bool configured = false;   // ... and the service has a configuration
    int iconState = 0;         // 0: none sent this tick
    bool showOffline = false;  // offline row shown (with menus and tools disabled)
    bool showOnline = false;   // offline row hidden (with menus and tools enabled)
    bool requestFastPolling = false;
    bool requestQuit = false;
    bool updateBackupInfo = false;
  };

  // isActive: what the operation panels' update answered (the snapshot's isActive).
  Tick Update(const LinkState& link, bool isConfigured, bool isOnline, bool isActive, int64_t now);

  void SetExitDelaySeconds(int seconds) { exitDelay_ = seconds; }
  // A failed backup or an error came: once no activity shows, the icon shows the error
  // state until the user has seen it (FailureSeen).
  void FailureArrived() { unseenFailure_ = true; }
  void FailureSeen() { unseenFailure_ = false; }
  bool UnseenFailure() const { return unseenFailure_; }
  bool OnlineShown() const { return onlineShown_; }
  bool BackgroundActive() const { return backgroundActive_; }
  int64_t IdleSince() const { return idleSince_; }

 private:
  bool onlineShown_ = true;
  bool backgroundActive_ = false;
  bool unseenFailure_ = false;
  int64_t idleSince_ = 0;
  int exitDelay_ = 0;
};

// The window's title for the configuration's computer name.
std::string MainWindowTitle(bool standalone, const std::string& computerName);
