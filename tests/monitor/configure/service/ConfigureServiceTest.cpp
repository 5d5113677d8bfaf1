// kd-test-labels: gui
// The configure dialog against the service in this process, reached over its endpoint:
// opened from the main window and closed with OK (the settings file the service saves
// holds the change; Add on the account panel opens the storage-account dialog), the cache folder checked and created by
// the service, and storage accounts added, changed and removed with their disks.
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/configure/AccountPanel.h"
#include "monitor/configure/AppOptionsPanel.h"
#include "monitor/configure/BandwidthLimitingPanel.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/MainCommands.h"
#include "monitor/main/MainImages.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "tests/monitor/configure/ConfigureSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/MonitorServiceLink.h"
#include "tests/support/monitor/QuietAppHost.h"

namespace {

constexpr char kArea[] = "monitor-configure";

// Stands in for the application around the main window and counts the two requests the tests
// check. The counters start at zero for each test, since gtest builds a new fixture each time.
class App : public QuietAppHost {
 public:
  void RunSetupWizard() override { setupRuns++; }
  // Answers success without touching the service's configuration, so the caller can go on as after
  // a real reset.
  bool ResetConfiguration() override {
    resets++;
    return true;
  }

  int setupRuns = 0;
  int resets = 0;
};

// The configure dialog as the main window shows it: the test's steps run inside, then
// the dialog's own result is answered.
class DriveDialog : public wxExpectModalBase<KDMConfigureDialog, DriveDialog> {
 public:
  explicit DriveDialog(std::function<void(KDMConfigureDialog&)> steps) : steps_(std::move(steps)) {}

 protected:
  // The wxWidgets modal hook answers in place of ShowModal, so no modal loop runs: the steps work
  // on the dialog directly and the value returned here is what the main window gets from
  // ShowModal.
  int OnInvoked(KDMConfigureDialog* dialog) const override {
    steps_(*dialog);
    // A dialog still on screen after the steps counts as cancelled. Otherwise its own return code
    // is passed on, so a step that pressed OK gives the main window the result the dialog itself
    // set.
    return dialog->IsShown() ? wxID_CANCEL : dialog->GetReturnCode();
  }

 private:
  std::function<void(KDMConfigureDialog&)> steps_;
};

// Runs a service in this process with two accounts, each with one disk, and a proxy to it. Tests
// that need the main window call OpenWindow first; the others open the dialog straight on the
// proxy.
class ConfigureServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({});
    proxy_ = ConnectManagerProxy(nullptr);
    // A borrowed pointer: proxy_ keeps ownership, so whatever reaches the manager through app_
    // must be gone before TearDown resets the proxy.
    app_.manager = proxy_.get();

    GlobalConfig config;
    // The cache folder is kept with a slash at its end; the cache test expects the same form back
    // from the dialog.
    config.cacheDirectory.Set((cache_.Path() + "/").c_str());
    config.loginAccount.userName.Set("user@example.com");
    config.amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "K1", "S1"));
    config.amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "K2", "S2"));
    // The access key ties a disk to its account: K1 is Home's disk and K2 is Work's. The account
    // test relies on this when it removes Home and looks for the disk that is left.
    for (const char* key : {"K1", "K2"}) {
      auto* disk = new BucketConfig;
      disk->bucketName.Set((std::string("kd2-0123456789abcdef0123456789abcdef-us/disk-") + key).c_str());
      disk->accessKey.Set(key);
      config.AddBucket(disk);
    }
    // The configuration goes through its link form, so the service gets a parsed copy and not this
    // local object, which ends with SetUp.
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(config), false));
  }
  // Takes things down against the order of their use: the commands refer to the frame, the frame
  // to app_, and the proxy talks to the service. wxWidgets defers the deletion of a top-level
  // window, so the pending events are run while the proxy still exists.
  void TearDown() override {
    commands_.reset();
    if (frame_) frame_->Destroy();
    ProcessPendingEvents();
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
  }
  void OpenWindow() {
    frame_ = new KDMFrame(app_, nullptr);
    frame_->UpdateConfig(nullptr);
    ProcessPendingEvents();
    commands_ = std::make_unique<MainCommands>(*frame_, app_);
  }
  // The event is handled before this returns, so a modal dialog opened by the command comes up
  // inside the call, where wxTEST_DIALOG can catch it.
  void Menu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    frame_->ProcessWindowEvent(event);
  }
  // Sends the click to the control's own handler, from which a command event travels up to its
  // parents. The control must exist in the dialog at that moment, so select its panel first. Being
  // static, it can be called from steps that capture nothing.
  static void Press(KDMConfigureDialog& dialog, int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    dialog.FindWindow(id)->GetEventHandler()->ProcessEvent(event);
  }
  // Asks the service and not the dialog's copy, so a change shows up here once it has crossed the
  // link. The names keep the list's order, which the tests compare too.
  std::vector<std::string> ServiceAccounts() {
    std::vector<std::string> names;
    const auto config = proxy_->GetActiveConfiguration();
    for (const ConfigAmazonAccount* a = config->amazonAccounts.First(); a; a = ConfigList<ConfigAmazonAccount>::Next(a))
      names.push_back(a->nickname.value.c_str());
    return names;
  }

  TestRoot root_;
  TempDir cache_{"kdcache"};
  TempDir elsewhere_{"kdother"};
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  App app_;
  // Not owned by a smart pointer: wxWidgets deletes the window after Destroy.
  KDMFrame* frame_ = nullptr;
  std::unique_ptr<MainCommands> commands_;
};

TEST_F(ConfigureServiceTest, BandwidthChangedFromTheMainWindowReachesTheSettingsFile) {
  OpenWindow();
  wxTEST_DIALOG(Menu(main_ids::kConfigure), DriveDialog([](KDMConfigureDialog& dialog) {
                  dialog.SelectItem(kPanelBandwidth, 0, 0);
                  ProcessPendingEvents();
                  // Shown (and photographed) as ShowModal shows it: the panels read the copy again.
                  TakeScreenshot(&dialog, kArea, "service-bandwidth");
                  // Fields are set after the screenshot, because showing the dialog makes the
                  // panels read the copy again and would drop earlier edits.
                  auto* panel = dynamic_cast<BandwidthLimitingPanel*>(dialog.CurrentPanel());
                  // A failed ASSERT leaves just this lambda. OK is then not pressed, and the
                  // checks after the dialog still run.
                  ASSERT_NE(panel, nullptr);
                  const BandwidthLimitingPanel::Group& up = panel->Upload();
                  up.limit->SetValue(true);
                  up.rate->SetValue(640);
                  up.between->SetValue(true);
                  up.start->SetSelection(23);
                  up.end->SetSelection(6);
                  Press(dialog, wxID_OK);
                }));
  const CStr path = GetLastConfigFileName();
  ASSERT_FALSE(path.IsEmpty());
  GlobalConfig saved;
  // Read from disk into a fresh object, independent of the proxy, to prove that the change was
  // saved and not just held in memory.
  ASSERT_TRUE(LoadConfigFile(path.c_str(), saved, nullptr, false, 2));
  EXPECT_TRUE(saved.uploadLimit.enableLimit.value);
  EXPECT_EQ(saved.uploadLimit.rateLimit.value, 640);
  EXPECT_TRUE(saved.uploadLimit.limitTimeRange.value);
  // Times are minutes since midnight: choice 23 gives 23 * 60 = 1380 and choice 6 gives 6 * 60 =
  // 360, a range that runs past midnight.
  EXPECT_EQ(saved.uploadLimit.startTime.value, 1380);
  EXPECT_EQ(saved.uploadLimit.endTime.value, 360);
  EXPECT_FALSE(saved.downloadLimit.enableLimit.value);
  // And the service runs with it.
  EXPECT_EQ(proxy_->GetActiveConfiguration()->uploadLimit.rateLimit.value, 640);
}

TEST_F(ConfigureServiceTest, RemoveConfigurationRunsTheSetup) {
  OpenWindow();
  // Expectations are met in the order the dialogs open: the configure dialog first, then the
  // message box, answered with OK.
  wxTEST_DIALOG(Menu(main_ids::kConfigure), DriveDialog([](KDMConfigureDialog& dialog) {
                  dialog.SelectItem(kPanelAccount, 0, 0);
                  ProcessPendingEvents();
                  Press(dialog, kIdAccountRemoveConfiguration);
                }),
                wxExpectModal<wxMessageDialog>(wxID_OK));
  EXPECT_EQ(app_.resets, 1);
  EXPECT_EQ(app_.setupRuns, 1);
}

TEST_F(ConfigureServiceTest, AddingAnAccountFromTheMainWindowOpensTheStorageAccountDialog) {
  OpenWindow();
  wxTEST_DIALOG(Menu(main_ids::kConfigure), DriveDialog([](KDMConfigureDialog& dialog) {
                  dialog.SelectItem(kPanelAccount, 0, 0);
                  ProcessPendingEvents();
                  auto* panel = dynamic_cast<AccountPanel*>(dialog.CurrentPanel());
                  ASSERT_NE(panel, nullptr);
                  wxCommandEvent add(wxEVT_BUTTON, kIdAccountAdd);
                  panel->Accounts()->ProcessWindowEvent(add);
                }),
                ExpectAnswer<AddModifyAmazonAccountDialog>(wxID_CANCEL));
  // The account dialog was cancelled, so the service must still have just the two accounts from
  // SetUp.
  EXPECT_EQ(ServiceAccounts(), (std::vector<std::string>{"Home", "Work"}));
}

TEST_F(ConfigureServiceTest, CacheFolderIsCreatedByTheService) {
  DialogPtr opened = OpenDialog(*proxy_);
  KDMConfigureDialog& dialog = *opened;
  dialog.SelectItem(kPanelAppSettings, 0, 0);
  ProcessPendingEvents();
  auto* panel = dynamic_cast<AppOptionsPanel*>(dialog.CurrentPanel());
  ASSERT_NE(panel, nullptr);
  // Typed as a user would.
  const std::string folder = elsewhere_.Path() + "/new cache";
  // With the old path selected, the first typed character replaces it.
  panel->CacheField()->SetFocus();
  panel->CacheField()->SelectAll();
  wxUIActionSimulator sim;
  sim.Text(folder.c_str());
  // Simulated keys arrive as events some time later. Leaving the panel before the whole path is in
  // the field would submit part of it.
  ASSERT_TRUE(PumpUntil([&] { return panel->CacheField()->GetValue().utf8_string() == folder; }));
  // Leaving the panel is what has the folder checked and created.
  dialog.SelectItem(kPanelNetwork, 0, 0);
  ProcessPendingEvents();
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(std::string(dialog.Config().cacheDirectory.value.c_str()), folder + "/");

  // A folder that holds a file is refused.
  dialog.SelectItem(kPanelAppSettings, 0, 0);
  ProcessPendingEvents();
  panel = dynamic_cast<AppOptionsPanel*>(dialog.CurrentPanel());
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // check.
  std::ofstream(elsewhere_.Path() + "/file.bin").put('x');
  panel->CacheField()->SetValue(elsewhere_.Path());
  // The refusal shows a message and keeps the dialog on the same panel.
  wxTEST_DIALOG(dialog.SelectItem(kPanelNetwork, 0, 0), wxExpectModal<wxMessageDialog>(wxID_OK));
  EXPECT_EQ(dialog.CurrentPanel(), panel);
}

TEST_F(ConfigureServiceTest, AccountsChangeInTheServicesConfiguration) {
  int answered = 0;
  ConfigureDialogHost host;
  // Replaces the account dialog. A given account is edited in place; a null one means Add, and the
  // new account is handed back through added. OK makes the caller apply the result.
  host.accountDialog = [&](wxWindow*, KDManagerProxy&, ConfigAmazonAccount* account,
                           std::unique_ptr<ConfigAmazonAccount>& added) {
    answered++;
    if (account)
      account->nickname.Set("Office");
    else
      added.reset(ConfigAmazonAccount::Create("Spare", "K3", "S3"));
    return static_cast<int>(wxID_OK);
  };
  DialogPtr dialog = OpenDialog(*proxy_, host);
  // Selects the panel and fetches its box anew each time, so no pointer from before a reload is
  // used.
  auto accounts = [&]() {
    dialog->SelectItem(kPanelAccount, 0, 0);
    ProcessPendingEvents();
    auto* panel = dynamic_cast<AccountPanel*>(dialog->CurrentPanel());
    EXPECT_NE(panel, nullptr);
    return panel->Accounts();
  };
  // The reload the main window runs when the service reports its new configuration.
  auto reload = [&] {
    dialog->Reload();
    ProcessPendingEvents();
  };

  AmazonAccountsMiniPanel* box = accounts();
  wxCommandEvent add(wxEVT_BUTTON, kIdAccountAdd);
  box->ProcessWindowEvent(add);
  EXPECT_EQ(ServiceAccounts(), (std::vector<std::string>{"Home", "Work", "Spare"}));
  reload();
  EXPECT_EQ(dialog->CurrentPanel()->Kind(), kPanelAccount);

  box = accounts();
  // Row 1 is Work, which the replaced dialog renames to Office.
  box->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  wxCommandEvent change(wxEVT_BUTTON, kIdAccountChange);
  box->ProcessWindowEvent(change);
  EXPECT_EQ(ServiceAccounts(), (std::vector<std::string>{"Home", "Office", "Spare"}));
  reload();

  box = accounts();
  box->List()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  wxCommandEvent remove(wxEVT_BUTTON, kIdAccountRemove);
  {
    wxTEST_DIALOG(box->ProcessWindowEvent(remove),
                  ExpectMessage(wxID_YES, "Remove Account",
                                "Removing this account will also remove an online disk configuration and any backup "
                                "job configurations for that disk. Are you sure you want to remove this account?"));
  }
  EXPECT_EQ(ServiceAccounts(), (std::vector<std::string>{"Office", "Spare"}));
  const auto config = proxy_->GetActiveConfiguration();
  ASSERT_NE(config->buckets.First(), nullptr);
  // Home's disk, K1, went with its account. The one left belongs to the renamed account, whose key
  // is still K2.
  EXPECT_EQ(config->buckets.First()->accessKey.value, CStr("K2"));
  EXPECT_EQ(ConfigList<BucketConfig>::Next(config->buckets.First()), nullptr);
  // Add and Change each asked for the account dialog once; Remove asked for a confirmation
  // instead.
  EXPECT_EQ(answered, 2);
  reload();
  TakeScreenshot(dialog.get(), kArea, "service-accounts");
}

}  // namespace
