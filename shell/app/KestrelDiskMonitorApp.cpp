#include "shell/app/KestrelDiskMonitorApp.h"

#include <wx/event.h>
#include <wx/image.h>

#include <cstdio>
#include <string>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/settings/WindowPlacement.h"
#include "monitor/ui/EventGuard.h"
#include "monitor/ui/OpenModals.h"
#include "shell/KDMonitorCommandLine.h"
#include "shell/KDStartup.h"
#include "shell/KDToolkitEntry.h"
#include "shell/desktop/KDDesktopGlue.h"

namespace {
constexpr int kCrashReportDelaySeconds = 5;
}  // namespace

KestrelDiskMonitorApp::KestrelDiskMonitorApp() : windows_(std::make_unique<MonitorAppWindows>()) {
  const CStr folder = GetUserCachesFolder();
  if (!folder.IsEmpty()) instanceChecker_.Create(".kestreldiskserverinstance", wxString::FromUTF8(folder.c_str()));
  windows_->SetExitHandler([this] { ExitMainLoop(); });
}

KestrelDiskMonitorApp::~KestrelDiskMonitorApp() {
  KeepWindowsOnDisplays(false);  // also when the start failed and OnExit did not run
  instanceLink_.Stop();
  stopSignals_.reset();
  SetApplicationEventsSink(nullptr);
  // Without OnExit (the start failed) nothing was loaded that could be saved.
  windows_.reset();
}

bool KestrelDiskMonitorApp::OnInit() {
  // A second launch of this user's monitor brings the first one up and ends; the first
  // keeps its link to the service.
  const std::string door = MonitorInstanceSocketPath();
  if (instanceChecker_.IsAnotherRunning() && MonitorInstanceLink::AskToRaise(door)) {
    KD_LOG(3, "The monitor already runs for this user: its windows were raised.\n");
    handedOver_ = true;  // a success: OnRun ends at once
    return true;
  }
  instanceLink_.Listen(door, [this] {
    CallAfter([this] {
      if (windows_) windows_->RaiseWindows();
    });
  });
  // SIGTERM and SIGINT end the monitor as its Quit does.
  stopSignals_ = std::make_unique<MonitorStopSignals>([this] {
    if (windows_) windows_->Core().RequestQuit(true);
  });
  Settings().Load(kMonitorSettingsFileName);
  // The monitor's own log lines and reports go where the service's do.
  SetApplicationEventsSink(&windows_->Core().EventSink());
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  // Every window and box wholly on its screen, also one that grew after it was placed.
  KeepWindowsOnDisplays(true);
  WatchEventTypes(true);
  UseDesktopNotifications();
  MonitorCommandLine options;
  options.role = GetStartupOptions().role;
  options.servicePort = GetStartupOptions().servicePort;
  std::string message;
  if (!ReadMonitorCommandLine(ToolkitEntryArgc(), ToolkitEntryArgv(), options, message)) {
    std::fputs(message.c_str(), options.informationOnly ? stdout : stderr);
    windows_->Core().Shutdown(true);
    return false;
  }
  MonitorStartupOptions startup;
  startup.exitDelayMinutes = options.exitDelayMinutes;
  startup.startAllBackups = options.startAllBackups;
  for (const std::string& name : options.backupsToStart) startup.startBackupNames.push_back(CStr(name.c_str()));
  startup.settingsPath = GetStartupOptions().settingsPath;
  windows_->Core().SetStartupOptions(std::move(startup));
  windows_->Core().StartCrashReporter(kCrashReportDelaySeconds);
  windows_->Start(ParseConnectionMode(Settings().GetValue(monitor_settings::kConnectionMode, "auto")), options.role);
  return !windows_->Core().Exiting();
}

int KestrelDiskMonitorApp::OnRun() {
  if (handedOver_) return 0;
  return wxApp::OnRun();
}

int KestrelDiskMonitorApp::OnExit() {
  KeepWindowsOnDisplays(false);
  instanceLink_.Stop();
  stopSignals_.reset();
  WatchEventTypes(false);
  if (!handedOver_) {
    // Windows destroyed on the way out go first, while everything they use is whole.
    wxApp::OnExit();
    SetApplicationEventsSink(nullptr);
    windows_->CloseWindows();
    windows_->Settings().Save(kMonitorSettingsFileName);
  }
  return 0;
}

int KestrelDiskMonitorApp::FilterEvent(wxEvent& event) {
  if (event.GetEventType() != wxEVT_CHAR_HOOK || !windows_ || open_modals::Count() == 0) return Event_Skip;
  const auto& key = static_cast<const wxKeyEvent&>(event);
  if (key.GetModifiers() != wxMOD_CONTROL || (key.GetKeyCode() != 'Q' && key.GetKeyCode() != 'q')) return Event_Skip;
  windows_->Core().RequestQuit(false);
  return Event_Processed;
}

bool KestrelDiskMonitorApp::OnExceptionInMainLoop() {
  if (GuardHandlerException()) return true;
  return wxApp::OnExceptionInMainLoop();
}

void UseKestrelDiskMonitorApp() {
  SetMonitorAppFactory([]() -> wxAppConsole* { return new KestrelDiskMonitorApp; });
}
