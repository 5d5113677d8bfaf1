// kd-test-labels: gui
// The keyboard in the configure dialog and the disk dialogs: Tab goes through each in
// reading order (from the tree into the panel and on to the buttons), and every labelled
// control has a mnemonic of its own.
#include <gtest/gtest.h>
#include <wx/radiobut.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/AppOptionsPanel.h"
#include "monitor/configure/BucketUpgradeDialog.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/configure/KDMConfigurePanel.h"
#include "monitor/configure/PreviousVersionsDialogs.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/configure/ConfigureSupport.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

constexpr char kAccessKey[] = "AKIDTEST";

ScriptedAnswer Listing(std::vector<std::string> folders) {
  // Holds its own copy of the folder names, since the answer is produced after this function has
  // returned.
  return ScriptedAnswer::Value([folders](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& f : folders) list.AddEntry(f.c_str(), true, 0, 1700000000, 0);
    r.AddParam("return", &list);
  });
}

// The cast is unchecked, so this may only be given dialogs made by Configure; the rows for the
// disk dialogs leave it out.
wxWindow* TreeOf(wxDialog& dialog) { return static_cast<KDMConfigureDialog&>(dialog).Tree(); }

class ConfigureKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1.0 disk (its panel offers the upgrade) with a block and a simple job, whose own
    // vault is listed so that the block job's panels are in the tree.
    config_ = MakeConfig({TestDisk("old", {{"Nightly", true}, {"Documents", false}})});
    // Points into config_, which the fixture keeps for the whole test, so the IDs read through it
    // stay valid while the tables are built.
    disk_ = config_->buckets.First();
    disk_->bucketName.value = MakeBucketName("old", kAccessKey, btLegacy, false);
    disk_->accessKey.value = kAccessKey;
    disk_->accountType.value = atAmazonPersonal;
    // Must equal the GUID of the listed vault below, as that match is what makes the vault this
    // disk's own.
    disk_->blockBackupGUID.value = "G1";
    config_->amazonAccounts.Append(ConfigAmazonAccount::Create("mine", kAccessKey, "Secret+Key"));
    BackupVaultInfo own;
    own.backupGUID = "G1";
    own.computerName = "office";
    t().Script("mgr.GetBackupVaultList",
               ScriptedAnswer::Return(std::string(BackupVaultListToXML("backupVaultList", {own}).View()).c_str()));
    // Scripted after the edits above, so the dialog loads the disk with its legacy name, account
    // and vault.
    t().Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*config_));
    t().Script("mgr.GetDirectoryListing", Listing({"/docs"}));
  }
  ScriptedTransport& t() { return service_.Transport(); }

  // The configure dialog showing the panel of that kind (of the disk and job when given).
  std::function<std::unique_ptr<wxDialog>()> Configure(int kind, bool ofDisk = false, int job = 0) {
    // Returns a function, so no dialog is opened while a table is being written; each opens when
    // its row is run. The arguments are captured by value because they are gone by then, whereas
    // the fixture itself is still alive.
    return [this, kind, ofDisk, job] {
      DialogPtr dialog = OpenDialog(service_.Proxy());
      // A disk ID of 0 selects an item that belongs to no disk, such as the application settings.
      dialog->SelectItem(kind, ofDisk ? disk_->bucketID.value : 0, job);
      ProcessPendingEvents();
      // Without this check a failed selection would show up only as a puzzling list of wrong Tab
      // stops.
      EXPECT_EQ(dialog->CurrentPanel()->Kind(), kind);
      // Hands ownership from the DialogPtr to a plain unique_ptr, so that these dialogs and the
      // disk dialogs fit the same table.
      return std::unique_ptr<wxDialog>(dialog.release());
    };
  }
  // Finds the first job of the wanted sort, where type 1 is a block job. SetUp makes one of each;
  // 0 would mean that none was found, and the dialog would then be asked for no job.
  int JobID(bool block) const {
    for (const BackupJobConfig* job : disk_->backupJobs)
      if ((int(job->backupJobType.value) == 1) == block) return job->backupJobID.value;
    return 0;
  }

  RecordingService service_;
  std::unique_ptr<GlobalConfig> config_;
  BucketConfig* disk_ = nullptr;
};

TEST_F(ConfigureKeyboardTest, TabGoesFromTheTreeThroughThePanelToTheButtons) {
  // Each row gives a name, a function that opens the dialog, the stops in the order Tab must reach
  // them, and the window to start from. A stop is named by its label, or by the control's own name
  // where it has none. A control added to a panel has to be added here at its place in the order.
  ExpectKeyboardRules({
      {"application settings",
       Configure(kPanelAppSettings),
       {"treeCtrl", "text", "choice", "choice", "text", "Browse...", "Remove Configuration",
        "Tell me about failures and finished backups on the desktop", "Check for updates automatically", "Cancel",
        "OK"},
       TreeOf},
      {"1.0 disk",
       Configure(kPanelBucket, true),
       {"treeCtrl", "Upgrade to Kestrel Disk 2.0 Online Disk", "Disconnect Online Disk", "text",
        "Delete this online disk and files", "Cancel", "OK"},
       TreeOf},
      // A read-only combo box ("comboBox") is one stop, not its entry and its button.
      {"backup options of a block job",
       Configure(kPanelBackupOptions, true, JobID(true)),
       {"treeCtrl", "Ignore timezone shifts when detecting changed files", "simultaneous uploads",
        "Expire previous versions and deleted files after", "days", "comboBox", "Backup Reporting/Management Website",
        "Enable pre and post backup scripts", "Cancel", "OK"},
       TreeOf},
      {"backup options of a simple job",
       Configure(kPanelBackupOptions, true, JobID(false)),
       {"treeCtrl", "Remove locally deleted files from my remote backup",
        "Ignore timezone shifts when detecting changed files",
        "Use the online disk's previous version settings for this backup job", "comboBox",
        "Backup Reporting/Management Website", "Enable pre and post backup scripts", "Cancel", "OK"},
       TreeOf},
      {"schedule of a block job",
       Configure(kPanelSchedule, true, JobID(true)),
       {"treeCtrl", "interval", "time", "comboBox", "Wake my computer from sleep for scheduled backups", "Cancel",
        "OK"},
       TreeOf},
      {"previous versions",
       Configure(kPanelPreviousVersions, true),
       {"treeCtrl", "Keep previous versions of changed files", "Keep previous versions of deleted files", "comboBox",
        "Don't keep previous versions for files over", "wxSpinCtrl", "Don't keep certain types of files",
        "Select Types", "Don't keep files in certain folders", "Select Folders", "Remove previous versions after",
        "wxSpinCtrl", "Keep at least", "wxSpinCtrl", "Keep at most", "wxSpinCtrl", "Cancel", "OK"},
       TreeOf},
  });
}

TEST_F(ConfigureKeyboardTest, TabGoesThroughTheDiskDialogsInReadingOrder) {
  // These rows name no starting window, since the dialogs have no navigation tree beside a panel.
  // In the two upgrade rows only the chosen radio button is listed, because a radio group is a
  // single Tab stop.
  ExpectKeyboardRules({
      {"upgrade, standard security",
       [] { return std::make_unique<BucketUpgradeDialog>(nullptr, "old"); },
       {"text", "Standard", "Delete the old online disk after the upgrade is complete", "Cancel", "OK"}},
      {"upgrade, high security",
       [] {
         auto dialog = std::make_unique<BucketUpgradeDialog>(nullptr, "old");
         // Setting the value from code sends no event in wxWidgets, so the dialog would not notice
         // the choice. The event is therefore made by hand below; handling it brings up the file
         // name option and the password fields that this row expects.
         dialog->highButton->SetValue(true);
         wxCommandEvent chosen(wxEVT_RADIOBUTTON, dialog->highButton->GetId());
         chosen.SetEventObject(dialog->highButton);
         // ProcessEvent runs the handler at once, so the dialog is already in its high security
         // layout when it is returned.
         dialog->highButton->GetEventHandler()->ProcessEvent(chosen);
         return dialog;
       },
       {"text", "High", "Encrypt file names in addition to file contents",
        "Show the password while I type it (helps to avoid mistakes)", "text", "text",
        "Delete the old online disk after the upgrade is complete", "Cancel", "OK"}},
      {"excluded file types",
       [this] {
         // The order matters: the controls have to exist before the disk's settings can be
         // transferred into them. The transfer is called directly because wxWidgets does it by
         // itself only when a dialog is initialised for showing.
         auto dialog = std::make_unique<PrevVerIgnoreTypesDialog>(nullptr);
         dialog->CreateControls(&service_.Proxy(), disk_);
         dialog->TransferDataToWindow();
         return dialog;
       },
       {"text", "Cancel", "OK"}},
      {"excluded folders",
       [this] {
         auto dialog = std::make_unique<PrevVerIgnoreFoldersDialog>(nullptr);
         dialog->CreateControls(&service_.Proxy(), disk_);
         dialog->TransferDataToWindow();
         return dialog;
       },
       {"tree", "listBox", "Cancel", "OK"}},
  });
}

TEST_F(ConfigureKeyboardTest, ComingBackToTheDialogKeepsThePlaceOfTheFocus) {
  std::unique_ptr<wxDialog> dialog = Configure(kPanelAppSettings)();
  // Brought up: OK has the focus.
  ClickAt(dialog.get(), wxPoint(1, 1));
  // Activation and focus come from the window system some time after the click, so both are waited
  // for rather than read once.
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsActive(); }));
  // Makes sure the initial focus on OK has already been set; if it came later, it could take the
  // focus from the field and look like the error this test is after.
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == dialog->FindWindow(wxID_OK); }));
  // Gives null if another panel is showing, and the assertion then ends the test before the
  // pointer is used.
  auto* panel = dynamic_cast<AppOptionsPanel*>(static_cast<KDMConfigureDialog&>(*dialog).CurrentPanel());
  ASSERT_NE(panel, nullptr);
  wxWindow* field = panel->ComputerNameField();
  field->SetFocus();
  // The focus has to be on the field before the activation is sent, or there would be no place to
  // keep.
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == field; }));
  // The person comes back from another window (or a message box): the focus stays.
  wxActivateEvent back(wxEVT_ACTIVATE, true, dialog->GetId());
  back.SetEventObject(dialog.get());
  // Runs the dialog's own activation handling without a second window. Pending events are
  // processed next, so a focus change that was only queued is caught as well.
  dialog->HandleWindowEvent(back);
  ProcessPendingEvents();
  // Compares descriptions rather than pointers, so a failure names the control that took the
  // focus.
  EXPECT_EQ(DescribeStop(wxWindow::FindFocus()), DescribeStop(field));
  dialog->Hide();
}

}  // namespace
