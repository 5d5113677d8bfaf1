/*
 * Joins the monitor's rules in MonitorAppCore to real toolkit windows: the core asks for windows,
 * dialogs and timers through an interface, and this code creates, shows and destroys them. Events
 * travel the other way, from timer, connector and update checks, and are queued with CallAfter so
 * that the core handles them on a later turn of the event loop. Windows belong to the toolkit and
 * are tracked by weak references, so raw pointers to the main window must be cleared along with
 * its frame. A generation counter ties each update check to the main window that was there when it
 * began.
 */
#include "shell/app/MonitorAppWindows.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "davserver/volume/KDServer.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelPathText.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/session/KDSessionGate.h"
#include "monitor/connect/KDMGatewayConnector.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/OpenModals.h"
#include "monitor/wizard/KDMSetupWizard.h"
#include "shell/KDStartup.h"
#include "shell/app/MonitorMainFrame.h"
#include "shell/desktop/KDDesktopGlue.h"
#include "shell/desktop/KDUpdateCheck.h"
#include "shell/desktop/KDUserPrompts.h"
#include "shell/volumes/KDVolumeMounter.h"

namespace {

// Mounts of the service's WebDAV volume present the password kept beside the install
// token.
LocalEndpoint WithVolumeCredentials(LocalEndpoint endpoint) {
  // The password file is looked for in the token's own folder: a token at /a/b/token gives /a/b.
  // This runs while core_ is being initialised, so the credentials are set before the core
  // receives the endpoint.
  const CStr folder = GetParentDirectory(endpoint.tokenPath.c_str(), '/');
  SetVolumeCredentials(KDServer::kVolumeUser, JoinPath(folder.c_str(), KDSessionGate::kVolumePasswordFileName).c_str());
  return endpoint;
}

}  // namespace

// The core receives a reference to this object before the window members, declared after it,
// exist. The prompts look up mainFrame_ each time they need a parent, so they follow the main
// window as it comes and goes.
MonitorAppWindows::MonitorAppWindows(LocalEndpoint endpoint)
    : core_(*this, WithVolumeCredentials(std::move(endpoint)), nullptr),
      prompts_([this]() -> wxWindow* { return mainFrame_.get(); }, core_, nullptr),
      timer_(this, kTimerId) {
  Bind(wxEVT_TIMER, &MonitorAppWindows::OnTimer, this, kTimerId);
  prompts_.SetRelayAccountSource([this](WizardRelayAccount& account) { return RelayAccount(account); });
}

// Leaves the account untouched when it returns false.
bool MonitorAppWindows::RelayAccount(WizardRelayAccount& account) const {
  if (core_.Road() != ConnectionRoad::kRelay || !gatewayConnection_) return false;
  account.ticket = gatewayConnection_->GetTicket();
  account.userName = relayUserName_;
  return true;
}

MonitorAppWindows::~MonitorAppWindows() { CloseWindows(); }

// Can be called again, as the destructor does: what has gone already reads null and is skipped.
// The sources of new events stop first, then the windows go, and the relay connection stops last
// because the connector works with it.
void MonitorAppWindows::CloseWindows() {
  timer_.Stop();
  updateCheck_.reset();
  manualCheck_.reset();
  core_.ServiceConnection().Stop();  // nothing is posted to this handler from now on
  if (wxTopLevelWindow* connector = connector_.get()) {
    connector_.Release();
    delete connector;  // its threads joined before the connection goes
  }
  // The main window uses this object's settings and core: it goes now, not at idle time.
  if (wxFrame* frame = mainFrame_.get()) {
    // Cleared before the delete, so that a call arriving from the frame's destructor finds no main
    // window.
    mainWindow_ = nullptr;
    monitorFrame_ = nullptr;
    mainFrame_.Release();
    delete frame;
  }
  // Needed as well when the toolkit has deleted the frame itself: the weak reference then reads
  // null, but these raw pointers do not clear themselves.
  mainWindow_ = nullptr;
  monitorFrame_ = nullptr;
  if (KDMDebugDialog* debug = debugDialog_.get()) {
    debugDialog_.Release();
    delete debug;
  }
  if (gatewayConnection_) gatewayConnection_->Stop();
}

KDGatewayConnection& MonitorAppWindows::GatewayConnection() {
  if (!gatewayConnection_) gatewayConnection_ = std::make_unique<KDGatewayConnection>();
  return *gatewayConnection_;
}

void MonitorAppWindows::Start(ConnectionMode mode, int role) {
  core_.Start(mode, role);
  if (!core_.Exiting()) timer_.Start(1000);
}

void MonitorAppWindows::OnTimer(wxTimerEvent&) { PostTick(); }

// Queued rather than called, so a tick never runs inside the timer event or inside the core method
// that asked for it.
void MonitorAppWindows::PostTick() {
  CallAfter([this] { core_.Tick(); });
}

// The event number serves only the log. A KDException ends here, as no caller is left to receive
// it.
void MonitorAppWindows::Post(int event, std::function<void()> work) {
  // Queued to this handler: dropped with it.
  CallAfter([event, work = std::move(work)] {
    try {
      work();
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Unexpected exception from event %d", event);
    }
  });
}

void MonitorAppWindows::PostShowConnector() {
  CallAfter([this] { ShowConnectorNow(); });
}

// Makes the connector on first use and shows the same one again until DestroyConnector. Cancelling
// or closing it only posts a message; the window itself stays until the core has it destroyed.
void MonitorAppWindows::ShowConnectorNow() {
  if (!connector_) {
    bool networkFound = true;
    if (connectorFactory_) {
      connector_ = connectorFactory_(*this);
    } else {
      // The keys are kept here and not in the connector, so a second connector gets the same ones.
      if (!keys_) keys_ = std::make_shared<ECCKeyManager>();
      auto* connector = new KDMGatewayConnector(settings_, &GatewayConnection(), keys_, &proxySettings_);
      connector->servicePanel->SetConnectHandler([this, connector](const AvailableParty& party) {
        // The name is read when a service is chosen, because RelayAccount still needs it after the
        // login panel has gone.
        relayUserName_ = connector->loginPanel->UserName();
        ConnectToService(party, &GatewayConnection(), [this](const CStr& name) { PostConnectorDone(name); });
      });
      connector_ = connector;
      networkFound = connector->RunNetworkCheck();
    }
    // "Cancel" of either page ends the application.
    connector_->Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { PostConnectorCancelled(); }, wxID_CANCEL);
    // Closing the connector ends the application.
    connector_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { PostConnectorCancelled(); });
    // No network and "Exit" in the proxy dialog: the application ends, nothing is shown.
    if (!networkFound) {
      PostConnectorCancelled();
      return;
    }
  }
  connector_->Show();
  connector_->Raise();
  if (wxTheApp) wxTheApp->SetTopWindow(connector_.get());
}

void MonitorAppWindows::PostConnectorDone(const CStr& serviceName) {
  // The name is copied into the queued call, as the caller's reference may be gone by the time it
  // runs.
  CallAfter([this, name = serviceName] { core_.ConnectorDone(name); });
}

void MonitorAppWindows::PostConnectorCancelled() {
  CallAfter([this] { core_.ConnectorCancelled(); });
}

void MonitorAppWindows::DestroyConnector() {
  if (!connector_) return;
  // Destroy may delete a top-level window only at idle time, so its work is stopped now. The cast
  // is needed because a factory can supply another kind of window.
  if (auto* connector = dynamic_cast<KDMGatewayConnector*>(connector_.get())) connector->StopWork();
  connector_->Destroy();
  connector_.Release();
}

void MonitorAppWindows::CreateMainWindow() {
  if (mainFrame_) return;
  // Counted here and in DestroyMainWindow. A check begun under window 1 finds 2 after that window
  // is destroyed and 3 once the next is made, so its answer is dropped in both cases.
  mainWindowGeneration_++;
  // Without this the toolkit would leave its main loop when the last top-level window is deleted,
  // and the monitor could not go on without one.
  if (wxTheApp) wxTheApp->SetExitOnFrameDelete(false);
  wxString title = wxString::FromUTF8(kMainTitle);
  if (core_.Role() == kRoleStandalone) title += " - Standalone";
  if (mainWindowFactory_) {
    const MainWindowParts parts = mainWindowFactory_(core_, kMainFrameId, title);
    mainFrame_ = parts.frame;
    mainWindow_ = parts.window;
  } else {
    monitorFrame_ = new MonitorMainFrame(core_, &settings_, kMainFrameId, title);
    mainFrame_ = monitorFrame_;
    mainWindow_ = monitorFrame_;
  }
  // Made once, with no parent, so it survives the main window and is reused by the next one.
  if (!debugDialog_) {
    debugDialog_ = new KDMDebugDialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Debug Log", wxDefaultPosition,
                                      wxSize(600, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    debugDialog_->setDebugLevel = [this](int level) { core_.SetDebugLevel(level); };
  }
  if (wxTheApp) wxTheApp->SetTopWindow(mainFrame_.get());
  mainFrame_->Show();
}

void MonitorAppWindows::StartUpdater() {
  OSXSparkleStart();
  // The finished check is kept until StopUpdater, so there is one automatic check for each start
  // of the updater.
  if (updateCheck_) return;
  const int generation = mainWindowGeneration_;
  updateCheck_ = std::make_unique<UpdateCheckThread>([this, generation](const UpdateCheckOutcome& outcome) {
    // The outcome is copied and queued to this handler, since the check runs on its own thread and
    // must not touch windows.
    CallAfter([this, generation, outcome] { TellUpdateOutcome(generation, outcome, false); });
  });
  updateCheck_->Start();
}

void MonitorAppWindows::StopUpdater() {
  updateCheck_.reset();
  manualCheck_.reset();
  OSXSparkleStop();
}

void MonitorAppWindows::CheckForUpdatesNow() {
  if (!UpdaterStarted()) OSXSparkleStart();
  if (UpdateCheckRunning()) return;  // its answer is on its way
  const int generation = mainWindowGeneration_;
  // A previous check that has finished is replaced here; one still running was ruled out above.
  manualCheck_ = std::make_unique<UpdateCheckThread>([this, generation](const UpdateCheckOutcome& outcome) {
    CallAfter([this, generation, outcome] { TellUpdateOutcome(generation, outcome, true); });
  });
  manualCheck_->Start();
}

bool MonitorAppWindows::UpdateCheckRunning() const { return manualCheck_ && manualCheck_->IsRunning(); }

void MonitorAppWindows::TellUpdateOutcome(int generation, const UpdateCheckOutcome& outcome, bool everything) {
  if (generation != mainWindowGeneration_ || !mainFrame_) return;  // the window that asked has gone
  // An automatic check speaks up only for a newer version. One the user asked for always gets its
  // answer, even "up to date" or a failure.
  if (!everything && (outcome.failed || !outcome.check.newer)) return;
  UserPrompts().ShowInformation("Software Update", UpdateOutcomeText(outcome));
}

void MonitorAppWindows::AppendDebugText(const CStr& text) {
  // Text that arrives before the dialog exists is dropped, not kept for later.
  if (debugDialog_) debugDialog_->textCtrl->AppendText(wxString::FromUTF8(text.c_str()));
}

void MonitorAppWindows::ShowDebugWindow(bool verboseShown) {
  if (!debugDialog_) return;
  debugDialog_->verboseCheck->SetValue(DebugLevel() >= LEVEL_VERBOSE);
  debugDialog_->verboseCheck->Show(verboseShown);
  debugDialog_->clearButton->Show();
  debugDialog_->Layout();
  debugDialog_->Show();
  debugDialog_->Raise();
}

void MonitorAppWindows::DestroyMainWindow() {
  if (!mainFrame_) return;
  mainWindowGeneration_++;
  // Destroy can leave the frame alive until idle time. Clearing the pointers and releasing the
  // reference makes HasMainWindow false at once, so a new window can be made straight away.
  mainWindow_ = nullptr;
  monitorFrame_ = nullptr;
  mainFrame_->Destroy();
  mainFrame_.Release();
}

void MonitorAppWindows::ShowMainWindow() {
  if (!mainFrame_) return;
  mainFrame_->Show();
  mainFrame_->Raise();
}

void MonitorAppWindows::RaiseWindows() {
  ShowMainWindow();
  ActivateApplication();
}

void MonitorAppWindows::StopTimer() { timer_.Stop(); }

void MonitorAppWindows::ExitMainLoop() {
  if (exit_) exit_();
}

int MonitorAppWindows::ShowModalDialog(wxDialog& dialog) {
  // Goes through the core so that its rules for modal dialogs, such as refusing them while
  // exiting, also cover dialogs opened by the windows.
  return core_.ShowModalDialog([&dialog] { return dialog.ShowModal(); });
}

void MonitorAppWindows::ConfigureSelectionDialog(KDMBackupSelectionDialog& dialog) {
  dialog.SetLinkHandlers(
      {[this] { core_.ConnectionTakenOver(); }, [this] { core_.DropServiceConnection(false, false); }});
}

// False for a frame made by a factory, since monitorFrame_ is set only for the built-in one.
bool MonitorAppWindows::HasStatusItem() const { return monitorFrame_ && monitorFrame_->HasStatusItem(); }

void MonitorAppWindows::SetStatusItemState(int state) {
  if (monitorFrame_) monitorFrame_->SetStatusItemState(state);
}

bool MonitorAppWindows::ModalsOpen() const { return open_modals::Count() > 0; }

void MonitorAppWindows::EndModals(bool refuseNew) {
  // New dialogs are refused before the open ones end; otherwise code resuming after one dialog
  // could open the next. Passing false leaves an earlier refusal in force.
  if (refuseNew) open_modals::RefuseNew(true);
  open_modals::EndAll();
}

void MonitorAppWindows::AllowModals() { open_modals::RefuseNew(false); }

// With no dialog open, the work runs at once, before this returns, and new dialogs stay allowed.
// Otherwise it is queued for later and the refusal lasts until AllowModals is called.
void MonitorAppWindows::EndModalsThen(std::function<void()> then) {
  if (!ModalsOpen()) {
    then();
    return;
  }
  open_modals::RefuseNew(true);
  // Posted to this handler (dropped with it) once the last loop has returned.
  open_modals::WhenNoneOpen([this, then = std::move(then)] { CallAfter(then); });
  open_modals::EndAll();
}
