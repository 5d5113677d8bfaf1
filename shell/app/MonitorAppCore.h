// The rules of the monitor's application object without its windows: the connection
// stage, the one-second tick, the service connection (its thread says "Hello" and polls;
// what it reports is handled here on the user-interface thread), the start-up with its
// error handling, Shutdown, SetStatus and the modal guard. The wx application
// (KestrelDiskMonitorApp) owns one through MonitorAppWindows and does what it asks
// through IMonitorAppWindows; tests drive it with a recording double. User-interface
// thread only, except the IServiceConnectionOwner calls, which the connection thread
// makes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "link/status/KDManagerMonitorData.h"
#include "shell/app/IMonitorMainWindow.h"
#include "shell/app/IMonitorPrompts.h"
#include "shell/app/MonitorConnectionRoad.h"
#include "shell/app/MonitorEventSink.h"
#include "shell/app/MonitorServiceConnection.h"

class GlobalConfig;
class KDManagerProxy;
class KestrelDiskManagerEvents;
class OSXCrashReporter;

// The application's own event types, as its logs name them (the toolkit's start at 10000).
enum MonitorAppEvent : int {
  kEventTick = 1,
  kEventQuit,
  kEventConnected,
  kEventConnectFailed,
  kEventShowConnector,
  kEventConnectorDone,
  kEventServiceOnline,
  kEventEventsPending,
  kEventConnectionLost,
  kEventTakenOver,
  kEventServiceEvent,  // work of a replayed service event (a drive mapped, a file trashed)
};

// What the rules ask of the windows and the toolkit.
class IMonitorAppWindows {
 public:
  virtual ~IMonitorAppWindows() = default;
  // Posts the show-connector event (its handler opens the relay connector window).
  virtual void PostShowConnector() = 0;
  virtual void DestroyConnector() = 0;
  // Posts a tick event.
  virtual void PostTick() = 0;
  // Runs work later on the user-interface thread (any thread may call it); a
  // KDException out of it is logged with the event type.
  virtual void Post(int event, std::function<void()> work) = 0;
  virtual bool HasMainWindow() const = 0;
  virtual void CreateMainWindow() = 0;
  virtual void DestroyMainWindow() = 0;
  // The main window's side of the application (null when none, or a plain frame).
  virtual IMonitorMainWindow* MainWindow() = 0;
  virtual void ShowMainWindow() {}
  virtual void StopTimer() = 0;
  virtual void ExitMainLoop() = 0;
  // The status item, when one exists, shows that state.
  virtual bool HasStatusItem() const = 0;
  virtual void SetStatusItemState(int state) = 0;
  virtual IMonitorPrompts& Prompts() = 0;
  // Modal dialogs whose loops run now.
  virtual bool ModalsOpen() const { return false; }
  // Ends every open modal dialog with cancel; refuseNew: new ones are answered cancel
  // until AllowModals.
  virtual void EndModals(bool refuseNew) { (void)refuseNew; }
  virtual void AllowModals() {}
  // Ends every open modal dialog (new ones refused) and runs `then` on a later event turn
  // once none runs any more; without open dialogs `then` runs at once.
  virtual void EndModalsThen(std::function<void()> then) {
    EndModals(true);
    then();
  }
  // Sets up the updater and runs its automatic check (a newer version is told).
  virtual void StartUpdater() {}
  // Stops the updater's checks and releases the updater (at shutdown and "Change Server").
  virtual void StopUpdater() {}
  // "Check for Updates...": starts a check off this thread; what it found is told to
  // the main window later.
  virtual void CheckForUpdatesNow() {}
  // The debug-log window (made with the main window, hidden until asked for).
  virtual bool HasDebugWindow() const { return false; }
  virtual void AppendDebugText(const CStr& text) { (void)text; }
  // Shows and raises it; verboseShown: its "Verbose logging" box is shown.
  virtual void ShowDebugWindow(bool verboseShown) { (void)verboseShown; }
  // The monitor's proxy as a URL ("" for none).
  virtual CStr ProxyURL() const { return CStr(); }
};

// What the command line asks of the start-up.
struct MonitorStartupOptions {
  int exitDelayMinutes = 0;
  bool startAllBackups = false;
  std::vector<CStr> startBackupNames;  // job names or GUIDs
  CStr settingsPath;                   // "" for the service's own
};

// What the main window of a user who is no administrator of the service (an observer)
// says: the service's admin group named when its "Hello" answer gave it.
CStr NotAnAdministratorText(const CStr& adminGroup);

class MonitorAppCore : public IMonitorApp, private IServiceConnectionOwner {
 public:
  // The toolkit's cancel result, answered by a modal dialog ended on exit.
  static constexpr int kCancelResult = 5101;
  static constexpr int kFastPollTicks = 5;
  // "Connection Lost" on the local road (the relay road names the login window).
  static constexpr char kLocalServiceLost[] =
      "The Kestrel Disk Server Edition service on this computer stopped or restarted.  The monitor connects to it "
      "again as soon as it runs.";
  static constexpr char kRemoteServiceLost[] =
      "The connection to the remote service has been lost.  You will be returned to the login window.";

  // events: where replayed events go; null: the application's own (MonitorEventSink).
  MonitorAppCore(IMonitorAppWindows& windows, LocalEndpoint endpoint, KestrelDiskManagerEvents* events);
  ~MonitorAppCore() override;
  MonitorAppCore(const MonitorAppCore&) = delete;
  MonitorAppCore& operator=(const MonitorAppCore&) = delete;

  void SetStartupOptions(MonitorStartupOptions options) { options_ = std::move(options); }
  // OnInit's part: the forced road from "connection.mode", the stage 1 and one tick.
  void Start(ConnectionMode mode, int role);
  // Creates and starts the crash reporter: after delaySeconds it sends the crash logs
  // written since its last scan to the report address (once per process).
  void StartCrashReporter(int delaySeconds);
  // The crash reporter's e-mail from the configuration's login, and the monitor's proxy
  // when one is set (then it scans at once).
  void ConfigureCrashReporter(const GlobalConfig& config);
  // Timer work (one tick); nothing while a tick runs or once exiting.
  void Tick();
  // The relay service panel installed the relay transport to the chosen service.
  void ConnectorDone(const CStr& serviceName);
  // The connector was cancelled or closed.
  void ConnectorCancelled();
  // exiting false: back to the relay connector ("Change Server").
  void Shutdown(bool exiting);
  // The link to the service was lost without a word from the connection (the main
  // window closed): back to stage 1, the local endpoint asked first.
  void ConnectionLost();
  // The link was lost: the main window closes once no modal dialog runs (each tick tries).
  bool ClosingFrame() const { return closingFrame_; }
  // Start-up failures are reported under this key and withdrawn with it once the
  // start-up went through.
  int StartupReportKey() const { return startupReportKey_; }
  // Runs a modal dialog unless exiting (then kCancelResult at once, nothing shown).
  int ShowModalDialog(const std::function<int()>& runModal) override;

  // ---- the service connection (user-interface thread)
  // Starts "Hello" unless connected, connecting or exiting.
  void Connect();
  // quiet: no "Connection Lost" box; force: also without a session.
  void DropServiceConnection(bool quiet, bool force);
  // Another client took the service over (found by a window's call): as when the
  // connection's poll finds it, the main window offers to reconnect.
  void ConnectionTakenOver();

  // ---- IMonitorApp
  KDManagerProxy* Manager() const override;
  ConnectionRoad Road() const override { return road_.Road(); }
  MonitorLinkState LinkState() const override;
  const CStr& SelectedServiceName() const override { return selectedServiceName_; }
  int Role() const override { return role_; }
  KDManagerMonitorData& MonitorData() override { return monitorData_; }
  void ResetLastLoggerTime() override { lastLoggerTime_.store(0); }
  void RequestFastPolling() override;
  void RequestReconnect() override { reconnectRequested_ = true; }
  void RequestQuit(bool force) override;
  void ChangeServer() override { Shutdown(false); }
  void SetStatus(int state) override;
  // Also the start-up's, and the configure dialog's "Remove Configuration".
  bool ResetConfiguration() override;
  bool RunSetupWizard() override;
  void SyncDebugControls() override;
  void CheckForUpdates() override;
  // The process's debug level, then the service's ("SetDebugLevel"; a failure is logged).
  void SetDebugLevel(int level);

  // Tests and the windows.
  void SetManager(std::unique_ptr<KDManagerProxy> proxy);
  std::shared_ptr<KDManagerProxy> SharedManager() const;
  int ConnectionStage() const { return connectionStage_; }
  const MonitorConnectionRoad& RoadState() const { return road_; }
  bool Exiting() const { return exiting_; }
  bool Connected() const { return connected_; }
  bool Connecting() const { return connecting_; }
  bool SessionReady() const override { return sessionReady_.load(); }
  bool StartupPending() const override { return startupPending_.load(); }
  int TakenOver() const { return takenOver_; }
  // The service takes this user for an observer: the main window only watches.
  bool Observer() const { return observer_; }
  int RecoveredErrors() const { return recoveredErrors_; }
  bool ConnectorShowing() const { return connectorShowing_; }
  int TickCount() const { return tickCount_; }
  KestrelDiskManagerEvents* Events() const { return events_; }
  MonitorEventSink& EventSink() { return eventSink_; }
  MonitorServiceConnection& ServiceConnection() { return connection_; }
  const CStr& Password() const { return password_; }

 private:
  void TickWork();
  void ShowServiceConnector();
  void StartConnection();
  void PromptForPassword();
  void StopConnectionThread();
  void RefreshMainWindow();
  // The service refused a call because this user is no administrator of it (97): the
  // main window goes on as an observer's. False for any other failure.
  bool ObserveWhenRefused(const KDException& e);
  // The observer's session: no start-up (it would call what the service refuses), the
  // main window in its observer form, the polls running.
  void StartObserving();
  // A call of the manager proxy found the link gone (any thread): handled as the poll
  // handles it, so a dialog's or the wizard's call ends the dialogs as the poll would.
  void OnProxyLinkFailure(const KDException& e);
  // The local volume's user and password from the service ("GetVolumeCredentials"), on
  // the local road only; false when it gives none.
  bool AskVolumeCredentials(CStr& user, CStr& password);
  // Each tick: asks whether the service is online; the first time it is, the updater
  // starts when the configuration enables update checks (never standalone).
  void StartUpdaterWhenAllowed();
  // Closes the main window after a lost link when no modal dialog runs any more: the
  // "Connection Lost" box, then back to the road choice.
  void CloseMainWindowWhenIdle();

  // Handlers of what the connection thread posts.
  void OnConnected();
  void OnConnectFailed(const KDException& e);
  void OnTakenOver();
  void OnConnectionLostEvent(bool quiet);
  void OnEventsPending();
  void OnServiceOnline();

  // The start-up (MonitorAppStartup.cpp).
  void OnConnectedStartup();
  bool LoadOrCreateConfiguration();
  bool LoadConfiguration(bool importEarlierSettings, bool firstAttempt, const char* path, bool& cancelled);
  std::unique_ptr<GlobalConfig> GetDefaultConfiguration();
  bool ContinueStartup();
  void StartNamedBackups();

  // ---- IServiceConnectionOwner (connection thread)
  void PostConnected() override;
  void PostConnectFailed(const KDException& e) override;
  void PostEventsPending() override;
  void PostServiceOnline() override;
  void PostTakenOver() override;
  void PostLinkDropped() override;
  std::shared_ptr<KDManagerProxy> PollProxy() override { return SharedManager(); }
  std::atomic<int64_t>& LastLoggerTime() override { return lastLoggerTime_; }

  IMonitorAppWindows& windows_;
  MonitorEventSink eventSink_;
  KestrelDiskManagerEvents* const events_;
  MonitorConnectionRoad road_;
  ConnectionMode mode_ = ConnectionMode::kAuto;
  MonitorStartupOptions options_;
  KDManagerMonitorData monitorData_;
  std::atomic<int64_t> lastLoggerTime_{0};
  mutable std::mutex proxyLock_;
  std::shared_ptr<KDManagerProxy> managerProxy_;  // guarded by proxyLock_
  CStr selectedServiceName_;
  CStr password_;  // sent with "Hello"
  int role_ = 2;
  int connectionStage_ = 0;
  int tickCount_ = 0;
  int lastStatus_ = 0;
  int fastPollTicks_ = 0;
  int takenOver_ = 0;
  int recoveredErrors_ = 0;
  bool tickRunning_ = false;
  bool exiting_ = false;
  bool connectorShowing_ = false;
  bool askLocalFirst_ = true;  // cleared by "Change Server"
  bool connected_ = false;
  bool everConnected_ = false;
  bool connecting_ = false;
  bool connectBlocked_ = false;
  bool passwordRequired_ = false;
  bool reconnectRequested_ = false;
  bool wizardRunning_ = false;
  bool observer_ = false;         // the last "Hello" or a refusal said so
  bool endingTakenOver_ = false;  // a take-over ends the open modals; none open meanwhile
  bool shutdownWaiting_ = false;  // Shutdown(true) waits for the open modals to end
  int startupReportKey_ = 0;
  bool updaterStarted_ = false;
  bool closingFrame_ = false;    // the link was lost; the main window closes when idle
  bool lostBoxPending_ = false;  // "Connection Lost" is shown before it closes
  std::atomic<bool> sessionReady_{false};
  std::atomic<bool> startupPending_{false};
  std::unique_ptr<OSXCrashReporter> crashReporter_;  // its thread stops with it
  // Last: its thread uses the members above and is stopped before they go.
  MonitorServiceConnection connection_;
};
