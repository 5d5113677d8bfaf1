// kd-test-labels: gui
// The main window's commands against the service in this process, reached over its
// endpoint: the backup history its logger keeps, and the configure password it checks.
#include <gmock/gmock.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainCommands.h"
#include "monitor/settings/KDMConfiguration.h"
#include "service/logs/KestrelLogger.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/service/manager/ThrottleClock.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/MonitorServiceLink.h"
#include "tests/support/monitor/QuietAppHost.h"

namespace {

using ::testing::ElementsAre;

// Sends the main window's menu commands to a real service running in the test process and checks
// what the user would see. SetUp starts the service and connects a proxy; a test then calls
// Configure, opens the window and triggers commands through Menu. The frame and the commands share
// one app object, which points at the proxy. The service keeps its files in a temporary folder, so
// backup logs written there directly turn up in the history window.
constexpr char kArea[] = "monitor-main";

using App = QuietAppHost;

class CommandsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport is reset through a static call, before and after each test, so that no
    // connection state is carried from one test into the next.
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({});
    proxy_ = ConnectManagerProxy(nullptr);
    // This is a plain pointer: proxy_ stays the owner and has to live as long as anything reaches
    // the service through app_.
    app_.manager = proxy_.get();
  }
  void TearDown() override {
    // The commands were built on the frame, so they go before it.
    commands_.reset();
    // The frame is null if a test ended before OpenWindow. Destroy puts off the deletion of a
    // top-level window, so the events are pumped next, while the proxy and the service still
    // exist.
    if (frame_) frame_->Destroy();
    ProcessPendingEvents();
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
  }

  // The service configured with the test's caches folder (and its logs below it).
  void Configure(int securityFlags, const char* loginPassword) {
    GlobalConfig config;
    config.cacheDirectory.Set((cache_.Path() + "/").c_str());
    config.securityFlags.Set(securityFlags);
    config.loginAccount.userName.Set("user@example.com");
    config.loginAccount.password.Set(loginPassword);
    // The settings are turned into the link's form and parsed back, so only what survives that
    // form reaches the service.
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(config), false));
  }
  void OpenWindow(MainCommandSeams seams = {}) {
    frame_ = new KDMFrame(app_, nullptr);
    frame_->UpdateConfig(nullptr);
    ProcessPendingEvents();
    commands_ = std::make_unique<MainCommands>(*frame_, app_, std::move(seams));
  }
  void Menu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    // The handler runs inside this call, so a test can look at the result as soon as Menu returns,
    // and a modal box opened by the command has to be answered during it.
    frame_->ProcessWindowEvent(event);
  }

  // The root and the cache folder are declared first and so are destroyed last, after the service
  // and the proxy.
  TestRoot root_;
  TempDir cache_{"kdcache"};
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  App app_;
  KDMFrame* frame_ = nullptr;
  std::unique_ptr<MainCommands> commands_;
};

TEST_F(CommandsServiceTest, BackupHistoryShowsTheServicesRunsNewestLineFirst) {
  Configure(0, "");
  {
    // Two runs as the backups write them, the second lasting a day, an hour, a minute
    // and a second.
    KestrelLogger writer(KestrelLogger::kKeepForever);
    writer.SetLogFolder((cache_.Path() + "/logs").c_str());
    const int first = writer.OpenBackupLog();
    writer.LogOperation(first, 18, "disk", "/", 0, 0, 1765800000, 0, "OK", "");
    writer.CloseBackupLog(first, 1765800000, 61, "disk", 2, 2048, 2, 2048, 0, "SUCCESS", "Documents");
    const int second = writer.OpenBackupLog();
    writer.LogOperation(second, 1, "disk", "/docs/a.txt", 10485760, 2097152, 1765900000, 3, "OK", "");
    writer.LogOperation(second, 2, "disk", "/docs/old.txt", 0, 0, 1765900004, 0, "Failed", "not found");
    writer.CloseBackupLog(second, 1765900000, 90061, "disk", 3, 10485760, 1, 2097152, 1, "ERRORS", "Documents");
    // Both runs must be written out and the files closed before the window asks the service for
    // its history, since the service reads them from the same logs folder.
    writer.FlushLogs();
    writer.CloseLogFiles();
  }
  OpenWindow();
  Menu(main_ids::kBackupHistory);
  KDMLogViewerDialog* viewer = nullptr;
  // The menu command does not hand back the window it opens, so the viewer is looked up among the
  // top-level windows.
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* v = dynamic_cast<KDMLogViewerDialog*>(w)) viewer = v;
  ASSERT_NE(viewer, nullptr);
  ASSERT_EQ(viewer->backupList->GetItemCount(), 2);
  // Row 1 is the second run. 90061 seconds are 25 hours (90000) and 61 seconds, and the hours run
  // past 24 instead of turning into days.
  EXPECT_EQ(viewer->backupList->GetItemText(1, 1), "25:01:01");
  EXPECT_EQ(viewer->backupList->GetItemText(1, 7), "Errors");
  viewer->backupList->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_TRUE(PumpUntil([&] { return viewer->operationsView->GetItemCount() == 2; }));
  EXPECT_EQ(viewer->operationsView->WholeText(0, 2), "/docs/old.txt");  // the newest line first
  // The upload was logged before the delete, so it comes second. 10485760 bytes are 10 MB, of
  // which 2097152, or 2 MB, were sent.
  EXPECT_EQ(viewer->operationsView->GetItemText(1, 3), "10 MB (2 MB)");
  TakeScreenshot(viewer, kArea, "log-viewer-service");
  viewer->Close();
  ProcessPendingEvents();
}

TEST_F(CommandsServiceTest, AWrongConfigurePasswordOpensNothingAndSkippingThePromptIsRefused) {
  // Lets the test step past the wait that follows a wrong password without sleeping.
  ThrottleClock clock;
  Configure(kSecurityConfigurePassword, "open sesame");
  // Differs from the configured password in its capitals only, so the check has to respect case.
  std::vector<std::string> typed = {"Open Sesame"};
  int opened = 0;
  MainCommandSeams seams;
  seams.askConfigurePassword = [&](wxWindow*, std::string& password) {
    // With no answer left the prompt acts as cancelled, which ends the asking after the one wrong
    // password.
    if (typed.empty()) return int(wxID_CANCEL);
    password = typed.front();
    typed.erase(typed.begin());
    return int(wxID_OK);
  };
  // Takes the place of the settings dialog. The configuration it gets is its own object to edit,
  // and the new name takes effect through Reconfigure.
  seams.configureDialog = [&](KDManagerProxy& manager, int, int, int) {
    opened++;
    std::unique_ptr<GlobalConfig> changed = manager.GetActiveConfiguration();
    changed->computerName.Set("renamed");
    manager.Reconfigure(std::move(changed));
    manager.SaveConfigAllowing(2);
    return int(wxID_OK);
  };
  // The seams are copied here, but their lambdas refer to typed and opened in this test, so
  // answers added later still reach the prompt.
  OpenWindow(seams);

  // A client that skips the prompt is refused; nothing changes.
  std::unique_ptr<GlobalConfig> changed = proxy_->GetActiveConfiguration();
  changed->computerName.Set("skipped");
  try {
    proxy_->Reconfigure(std::move(changed));
    ADD_FAILURE() << "applied without the password";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xAccessDenied);
  }
  // A wrong password: the box, then the prompt is cancelled: the dialog stays closed.
  wxTEST_DIALOG(Menu(main_ids::kConfigure), wxExpectModal<wxMessageDialog>(wxID_OK));
  EXPECT_EQ(opened, 0);
  EXPECT_NE(std::string(proxy_->GetActiveConfiguration()->computerName.value.c_str()), "skipped");
  // The right one, once the wrong one's wait has passed: the dialog applies and saves.
  clock.Advance(1000);
  typed = {"open sesame"};
  Menu(main_ids::kConfigure);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(std::string(proxy_->GetActiveConfiguration()->computerName.value.c_str()), "renamed");
}

}  // namespace
