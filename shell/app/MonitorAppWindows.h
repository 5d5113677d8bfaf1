// The windows and the timer of the monitor's application object: the rules
// (MonitorAppCore), the one-second timer (id 10076), the relay connector window and the
// main window (a plain frame until the main window lands). Its own events are posted
// queued (CallAfter) and handled on the user-interface thread, where everything here
// runs. The toolkit application (KestrelDiskMonitorApp) owns one; tests make their own.
#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>

#include "config/ConfigSections.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "shell/app/MonitorAppCore.h"
#include "shell/app/MonitorPrompts.h"

class ECCKeyManager;
class KDMBackupSelectionDialog;
class UpdateCheckThread;
struct UpdateCheckOutcome;
class KDGatewayConnection;
class MonitorMainFrame;
class wxDialog;
struct WizardRelayAccount;

class MonitorAppWindows : public wxEvtHandler, public IMonitorAppWindows {
 public:
  static constexpr int kTimerId = 10076;
  static constexpr int kMainFrameId = 10048;
  static constexpr char kMainTitle[] = "Kestrel Disk Server Edition Activity Monitor";

  // Makes the relay connector window (no parent). Without one: KDMGatewayConnector over
  // the application's relay connection and proxy settings, shown once its network check
  // passed (its "Exit" ends the application), whose service panel installs the relay
  // transport and then tells the application.
  using ConnectorFactory = std::function<wxTopLevelWindow*(MonitorAppWindows& app)>;
  // Makes the main window: a frame (no parent, owned through the toolkit) with the given
  // id and title, and its side of the application (may be null). Without one: the
  // monitor's main window (MonitorMainFrame).
  struct MainWindowParts {
    wxFrame* frame = nullptr;
    IMonitorMainWindow* window = nullptr;
  };
  using MainWindowFactory = std::function<MainWindowParts(IMonitorApp& app, int id, const wxString& title)>;

  explicit MonitorAppWindows(LocalEndpoint endpoint = DefaultLocalEndpoint());
  // Closes what CloseWindows has not closed yet.
  ~MonitorAppWindows() override;
  MonitorAppWindows(const MonitorAppWindows&) = delete;
  MonitorAppWindows& operator=(const MonitorAppWindows&) = delete;

  // The first tick at once, then the timer (unless that tick ended the application).
  void Start(ConnectionMode mode, int role);
  // The end of the application, while the toolkit still runs: the timer, the updater
  // and the service connection stop, and the windows go (the main window first: it uses
  // this object's settings and core). A window the toolkit destroyed already (its own
  // clean-up deletes every top-level window left) is not touched again.
  void CloseWindows();

  void SetConnectorFactory(ConnectorFactory factory) { connectorFactory_ = std::move(factory); }
  void SetMainWindowFactory(MainWindowFactory factory) { mainWindowFactory_ = std::move(factory); }
  // Called when the toolkit is to leave its main loop (the application's ExitMainLoop).
  void SetExitHandler(std::function<void()> exit) { exit_ = std::move(exit); }
  // The relay service panel chose a service (handled on a later event turn).
  void PostConnectorDone(const CStr& serviceName);
  void PostConnectorCancelled();
  // Every modal dialog of the monitor goes through here: 5101 at once while exiting.
  int ShowModalDialog(wxDialog& dialog);
  // A backup selection dialog about to open: a link failure under it reaches the
  // application's take-over and lost-connection handling.
  void ConfigureSelectionDialog(KDMBackupSelectionDialog& dialog);

  MonitorAppCore& Core() { return core_; }
  MonitorPrompts& OnScreenPrompts() { return prompts_; }
  KDMConfiguration& Settings() { return settings_; }
  // The monitor's own proxy settings, one for the process (the connector's network
  // check sets them from "gateway.proxy").
  ConfigProxyServer& ProxySettings() { return proxySettings_; }
  // The relay connection the connector and its panel work with (made when first needed).
  KDGatewayConnection& GatewayConnection();
  // The relay login (its ticket and the user name signed in at the connector) when the
  // service is reached through the relay; false otherwise.
  bool RelayAccount(WizardRelayAccount& account) const;
  // The user name signed in at the connector (tests and the connector's panel).
  void SetRelayUserName(const CStr& name) { relayUserName_ = name; }
  wxFrame* MainFrame() const { return mainFrame_.get(); }
  wxTopLevelWindow* Connector() const { return connector_.get(); }

  // ---- IMonitorAppWindows
  void PostShowConnector() override;
  void DestroyConnector() override;
  void PostTick() override;
  void Post(int event, std::function<void()> work) override;
  bool HasMainWindow() const override { return mainFrame_.get() != nullptr; }
  void CreateMainWindow() override;
  void DestroyMainWindow() override;
  IMonitorMainWindow* MainWindow() override { return mainFrame_ ? mainWindow_ : nullptr; }
  void ShowMainWindow() override;
  // A second launch's request: the main window shown and every window raised.
  void RaiseWindows();
  IMonitorPrompts& Prompts() override { return prompts_; }
  void StopTimer() override;
  void ExitMainLoop() override;
  bool HasStatusItem() const override;
  void SetStatusItemState(int state) override;
  void StartUpdater() override;
  void StopUpdater() override;
  CStr ProxyURL() const override { return proxySettings_.GetProxyURL(); }
  // Starts a check on a thread of its own (none while one runs); its answer comes back
  // to this window later.
  void CheckForUpdatesNow() override;
  // A check under way (tests).
  bool UpdateCheckRunning() const;
  bool HasDebugWindow() const override { return debugDialog_.get() != nullptr; }
  void AppendDebugText(const CStr& text) override;
  void ShowDebugWindow(bool verboseShown) override;
  KDMDebugDialog* DebugWindow() const { return debugDialog_.get(); }
  bool ModalsOpen() const override;
  void EndModals(bool refuseNew) override;
  void AllowModals() override;
  void EndModalsThen(std::function<void()> then) override;

 private:
  void OnTimer(wxTimerEvent& event);
  void ShowConnectorNow();
  // A check's outcome, on the user-interface thread: shown when the main window of that
  // generation still exists (everyThing: also "up to date" and a failure).
  void TellUpdateOutcome(int generation, const UpdateCheckOutcome& outcome, bool everything);

  KDMConfiguration settings_;
  ConfigProxyServer proxySettings_{"proxyServer"};
  MonitorAppCore core_;
  MonitorPrompts prompts_;
  wxTimer timer_;
  std::unique_ptr<KDGatewayConnection> gatewayConnection_;
  std::shared_ptr<ECCKeyManager> keys_;  // the account's keys, for the life of the process
  ConnectorFactory connectorFactory_;
  MainWindowFactory mainWindowFactory_;
  std::function<void()> exit_;
  CStr relayUserName_;
  // The windows are owned through the toolkit, which may delete them itself (its clean-up
  // deletes every top-level window left): tracked, they read null once gone.
  wxWeakRef<wxTopLevelWindow> connector_;
  wxWeakRef<wxFrame> mainFrame_;
  IMonitorMainWindow* mainWindow_ = nullptr;  // the main frame's side, when it has one
  MonitorMainFrame* monitorFrame_ = nullptr;  // the main frame, when no factory made it
  // The updater's checks (automatic, and "Check for Updates..."): stopped before this
  // handler goes. What they find is shown only to the main window that asked.
  std::unique_ptr<UpdateCheckThread> updateCheck_;
  std::unique_ptr<UpdateCheckThread> manualCheck_;
  int mainWindowGeneration_ = 0;           // counts the main windows made and destroyed
  wxWeakRef<KDMDebugDialog> debugDialog_;  // no parent
};
