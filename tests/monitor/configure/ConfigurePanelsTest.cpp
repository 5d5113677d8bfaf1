// kd-test-labels: gui
// The application settings, account, network and bandwidth panels against the recording
// fake (and, for "Verify", the reachability stand-in and tinyproxy): what they show of
// the working copy, what they write back, their buttons and messages. Every panel is
// photographed online and offline.
#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/AccountPanel.h"
#include "monitor/configure/AppOptionsPanel.h"
#include "monitor/configure/BandwidthLimitingPanel.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/NetworkSettingsPanel.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/EventGuard.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/configure/ConfigureSupport.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TinyproxyPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"

namespace {

// The tests script a fake service's answers, open the real configuration dialog on them, set
// controls and send their events, then check the dialog's working copy or the calls the transport
// recorded. config_ is what the service reports, so a test changes it first, calls Serve(), and
// only then opens the dialog with Show(). Most panel edits reach dialog_->Config() only once the
// panel is left through Leave(), while the account panel sends mgr.Reconfigure as soon as one of
// its buttons is confirmed. Message boxes are answered by expectations wrapped around the action
// that raises them.
constexpr char kArea[] = "monitor-configure";

class ConfigurePanelsTest : public ::testing::Test {
 protected:
  // Three disks are the baseline: the account test hands out three access keys in list order and
  // expects the confirmation text to count three disks. The first Serve() lets tests that need no
  // changes go straight to Show().
  void SetUp() override {
    config_ = MakeConfig({TestDisk("Photos"), TestDisk("Archive"), TestDisk("Music")});
    Serve();
  }
  // Call it again after each change to config_ that the next dialog should see.
  void Serve() { t().Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*config_)); }
  void ServeOnline(bool online) {
    // The answer is built by a lambda that runs when the call arrives, after this method has
    // returned, so online is captured by value.
    t().Script("mgr.IsOnline", ScriptedAnswer::Value([online](KXRMethodResponse& r) {
                 r.AddParam("return", online);
                 r.AddParam("lastException", "");
               }));
  }
  ScriptedTransport& t() { return service_.Transport(); }

  // Opens the dialog and shows the panel of that kind.
  template <class P>
  P* Show(int kind) {
    ConfigureDialogHost host;
    host.settings = &settings_;
    // Replaces the account dialog with a canned one. A non-null account means "change" and is
    // renamed in place; null means "add", and the new account is handed back through added. Cancel
    // returns before either is touched, but the call is recorded in every case.
    host.accountDialog = [this](wxWindow*, KDManagerProxy&, ConfigAmazonAccount* account,
                                std::unique_ptr<ConfigAmazonAccount>& added) {
      accountDialogCalls_.push_back(account);
      if (!accountAnswer_) return static_cast<int>(wxID_CANCEL);
      if (account)
        account->nickname.Set("Renamed");
      else
        added.reset(ConfigAmazonAccount::Create("New", "KNEW", "SNEW"));
      return static_cast<int>(wxID_OK);
    };
    dialog_ = OpenDialog(service_.Proxy(), host);
    dialog_->SelectItem(kind, 0, 0);
    ProcessPendingEvents();
    // The cast gives null when another kind of panel came up. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value, so callers must stop on null
    // themselves.
    auto* panel = dynamic_cast<P*>(dialog_->CurrentPanel());
    EXPECT_NE(panel, nullptr);
    return panel;
  }
  // Leaves the panel for "Application Settings" / "Network Settings": its transfer runs.
  void Leave() {
    // The target must differ from the current panel, or nothing would be left: the application
    // settings go to the network panel, every other panel goes to the application settings. If the
    // panel refuses its input, it stays current.
    dialog_->SelectItem(dialog_->CurrentPanel()->Kind() == kPanelAppSettings ? kPanelNetwork : kPanelAppSettings, 0, 0);
    ProcessPendingEvents();
  }
  // wxWidgets sends no event when code calls SetValue(), so tests set the control first and then
  // use this to run its handler. The handler runs inside the call, which is why a message box it
  // raises can be caught by wrapping Click() in wxTEST_DIALOG.
  void Click(wxWindow* control, wxEventType type = wxEVT_BUTTON) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    // A real check box event carries the new state in its int, so handlers that read IsChecked()
    // need it filled in.
    if (auto* box = dynamic_cast<wxCheckBox*>(control)) event.SetInt(box->GetValue());
    control->GetEventHandler()->ProcessEvent(event);
  }

  // service_ and settings_ are declared before dialog_ and so outlive it: the dialog works through
  // the proxy and through a pointer to the settings until it is destroyed.
  RecordingService service_;
  KDMConfiguration settings_;
  std::unique_ptr<GlobalConfig> config_;
  DialogPtr dialog_;
  // One entry for each time the account dialog was asked for, null for an add. The tests look only
  // at how many there are, since the accounts may be gone by then.
  std::vector<ConfigAmazonAccount*> accountDialogCalls_;
  bool accountAnswer_ = true;
};

TEST_F(ConfigurePanelsTest, EveryPanelPhotographedOnlineAndOffline) {
  for (bool online : {true, false}) {
    ServeOnline(online);
    config_->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AKIAHOME", "s"));
    Serve();
    const std::string suffix = online ? "-online" : "-offline";
    for (auto [kind, name] : std::vector<std::pair<int, const char*>>{{kPanelAppSettings, "app-settings"},
                                                                      {kPanelAccount, "account"},
                                                                      {kPanelNetwork, "network"},
                                                                      {kPanelBandwidth, "bandwidth"}}) {
      // The base class as template argument accepts whichever panel comes up, so one loop can
      // serve all four kinds.
      KDMConfigurePanel* panel = Show<KDMConfigurePanel>(kind);
      ASSERT_NE(panel, nullptr);
      TakeScreenshot(dialog_.get(), kArea, std::string("panel-") + name + suffix);
      // No control is cut off at the right edge of the panel area.
      const wxRect area = panel->GetParent()->GetScreenRect();
      for (wxWindow* w : FindAll<wxWindow>(panel)) {
        // Controls that are hidden, or sit in a hidden parent, cannot be cut off and are passed
        // over.
        if (!w->IsShownOnScreen()) continue;
        EXPECT_LE(w->GetScreenRect().GetRight(), area.GetRight()) << name << " " << w->GetName();
      }
      // Closed here because the assignment in Show() would build the next dialog before destroying
      // this one, leaving two open for a moment.
      dialog_.reset();
    }
  }
}

// Panels taller than the dialog (the offline banner takes room too) scroll, with their
// scroll bars drawn, down to their last control; each job's options panel is its own.
TEST_F(ConfigurePanelsTest, TallPanelsScrollToTheirLastControl) {
  // Two jobs on one disk, so that a dialog which ignored the job id and took the first job would
  // fail on the second.
  config_ = MakeConfig({TestDisk("Photos", {{"Nightly", true}, {"Documents", false}})});
  // The disk's own vault is listed, so its block job's panels are in the tree too.
  config_->buckets.First()->blockBackupGUID.value = "G1";
  BackupVaultInfo own;
  // This must equal the blockBackupGUID set above, because the match is what makes the vault the
  // disk's own.
  own.backupGUID = "G1";
  own.computerName = "office";
  t().Script("mgr.GetBackupVaultList",
             ScriptedAnswer::Return(std::string(BackupVaultListToXML("backupVaultList", {own}).View()).c_str()));
  Serve();
  ServeOnline(true);
  const BucketConfig* disk = config_->buckets.First();
  for (const BackupJobConfig* job : disk->backupJobs) {
    // Opened directly instead of through Show(), which passes zero for both ids; an options panel
    // is found by its disk and its job.
    dialog_ = OpenDialog(service_.Proxy());
    // The ids come from config_, which was served in this same state, so they also identify the
    // disk and job in the dialog's configuration.
    dialog_->SelectItem(kPanelBackupOptions, disk->bucketID.value, job->backupJobID.value);
    ProcessPendingEvents();
    KDMConfigurePanel* panel = dialog_->CurrentPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->Kind(), kPanelBackupOptions);
    // The job asked for, not the disk's first job.
    EXPECT_EQ(panel->Job()->backupJobID.value, job->backupJobID.value);
    const std::string name = std::string("panel-backup-options-") + panel->Job()->jobName.value.c_str() + "-end";
    // As wide as the panel: it scrolls downwards only.
    EXPECT_GE(panel->GetSize().x, panel->GetBestSize().x) << name;
    // Reaching the lowest control shows that the scroll range covers the whole height of the
    // panel.
    EXPECT_TRUE(ScrollIntoView(LowestControl(panel))) << name;
    TakeScreenshot(dialog_.get(), kArea, name);
    dialog_.reset();
  }

  for (bool online : {true, false}) {
    ServeOnline(online);
    const std::string suffix = online ? "-online-end" : "-offline-end";
    auto* settings = Show<AppOptionsPanel>(kPanelAppSettings);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->UpdateCheckBox()->GetLabelText(), "Check for updates automatically");
    EXPECT_TRUE(ScrollIntoView(settings->UpdateCheckBox())) << suffix;
    // Guards the scroll check above: if a control were ever added below this box, scrolling to the
    // box would no longer prove that the end of the panel can be reached.
    EXPECT_EQ(LowestControl(settings), settings->UpdateCheckBox());
    TakeScreenshot(dialog_.get(), kArea, "panel-app-settings" + suffix);
    dialog_.reset();

    auto* bandwidth = Show<KDMConfigurePanel>(kPanelBandwidth);
    ASSERT_NE(bandwidth, nullptr);
    EXPECT_TRUE(ScrollIntoView(LowestControl(bandwidth))) << suffix;
    TakeScreenshot(dialog_.get(), kArea, "panel-bandwidth" + suffix);
    dialog_.reset();
  }
}

TEST_F(ConfigurePanelsTest, ApplicationSettingsBothWays) {
  // 14 days is not offered by the choice, so the panel shows "30 days", and leaving it writes 30
  // even though nobody touched that control.
  config_->logDuration.value = 14;
  // The umlaut checks that the name survives the way from UTF-8 into the text field.
  config_->computerName.value = "Büro";
  config_->enableUpdateCheck.value = false;
  config_->cacheDirectory.value = "/var/cache/kd/";
  Serve();
  // With both settings at 0 the choice shows "Window list". Further down, picking its first entry
  // stores 1 for the dock and 0 for the status bar, and a stored 0 and 1 shows as "Tray".
  settings_.SetInt(monitor_settings::kShowDock, 0);
  settings_.SetInt(monitor_settings::kShowStatusBar, 0);
  auto* panel = Show<AppOptionsPanel>(kPanelAppSettings);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->LogChoice()->GetStringSelection(), "30 days");
  EXPECT_EQ(panel->ShowInChoiceBox()->GetStringSelection(), "Window list");
  EXPECT_EQ(panel->ComputerNameField()->GetValue().utf8_string(), "Büro");
  EXPECT_FALSE(panel->UpdateCheckBox()->GetValue());
  EXPECT_TRUE(panel->NoticesBox()->GetValue()) << "desktop notices are on unless switched off";
  EXPECT_EQ(panel->UpdateInstallBox(), nullptr);  // the service runs on Linux
  EXPECT_EQ(panel->CacheField()->GetValue(), "/var/cache/kd/");
  EXPECT_EQ(panel->TitleLabel()->GetLabel(), "Application Settings");

  // Untouched, the current cache folder passes although it holds files; 14 becomes 30.
  t().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
  panel->ShowInChoiceBox()->SetSelection(0);
  panel->ComputerNameField()->SetValue("Studio");
  panel->NoticesBox()->SetValue(false);
  Leave();
  GlobalConfig& config = dialog_->Config();
  EXPECT_FALSE(config.sendGrowlNotifications.value);
  EXPECT_EQ(config.logDuration.value, 30);
  // The rounding from 14 to 30 counts as a modification, while the update check, written back with
  // its old value, stays unmodified.
  EXPECT_TRUE(config.logDuration.IsModified());
  EXPECT_EQ(config.computerName.value, CStr("Studio"));
  EXPECT_FALSE(config.enableUpdateCheck.IsModified());
  EXPECT_EQ(config.cacheDirectory.value, CStr("/var/cache/kd/"));
  EXPECT_EQ(settings_.GetInt(monitor_settings::kShowDock, -1), 1);
  EXPECT_EQ(settings_.GetInt(monitor_settings::kShowStatusBar, -1), 0);
  // No listing was requested, which shows that the unchanged folder was accepted without looking
  // inside.
  EXPECT_EQ(t().Count("mgr.GetLocalDirectoryListing"), 0);

  // "Forever" and "Status Bar"; a service on Windows offers the install box.
  dialog_.reset();
  config_->logDuration.value = 2147483647;
  Serve();
  // The platform has to be scripted before Show(), because the install box is either there or
  // missing once the panel is up; on the Linux service above its pointer was null.
  t().Script("mgr.GetPlatform", ScriptedAnswer::Return(0));
  settings_.SetInt(monitor_settings::kShowStatusBar, 1);
  settings_.SetInt(monitor_settings::kShowDock, 0);
  panel = Show<AppOptionsPanel>(kPanelAppSettings);
  EXPECT_EQ(panel->LogChoice()->GetStringSelection(), "Forever");
  EXPECT_EQ(panel->ShowInChoiceBox()->GetStringSelection(), "Tray");
  ASSERT_NE(panel->UpdateInstallBox(), nullptr);
  TakeScreenshot(dialog_.get(), kArea, "panel-app-settings-windows-service");
  // The first entry is stored as 0, replacing the 2147483647 that was shown as "Forever".
  panel->LogChoice()->SetSelection(0);
  panel->UpdateInstallBox()->SetValue(true);
  Leave();
  EXPECT_EQ(dialog_->Config().logDuration.value, 0);
  EXPECT_TRUE(dialog_->Config().enableUpdateInstall.value);
}

// "Browse..." opens the service's folder chooser; its choice replaces the field only.
class ExpectChooser : public wxExpectModalBase<KDMRemoteFolderChooserDialog, ExpectChooser> {
 public:
  // The path is handed out through a pointer because OnInvoked() is const. The string must outlive
  // the expectation.
  ExpectChooser(int answer, wxString* path) : answer_(answer), path_(path) {}

 protected:
  // Runs in place of the dialog's modal loop. The path is read before answering, whatever the
  // answer, and the returned value is what the caller of ShowModal() gets.
  int OnInvoked(KDMRemoteFolderChooserDialog* dialog) const override {
    EXPECT_EQ(dialog->GetTitle(), "Cache Folder Selection");
    EXPECT_EQ(dialog->GetName(), "dialogBox");
    *path_ = dialog->GetPath();
    return answer_;
  }

 private:
  int answer_;
  wxString* path_;
};

TEST_F(ConfigurePanelsTest, BrowseFillsTheCacheFieldOnOKOnly) {
  auto* panel = Show<AppOptionsPanel>(kPanelAppSettings);
  ASSERT_NE(panel, nullptr);
  const wxString before = panel->CacheField()->GetValue();
  wxString chosen;
  // The chooser is cancelled first, so the field must still hold its old text; a handler that
  // ignored the answer would fail here.
  wxTEST_DIALOG(Click(panel->FindWindow(kIdBrowseCacheFolder)), ExpectChooser(wxID_CANCEL, &chosen));
  EXPECT_EQ(panel->CacheField()->GetValue(), before);
  wxTEST_DIALOG(Click(panel->FindWindow(kIdBrowseCacheFolder)), ExpectChooser(wxID_OK, &chosen));
  EXPECT_EQ(panel->CacheField()->GetValue(), chosen);
  EXPECT_EQ(dialog_->Config().cacheDirectory.value, CStr(before.utf8_str()));  // written only when left
}

TEST_F(ConfigurePanelsTest, CacheFolderThatHoldsFilesIsRefused) {
  auto* panel = Show<AppOptionsPanel>(kPanelAppSettings);
  ASSERT_NE(panel, nullptr);
  t().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
  // A single entry is enough to make the folder count as not empty.
  t().Script("mgr.GetLocalDirectoryListing", ScriptedAnswer::Value([](KXRMethodResponse& r) {
               DirectoryList list;
               list.AddEntry("old.bin", false, 3, 0, 0);
               r.AddParam("return", &list);
             }));
  panel->CacheField()->SetValue("/srv/full");
  // A second, valid edit on the same panel: it must not reach the configuration either, because
  // the refusal stops the whole transfer.
  panel->LogChoice()->SetSelection(1);
  // The message is raised while the dialog tries to switch panels, so the expectation wraps
  // Leave().
  wxTEST_DIALOG(Leave(), ExpectMessage(wxID_OK, "Invalid Cache Directory",
                                       "The cache directory must be empty.  Please choose a different directory."));
  EXPECT_EQ(dialog_->CurrentPanel(), panel);
  EXPECT_EQ(dialog_->Config().logDuration.value, 30);  // nothing else written
  ASSERT_EQ(t().Count("mgr.GetLocalDirectoryListing"), 1);
  // The path was typed without a final slash and is sent with one: "/srv/full" becomes
  // "/srv/full/".
  EXPECT_EQ(t().CallsOf("mgr.GetLocalDirectoryListing")[0].String("path"), "/srv/full/");
}

TEST_F(ConfigurePanelsTest, AccountsAddChangeRemove) {
  config_->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "K1", "S1"));
  config_->amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "K2", "S2"));
  // One key per disk in list order: the first disk belongs to "Home", the other two to "Work".
  // Removing both accounts therefore affects 3 disks, removing "Work" alone affects 2. There must
  // be at least as many keys as disks.
  const char* keys[] = {"K1", "K2", "K2"};
  int i = 0;
  for (BucketConfig* b = config_->buckets.First(); b; b = ConfigList<BucketConfig>::Next(b))
    b->accessKey.value = keys[i++];
  Serve();
  auto* panel = Show<AccountPanel>(kPanelAccount);
  ASSERT_NE(panel, nullptr);
  AmazonAccountsMiniPanel* box = panel->Accounts();
  AmazonAccountsListCtrl* list = box->List();
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItemText(1, 0), "Work");
  EXPECT_EQ(list->GetItemText(1, 1), "K2");
  EXPECT_FALSE(box->ChangeButton()->IsEnabled());
  EXPECT_FALSE(box->RemoveButton()->IsEnabled());

  // Selecting enables Change and Remove; deselecting the last row disables them again.
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  EXPECT_TRUE(box->ChangeButton()->IsEnabled());
  // Change stays enabled with two rows selected and refuses only when pressed, before the account
  // dialog is asked for.
  wxTEST_DIALOG(Click(box->ChangeButton()),
                ExpectMessage(wxID_OK, "Change S3 Account", "You can only change one account at a time."));
  EXPECT_TRUE(accountDialogCalls_.empty());

  // Removing both asks about the three disks; No changes nothing.
  const std::string question =
      "Removing these accounts will also remove 3 online disk configurations and any backup job configurations "
      "for each disk. Are you sure you want to remove these accounts?";
  wxTEST_DIALOG(Click(box->RemoveButton()), ExpectMessage(wxID_NO, "Remove Account", question));
  EXPECT_EQ(t().Count("mgr.Reconfigure"), 0);
  EXPECT_EQ(list->GetItemCount(), 2);

  // Taking away one of two selections must leave the buttons enabled; they go off only with the
  // last one.
  list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  EXPECT_TRUE(box->RemoveButton()->IsEnabled());
  list->SetItemState(1, 0, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  EXPECT_FALSE(box->ChangeButton()->IsEnabled());
  EXPECT_FALSE(box->RemoveButton()->IsEnabled());

  // Change the first: sent at once, the reload selects the account panel again.
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  // The canned account dialog renames the account and answers OK, which sends the whole
  // configuration without the panel being left.
  Click(box->ChangeButton());
  ASSERT_EQ(accountDialogCalls_.size(), 1u);
  ASSERT_EQ(t().Count("mgr.Reconfigure"), 1);
  EXPECT_EQ(SentConfiguration(t().CallsOf("mgr.Reconfigure")[0])->amazonAccounts.First()->nickname.value,
            CStr("Renamed"));
  // The parsed configuration is a temporary that lives until the end of this statement, long
  // enough for Reload() to read it.
  dialog_->Reload(SentConfiguration(t().CallsOf("mgr.Reconfigure")[0]).get());  // as the service reports it
  ProcessPendingEvents();
  EXPECT_EQ(dialog_->CurrentPanel()->Kind(), kPanelAccount);

  // Add: appended at the end.
  panel = dynamic_cast<AccountPanel*>(dialog_->CurrentPanel());
  ASSERT_NE(panel, nullptr);
  // Here the canned dialog gets a null account and supplies "New" with its own keys.
  Click(panel->FindWindow(kIdAccountAdd));
  ASSERT_EQ(t().Count("mgr.Reconfigure"), 2);
  auto sent = SentConfiguration(t().CallsOf("mgr.Reconfigure")[1]);
  // The list is walked to its end because the position matters here, not just the presence of the
  // new account. It holds at least "Renamed" and "Work", so First() is not null.
  ConfigAmazonAccount* last = sent->amazonAccounts.First();
  while (ConfigList<ConfigAmazonAccount>::Next(last)) last = ConfigList<ConfigAmazonAccount>::Next(last);
  EXPECT_EQ(last->nickname.value, CStr("New"));

  // Remove "Work" (one account, two disks): the disks go with it.
  box = panel->Accounts();
  // Row 1 is still "Work", since the added account goes behind it.
  box->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  wxTEST_DIALOG(Click(box->RemoveButton()),
                ExpectMessage(wxID_YES, "Remove Account",
                              "Removing this account will also remove 2 online disk configurations and any backup "
                              "job configurations for each disk. Are you sure you want to remove this account?"));
  ASSERT_EQ(t().Count("mgr.Reconfigure"), 3);
  // Kept in a variable because the same configuration is checked here and handed to Reload() at
  // the end.
  sent = SentConfiguration(t().CallsOf("mgr.Reconfigure")[2]);
  std::vector<std::string> left;
  for (const ConfigAmazonAccount* a = sent->amazonAccounts.First(); a; a = ConfigList<ConfigAmazonAccount>::Next(a))
    left.push_back(a->nickname.value.c_str());
  EXPECT_EQ(left, (std::vector<std::string>{"Renamed", "New"}));
  std::vector<std::string> keysLeft;
  for (const BucketConfig* b = sent->buckets.First(); b; b = ConfigList<BucketConfig>::Next(b))
    keysLeft.push_back(b->accessKey.value.c_str());
  EXPECT_EQ(keysLeft, (std::vector<std::string>{"K1"}));
  // The tree still points at the removed disks' entries until the reload: they are alive.
  EXPECT_EQ(TopCaptions(dialog_->Tree()).size(), 5u);
  dialog_->Reload(sent.get());
  EXPECT_EQ(TopCaptions(dialog_->Tree()).size(), 3u);
}

TEST_F(ConfigurePanelsTest, NetworkSettingsBothWaysWithProxyTypesByValue) {
  // Starts as false so that the change to true on leaving can be told from a value that was true
  // all along.
  config_->useSSL.value = false;
  // The type is shown even though the proxy is switched off, and it is found by its value, not by
  // its position in the list.
  config_->proxyServer.proxyType.value = kProxySOCKS4A;
  config_->proxyServer.proxyServer.value = "proxy.example:3128";
  config_->proxyServer.userName.value = "u";
  config_->proxyServer.password.value = "p";
  Serve();
  auto* panel = Show<NetworkSettingsPanel>(kPanelNetwork);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->ProxyTypeChoice()->GetStringSelection(), "SOCKS4A");
  EXPECT_FALSE(panel->ProxyBox()->GetValue());
  EXPECT_FALSE(panel->ProxyPanel()->IsEnabled());
  EXPECT_EQ(panel->HostField()->GetValue(), "proxy.example:3128");
  EXPECT_TRUE(panel->PasswordField()->HasFlag(wxTE_PASSWORD));

  panel->ProxyBox()->SetValue(true);
  Click(panel->ProxyBox(), wxEVT_CHECKBOX);
  EXPECT_TRUE(panel->ProxyPanel()->IsEnabled());
  // Pairs each label with the value it must store, so a reordered list cannot go unnoticed by
  // shifting both sides alike.
  struct Case {
    const char* choice;
    ProxyType stored;
  } cases[] = {{"HTTP/1.1", kProxyHTTP}, {"HTTP/1.0", kProxyHTTP10},
               {"SOCKS4", kProxySOCKS4}, {"SOCKS4A", kProxySOCKS4A},
               {"SOCKS5", kProxySOCKS5}, {"SOCKS5 (send hostnames)", kProxySOCKS5Hostname}};
  for (const Case& c : cases) {
    panel->ProxyTypeChoice()->SetStringSelection(c.choice);
    // Writes the panel back without leaving it, so the loop can go through all the types on one
    // open panel.
    panel->TransferDataFromWindow();
    EXPECT_EQ(dialog_->Config().proxyServer.proxyType.value, c.stored) << c.choice;
  }
  // With the proxy off the fields are stored all the same; useSSL becomes true.
  panel->ProxyBox()->SetValue(false);
  panel->HostField()->SetValue("other:8080");
  panel->LargeWindowsBox()->SetValue(true);
  Leave();
  const GlobalConfig& config = dialog_->Config();
  EXPECT_FALSE(config.proxyServer.enabled.value);
  EXPECT_EQ(config.proxyServer.proxyServer.value, CStr("other:8080"));
  EXPECT_TRUE(config.useSSL.value);
  EXPECT_TRUE(config.useSSL.IsModified());
  EXPECT_TRUE(config.largeWindows.value);
}

TEST_F(ConfigurePanelsTest, ServiceNetIsTestedWhenTicked) {
  auto* panel = Show<NetworkSettingsPanel>(kPanelNetwork);
  ASSERT_NE(panel, nullptr);
  t().Script("mgr.TestServiceNetConnection", ScriptedAnswer::Return(false));
  // The box is ticked before the event, as a user's click would leave it. The failed test must
  // then untick it again, and that cleared state is what Leave() stores.
  panel->ServiceNetBox()->SetValue(true);
  wxTEST_DIALOG(Click(panel->ServiceNetBox(), wxEVT_CHECKBOX),
                ExpectMessage(wxID_OK, "Service Net Connection Test Failed",
                              "Unable to verify a working Service Net connection. Please note that Rackspace Managed "
                              "customers may request connection to Service Net from their Account Manager."));
  EXPECT_FALSE(panel->ServiceNetBox()->GetValue());
  Leave();
  EXPECT_FALSE(dialog_->Config().useServiceNet.value);

  // Opens a new dialog on the served configuration, in which the box starts afresh. The recorded
  // calls carry on, since the service is shared by both dialogs.
  panel = Show<NetworkSettingsPanel>(kPanelNetwork);
  t().Script("mgr.TestServiceNetConnection", ScriptedAnswer::Return(true));
  panel->ServiceNetBox()->SetValue(true);
  Click(panel->ServiceNetBox(), wxEVT_CHECKBOX);
  EXPECT_TRUE(panel->ServiceNetBox()->GetValue());
  // Unticking runs no test.
  panel->ServiceNetBox()->SetValue(false);
  Click(panel->ServiceNetBox(), wxEVT_CHECKBOX);
  // One failed and one successful test; the untick in between adds none.
  EXPECT_EQ(t().Count("mgr.TestServiceNetConnection"), 2);
}

// A handler's failure inside the running dialog (the service cannot be reached for the
// Service Net test) goes to the application's guard: shown over the dialog, which stays
// open with its edits.
TEST_F(ConfigurePanelsTest, AHandlersFailureIsShownAndTheDialogStays) {
  // This handler, the event watching, the events sink and the debug level hold for the whole
  // process, so each is put back below. The sink must be cleared before log goes out of scope.
  SetMainLoopExceptionHandler(&GuardHandlerException);
  WatchEventTypes(true);
  RecordingEvents log;
  SetApplicationEventsSink(&log);
  const int level = DebugLevel();
  SetDebugLevel(3);
  auto* panel = Show<NetworkSettingsPanel>(kPanelNetwork);
  ASSERT_NE(panel, nullptr);
  // A fault makes the call itself fail, unlike the plain false of the test before, which the panel
  // handles with its own message.
  t().Script("mgr.TestServiceNetConnection", ScriptedAnswer::Fault(109, "The service cannot be reached"));
  bool stayed = false;
  {
    // Only the configuration dialog runs a real modal loop; the second lambda does its work inside
    // it. The error box is not let through by the condition and is answered by the expectation
    // instead.
    RealModals real([this](wxDialog* d) { return d == dialog_.get(); },
                    [&] {
                      panel->HostField()->SetValue("typed:8080");  // an edit made in the dialog
                      wxCommandEvent click(wxEVT_CHECKBOX, panel->ServiceNetBox()->GetId());
                      click.SetEventObject(panel->ServiceNetBox());
                      click.SetInt(1);
                      panel->ServiceNetBox()->SetValue(true);
                      // HandleWindowEvent() passes an exception from the handler to the
                      // application's guard. Click() uses ProcessEvent(), which would let it
                      // travel up into the test.
                      wxTEST_DIALOG(panel->ServiceNetBox()->HandleWindowEvent(click),
                                    ExpectModalShot<wxDialog>(wxID_OK, kArea, "handler-failure-shown"));
                      // Noted while the loop is still running, after the error box has been
                      // answered; once EndModal() is called it could no longer be seen.
                      stayed = dialog_->IsModal();
                      // Without this ShowModal() would not return and the test would hang.
                      dialog_->EndModal(wxID_CANCEL);
                    });
    EXPECT_EQ(dialog_->ShowModal(), wxID_CANCEL);
  }
  SetDebugLevel(level);
  SetApplicationEventsSink(nullptr);
  WatchEventTypes(false);
  SetMainLoopExceptionHandler({});
  EXPECT_TRUE(stayed);
  // The log names the failed handler's event: the tick of the box.
  std::vector<std::string> messages;
  // Other reports may be logged as well, so only messages that begin with "Unexpected" are
  // compared. The number is put together at run time because wxWidgets assigns its event types
  // when the program starts.
  for (const RecordingEvents::Report& report : log.Reports())
    if (report.message.rfind("Unexpected", 0) == 0) messages.push_back(report.message);
  EXPECT_EQ(messages,
            std::vector<std::string>{"Unexpected exception from event " + std::to_string(int(wxEVT_CHECKBOX))});
  // EndModal() ends the loop but does not destroy the dialog, so the panel can still be read.
  EXPECT_EQ(panel->HostField()->GetValue(), "typed:8080");
  EXPECT_EQ(t().Count("mgr.TestServiceNetConnection"), 1);
}

// "Verify" from this computer: the reachability stand-in answers only probes that came
// through a proxy, so only the typed tinyproxy passes.
TEST_F(ConfigurePanelsTest, VerifyUsesTheTypedProxy) {
  OnlineCheckStandin reachability;
  reachability.Standin().SetCheckAnswer("OK", 200, true);
  TinyproxyPeer tinyproxy;

  auto* panel = Show<NetworkSettingsPanel>(kPanelNetwork);
  ASSERT_NE(panel, nullptr);
  const std::string failed =
      "Sorry, we were not able to connect to the Internet with your current proxy settings.\nAdditional details: ";
  // Verify asks on a thread of the panel's own; the box comes once the answer is back.
  const auto verify = [&] {
    Click(panel->VerifyButton());
    // The events must be pumped for the answer from the thread to arrive. The message box opens
    // during this wait, so the expectations wrap verify() as a whole and not just the click.
    EXPECT_TRUE(PumpFor([&] { return !panel->Verifying(); }));
  };
  // Direct: refused.
  std::string said;
  // The text is collected instead of compared, because the details at its end depend on how the
  // connection failed. The title comes first, followed by a colon and the message.
  wxTEST_DIALOG(verify(), AnswerMessage(wxID_OK, said));
  EXPECT_THAT(said, ::testing::StartsWith("Online Check Failed: " + failed));
  EXPECT_GT(said.size(), std::string("Online Check Failed: " + failed).size()) << "the details follow";
  EXPECT_TRUE(dialog_->Config().useSSL.value);  // Verify stored the panel first

  // Through tinyproxy, typed into the panel (the proxy type chosen by its own value).
  panel->ProxyBox()->SetValue(true);
  Click(panel->ProxyBox(), wxEVT_CHECKBOX);
  panel->ProxyTypeChoice()->SetStringSelection("HTTP/1.1");
  // Only typed, not stored by leaving the panel: Verify has to pick it up from the field.
  panel->HostField()->SetValue(tinyproxy.Address());
  wxTEST_DIALOG(verify(), ExpectMessage(wxID_OK, "Online Check Successful",
                                        "Your proxy settings appear to be working correctly."));
  // A client that talks to an HTTP proxy puts the full URL into the request line, so this exact
  // line shows that the probe went through tinyproxy.
  const std::string line = "GET " + reachability.URL() + "/check.txt HTTP/1.1";
  size_t proxied = 0;
  for (const std::string& request : tinyproxy.Requests()) proxied += request == line;
  // Exactly one: the direct attempt did not pass through the proxy, and the second check asked
  // once.
  EXPECT_EQ(proxied, 1u);
}

TEST_F(ConfigurePanelsTest, BandwidthBothWays) {
  auto* panel = Show<BandwidthLimitingPanel>(kPanelBandwidth);
  ASSERT_NE(panel, nullptr);
  // Defaults: unchecked, 200, all the time, midnight; rate and schedule disabled.
  for (const BandwidthLimitingPanel::Group* g : {&panel->Upload(), &panel->Download()}) {
    EXPECT_FALSE(g->limit->GetValue());
    EXPECT_EQ(g->rate->GetValue(), 200);
    EXPECT_TRUE(g->always->GetValue());
    EXPECT_EQ(g->start->GetSelection(), 0);
    EXPECT_EQ(g->end->GetSelection(), 0);
    EXPECT_EQ(g->start->GetCount(), 24u);
    EXPECT_FALSE(g->rate->IsEnabled());
    EXPECT_FALSE(g->schedule->IsEnabled());
    EXPECT_EQ(g->rate->GetMin(), 10);
    EXPECT_EQ(g->rate->GetMax(), 200000);
  }
  const BandwidthLimitingPanel::Group& up = panel->Upload();
  // Typed values beyond the range end at its limits.
  up.rate->SetValue(5);
  EXPECT_EQ(up.rate->GetValue(), 10);
  up.rate->SetValue(999999);
  EXPECT_EQ(up.rate->GetValue(), 200000);

  up.limit->SetValue(true);
  Click(up.limit, wxEVT_CHECKBOX);
  EXPECT_TRUE(up.rate->IsEnabled());
  EXPECT_TRUE(up.schedule->IsEnabled());
  // The schedule is now open, but the hours stay locked while "always" is chosen; the radio button
  // below releases them.
  EXPECT_FALSE(up.hours->IsEnabled());
  up.between->SetValue(true);
  Click(up.between, wxEVT_RADIOBUTTON);
  EXPECT_TRUE(up.hours->IsEnabled());
  // A span over midnight, with the start later than the end, is accepted as it is. The index is
  // the hour and is stored in minutes: 23 * 60 = 1380 and 6 * 60 = 360.
  up.start->SetSelection(23);
  up.end->SetSelection(6);
  up.rate->SetValue(512);
  TakeScreenshot(dialog_.get(), kArea, "panel-bandwidth-limited");
  Leave();
  const ConfigRateLimit& stored = dialog_->Config().uploadLimit;
  EXPECT_TRUE(stored.enableLimit.value);
  EXPECT_EQ(stored.rateLimit.value, 512);
  EXPECT_TRUE(stored.limitTimeRange.value);
  EXPECT_EQ(stored.startTime.value, 1380);
  EXPECT_EQ(stored.endTime.value, 360);
  // The download group was written back with the values it already had, which does not count as a
  // change.
  EXPECT_FALSE(dialog_->Config().downloadLimit.IsModified());

  // A stored 90 minutes shows 1:00 and is stored again as 60.
  dialog_.reset();
  // Only full hours can be chosen: 90 / 60 gives entry 1, and 1 * 60 stores 60. The time is
  // written back although the download limit itself is off.
  config_->downloadLimit.startTime.value = 90;
  Serve();
  panel = Show<BandwidthLimitingPanel>(kPanelBandwidth);
  EXPECT_EQ(panel->Download().start->GetSelection(), 1);
  Leave();
  EXPECT_EQ(dialog_->Config().downloadLimit.startTime.value, 60);
}

}  // namespace
