// kd-test-labels: gui
// The application's main window joined to the application: the refresh reaches the
// window and the status state the application; the status item follows
// "show.statusbar" tick by tick; with no tray the close box never hides the window; a
// lost link clears the snapshot. The commands reach the application: the restore
// command's dialogs, the configure prompt's "clear", the quit question.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/status/KDManagerMonitorData.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "service/surface/LinkRecordLists.h"
#include "shell/app/MonitorMainFrame.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

class FakeApp : public IMonitorApp {
 public:
  KDManagerProxy* Manager() const override { return manager; }
  ConnectionRoad Road() const override { return ConnectionRoad::kLocal; }
  MonitorLinkState LinkState() const override { return link; }
  const CStr& SelectedServiceName() const override { return name; }
  int Role() const override { return 2; }
  KDManagerMonitorData& MonitorData() override { return data; }
  void ResetLastLoggerTime() override {}
  void RequestFastPolling() override {}
  void RequestReconnect() override {}
  void RequestQuit(bool force) override { quits.push_back(force); }
  void ChangeServer() override {}
  void SetStatus(int state) override { states.push_back(state); }
  int ShowModalDialog(const std::function<int()>& runModal) override { return runModal(); }
  bool ResetConfiguration() override {
    asked.push_back("reset");
    return resetSucceeds;
  }
  bool RunSetupWizard() override {
    asked.push_back("setup");
    return true;
  }

  KDManagerProxy* manager = nullptr;
  MonitorLinkState link;
  CStr name;
  KDManagerMonitorData data;
  std::vector<int> states;
  std::vector<bool> quits;
  std::vector<std::string> asked;
  bool resetSucceeds = true;
};

TEST(MonitorMainFrame, StatusItemFollowsTheSettingAndTheWindowStaysWithoutATray) {
  FakeApp app;
  KDMConfiguration settings;
  auto* frame = new MonitorMainFrame(app, &settings, 10048, "Kestrel Disk Server Edition Activity Monitor");
  frame->Show();
  ProcessPendingEvents();
  IMonitorMainWindow& window = *frame;
  EXPECT_EQ(window.Window(), frame);

  window.Refresh(app.data, app.link);  // the link is down: connecting
  EXPECT_EQ(app.states, std::vector<int>{5});
  EXPECT_FALSE(frame->HasStatusItem());

  settings.SetInt(monitor_settings::kShowStatusBar, 1);
  window.Refresh(app.data, app.link);
  EXPECT_FALSE(frame->HasStatusItem()) << "made only once the manager handle is held";
  app.link.sessionReady = true;
  window.Refresh(app.data, app.link);
  ASSERT_TRUE(frame->HasStatusItem());
  KDMStatusItem* item = frame->StatusItem();
  frame->SetStatusItemState(4);
  EXPECT_EQ(item->Rules().LastState(), 4);
  window.Refresh(app.data, app.link);
  EXPECT_EQ(frame->StatusItem(), item) << "kept while the setting stays on";
  // Its Quit is the application's forced Quit, as SIGTERM's (the way out the exits test
  // runs the real program to: no tray shows under Xvfb).
  wxCommandEvent quit(wxEVT_MENU, status_item_ids::kQuit);
  item->ProcessEvent(quit);
  EXPECT_EQ(app.quits, std::vector<bool>{true});

  // No tray under Xvfb: the close box leaves the window on screen.
  EXPECT_FALSE(item->Showing());
  frame->Close();
  ProcessPendingEvents();
  EXPECT_TRUE(frame->IsShown());

  settings.SetInt(monitor_settings::kShowStatusBar, 0);
  window.Refresh(app.data, app.link);
  EXPECT_FALSE(frame->HasStatusItem());

  // A lost link clears the snapshot's reports.
  {
    KScopedLock guard(&app.data.lock);
    app.data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(1, std::make_unique<OperationReport>()));
  }
  window.ConnectionStateChanged(MonitorLinkState{});
  EXPECT_EQ(app.data.reports.Count(), 0);

  frame->Destroy();
  ProcessPendingEvents();
}

// The window over the recording fake with one online disk.
class FrameCommands : public ::testing::Test {
 protected:
  FrameCommands() {
    app.manager = &service.Proxy();
    app.name = "alpha";
    frame = new MonitorMainFrame(app, &settings, 10048, "Kestrel Disk Server Edition Activity Monitor");
    frame->Show();
  }
  ~FrameCommands() override {
    frame->Destroy();
    ProcessPendingEvents();
  }
  void Configure(int securityFlags) {
    std::unique_ptr<GlobalConfig> config = ParseConfigFromLink(CStr(SettingsWith({TestDisk("alpha")}).c_str()), false);
    config->securityFlags.Set(securityFlags);
    config->loginAccount.password.Set("********");
    frame->UpdateConfig(std::move(config));
    ProcessPendingEvents();
  }

  RecordingService service;
  FakeApp app;
  KDMConfiguration settings;
  MonitorMainFrame* frame = nullptr;
};

// The restore command runs the restore dialogs through the window's modal guard: none
// once the window agreed to close.
TEST_F(FrameCommands, RestoreOpensTheRestoreDialogsThroughTheWindow) {
  Configure(0);
  ServeOneVault(service.Transport());
  wxTEST_DIALOG(frame->Commands().OnRestore(1), wxExpectDismissableModal<RestoreSourceDialog>(wxID_CANCEL));
  EXPECT_EQ(service.Transport().Count("mgr.GetBackupVaultList"), 1);

  EXPECT_TRUE(frame->CanClose(false));  // not standalone: nothing asked
  frame->Commands().OnRestore(1);       // an unexpected dialog fails the test
  EXPECT_EQ(service.Transport().Count("mgr.GetBackupVaultList"), 2);
}

// The configure prompt's "clear" resets the configuration and runs the setup; a failed
// reset runs nothing more.
TEST_F(FrameCommands, ClearInTheConfigurePromptResetsAndRunsTheSetup) {
  Configure(kSecurityConfigurePassword);
  const auto configure = [&] {
    wxCommandEvent event(wxEVT_MENU, main_ids::kConfigure);
    frame->ProcessWindowEvent(event);
  };
  wxTEST_DIALOG(configure(), wxExpectDismissableModal<PasswordPromptDialog>(5034));
  EXPECT_EQ(app.asked, (std::vector<std::string>{"reset", "setup"}));
  app.asked.clear();
  app.resetSucceeds = false;
  wxTEST_DIALOG(configure(), wxExpectDismissableModal<PasswordPromptDialog>(5034));
  EXPECT_EQ(app.asked, std::vector<std::string>{"reset"});
}

}  // namespace
