#include "shell/app/MonitorAppCore.h"

#include <wx/defs.h>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRTransport.h"
#include "shell/crash/OSXCrashReporter.h"

namespace {

constexpr int kRoleStandalone = 3;
constexpr int kSessionCallSeconds = 60;

CStr HostName() {
  char name[256] = {};
  return GetMachineName(name, sizeof name) ? CStr(name) : CStr("localhost");
}

}  // namespace

CStr NotAnAdministratorText(const CStr& adminGroup) {
  if (adminGroup.IsEmpty())
    return "You are watching: this computer's backups are managed by its administrators. To change them, ask one of "
           "them to add you to their group.";
  return CStr::Format(
      "You are watching: this computer's backups are managed by its administrators (group %s). To change them, ask "
      "one of them to add you to that group.",
      adminGroup);
}

MonitorAppCore::MonitorAppCore(IMonitorAppWindows& windows, LocalEndpoint endpoint, KestrelDiskManagerEvents* events)
    : windows_(windows),
      eventSink_(MonitorEventSink::Context{
          [this] { return windows_.MainWindow(); }, [this] { return SharedManager(); },
          [this] { return road_.Road() == ConnectionRoad::kLocal; },
          [this](std::function<void()> work) { windows_.Post(kEventServiceEvent, std::move(work)); },
          [this](CStr& user, CStr& password) { return AskVolumeCredentials(user, password); }}),
      events_(events ? events : &eventSink_),
      road_(std::move(endpoint)),
      startupReportKey_(int(NewUniqueId())),
      connection_(*this) {}

MonitorAppCore::~MonitorAppCore() {
  crashReporter_.reset();
  connection_.Stop();
  SetManager(nullptr);
  KXRTransport::ResetTransport();
}

void MonitorAppCore::SetManager(std::unique_ptr<KDManagerProxy> proxy) {
  std::shared_ptr<KDManagerProxy> old;
  {
    std::lock_guard<std::mutex> guard(proxyLock_);
    old = std::move(managerProxy_);
    managerProxy_ = std::move(proxy);
  }
  // The old proxy goes (sending "ManagerRelease") outside the lock, telling nobody of its
  // failures: it is replaced after the connection thread stopped, the only other user.
  if (old) old->SetLinkFailureHandler(nullptr);
}

std::shared_ptr<KDManagerProxy> MonitorAppCore::SharedManager() const {
  std::lock_guard<std::mutex> guard(proxyLock_);
  return managerProxy_;
}

KDManagerProxy* MonitorAppCore::Manager() const { return SharedManager().get(); }

MonitorLinkState MonitorAppCore::LinkState() const {
  MonitorLinkState state;
  state.connected = connected_;
  state.everConnected = everConnected_;
  state.sessionReady = sessionReady_.load();
  state.takenOver = takenOver_;
  state.stalled = connection_.IsStalled();
  return state;
}

void MonitorAppCore::Start(ConnectionMode mode, int role) {
  mode_ = mode;
  role_ = role;
  connectionStage_ = 1;
  connection_.SetPollInterval(MonitorServiceConnection::kNormalPollMilliseconds);
  Tick();
}

void MonitorAppCore::StartCrashReporter(int delaySeconds) {
  if (crashReporter_) return;
  crashReporter_ = std::make_unique<OSXCrashReporter>();
  crashReporter_->SetStartDelay(delaySeconds);
  crashReporter_->Start();
}

void MonitorAppCore::ConfigureCrashReporter(const GlobalConfig& config) {
  if (!crashReporter_) return;
  CStr email(config.loginAccount.userName.value.View());
  if (!config.loginAccount.domain.value.IsEmpty()) email += CStr::Format("@%s", config.loginAccount.domain.value);
  crashReporter_->SetEmail(email.c_str());
  const CStr proxy = windows_.ProxyURL();
  if (proxy.IsEmpty()) return;
  crashReporter_->SetProxyURL(proxy.c_str());
  crashReporter_->SetStartDelay(0);
  crashReporter_->Start();  // a reporter that has scanned already scans again, through the proxy
}

void MonitorAppCore::Tick() {
  if (tickRunning_) return;
  tickRunning_ = true;
  try {
    TickWork();
  } catch (...) {
    tickRunning_ = false;
    throw;
  }
  tickRunning_ = false;
}

void MonitorAppCore::TickWork() {
  if (exiting_) return;
  tickCount_++;
  if (closingFrame_) {
    CloseMainWindowWhenIdle();
    if (closingFrame_) return;
  }
  if (endingTakenOver_) {
    // Dialogs open at a take-over end one after the other; then new ones may open.
    if (windows_.ModalsOpen()) {
      windows_.EndModals(true);
    } else {
      endingTakenOver_ = false;
      windows_.AllowModals();
    }
  }
  if (connectionStage_ == 1) {
    ShowServiceConnector();
    return;
  }
  if (passwordRequired_) {
    passwordRequired_ = false;
    PromptForPassword();
    if (exiting_) return;
  }
  if (!connected_ && !connectBlocked_) {
    try {
      Connect();
    } catch (const KDException&) {
      // The next tick tries again.
    }
  }
  if (fastPollTicks_ > 0 && --fastPollTicks_ == 0) {
    connection_.SetPollInterval(MonitorServiceConnection::kNormalPollMilliseconds);
    connection_.Wake();
  }
  RefreshMainWindow();
  if (!connected_) return;
  if (sessionReady_ && !observer_) {
    try {
      StartUpdaterWhenAllowed();
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "The automatic check for updates could not start.");
    }
  }
  if (sessionReady_ && windows_.HasDebugWindow()) {
    // Without the window the text stays pending.
    const CStr text = eventSink_.TakePendingDebugText();
    if (!text.IsEmpty()) windows_.AppendDebugText(text);
  }
  if (!sessionReady_ && reconnectRequested_) {
    connected_ = false;
    try {
      Connect();
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Error reconnecting");
    }
  }
}

void MonitorAppCore::RefreshMainWindow() {
  IMonitorMainWindow* window = windows_.MainWindow();
  if (!window) return;
  try {
    window->Refresh(monitorData_, LinkState());
  } catch (const KDException& e) {
    if (!e.FindCode(xBadObjectHandle)) return;
    OnTakenOver();  // as the poll's finding: open dialogs end too
    try {
      window->Refresh(monitorData_, LinkState());
    } catch (const KDException&) {
    }
  }
}

void MonitorAppCore::ShowServiceConnector() {
  if (connectorShowing_ || windows_.HasMainWindow()) return;
  // The service of this computer, unless the user asked for another one.
  if (askLocalFirst_ && mode_ != ConnectionMode::kRelay && road_.TryLocal(mode_)) {
    selectedServiceName_ = HostName();
    connectionStage_ = 2;
    windows_.CreateMainWindow();
    return;
  }
  // The service is installed here but does not answer: the user is told so, with the
  // command that starts it, rather than sent to the relay's sign-in (whose network check
  // would speak of firewalls and proxies).
  if (askLocalFirst_ && mode_ != ConnectionMode::kRelay && road_.ServiceInstalledHere()) {
    const bool relayOffered = mode_ != ConnectionMode::kLocal;
    const int answer = ShowModalDialog(
        [&] { return windows_.Prompts().ServiceNotRunning(relayOffered, [this] { return road_.LocalAnswers(); }); });
    if (exiting_) return;
    if (answer == wxID_RETRY) {
      windows_.PostTick();  // the road is chosen again
      return;
    }
    if (answer != wxID_NO || !relayOffered) {
      Shutdown(true);
      return;
    }
    askLocalFirst_ = false;  // another computer's service, through the relay
  }
  if (mode_ == ConnectionMode::kLocal) return;  // only the local road: ask again next tick
  connectorShowing_ = true;
  windows_.PostShowConnector();
}

void MonitorAppCore::ConnectorDone(const CStr& serviceName) {
  windows_.DestroyConnector();
  selectedServiceName_ = serviceName;
  road_.UseRelay();
  connectionStage_ = 2;
  connectorShowing_ = false;
  if (!windows_.HasMainWindow()) windows_.CreateMainWindow();
}

void MonitorAppCore::ConnectorCancelled() {
  windows_.DestroyConnector();
  connectorShowing_ = false;
  Shutdown(true);
}

void MonitorAppCore::StopConnectionThread() {
  connection_.Stop();
  connecting_ = false;
}

void MonitorAppCore::Shutdown(bool exiting) {
  exiting_ = exiting;
  // The updater goes also on "Change Server": a check under way for this service ends.
  if (exiting || role_ != kRoleStandalone) windows_.StopUpdater();
  if (exiting) {
    windows_.StopTimer();
    // Open dialogs (the setup wizard among them), most of them children of the main
    // window, end first: the window goes once their loops have returned.
    if (windows_.ModalsOpen()) {
      if (!shutdownWaiting_) {
        shutdownWaiting_ = true;
        windows_.EndModalsThen([this] {
          shutdownWaiting_ = false;
          Shutdown(true);
        });
      }
      return;
    }
  }
  // A running setup wizard is closed (its loop returns once control is back in it).
  if (wizardRunning_) windows_.EndModals(false);
  eventSink_.UnmapAll();
  if (const std::shared_ptr<KDManagerProxy> manager = SharedManager(); manager && sessionReady_ && !observer_) {
    try {
      const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
      if (config && (config->securityFlags.value & 1)) manager->ShutdownDrives();
    } catch (const KDException&) {
    }
  }
  StopConnectionThread();
  SetManager(nullptr);
  sessionReady_ = false;
  startupPending_ = false;
  if (windows_.HasMainWindow()) windows_.DestroyMainWindow();
  if (exiting) {
    windows_.ExitMainLoop();
    return;
  }
  // "Change Server": the relay connector, without asking the local endpoint first.
  closingFrame_ = false;
  lostBoxPending_ = false;
  windows_.AllowModals();
  connectionStage_ = 1;
  connected_ = false;
  askLocalFirst_ = false;
  road_.Forget();
  KXRTransport::ResetTransport();
  windows_.PostTick();
}

void MonitorAppCore::ConnectionLost() {
  StopConnectionThread();
  SetManager(nullptr);
  observer_ = false;  // the next "Hello" tells again
  sessionReady_ = false;
  startupPending_ = false;
  connected_ = false;
  connectionStage_ = 1;
  askLocalFirst_ = true;
  road_.Forget();
  if (windows_.HasMainWindow()) windows_.DestroyMainWindow();
}

void MonitorAppCore::SetDebugLevel(int level) {
  ::SetDebugLevel(level);
  try {
    const std::shared_ptr<KXRTransport> transport = KXRTransport::GetTransport();
    if (!transport) KD_THROW(xServiceTransport, "No link to the service");
    KXRMethodCall call("SetDebugLevel");
    call.AddParam("level", level);
    call.EndParams();
    KXRMethodResponse response;
    transport->Send(call, response, kSessionCallSeconds);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportWarning, e, "Error while setting debug level");
  }
}

bool MonitorAppCore::AskVolumeCredentials(CStr& user, CStr& password) {
  // Only this computer's service has a volume here to mount.
  if (road_.Road() != ConnectionRoad::kLocal) return false;
  try {
    const std::shared_ptr<KXRTransport> transport = KXRTransport::GetTransport();
    if (!transport) return false;
    KXRMethodCall call("GetVolumeCredentials");
    call.EndParams();
    KXRMethodResponse response;
    transport->Send(call, response, kSessionCallSeconds);
    response.GetStringParam("user", user);
    response.GetStringParam("password", password);
    return !user.IsEmpty() && !password.IsEmpty();
  } catch (const KDException& e) {
    // The mount that follows tells the user why it is refused.
    KD_LOG(2, "The service handed out no credentials for its local volume: %s\n", e.errorDetails.c_str());
    return false;
  }
}

void MonitorAppCore::StartUpdaterWhenAllowed() {
  // Asked on every tick (a recent answer will do), also once the updater runs; the
  // updater starts at most once in the process.
  if (role_ == kRoleStandalone) return;
  const std::shared_ptr<KDManagerProxy> manager = SharedManager();
  if (!manager || !manager->IsOnline(true, nullptr) || updaterStarted_) return;
  // Asked once more right before the start, so a service that just went offline starts none.
  if (!manager->IsOnline(true, nullptr)) return;
  updaterStarted_ = true;
  const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  if (config && config->enableUpdateCheck.value) windows_.StartUpdater();
}

void MonitorAppCore::CheckForUpdates() {
  if (role_ != kRoleStandalone) windows_.CheckForUpdatesNow();
}

void MonitorAppCore::SyncDebugControls() {
  if (!windows_.HasDebugWindow()) return;
  bool verboseShown = false;
  try {
    const std::shared_ptr<KDManagerProxy> manager = SharedManager();
    if (!manager) KD_THROW(xManagerNotAvailable, "No session with the service");
    const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    if (!config) return;
    if (config->enableDebugMode.value)
      KD_ASSERT_TEXT(DebugLevel() >= LEVEL_VERBOSE, "kestrelDebugLevel >= LEVEL_VERBOSE");
    else
      verboseShown = true;
  } catch (const KDException&) {
    verboseShown = false;
  }
  windows_.ShowDebugWindow(verboseShown);
}

void MonitorAppCore::SetStatus(int state) {
  if (state == lastStatus_ && state != 3) return;
  if (windows_.HasStatusItem()) windows_.SetStatusItemState(state);
  lastStatus_ = state;
}

int MonitorAppCore::ShowModalDialog(const std::function<int()>& runModal) {
  if (exiting_) return kCancelResult;
  return runModal();
}

void MonitorAppCore::RequestFastPolling() {
  connection_.SetPollInterval(MonitorServiceConnection::kFastPollMilliseconds);
  connection_.Wake();
  fastPollTicks_ = kFastPollTicks;
}

void MonitorAppCore::RequestQuit(bool force) {
  if (exiting_) {
    // Asked again while the open dialogs end (a second signal, Quit once more): they
    // are asked to end again, the innermost first.
    if (windows_.ModalsOpen()) windows_.EndModals(true);
    return;
  }
  if (IMonitorMainWindow* window = windows_.MainWindow(); window && !window->CanClose(force)) return;
  KD_LOG(5, "Shutting down the application...\n");
  windows_.Post(kEventQuit, [this] { Shutdown(true); });
}

// ---- the service connection

void MonitorAppCore::Connect() {
  if (connected_ || connecting_ || exiting_) return;
  StartConnection();
}

void MonitorAppCore::StartConnection() {
  if (exiting_) return;
  connecting_ = true;
  connection_.Begin();
  connection_.SetHello(password_, road_.Road() == ConnectionRoad::kLocal ? road_.Token() : CStr());
  connection_.SetState(MonitorServiceConnection::kIntroduce);
}

void MonitorAppCore::PostConnected() {
  windows_.Post(kEventConnected, [this] { OnConnected(); });
}

void MonitorAppCore::PostConnectFailed(const KDException& e) {
  windows_.Post(kEventConnectFailed, [this, copy = KDException(e)] { OnConnectFailed(copy); });
}

void MonitorAppCore::PostEventsPending() {
  windows_.Post(kEventEventsPending, [this] { OnEventsPending(); });
}

void MonitorAppCore::PostServiceOnline() {
  windows_.Post(kEventServiceOnline, [this] { OnServiceOnline(); });
}

void MonitorAppCore::PostTakenOver() {
  windows_.Post(kEventTakenOver, [this] { OnTakenOver(); });
}

void MonitorAppCore::PostLinkDropped() {
  windows_.Post(kEventConnectionLost, [this] { DropServiceConnection(false, false); });
}

void MonitorAppCore::OnConnected() {
  if (exiting_) return;
  connected_ = true;
  everConnected_ = true;
  if (!SharedManager()) {
    auto proxy = std::make_unique<KDManagerProxy>(events_);
    proxy->SetLinkFailureHandler([this](const KDException& e) { OnProxyLinkFailure(e); });
    SetManager(std::move(proxy));
  }
  try {
    SharedManager()->ManagerRetain();
  } catch (const KDException& e) {
    if (ObserveWhenRefused(e)) return;
    // Without a session nothing would ever try again: back to the road choice.
    KD_REPORT(2, kReportError, e, "Error communicating with service");
    DropServiceConnection(false, true);
    return;
  }
  sessionReady_ = true;
  takenOver_ = 0;
  if (IMonitorMainWindow* window = windows_.MainWindow()) window->ConnectionStateChanged(LinkState());
  if (connection_.Observer()) {
    StartObserving();
    return;
  }
  OnConnectedStartup();
}

bool MonitorAppCore::ObserveWhenRefused(const KDException& e) {
  if (!e.FindCode(xAccessDenied)) return false;
  if (exiting_) return true;
  KD_REPORT(3, kReportWarning, e, "The service takes this user for an observer");
  StartObserving();
  return true;
}

void MonitorAppCore::StartObserving() {
  observer_ = true;
  connecting_ = false;
  startupPending_ = false;
  if (!windows_.HasMainWindow()) windows_.CreateMainWindow();
  if (IMonitorMainWindow* window = windows_.MainWindow())
    window->ShowAsObserver(NotAnAdministratorText(connection_.AdminGroup()));
  // An older service that refused even the handle leaves the notice alone: nothing to poll.
  if (sessionReady_ && connection_.IsRunning()) connection_.SetState(MonitorServiceConnection::kPoll);
}

void MonitorAppCore::OnProxyLinkFailure(const KDException& e) {
  if (e.FindCode(xBadObjectHandle)) {
    windows_.Post(kEventTakenOver, [this] {
      if (!sessionReady_) return;  // the poll or a drop came first
      KD_LOG(2, "Another client has connected to the service\n");
      if (connection_.IsRunning()) connection_.SetState(MonitorServiceConnection::kIdle);
      OnTakenOver();
    });
    return;
  }
  windows_.Post(kEventConnectionLost, [this] { DropServiceConnection(false, false); });
}

void MonitorAppCore::OnConnectFailed(const KDException& e) {
  connecting_ = false;
  switch (e.code) {
    case xConnectFailed:
    case xServiceTransport:
    case xGatewayTransport:
      DropServiceConnection(false, true);
      return;
    case xSettingsPasswordInvalid:
      passwordRequired_ = true;
      return;
    case xHelloMismatch:
      connectBlocked_ = true;
      KD_REPORT(2, kReportError, e, "Frontend and Service do not match.");
      windows_.Prompts().ShowException(2, e, "Frontend and Service do not match.");
      connectBlocked_ = false;
      Shutdown(true);
      return;
    default:
      if (everConnected_) {
        KD_REPORT(5, kReportError, e, "Error communicating with service");
        return;
      }
      connectBlocked_ = true;
      KD_REPORT(2, kReportError, e, "Unable to connect to background service.");
      windows_.Prompts().ShowException(2, e, "Unable to connect to background service.");
      connectBlocked_ = false;
      Shutdown(true);
      return;
  }
}

void MonitorAppCore::PromptForPassword() {
  CStr entered;
  const int result = ShowModalDialog([&] { return windows_.Prompts().PromptPassword(entered); });
  if (result == wxID_CLEAR) {
    ResetConfiguration();
    StartConnection();
  } else if (result == wxID_OK) {
    password_ = entered;
    StartConnection();
  } else {
    Shutdown(true);
  }
}

void MonitorAppCore::DropServiceConnection(bool quiet, bool force) {
  if (!sessionReady_ && !force) return;
  connected_ = false;
  sessionReady_ = false;
  takenOver_ = 0;
  connecting_ = false;
  connectionStage_ = 1;
  if (connection_.IsRunning()) connection_.SetState(MonitorServiceConnection::kIdle);
  windows_.Post(kEventConnectionLost, [this, quiet] { OnConnectionLostEvent(quiet); });
}

void MonitorAppCore::ConnectionTakenOver() {
  if (connection_.IsRunning()) connection_.SetState(MonitorServiceConnection::kIdle);
  PostTakenOver();
}

void MonitorAppCore::OnConnectionLostEvent(bool quiet) {
  if (exiting_) return;
  if (IMonitorMainWindow* window = windows_.MainWindow()) window->ConnectionStateChanged(LinkState());
  SetStatus(1);
  // Every open modal ends first: the main window, parent of most of them, goes only once
  // their loops have returned.
  lostBoxPending_ = lostBoxPending_ || !quiet;
  closingFrame_ = true;
  windows_.EndModals(true);
  CloseMainWindowWhenIdle();
}

void MonitorAppCore::CloseMainWindowWhenIdle() {
  if (windows_.ModalsOpen()) {
    windows_.EndModals(true);
    return;
  }
  closingFrame_ = false;
  windows_.AllowModals();
  if (lostBoxPending_) {
    lostBoxPending_ = false;
    windows_.Prompts().MessageBox(road_.Road() == ConnectionRoad::kLocal ? kLocalServiceLost : kRemoteServiceLost,
                                  "Connection Lost", wxOK);
  }
  // The main window closes; the next tick chooses the road again.
  ConnectionLost();
  windows_.PostTick();
}

void MonitorAppCore::OnTakenOver() {
  sessionReady_ = false;
  // A take-over found again (another poll, a refreshed window) keeps the user's request
  // to reconnect that came after the first.
  if (takenOver_ == 0) reconnectRequested_ = false;
  takenOver_ = 1;
  if (IMonitorMainWindow* window = windows_.MainWindow()) window->ConnectionStateChanged(LinkState());
  if (exiting_) return;
  // Every open dialog ends, as on a lost link; the main window stays and offers to
  // reconnect. A wizard ended so deletes nothing (it sees no session).
  if (windows_.ModalsOpen()) {
    endingTakenOver_ = true;
    windows_.EndModals(true);
  }
}

void MonitorAppCore::OnEventsPending() {
  if (const std::shared_ptr<KDManagerProxy> manager = SharedManager()) manager->ReplayEvents();
}

void MonitorAppCore::OnServiceOnline() {
  // Every poll that finds the service online posts this; only the first continues.
  if (!startupPending_ || exiting_) return;
  try {
    if (!ContinueStartup() && !closingFrame_) Shutdown(true);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Unexpected exception from event %d", int(kEventServiceOnline));
  }
}
