// The monitor's toolkit application: reads the monitor's options, owns the monitor
// settings and the application's windows (MonitorAppWindows). User-interface thread.
#pragma once

#include <wx/app.h>
#include <wx/snglinst.h>

#include <memory>

#include "monitor/settings/KDMConfiguration.h"
#include "shell/app/MonitorAppWindows.h"
#include "shell/app/MonitorInstanceLink.h"
#include "shell/app/MonitorStopSignals.h"

class KestrelDiskMonitorApp : public wxApp {
 public:
  KestrelDiskMonitorApp();
  ~KestrelDiskMonitorApp() override;

  bool OnInit() override;
  // 0 at once after a hand-over to the monitor that already runs.
  int OnRun() override;
  // The windows go while the toolkit still runs, the settings are saved.
  int OnExit() override;
  // A handler's KDException is logged and shown where it happened; the loop goes on.
  bool OnExceptionInMainLoop() override;
  // Ctrl+Q quits from every window of the monitor, also while dialogs are open (the main
  // window, whose menu holds Quit, takes no keys then).
  int FilterEvent(wxEvent& event) override;

  KDMConfiguration& Settings() { return windows_->Settings(); }
  // Null once the application has ended (OnExit).
  MonitorAppWindows& Windows() { return *windows_; }

 private:
  // Holds ".kestreldiskserverinstance" in the per-user caches folder while the
  // application lives; a second launch that finds it held asks this one, through
  // instanceLink_, to raise its windows and ends.
  wxSingleInstanceChecker instanceChecker_;
  MonitorInstanceLink instanceLink_;
  std::unique_ptr<MonitorStopSignals> stopSignals_;
  std::unique_ptr<MonitorAppWindows> windows_;
  bool handedOver_ = false;  // another monitor of this user runs and raised its windows
};

// Makes the toolkit entry create this application for the monitor and standalone roles.
void UseKestrelDiskMonitorApp();
