// kd-test-labels: gui
// The disk panels inside the configure dialog against the recording fake, on a service of
// platform 2: what each panel shows and writes, the boxes that keep the user on a panel,
// the immediate actions wired to their buttons, the exclusion dialogs, and a photograph
// of each panel and dialog.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/AddBucketPanel.h"
#include "monitor/configure/BucketPanel.h"
#include "monitor/configure/BucketUpgradeDialog.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/DisconnectedPanels.h"
#include "monitor/configure/DriveMappingPanels.h"
#include "monitor/configure/EncryptionPanels.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/configure/PreviousVersionsDialogs.h"
#include "monitor/configure/PreviousVersionsPanel.h"
#include "monitor/configure/SyncFolderPanel.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/sync/SyncFoldersMiniPanel.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

constexpr char kArea[] = "monitor-configure-disk";
constexpr char kAccessKey[] = "AKIDTEST";

// A listing answer holding these entries (a trailing '/' marks a folder).
ScriptedAnswer Listing(std::vector<std::string> entries) {
  // The entries are captured by value because the answer is built later, when the fake handles a
  // call.
  return ScriptedAnswer::Value([entries](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& e : entries) {
      const bool folder = !e.empty() && e.back() == '/';
      // "/docs/" becomes the folder "/docs" with size 0, and "data.bin" a file of size 5. The
      // shortened name is a temporary that lives to the end of this statement, long enough for the
      // call.
      list.AddEntry(folder ? e.substr(0, e.size() - 1).c_str() : e.c_str(), folder, folder ? 0 : 5, 1700000000, 0);
    }
    r.AddParam("return", &list);
  });
}

// "mgr.GetActiveConfiguration" answering the configuration.
ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config) {
  // The configuration is turned into text here and now. Later changes to it do not reach the fake
  // until the answer is scripted again.
  const std::string text(SerializeConfigForLink(config).View());
  return ScriptedAnswer::Value([text](KXRMethodResponse& r) { r.AddParam("return", text.c_str()); });
}

// Destroy() on a top-level window defers the deletion, so the pending events are run to let it
// happen before the test continues.
struct DialogDestroyer {
  void operator()(KDMConfigureDialog* dialog) const {
    dialog->Destroy();
    ProcessPendingEvents();
  }
};
using DialogPtr = std::unique_ptr<KDMConfigureDialog, DialogDestroyer>;

// A new dialog over the proxy, created and shown (not modal).
DialogPtr OpenDialog(KDManagerProxy& proxy) {
  // The window is owned by the pointer from the start, so it is also destroyed when a test returns
  // early from a failed assertion.
  DialogPtr dialog(new KDMConfigureDialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Configuration"));
  dialog->Create(proxy);
  dialog->Show();
  ProcessPendingEvents();
  return dialog;
}

// The first item whose caption holds the text (depth first); invalid for none.
wxTreeItemId FindItemWith(const wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& text) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie)) {
    // A part of the caption is enough, so "travel" finds an item whose caption goes on after the
    // disk's name. Each item is tested before its children.
    if (tree->GetItemText(c).utf8_string().find(text) != std::string::npos) return c;
    const wxTreeItemId below = FindItemWith(tree, c, text);
    if (below.IsOk()) return below;
  }
  return wxTreeItemId();
}

// Runs the event loop until done() or about ten seconds have passed.
bool PumpLong(const std::function<bool()>& done) {
  // Waits up to five rounds of PumpUntil and returns at the first success. The check after the
  // loop catches a condition that became true at the very end of the last round.
  for (int i = 0; i < 5; i++)
    if (PumpUntil(done)) return true;
  return done();
}

// Any modal dialog of class T, answered by the function.
template <class T>
class AnswerModal : public wxExpectModalBase<T, AnswerModal<T>> {
 public:
  // Holds what the "user" does with the dialog. The function can check and change its controls,
  // and its return value becomes the dialog's modal result.
  explicit AnswerModal(std::function<int(T*)> answer) : answer_(std::move(answer)) {}

 protected:
  int OnInvoked(T* dialog) const override { return answer_(dialog); }

 private:
  std::function<int(T*)> answer_;
};

// Sends the button's event straight to its handler, without the mouse. The call returns after the
// handler has finished, including any modal dialog it opened, so checks can follow at once.
void Click(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

// Gives each test a fake service that serves a configuration with three disks of different
// formats. config_ is the service's side; the dialog works on its own copy, reached through
// Working(). A test that changes config_ must call Serve() before the dialog loads it. The
// DialogPtr is a local of the test, so the dialog is gone before the service and the configuration
// are destroyed.
class DiskPanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "photos" (2.0, encrypted), "old" (1.0), "plain" (compatible).
    config_ = MakeConfig({TestDisk("photos"), TestDisk("old"), TestDisk("plain")});
    // The three pointers follow the order of the disks in MakeConfig and point into config_, which
    // owns them.
    photos_ = config_->buckets.First();
    photos_->accessKey.value = kAccessKey;
    photos_->encryptionKey.value = "pw";
    old_ = ConfigList<BucketConfig>::Next(photos_);
    old_->bucketName.value = MakeBucketName("old", kAccessKey, btLegacy, false);
    old_->accessKey.value = kAccessKey;
    plain_ = ConfigList<BucketConfig>::Next(old_);
    plain_->bucketName.value = "my-plain-bucket";
    // The access key equals the disks' key, which is how the panels come to show "Account: mine".
    // The secret key is the one the 1.0 encryption panel checks against.
    config_->amazonAccounts.Append(ConfigAmazonAccount::Create("mine", kAccessKey, "Secret+Key"));
    for (BucketConfig* b : {photos_, old_, plain_}) b->accountType.value = atAmazonPersonal;
    // Comes after all the changes above, since the answer is a snapshot of the configuration.
    Serve();
    // By default every directory listing is empty; tests that need entries script their own.
    t().Script("mgr.GetDirectoryListing", Listing({}));
  }
  void Serve() { t().Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*config_)); }
  ScriptedTransport& t() { return service_.Transport(); }

  // The dialog with the item of that kind in the disk selected; its panel as T.
  template <class T>
  T* Open(DialogPtr& dialog, int kind, const BucketConfig* disk) {
    // An open dialog is reused, so successive calls move between panels of one dialog, and the
    // panel left behind stores its values on the way out.
    if (!dialog) dialog = OpenDialog(service_.Proxy());
    // A null disk selects with ID 0, for items such as "add disk" that belong to no disk.
    dialog->SelectItem(kind, disk ? disk->bucketID.value : 0, 0);
    ProcessPendingEvents();
    auto* panel = dynamic_cast<T*>(dialog->CurrentPanel());
    // Only an EXPECT, because a function returning a value cannot use ASSERT. Callers must check
    // the result for null before using it.
    EXPECT_NE(panel, nullptr) << "kind " << kind;
    return panel;
  }
  BucketConfig* Working(DialogPtr& dialog, const BucketConfig* disk) {
    // The dialog holds different objects from config_, so the same disk is found by its ID.
    return dialog->Config().FindBucket(disk->bucketID.value);
  }
  std::vector<std::string> ManagerCalls() {
    std::vector<std::string> sent;
    for (const std::string& m : t().Methods())
      if (m.rfind("mgr.", 0) == 0 && m != "mgr.GetBucketList" && m != "mgr.GetBackupVaultList" && m != "mgr.IsOnline" &&
          m != "mgr.GetActiveConfiguration" && m != "mgr.GetPlatform")
        sent.push_back(m);
    return sent;
  }

  RecordingService service_;
  // Owns the disks the pointers below refer to, and must outlive their use.
  std::unique_ptr<GlobalConfig> config_;
  BucketConfig* photos_ = nullptr;
  BucketConfig* old_ = nullptr;
  BucketConfig* plain_ = nullptr;
};

// Follows the delete from a refused word through to the calls sent, then opens the 1.0 disk, which
// offers the upgrade and needs scrolling.
TEST_F(DiskPanelsTest, DiskPanelShowsItsFormatAndGatesTheDelete) {
  DialogPtr dialog;
  auto* panel = Open<BucketPanel>(dialog, kPanelBucket, photos_);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->TitleLabel()->GetLabel().utf8_string(), "photos Online Disk");
  EXPECT_EQ(panel->DescriptionLabel()->GetLabel().utf8_string(),
            "Account: mine\nOnline Disk Type: Kestrel Disk 2.0 (US)");
  EXPECT_FALSE(panel->upgradeButton->IsShownOnScreen());
  TakeScreenshot(dialog.get(), kArea, "disk-panel-2.0");

  // Drops the calls made while the dialog opened, so the check below sees just those caused by the
  // button.
  t().ClearCalls();
  panel->confirmText->ChangeValue("confirm");
  // The macro runs the click and answers the expected boxes in their order; a box that is missing
  // or different fails the test.
  wxTEST_DIALOG(Click(panel->deleteButton),
                ExpectMessage(wxID_OK, "Confirmation needed",
                              "Please type CONFIRM in the confirmation box to verify that you want to delete this "
                              "online disk."));
  EXPECT_TRUE(ManagerCalls().empty());
  panel->confirmText->ChangeValue("CONFIRM");
  wxTEST_DIALOG(Click(panel->deleteButton),
                ExpectMessage(wxID_OK, "Final Confirmation",
                              "Are you REALLY sure you want to delete this online disk? You cannot recover your files "
                              "once deleted."));
  // The configuration is applied and saved, then the disk is removed from it, and the data is
  // deleted last.
  EXPECT_EQ(ManagerCalls(),
            (std::vector<std::string>{"mgr.Reconfigure", "mgr.SaveConfig", "mgr.RemoveBucket", "mgr.DeleteBucket"}));

  // The same dialog is still open after the delete and now shows another disk.
  auto* legacy = Open<BucketPanel>(dialog, kPanelBucket, old_);
  ASSERT_NE(legacy, nullptr);
  EXPECT_TRUE(legacy->upgradeButton->IsShownOnScreen());
  EXPECT_EQ(legacy->DescriptionLabel()->GetLabel().utf8_string(), "Account: mine\nOnline Disk Type: Kestrel Disk 1.0");
  TakeScreenshot(dialog.get(), kArea, "disk-panel-1.0");
  // Taller than the dialog: it scrolls, its scroll bar drawn, down to its last row.
  EXPECT_TRUE(ScrollIntoView(LowestControl(legacy)));
  // The delete button must be reachable as well, not just the lowest control.
  EXPECT_TRUE(ScrollIntoView(legacy->deleteButton));
  TakeScreenshot(dialog.get(), kArea, "disk-panel-1.0-end");
}

// First checks the upgrade dialog alone, shown without being modal, then runs it through the
// panel's button up to the request.
TEST_F(DiskPanelsTest, UpgradeDialogChecksThenStartsTheUpgrade) {
  DialogPtr dialog;
  auto* panel = Open<BucketPanel>(dialog, kPanelBucket, old_);
  ASSERT_NE(panel, nullptr);
  // The dialog's own checks, with the pre-filled name "old" turned into one with capitals.
  {
    // "Old Disk" stands in for the pre-filled name, so the name check has something to refuse. The
    // block ends this dialog's life before the button opens another.
    BucketUpgradeDialog upgrade(panel, "Old Disk");
    upgrade.Show();
    ProcessPendingEvents();
    // The password part is disabled while standard security is selected.
    EXPECT_FALSE(upgrade.highPanel->IsEnabled());
    TakeScreenshot(&upgrade, kArea, "upgrade-dialog");
    // The security box's rows end short of its right-hand frame line.
    const int frameRight = upgrade.standardButton->GetParent()->GetScreenRect().GetRight();
    std::vector<wxWindow*> rows{upgrade.passwordPanel->showBox};
    // Hidden fields are skipped, because their position says nothing about the layout on screen.
    for (wxTextCtrl* field : FindAll<wxTextCtrl>(upgrade.highPanel))
      if (field->IsShownOnScreen()) rows.push_back(field);
    // The show-password box and two visible text fields. The count makes sure the loop below
    // really measures the rows.
    EXPECT_EQ(rows.size(), 3u);
    // At least 4 pixels must lie between a row's right edge and that of the surrounding box.
    for (wxWindow* row : rows) EXPECT_GE(frameRight - row->GetScreenRect().GetRight(), 4) << row->GetLabel();
    wxTEST_DIALOG(EXPECT_FALSE(upgrade.CheckAndStore()),
                  ExpectMessage(wxID_OK, "Invalid Online Disk Name",
                                "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"));
    upgrade.nameText->ChangeValue("old-2");
    // Setting a radio button from code sends no event, so the one built next runs the handler that
    // enables the password part.
    upgrade.highButton->SetValue(true);
    wxCommandEvent radio(wxEVT_RADIOBUTTON, upgrade.highButton->GetId());
    upgrade.highButton->GetEventHandler()->ProcessEvent(radio);
    EXPECT_TRUE(upgrade.highPanel->IsEnabled());
    // The name is valid by now, so the check gets as far as the passwords.
    upgrade.passwordPanel->SetPasswords("a", "b");
    wxTEST_DIALOG(EXPECT_FALSE(upgrade.CheckAndStore()),
                  ExpectMessage(wxID_OK, "Password mismatch", "The passwords do not match"));
    // Two blank passwords match each other, so the mismatch test passes and the missing password
    // is reported.
    upgrade.passwordPanel->SetPasswords("", "");
    wxTEST_DIALOG(EXPECT_FALSE(upgrade.CheckAndStore()),
                  ExpectMessage(wxID_OK, "No online password entered", "Enter a password to protect your online disk"));
  }
  t().ClearCalls();
  // The click opens the dialog modally and the function acts as its user: it ticks the box for the
  // old disk and returns OK only if the input is accepted.
  wxTEST_DIALOG(Click(panel->upgradeButton), AnswerModal<BucketUpgradeDialog>([](BucketUpgradeDialog* d) {
                  // The field is pre-filled with the disk's display name, which already satisfies
                  // the name rule.
                  EXPECT_EQ(d->nameText->GetValue(), "old");
                  d->deleteOldBox->SetValue(true);
                  return d->CheckAndStore() ? static_cast<int>(wxID_OK) : static_cast<int>(wxID_CANCEL);
                }));
  ASSERT_EQ(t().Count("mgr.UpgradeBucket"), 1);
  const RecordedCall up = t().CallsOf("mgr.UpgradeBucket")[0];
  // The display name stays "old" while the bucket name moves from the 1.0 to the 2.0 format.
  EXPECT_EQ(up.String("name"), std::string(MakeBucketName("old", kAccessKey, btAdv, false).c_str()));
  // Comes from the box ticked in the function above.
  EXPECT_TRUE(up.Bool("delete"));
  EXPECT_FALSE(up.Bool("highSecurity"));
  EXPECT_FALSE(dialog->IsShown()) << "the configure dialog ends after the upgrade started";
}

// Covers two neighbouring panels: the interval is shown in minutes and stored in seconds, and a
// mount point is stored only once it has passed its checks.
TEST_F(DiskPanelsTest, MountPointIsCheckedAndCacheIntervalStored) {
  // 150 seconds are two and a half minutes. The spin control shows 2, and leaving the panel writes
  // back 2 * 60 = 120.
  photos_->cacheCheckInterval.value = 150;
  // SetUp has already served the configuration with the old interval, so it has to be served
  // again.
  Serve();
  DialogPtr dialog;
  auto* settings = Open<BucketSettingsPanel>(dialog, kPanelBucketSettings, photos_);
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->multipleButton->GetValue());
  EXPECT_EQ(settings->intervalSpin->GetValue(), 2);
  TakeScreenshot(dialog.get(), kArea, "network-drive-settings");

  // Selecting this item leaves the settings panel, and that is what stores the interval checked
  // below.
  auto* mapping = Open<DriveMappingPanel>(dialog, kPanelDriveMapping, photos_);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(Working(dialog, photos_)->cacheCheckInterval.value, 120) << "leaving the panel stored whole minutes";
  ASSERT_NE(mapping->nameText, nullptr);
  // On this platform the panel has a text field for a mount path and no drive combo. Controls it
  // does not create stay null, so code using them has to test the pointer.
  EXPECT_EQ(mapping->driveCombo, nullptr);
  EXPECT_NE(mapping->allowOthersBox, nullptr);
  EXPECT_EQ(mapping->localhostBox, nullptr);
  TakeScreenshot(dialog.get(), kArea, "drive-mapping");

  // The trailing slash is what sets this apart from the path accepted further down.
  mapping->nameText->ChangeValue("/mnt/backup/");
  // Starts as true so that the check below proves the transfer itself returned false.
  bool left = true;
  wxTEST_DIALOG(left = mapping->TransferDataFromWindow(),
                ExpectMessage(wxID_OK, "Validation Error",
                              "The mount point must be fully-qualified path and must contain valid characters."));
  EXPECT_FALSE(left);
  // A refused value does not reach the working copy; the path there is still blank.
  EXPECT_STREQ(Working(dialog, photos_)->networkDrive.mountPath.value.c_str(), "");

  // The path is well formed now, so the check goes on to ask the service about the directory: it
  // exists and holds one file, which is refused.
  t().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
  t().Script("mgr.GetLocalDirectoryListing", Listing({"data.bin"}));
  mapping->nameText->ChangeValue("/mnt/my_disk-1");
  wxTEST_DIALOG(left = mapping->TransferDataFromWindow(),
                ExpectMessage(wxID_OK, "Validation Error",
                              "The mount point directory exists but already contains files. Choose a different "
                              "mount point."));
  EXPECT_FALSE(left);
  // The directory still exists but is empty now, so the same path is accepted and stored.
  t().Script("mgr.GetLocalDirectoryListing", Listing({}));
  EXPECT_TRUE(mapping->TransferDataFromWindow());
  EXPECT_STREQ(Working(dialog, photos_)->networkDrive.mountPath.value.c_str(), "/mnt/my_disk-1");
}

// One panel kind leads to four classes. The disk's format picks the 2.0, 1.0 or compatible panel,
// and a 2.0 disk without a key gets the panel for switching encryption on.
TEST_F(DiskPanelsTest, EncryptionPanelByDiskType) {
  DialogPtr dialog;
  auto* on = Open<EncryptionKD20Panel>(dialog, kPanelEncryption, photos_);
  ASSERT_NE(on, nullptr);
  EXPECT_FALSE(on->changeButton->IsEnabled());
  // SetValue sends a text event where ChangeValue does not; the panel needs the events to decide
  // again whether the button is enabled.
  on->oldText->SetValue("pw");
  on->newText->SetValue("next");
  // Differs from the new password in the first letter alone, so the button must stay disabled.
  on->confirmText->SetValue("Next");
  EXPECT_FALSE(on->changeButton->IsEnabled()) << "case counts";
  on->confirmText->SetValue("next");
  EXPECT_TRUE(on->changeButton->IsEnabled());
  TakeScreenshot(dialog.get(), kArea, "encryption-2.0-on");

  auto* legacy = Open<EncryptionKD10Panel>(dialog, kPanelEncryption, old_);
  ASSERT_NE(legacy, nullptr);
  EXPECT_FALSE(legacy->plainButton->IsShownOnScreen()) << "the settings wait for the secret key";
  TakeScreenshot(dialog.get(), kArea, "encryption-1.0-verify");
  // The configured key is "Secret+Key"; the same letters in lower case are refused.
  legacy->secretKeyText->ChangeValue("secret+key");
  wxTEST_DIALOG(Click(legacy->verifyButton),
                ExpectMessage(wxID_OK, "Failed to verify secret key", "The key you entered was not correct"));
  // The blanks around the key are ignored. No dialog is expected this time, and the settings
  // appear in place.
  legacy->secretKeyText->ChangeValue("  Secret+Key ");
  Click(legacy->verifyButton);
  EXPECT_TRUE(legacy->plainButton->IsShownOnScreen());
  std::string keys;
  // Each key is followed by an empty line, so the field holds 25 keys and 25 empty lines.
  for (int i = 1; i <= 25; i++) keys += "old key " + std::to_string(i) + "\n\n";
  legacy->previousKeysText->ChangeValue(keys);
  legacy->encryptButton->SetValue(true);
  legacy->keyText->ChangeValue("personal");
  TakeScreenshot(dialog.get(), kArea, "encryption-1.0-settings");
  EXPECT_TRUE(legacy->TransferDataFromWindow());
  BucketConfig* stored = Working(dialog, old_);
  // The empty lines are dropped and the order is kept: index 24 holds the last key, "old key 25".
  EXPECT_EQ(stored->decryptionKeys.value.Count(), 25);
  EXPECT_STREQ(stored->decryptionKeys.value.Get(24).c_str(), "old key 25");
  EXPECT_STREQ(stored->encryptionKey.value.c_str(), "personal");

  auto* compat = Open<EncryptionCompatPanel>(dialog, kPanelEncryption, plain_);
  ASSERT_NE(compat, nullptr);
  wxString description = compat->DescriptionLabel()->GetLabel();
  // The label may be wrapped over several lines, so the breaks are turned back into blanks before
  // the text is compared.
  description.Replace("\n", " ");
  EXPECT_EQ(description.utf8_string(),
            "Encryption is not available on Compatibility mode online disks. Please create a new disk to enable "
            "encryption.");
  TakeScreenshot(dialog.get(), kArea, "encryption-compat");

  photos_->encryptionKey.value = "";
  Serve();
  // The open dialog still has the configuration it loaded first. Serving the new one is not
  // enough; it must be told to load it.
  dialog->Reload();
  auto* off = Open<EncryptionKD20DisabledPanel>(dialog, kPanelEncryption, photos_);
  ASSERT_NE(off, nullptr);
  TakeScreenshot(dialog.get(), kArea, "encryption-2.0-off");
  t().ClearCalls();
  wxTEST_DIALOG(Click(off->enableButton), ExpectMessage(wxID_OK, "No password supplied", "Please enter a password."));
  // A blank password is stopped in the panel, before any request goes out.
  EXPECT_EQ(t().Count("mgr.ChangeBucketPassword"), 0);
}

// Checks how the panel reads and rewrites the stored numbers, then the two exclusion dialogs,
// which write into the dialog's working copy.
TEST_F(DiskPanelsTest, PreviousVersionsPanelAndItsDialogs) {
  photos_->archiveFlag.value = 2;
  photos_->archiveCleanupConfig.archiveDuration.value = 0;
  photos_->archiveConfig.maxArchiveSize.value = 0;
  photos_->archiveConfig.archiveExcludeFolders.value.Add("/Gone");
  photos_->archiveConfig.archiveExcludeFolders.value.Add("/docs");
  Serve();
  DialogPtr dialog;
  auto* panel = Open<PreviousVersionsPanel>(dialog, kPanelPreviousVersions, photos_);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->keepForCombo->GetSelection(), 0);
  // The stored duration of 0 shows as an unticked box, and the size limit of 0 as the value 100 in
  // the spin control.
  EXPECT_FALSE(panel->removeAfterBox->GetValue());
  EXPECT_EQ(panel->sizeSpin->GetValue(), 100);
  TakeScreenshot(dialog.get(), kArea, "previous-versions");
  panel->changedBox->SetValue(false);
  panel->deletedBox->SetValue(false);
  // Clearing a box from code sends no event, so one is sent by hand. A single event is enough for
  // both boxes, because the handler looks at the state they are in by then.
  wxCommandEvent toggled(wxEVT_CHECKBOX, panel->deletedBox->GetId());
  toggled.SetEventObject(panel->deletedBox);
  panel->deletedBox->GetEventHandler()->ProcessEvent(toggled);
  EXPECT_FALSE(panel->whatToKeepPanel->IsEnabled());
  // Switching off the keeping of versions leaves the clean-up settings available.
  EXPECT_TRUE(panel->removeAfterBox->IsEnabled());
  panel->sizeBox->SetValue(true);
  EXPECT_TRUE(panel->TransferDataFromWindow());
  BucketConfig* stored = Working(dialog, photos_);
  // With both boxes cleared the flag changes from 2 to 3.
  EXPECT_EQ(stored->archiveFlag.value, 3);
  // The box for removal after a time is unticked, and that is written as -1, not as the 0 it was
  // loaded from.
  EXPECT_EQ(stored->archiveCleanupConfig.archiveDuration.value, -1);
  // Ticking the size box makes the 100 already shown in the spin control the stored limit.
  EXPECT_EQ(stored->archiveConfig.maxArchiveSize.value, 100);

  {
    PrevVerIgnoreTypesDialog types(panel);
    types.CreateControls(&service_.Proxy(), stored);
    types.TransferDataToWindow();
    types.Show();
    // Blanks and tabs around a pattern are cut off and the empty line is dropped, which leaves two
    // entries, "*.bak" and "*.tmp".
    types.typesText->ChangeValue("  *.bak \n\n\t*.tmp\t\n");
    TakeScreenshot(&types, kArea, "excluded-types");
    EXPECT_TRUE(types.TransferDataFromWindow());
    EXPECT_EQ(stored->archiveConfig.archiveExcludeTypes.value.Count(), 2);
    EXPECT_STREQ(stored->archiveConfig.archiveExcludeTypes.value.Get(1).c_str(), "*.tmp");
  }
  {
    // The disk's root holds "docs" only: "/Gone" stays, marked.
    t().Script("mgr.GetDirectoryListing", Listing({"/docs/"}));
    // The listing is scripted before the dialog is created, so its folder check finds "/docs" and
    // misses "/Gone".
    PrevVerIgnoreFoldersDialog folders(panel);
    folders.CreateControls(&service_.Proxy(), stored);
    folders.TransferDataToWindow();
    folders.Show();
    ProcessPendingEvents();
    ASSERT_EQ(folders.list->GetCount(), 2u);
    // The mark belongs to the text in the list. The folder is kept, because a folder missing from
    // the listing may still be a deliberate exclusion.
    EXPECT_EQ(folders.list->GetString(0), "/Gone (not found)");
    EXPECT_EQ(folders.list->GetString(1), "/docs");
    TakeScreenshot(&folders, kArea, "excluded-folders");
    EXPECT_TRUE(folders.TransferDataFromWindow());
    EXPECT_EQ(stored->archiveConfig.archiveExcludeFolders.value.Count(), 2) << "a missing folder is not dropped";
    // "&Remove" on the list entry removes even a folder the tree cannot show.
    folders.list->SetSelection(0);
    Click(folders.removeButton);
    EXPECT_TRUE(folders.TransferDataFromWindow());
    // Stops here if the count is wrong, because the next line reads entry 0.
    ASSERT_EQ(stored->archiveConfig.archiveExcludeFolders.value.Count(), 1);
    EXPECT_STREQ(stored->archiveConfig.archiveExcludeFolders.value.Get(0).c_str(), "/docs");
  }
}

// Combines a sync folder, a disk the account has but this computer does not, and the item for
// adding a disk.
TEST_F(DiskPanelsTest, SyncFoldersAddDiskAndDisconnectedItems) {
  // An interval of -1 that the sync panel must not leave in place: storing the panel, with nothing
  // edited, turns it into 120.
  photos_->cacheCheckInterval.value = -1;
  auto* folder = new BackupDirectoryConfig();
  folder->basePath.value = "/sync/work/";
  folder->directoryName.value = "/home/user/work";
  photos_->syncConfig.Append(folder);
  // The folder and the interval were added after SetUp, so the configuration is served again
  // before the dialog opens.
  Serve();
  // An account disk this computer has not configured.
  t().Script(
      "mgr.GetBucketList",
      ScriptedAnswer::Return("<bucketList><foundBucketInfo type=\"2\" accountType=\"0\" displayName=\"travel\" "
                             "fileName=\"kd2-0123456789abcdef0123456789abcdef-us/travel\" accessKey=\"AKIDTEST\" "
                             "secretKey=\"\" password=\"\" access=\"3\" accountNickname=\"mine\" "
                             "disabledFeatures=\"0\" plusServer=\"\" /></bucketList>"));
  DialogPtr dialog = OpenDialog(service_.Proxy());
  // The dialog asks for the account's disks by itself. This waits for the request to reach the
  // fake; the answer still has to go through the event loop before the tree can show it.
  ASSERT_TRUE(t().WaitFor("mgr.GetBucketList"));
  // The root is fetched anew on every try, so the wait does not hold on to an item if the tree is
  // rebuilt.
  ASSERT_TRUE(PumpLong([&] { return FindItemWith(dialog->Tree(), dialog->Tree()->GetRootItem(), "travel").IsOk(); }));
  TakeScreenshot(dialog.get(), kArea, "tree-disconnected");
  auto* sync = Open<SyncFolderPanel>(dialog, kPanelSyncFolders, photos_);
  ASSERT_NE(sync, nullptr);
  TakeScreenshot(dialog.get(), kArea, "sync-folders");
  EXPECT_TRUE(sync->TransferDataFromWindow());
  EXPECT_EQ(Working(dialog, photos_)->cacheCheckInterval.value, 120);

  auto* add = Open<AddBucketPanel>(dialog, kPanelAddBucket, nullptr);
  ASSERT_NE(add, nullptr);
  TakeScreenshot(dialog.get(), kArea, "add-disk");

  // The disconnected disk's item and panel.
  const wxTreeItemId item = FindItemWith(dialog->Tree(), dialog->Tree()->GetRootItem(), "travel");
  ASSERT_TRUE(item.IsOk());
  // Selected through the tree itself, since this disk is not in the configuration and has no ID
  // there to select by. The selection event then swaps the panel.
  dialog->Tree()->SelectItem(item);
  ProcessPendingEvents();
  auto* disconnected = dynamic_cast<DisconnectedBucketPanel*>(dialog->CurrentPanel());
  ASSERT_NE(disconnected, nullptr);
  EXPECT_EQ(disconnected->TitleLabel()->GetLabel().utf8_string(), "travel Online Disk (Disconnected)");
  TakeScreenshot(dialog.get(), kArea, "disconnected-disk");
  t().ClearCalls();
  disconnected->confirmText->ChangeValue("CONFIRM");
  // With this fault the click brings up two dialogs in a row: the final question, and then the
  // error, which the answer for any wxDialog closes.
  t().Script("mgr.DeleteBucket", ScriptedAnswer::Fault(xFileDeleteFailed, "denied"));
  // The failure is shown (the error dialog), the tree reloaded.
  wxTEST_DIALOG(Click(disconnected->deleteButton),
                ExpectMessage(wxID_OK, "Final Confirmation",
                              "Are you REALLY sure you want to delete this online disk? You cannot recover your files "
                              "once deleted."),
                AnswerModal<wxDialog>([](wxDialog*) { return static_cast<int>(wxID_OK); }));
  // The request was sent once and is not repeated after the failure.
  EXPECT_EQ(t().Count("mgr.DeleteBucket"), 1);
}

// A vault recorded for another computer appears below the disk and can be taken over with one
// click.
TEST_F(DiskPanelsTest, OtherComputersVaultIsShownAndTakenOver) {
  // The disk starts without a vault ID of its own, so the ID found in the sent configuration must
  // come from the take-over.
  photos_->blockBackupGUID.value = "";
  Serve();
  BackupVaultInfo other;
  other.backupGUID = "aabbccdd00112233";
  other.computerName = "old-laptop";
  other.timeStamp = 1700000000;
  // Copied into a string of its own, because the view refers to a temporary that ends with this
  // statement.
  const std::string vaults(BackupVaultListToXML("backupVaultList", {other}).View());
  t().Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(vaults.c_str()));
  DialogPtr dialog;
  auto* panel = Open<DisconnectedVaultPanel>(dialog, kPanelDisconnectedVault, photos_);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->TitleLabel()->GetLabel().utf8_string(), "Backup Vault for old-laptop");
  TakeScreenshot(dialog.get(), kArea, "other-computers-vault");
  t().ClearCalls();
  Click(panel->takeOverButton);  // no question
  // Must hold before the next line reads the first recorded call.
  ASSERT_EQ(t().Count("mgr.Reconfigure"), 1);
  // The take-over has to write the other vault's ID into the configuration that is sent.
  EXPECT_NE(t().CallsOf("mgr.Reconfigure")[0].String("configuration").find("aabbccdd00112233"), std::string::npos);
  EXPECT_EQ(t().Count("mgr.SaveConfig"), 1);
}

// Replaces the wizard by a function, so the test covers what the panel does before and after it
// and not the wizard itself.
TEST_F(DiskPanelsTest, AddDiskSelectsTheNewDisk) {
  DialogPtr dialog;
  auto* add = Open<AddBucketPanel>(dialog, kPanelAddBucket, nullptr);
  ASSERT_NE(add, nullptr);
  // The runner is shared by all panels, so the real one is kept to be put back.
  AddBucketPanel::WizardRunner saved = AddBucketPanel::Runner();
  AddBucketPanel::Runner() = [this](wxWindow*, IKDManager&, int& bucketID) {
    // The wizard added "fresh" at the service.
    auto* disk = new BucketConfig;
    disk->bucketName.value = "kd2-0123456789abcdef0123456789abcdef-us/fresh";
    // The disk joins the service's configuration first and its ID is read afterwards, to be handed
    // back through the reference.
    config_->AddBucket(disk);
    bucketID = disk->bucketID.value;
    // Without serving the configuration again the dialog could not find the new disk when it loads
    // it after the wizard.
    Serve();
    return static_cast<int>(wxID_OK);
  };
  t().ClearCalls();
  Click(add->createButton);
  // Put back before the checks, so an assertion that ends the test early cannot leave the
  // replacement in place for other tests. Its captured pointer would then refer to a destroyed
  // fixture.
  AddBucketPanel::Runner() = saved;
  EXPECT_EQ(t().CallsOf("mgr.SaveConfig").size(), 1u);
  const wxTreeItemId selected = dialog->Tree()->GetSelection();
  ASSERT_TRUE(selected.IsOk());
  // The selection has moved from the "add disk" item to the disk whose ID the wizard returned.
  EXPECT_EQ(dialog->Tree()->GetItemText(selected), "fresh Online Disk");
}

}  // namespace
