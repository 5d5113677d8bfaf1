// What the monitor's application object and its main window ask of each other. The
// application owns the status snapshot (its service-connection thread fills it on every
// poll) and the link state; the main window shows them once per timer tick and holds the
// error list. User-interface thread unless a line says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/base/CStr.h"
#include "shell/app/MonitorConnectionRoad.h"

class BackupThreadSearchData;
class DeletedFileList;
class GlobalConfig;
class KDException;
class KDManagerMonitorData;
class KDManagerProxy;
class wxWindow;

// The application's link values the main window shows.
struct MonitorLinkState {
  bool connected = false;      // the service answered "Hello" on the current link
  bool everConnected = false;  // some "Hello" succeeded since the process started
  bool sessionReady = false;   // the manager handle is held
  int takenOver = 0;           // 1: another client took the service over
  bool stalled = false;        // polling, and the last poll began more than interval + 10 s ago
};

class IMonitorMainWindow {
 public:
  virtual ~IMonitorMainWindow() = default;

  // The window itself (the parent of the application's dialogs).
  virtual wxWindow* Window() = 0;
  // Once per timer tick while the window exists, after the newest poll filled the
  // snapshot (read it under data.lock). A KDException carrying xBadObjectHandle (110)
  // marks the link as taken over; the application then calls Refresh once more.
  virtual void Refresh(KDManagerMonitorData& data, const MonitorLinkState& link) = 0;
  // The link was lost or another client took the service over (link tells which): end
  // an open modal dialog with the cancel result and forget what the snapshot showed.
  virtual void ConnectionStateChanged(const MonitorLinkState& link) = 0;
  // The service's configuration, new or changed; the window owns it.
  virtual void UpdateConfig(std::unique_ptr<GlobalConfig> configuration) = 0;
  // The error list. Any thread: the window guards its list and redraws on its own thread.
  // type 0 information, 1 warning, 2 error; text is the heading (UTF-8).
  virtual void AddException(int type, const KDException& e, const CStr& text) = 0;
  // Removes the entries reported under that key.
  virtual void ClearException(int reportKey) = 0;
  // A backup search finished; the window owns both lists.
  virtual void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                int backupJobID, int notifyParam) = 0;
  // The service asks for the configure dialog at its settings page.
  virtual void ShowConfiguration() = 0;
  // Quit once background work has been idle this long (0: never).
  virtual void SetExitDelay(int64_t seconds) = 0;
  // Open the restore of that online disk at the next configuration update.
  virtual void SetPendingRestore(int bucketID) = 0;
  // Asked before the application quits: false when the user keeps it running (force
  // false skips nothing the window asks). Once true, the window's modal dialogs end.
  virtual bool CanClose(bool force) = 0;
  // The service takes this user for an observer: the window shows its state with the
  // notice (UTF-8) and offers no command the service would refuse.
  virtual void ShowAsObserver(const CStr& notice) { (void)notice; }
};

// What the main window may ask of the application.
class IMonitorApp {
 public:
  virtual ~IMonitorApp() = default;

  // The manager proxy; null while no session is held.
  virtual KDManagerProxy* Manager() const = 0;
  // How the service is reached (local endpoint or relay).
  virtual ConnectionRoad Road() const = 0;
  virtual MonitorLinkState LinkState() const = 0;
  // The service in use (the relay service's name, or this computer's).
  virtual const CStr& SelectedServiceName() const = 0;
  // 2 monitor, 3 standalone.
  virtual int Role() const = 0;
  // The snapshot the polls fill (read and write under its lock).
  virtual KDManagerMonitorData& MonitorData() = 0;
  // The next poll asks for the newest backup-log entry again.
  virtual void ResetLastLoggerTime() = 0;
  // After a command that changes the service's state: poll every 500 ms for five ticks.
  virtual void RequestFastPolling() = 0;
  // After a take-over: the next tick says "Hello" again.
  virtual void RequestReconnect() = 0;
  // Ends the application unless the main window refuses to close (CanClose(force)).
  virtual void RequestQuit(bool force) = 0;
  // "Change Server": back to the relay connector.
  virtual void ChangeServer() = 0;
  // The status item's state: 1 normal, 2 error pending, 3 active, 4 offline, 5 connecting.
  virtual void SetStatus(int state) = 0;
  // Every modal dialog goes through here: the cancel result at once while exiting.
  virtual int ShowModalDialog(const std::function<int()>& runModal) = 0;
  // Sets the service's configuration back to the default one (or clears it without a
  // session); false when that failed (the failure was shown).
  virtual bool ResetConfiguration() = 0;
  // The first-time setup wizard over the current configuration; true when it finished
  // (the start-up then continues). Cancelled, it deletes the configuration and ends the
  // application.
  virtual bool RunSetupWizard() = 0;
  // "View Debug Log": the debug-log window, its controls set from the configuration, shown.
  virtual void SyncDebugControls() {}
  // "Check for Updates...": checks now and says what it found.
  virtual void CheckForUpdates() {}
};
