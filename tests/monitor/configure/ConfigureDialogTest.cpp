// kd-test-labels: gui
// The configure dialog against the recording fake: the tree online and offline, the
// disconnected disks, selecting items, the panel history, leaving a panel whose input is
// refused, OK with the service refusing, ApplyChanges, Reload and the pending selection,
// and "Remove Configuration".
#include <wx/button.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/AccountPanel.h"
#include "monitor/configure/AppOptionsPanel.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigurePanel.h"
#include "monitor/configure/WelcomePanel.h"
#include "monitor/selection/BackgroundBucketLister.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/configure/ConfigureSupport.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"

namespace {

constexpr char kArea[] = "monitor-configure";

class ConfigureDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "Photos" with a block job in its vault, "Archive" without block backups.
    config_ = MakeConfig({TestDisk("Photos", {{"Nightly", true}}), TestDisk("Archive", {}, kFeatureBlockBackups)});
    photos_ = config_->buckets.First();
    photos_->blockBackupGUID.value = "G1";
    archive_ = ConfigList<BucketConfig>::Next(photos_);
    t().Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*config_));
    BackupVaultInfo own;
    own.backupGUID = "G1";
    own.computerName = "office";
    const std::string vaults(BackupVaultListToXML("backupVaultList", {own}).View());
    t().Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(vaults.c_str()));
    // Leaving the application settings asks the service about the cache folder.
    t().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
  }

  ScriptedTransport& t() { return service_.Transport(); }
  void SetOnline(bool online) {
    t().Script("mgr.IsOnline", ScriptedAnswer::Value([online](KXRMethodResponse& r) {
                 r.AddParam("return", online);
                 r.AddParam("lastException", "");
               }));
  }
  // Waits until the disk lister has finished with the dialog's tree.
  void WaitForLister(KDMConfigureDialog& dialog, size_t topItems) {
    ASSERT_TRUE(t().WaitFor("mgr.GetBucketList"));
    PumpFor([&] { return TopCaptions(dialog.Tree()).size() >= topItems; });
  }
  std::string Selected(KDMConfigureDialog& dialog) {
    // The hidden root stands for "nothing selected".
    const wxTreeItemId item = dialog.Tree()->GetSelection();
    return item.IsOk() && item != dialog.Tree()->GetRootItem() ? dialog.Tree()->GetItemText(item).utf8_string() : "";
  }

  RecordingService service_;
  std::unique_ptr<GlobalConfig> config_;
  BucketConfig* photos_ = nullptr;
  BucketConfig* archive_ = nullptr;
};

TEST_F(ConfigureDialogTest, TreeOnlineWithTwoDisks) {
  DialogPtr dialog = OpenDialog(service_.Proxy());
  EXPECT_EQ(dialog->GetTitle(), "Kestrel Disk Server Edition Configuration");
  EXPECT_TRUE(dialog->ListerRunning());
  const std::string job = "Nightly(12)[Schedule(13), What to Backup(15), Backup Options(14)]";
  EXPECT_EQ(TreeOutline(dialog->Tree(), dialog->Tree()->GetRootItem()),
            "Application Settings(2)[Kestrel Disk Account(3), Network Settings(4), Bandwidth Limiting(5)], "
            "Archive Online Disk(6)[Encryption(9), Network Drive(7)[Local Drive Mapping(8), Previous Versions(10), "
            "Sync Folders(18)]], "
            "Photos Online Disk(6)[Encryption(9), Network Drive(7)[Local Drive Mapping(8), Previous Versions(10), "
            "Sync Folders(18), Simple Backup(11)], office Backup Vault(19)[" +
                job +
                "]], "
                "Create an online disk...(16)");
  // Only the disk with block backups is asked for its vaults.
  ASSERT_EQ(t().Count("mgr.GetBackupVaultList"), 1);
  EXPECT_EQ(t().CallsOf("mgr.GetBackupVaultList")[0].Int("bucketID"), photos_->bucketID.value);
  // Nothing selected: the welcome panel; every item collapsed.
  EXPECT_EQ(Selected(*dialog), "");
  EXPECT_NE(dynamic_cast<WelcomePanel*>(dialog->CurrentPanel()), nullptr);
  EXPECT_FALSE(dialog->Tree()->IsExpanded(FindCaption(dialog->Tree(), "Application Settings")));
  // The greeting speaks of a setup only when one ran (an online disk exists).
  EXPECT_EQ(WelcomeIntroText(true).rfind("You have already configured", 0), 0u);
  EXPECT_EQ(WelcomeIntroText(false).find("already configured"), std::string::npos);
  EXPECT_EQ(WelcomeIntroText(false).rfind("No online disk is set up yet", 0), 0u);
  // The size: 780 x 635 (the display is larger), wider by what the tree's labels need
  // beyond its 220.
  const int treeGrowth = std::max(0, dialog->Tree()->GetMinSize().x - 220);
  EXPECT_LE(treeGrowth, 40) << "the labels here need only a little more";
  EXPECT_EQ(dialog->GetSize(), wxSize(780 + treeGrowth, 635));
  WaitForLister(*dialog, 4);
  TakeScreenshot(dialog.get(), kArea, "dialog-online-welcome");

  dialog->Tree()->SelectItem(FindCaption(dialog->Tree(), "Kestrel Disk Account"));
  ProcessPendingEvents();
  auto* panel = dynamic_cast<AccountPanel*>(dialog->CurrentPanel());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->TitleLabel()->GetLabel().utf8_string(), "Kestrel Disk Server Edition Account");
  // Kinds without a panel of their own show their header.
  dialog->SelectItem(kPanelSchedule, photos_->bucketID.value, 0);
  ProcessPendingEvents();
  auto* plain = dynamic_cast<SettingsPanel*>(dialog->CurrentPanel());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->TitleLabel()->GetLabel().utf8_string(), "Automatic Backup Schedule");
  EXPECT_NE(plain->Job(), nullptr);
  EXPECT_EQ(plain->Bucket()->bucketID.value, photos_->bucketID.value);
  TakeScreenshot(dialog.get(), kArea, "dialog-online-schedule");
}

// Opened again, the dialog comes back at the size it had, whole on the display; a tree
// wider than its first width made it grow once, not on every opening.
TEST_F(ConfigureDialogTest, ReopenedItKeepsItsSize) {
  config_ = MakeConfig({TestDisk("Photographs of the whole family since 1998", {{"Nightly", true}})});
  t().Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*config_));
  KDMConfiguration settings;
  ConfigureDialogHost host;
  host.settings = &settings;
  std::vector<wxSize> sizes;
  for (int opening = 0; opening < 3; opening++) {
    SCOPED_TRACE(opening);
    DialogPtr dialog = OpenDialog(service_.Proxy(), host);
    WaitForLister(*dialog, 3);
    EXPECT_GT(dialog->Tree()->GetMinSize().x, 220) << "the long name widens the tree";
    sizes.push_back(dialog->GetSize());
    const wxRect display = wxDisplay(dialog.get()).GetClientArea();
    EXPECT_TRUE(display.Contains(dialog->GetScreenRect()))
        << "dialog at " << dialog->GetScreenRect().x << "," << dialog->GetScreenRect().y;
  }
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(sizes[2], sizes[0]);
}

// The dialog once grew as wider panels were chosen (794, 817, 864 px in one session) and
// kept each size for its next opening: every panel leaves it at the size it has, and fits
// in it.
TEST_F(ConfigureDialogTest, ChoosingPanelsLeavesTheSizeAlone) {
  // What the panels ask as they are shown: an empty disk and a job whose folders count
  // nothing.
  t().Script("mgr.GetDirectoryListing", ScriptedAnswer::Value([](KXRMethodResponse& r) {
               DirectoryList empty;
               r.AddParam("return", &empty);
             }));
  t().Script("bjo.Create", ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 9); }));
  t().Script("bjo.BackupEnumerationActive", ScriptedAnswer::Return(false));
  t().Script("bjo.GetEnumerationCounts", ScriptedAnswer::Value([](KXRMethodResponse& r) {
               r.AddParam("count", 0);
               r.AddParam("size", 0LL);
             }));
  KDMConfiguration settings;
  ConfigureDialogHost host;
  host.settings = &settings;
  wxSize first;
  for (int opening = 0; opening < 2; opening++) {
    SCOPED_TRACE(opening);
    DialogPtr dialog = OpenDialog(service_.Proxy(), host);
    WaitForLister(*dialog, 4);
    const wxSize size = dialog->GetSize();
    if (opening == 0) first = size;
    EXPECT_EQ(size, first) << "reopened at another size";
    std::vector<wxTreeItemId> items;
    std::function<void(const wxTreeItemId&)> walk = [&](const wxTreeItemId& parent) {
      wxTreeItemIdValue cookie;
      for (wxTreeItemId item = dialog->Tree()->GetFirstChild(parent, cookie); item.IsOk();
           item = dialog->Tree()->GetNextChild(parent, cookie)) {
        items.push_back(item);
        walk(item);
      }
    };
    walk(dialog->Tree()->GetRootItem());
    ASSERT_GT(items.size(), 10u);
    for (const wxTreeItemId& item : items) {
      dialog->Tree()->SelectItem(item);
      ProcessPendingEvents();
      const std::string caption = dialog->Tree()->GetItemText(item).utf8_string();
      EXPECT_EQ(dialog->GetSize(), size) << caption;
      // The panel fits the room the dialog has: nothing reaches past its right edge.
      wxWindow* area = dialog->CurrentPanel()->GetParent();
      const int right = area->ClientToScreen(wxPoint(area->GetClientSize().x, 0)).x;
      for (wxControl* control : FindAll<wxControl>(dialog->CurrentPanel())) {
        if (control->IsShownOnScreen()) {
          EXPECT_LE(control->GetScreenRect().GetRight(), right - 1) << caption << ": " << control->GetLabel();
        }
      }
    }
    dialog->Reload();
    ProcessPendingEvents();
    EXPECT_EQ(dialog->GetSize(), size) << "after a reload";
  }
}

TEST_F(ConfigureDialogTest, OfflineShowsTheBannerAndOnlyApplicationSettings) {
  SetOnline(false);
  DialogPtr dialog = OpenDialog(service_.Proxy());
  const std::string settingsOnly =
      "Application Settings(2)[Kestrel Disk Account(3), Network Settings(4), Bandwidth Limiting(5)]";
  EXPECT_EQ(TreeOutline(dialog->Tree(), dialog->Tree()->GetRootItem()), settingsOnly);
  EXPECT_FALSE(dialog->CreateBucketItem().IsOk());
  EXPECT_FALSE(dialog->ListerRunning());
  EXPECT_EQ(t().Count("mgr.GetBackupVaultList"), 0);
  wxString banner = LabelsOf<wxStaticText>(dialog.get())[0];
  banner.Replace("\n", " ");
  EXPECT_EQ(banner, "Kestrel Disk Server Edition is offline; only a subset of configuration options are available.");
  TakeScreenshot(dialog.get(), kArea, "dialog-offline");
  // The online flag is taken once: a reload (now online) keeps the offline form.
  SetOnline(true);
  dialog->Reload();
  EXPECT_EQ(TreeOutline(dialog->Tree(), dialog->Tree()->GetRootItem()), settingsOnly);
  EXPECT_EQ(t().Count("mgr.GetBucketList"), 0);
  EXPECT_EQ(t().Count("mgr.IsOnline"), 1);
}

TEST_F(ConfigureDialogTest, DisconnectedDisksGoBeforeCreateInReverseOrder) {
  FoundBucketList list;
  auto add = [&](const char* display, const CStr& file, const char* key) {
    auto* f = new FoundBucketInfo;
    f->displayName = display;
    f->fileName = file;
    f->accessKey = key;
    f->type = 2;
    list.AddTail(f);
  };
  add("Alpha", "a", "K1");
  add("Photos", photos_->bucketName.value, "");  // configured: same name and key
  add("Beta", "b", "K1");
  add("Gamma", "c", "K1");
  add("Photos elsewhere", photos_->bucketName.value, "K1");  // same name, other key
  const std::string xml(BucketListToXML("bucketList", list).View());
  list.RemoveAll(true);
  t().Script("mgr.GetBucketList", ScriptedAnswer::Return(xml.c_str()));

  DialogPtr dialog = OpenDialog(service_.Proxy());
  WaitForLister(*dialog, 8);
  // Two access keys ("" and "K1") count as several accounts: nickname in brackets.
  EXPECT_EQ(
      TopCaptions(dialog->Tree()),
      (std::vector<std::string>{"Application Settings", "Archive Online Disk", "Photos Online Disk",
                                "Photos elsewhere ()", "Gamma ()", "Beta ()", "Alpha ()", "Create an online disk..."}));
  // A list that an earlier lister left queued replaces, never doubles, what is shown.
  const std::vector<std::string> shown = TopCaptions(dialog->Tree());
  auto* late = new wxCommandEvent(EVT_BUCKET_LIST_READY, -1);
  late->SetClientData(BucketListFromXML(xml.c_str()).release());
  wxQueueEvent(dialog.get(), late);
  ProcessPendingEvents();
  EXPECT_EQ(TopCaptions(dialog->Tree()), shown);

  dialog->Tree()->SelectItem(FindCaption(dialog->Tree(), "Gamma ()"));
  ProcessPendingEvents();
  KDMConfigurePanel* panel = dialog->CurrentPanel();
  ASSERT_NE(panel->Bucket(), nullptr);
  EXPECT_EQ(panel->Bucket()->bucketName.value, CStr("c"));
  EXPECT_EQ(panel->Bucket()->globalConfig, &dialog->Config());
  EXPECT_EQ(panel->Kind(), kPanelDisconnectedBucket);
}

TEST_F(ConfigureDialogTest, SelectItemByKindAndDisk) {
  DialogPtr dialog = OpenDialog(service_.Proxy());
  const int photos = photos_->bucketID.value;
  struct Case {
    const char* what;
    int kind;
    int bucketID;
    const char* selected;  // "" none
    bool expanded;
  } cases[] = {
      {"kind 2 without disk", kPanelAppSettings, 0, "Application Settings", true},
      {"kind 1 keeps it", kPanelKeepSelection, photos, "Application Settings", true},
      {"encryption of a disk", kPanelEncryption, photos, "Encryption", true},
      {"schedule of the disk's first job", kPanelSchedule, photos, "Schedule", true},
      {"a disk that does not exist", kPanelEncryption, 9999, "Schedule", true},
      {"kind 21", kPanelUnused, 0, "Schedule", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dialog->SelectItem(c.kind, c.bucketID, 0);
    ProcessPendingEvents();
    EXPECT_EQ(Selected(*dialog), c.selected);
    const wxTreeItemId item = dialog->Tree()->GetSelection();
    if (item.IsOk() && dialog->Tree()->HasChildren(item)) {
      EXPECT_EQ(dialog->Tree()->IsExpanded(item), c.expanded);
    }
  }
  // The encryption item chosen is the one of that disk.
  dialog->SelectItem(kPanelEncryption, archive_->bucketID.value, 0);
  ProcessPendingEvents();
  EXPECT_EQ(dialog->CurrentPanel()->Bucket()->bucketID.value, archive_->bucketID.value);
  // SelectBucket selects the disk's own item, "Application Settings" for an unknown id.
  dialog->SelectBucket(photos);
  ProcessPendingEvents();
  EXPECT_EQ(Selected(*dialog), "Photos Online Disk");
  dialog->SelectBucket(4242);
  ProcessPendingEvents();
  EXPECT_EQ(Selected(*dialog), "Application Settings");
}

TEST_F(ConfigureDialogTest, PanelHistoryKeepsTwoHiddenPanels) {
  DialogPtr dialog = OpenDialog(service_.Proxy());
  std::vector<wxWeakRef<KDMConfigurePanel>> shown{dialog->CurrentPanel()};
  for (int kind : {kPanelAppSettings, kPanelNetwork, kPanelBandwidth, kPanelAccount}) {
    dialog->SelectItem(kind, 0, 0);
    ProcessPendingEvents();
    shown.emplace_back(dialog->CurrentPanel());
    EXPECT_LE(dialog->PanelHistorySize(), 2);
  }
  // Five shown: the first three are gone, the last two hidden ones and the current remain.
  EXPECT_EQ(shown[0].get(), nullptr);
  EXPECT_EQ(shown[1].get(), nullptr);
  ASSERT_NE(shown[2].get(), nullptr);
  EXPECT_FALSE(shown[2]->IsShown());
  ASSERT_NE(shown[3].get(), nullptr);
  EXPECT_TRUE(shown[4]->IsShown());
}

TEST_F(ConfigureDialogTest, LeavingAPanelWithRefusedInputKeepsIt) {
  DialogPtr dialog = OpenDialog(service_.Proxy());
  dialog->SelectItem(kPanelAppSettings, 0, 0);
  ProcessPendingEvents();
  auto* panel = dynamic_cast<AppOptionsPanel*>(dialog->CurrentPanel());
  ASSERT_NE(panel, nullptr);
  // Typed as a user would: the colon is accepted, the question mark refused.
  panel->CacheField()->SetFocus();
  panel->CacheField()->SelectAll();
  wxUIActionSimulator sim;
  sim.Text("D:\\Cache?");
  ProcessPendingEvents();
  ASSERT_TRUE(PumpFor([&] { return panel->CacheField()->GetValue() == "D:\\Cache?"; }));
  t().ClearCalls();
  {
    wxTEST_DIALOG(dialog->Tree()->SelectItem(FindCaption(dialog->Tree(), "Network Settings")),
                  ExpectMessage(wxID_OK, "Path Validation Error", "D:\\Cache?: Path cannot contain any of: :?*\"<>"));
  }
  ProcessPendingEvents();
  EXPECT_EQ(Selected(*dialog), "Application Settings");
  EXPECT_EQ(dialog->CurrentPanel(), panel);
  EXPECT_EQ(panel->CacheField()->GetValue(), "D:\\Cache?");
  EXPECT_EQ(t().Count("mgr.CreateLocalDirectory"), 0);  // refused before the service is asked
  // OK is refused the same way: nothing is sent and the dialog stays.
  {
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    wxTEST_DIALOG(dialog->OKButton()->GetEventHandler()->ProcessEvent(ok),
                  ExpectMessage(wxID_OK, "Path Validation Error", "D:\\Cache?: Path cannot contain any of: :?*\"<>"));
  }
  EXPECT_EQ(t().Count("mgr.SaveConfig"), 0);
  EXPECT_TRUE(dialog->IsShown());
}

// A custom error dialog: answered, its texts collected.
class ExpectErrorDialog : public wxExpectModalBase<wxDialog, ExpectErrorDialog> {
 public:
  explicit ExpectErrorDialog(std::string* texts) : texts_(texts) {}

 protected:
  int OnInvoked(wxDialog* dialog) const override {
    for (KDMErrorPanel* panel : FindAll<KDMErrorPanel>(dialog))
      *texts_ += panel->messageLabel->GetLabel().utf8_string();
    return wxID_OK;
  }

 private:
  std::string* texts_;
};

TEST_F(ConfigureDialogTest, OKKeepsTheDialogOpenWhenTheServiceRefuses) {
  struct Case {
    const char* what;
    const char* failing;  // the method that fails
    bool modify;
  } cases[] = {
      {"saving fails", "mgr.SaveConfig", false},
      {"reconfiguring fails", "mgr.Reconfigure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t().ClearCalls();
    DialogPtr dialog = OpenDialog(service_.Proxy());
    if (c.modify) dialog->Config().logDuration.Set(7);
    t().ScriptOnce(c.failing, ScriptedAnswer::Fault(xFileWriteFailed, "disk full"));
    std::string shown;
    {
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      wxTEST_DIALOG(dialog->OKButton()->GetEventHandler()->ProcessEvent(ok), ExpectErrorDialog(&shown));
    }
    EXPECT_NE(shown.find("Error applying new configuration settings"), std::string::npos) << shown;
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_NE(dialog->GetReturnCode(), wxID_OK);
    // Reloading still works (the dialog is not closing), and a second OK succeeds.
    dialog->Reload();
    const int reconfigures = t().Count("mgr.Reconfigure");
    if (c.modify) dialog->Config().logDuration.Set(7);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog->OKButton()->GetEventHandler()->ProcessEvent(ok);
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(t().Count("mgr.Reconfigure"), reconfigures + (c.modify ? 1 : 0));
    // Closing: reloads do nothing now.
    const int asked = t().Count("mgr.GetActiveConfiguration");
    dialog->Reload();
    EXPECT_EQ(t().Count("mgr.GetActiveConfiguration"), asked);
  }
}

TEST_F(ConfigureDialogTest, ApplyChangesAndTheReloadThatFollows) {
  struct Case {
    const char* what;
    bool modify;
    int kind;
    bool withDisk;
    bool reconfigure;
    const char* selectedAfterReload;
  } cases[] = {
      {"unmodified: only saved, no pending selection", false, kPanelEncryption, true, false, ""},
      {"kind 9 with a disk", true, kPanelEncryption, true, true, "Encryption"},
      {"kind 0 with a disk", true, kPanelNone, true, true, "Photos Online Disk"},
      {"kind 0 without a disk", true, kPanelNone, false, true, ""},
      {"kind 3", true, kPanelAccount, false, true, "Kestrel Disk Account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogPtr dialog = OpenDialog(service_.Proxy());
    t().ClearCalls();
    if (c.modify) dialog->Config().largeWindows.Set(true);
    const int disk = c.withDisk ? photos_->bucketID.value : 0;
    dialog->ApplyChanges(c.kind, disk, 0);
    EXPECT_EQ(t().Count("mgr.Reconfigure"), c.reconfigure ? 1 : 0);
    ASSERT_EQ(t().Count("mgr.SaveConfig"), 1);
    EXPECT_EQ(t().CallsOf("mgr.SaveConfig")[0].Int("allowUserInteraction"), 2);
    if (c.reconfigure) {
      const auto sent = SentConfiguration(t().CallsOf("mgr.Reconfigure")[0]);
      ASSERT_NE(sent, nullptr);
      EXPECT_TRUE(sent->largeWindows.value);
      EXPECT_TRUE(sent->largeWindows.IsModified());  // the copy keeps the modified flags
    }
    EXPECT_EQ(dialog->Config().IsModified(), c.modify);  // the working copy is left as it was
    dialog->Reload();
    ProcessPendingEvents();
    EXPECT_EQ(Selected(*dialog), c.selectedAfterReload);
    // The pending selection is used once.
    dialog->Reload();
    ProcessPendingEvents();
    EXPECT_EQ(Selected(*dialog), "");
  }
}

TEST_F(ConfigureDialogTest, ReloadTakesTheGivenConfiguration) {
  DialogPtr dialog = OpenDialog(service_.Proxy());
  auto changed = MakeConfig({TestDisk("Music")});
  changed->largeWindows.Set(true);
  changed = Settled(*changed);
  changed->largeWindows.Set(true);  // modified here; the dialog's copy drops the flag
  const int asked = t().Count("mgr.GetActiveConfiguration");
  dialog->Reload(changed.get());
  EXPECT_EQ(t().Count("mgr.GetActiveConfiguration"), asked);
  EXPECT_EQ(TopCaptions(dialog->Tree()),
            (std::vector<std::string>{"Application Settings", "Music Online Disk", "Create an online disk..."}));
  EXPECT_TRUE(dialog->Config().largeWindows.value);
  EXPECT_FALSE(dialog->Config().IsModified());  // a copy without the flags
  EXPECT_NE(&dialog->Config(), changed.get());
}

TEST_F(ConfigureDialogTest, ReloadBeforeCreateDoesNothing) {
  KDMConfigureDialog dialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Configuration");
  dialog.Reload();
  EXPECT_EQ(t().Count("mgr.GetActiveConfiguration"), 0);
}

TEST_F(ConfigureDialogTest, RemoveConfiguration) {
  const std::string question =
      "Kestrel Disk Server Edition will now erase its configuration from your system and start the First Time Setup "
      "Wizard.  A backup copy of your configuration will be saved.\n\nAre you sure you want to erase the Kestrel "
      "Disk Server Edition configuration from this computer?";
  struct Case {
    const char* what;
    int answer;
    bool resetWorks;
    int resets;
    bool ended;
  } cases[] = {
      {"cancelled", wxID_CANCEL, true, 0, false},
      {"reset fails", wxID_OK, false, 1, false},
      {"reset", wxID_OK, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int resets = 0;
    ConfigureDialogHost host;
    host.resetConfiguration = [&] {
      resets++;
      return c.resetWorks;
    };
    DialogPtr dialog = OpenDialog(service_.Proxy(), host);
    dialog->SelectItem(kPanelAppSettings, 0, 0);
    ProcessPendingEvents();
    wxCommandEvent remove(wxEVT_BUTTON, kIdRemoveConfiguration);
    remove.SetEventObject(dialog->CurrentPanel());
    wxTEST_DIALOG(dialog->CurrentPanel()->GetEventHandler()->ProcessEvent(remove),
                  ExpectMessage(c.answer, "Confirm Remove Configuration", question));
    EXPECT_EQ(resets, c.resets);
    EXPECT_EQ(dialog->IsShown(), !c.ended);
    if (c.ended) {
      EXPECT_EQ(dialog->GetReturnCode(), kConfigureRemovedResult);
    }
  }
}

}  // namespace
