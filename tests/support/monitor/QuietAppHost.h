// The application as the main window and its commands see it, doing nothing when asked:
// a local-road monitor in role 2 with its own settings. Tests override what they count.
#pragma once

#include "monitor/main/KDMFrame.h"
#include "monitor/main/MainCommands.h"
#include "monitor/settings/KDMConfiguration.h"

class QuietAppHost : public IMainFrameHost, public IMainCommandHost {
 public:
  explicit QuietAppHost(KDManagerProxy* proxy = nullptr) : manager(proxy) {}

  // IMainFrameHost
  KDManagerProxy* Manager() const override { return manager; }
  int Role() const override { return 2; }
  KDMConfiguration* Settings() override { return &settings; }
  void RequestFastPolling() override { fastPolls++; }
  void RequestReconnect() override {}
  void RequestQuit() override {}
  void SetStatus(int state) override { status = state; }
  void ResetLastLoggerTime() override {}
  void MenusChanged() override {}
  bool StatusItemShowing() const override { return false; }
  // IMainCommandHost
  void RequestQuit(bool) override {}
  void ChangeServer() override {}
  void SyncDebugControls() override {}
  void CheckForUpdates() override {}
  bool LocalRoad() const override { return local; }
  void ClearConfigurationAndRunSetup() override {}
  void RunSetupWizard() override {}

  KDManagerProxy* manager;
  KDMConfiguration settings;
  bool local = true;
  int fastPolls = 0;
  int status = 0;  // the last status-icon state set
};
