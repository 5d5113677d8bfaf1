// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "monitor/restore/KDMBlockBackupRestoreDialog.h"
#include "monitor/restore/KDMNetworkDriveRestoreDialog.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/restore/RestoreOptionsDialog.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "tests/monitor/restore/RestoreTestSupport.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

// Builds five restore dialogs against a fake service and hands them to a shared checker, each as a
// name, a factory and the labels of its tab stops in order. The service answers are scripted
// first, because the two restore dialogs query the service in Init, inside their factories. The
// factories capture the service and the vault list by reference, so both must outlive the check. A
// control added, removed or moved in one of these dialogs means a change to its list here.
TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  ScriptVault(t);
  ScriptDisk(t);
  t.Script("mgr.GetLocalDirectoryListing",
           ListingFromTree(t, "mgr.GetLocalDirectoryListing", {{"/", {{"/srv", true}, {"/home", true}}}}));
  std::vector<BackupVaultInfo> vaults(1);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = kTestVault;

  // Labels of static texts such as "Backup Vault:" are not told apart from controls here: an entry
  // is just the next expected name, so its position in the list matters as much as its wording.
  ExpectKeyboardRules({
      {"restore options",
       [] { return std::make_unique<RestoreOptionsDialog>(nullptr, 0); },
       {"Only restore files that are missing from the destination folder",
        "Restore owner, group, and security attributes for files", "Cancel", "OK"}},
      {"restore source",
       [&] { return std::make_unique<RestoreSourceDialog>(nullptr, &service.Proxy(), kTestBucket, vaults, true, ""); },
       {"Backup Vault:", "Backup vault", "Cancel", "OK"}},
      {"restore from a vault",
       [&] {
         auto dialog = std::make_unique<KDMBlockBackupRestoreDialog>(
             nullptr, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
             wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
         // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot compile in
         // a lambda that returns a pointer.
         EXPECT_TRUE(dialog->Init(&service.Proxy(), kTestBucket, kTestVault));
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       {"Most recent backup", "Backup", "This remote folder:", "Restore to", "Browse...", "treeCtrl",
        "Add Folder to Restore", "listCtrl", "Add File to Restore", "Restore list", "Remove Selected Item",
        "Restore Options...", "Cancel"}},
      {"restore from the online disk",
       [&] {
         auto dialog = std::make_unique<KDMNetworkDriveRestoreDialog>(
             nullptr, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
             wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
         // Goes before Init, which sets up the controls. The twelve-hour clock is what puts "AM or
         // PM" after "Minute" in the expected stops.
         dialog->clockOverride = 1;
         EXPECT_TRUE(dialog->Init(&service.Proxy(), kTestBucket));
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       // Read-only combo boxes for the time and the chooser's path were two stops each (their
       // button the second).
       {"Current backup", "datectrl", "Hour", "Minute", "AM or PM", "This local folder:", "Restore to", "Browse...",
        "treeCtrl", "Add Folder to Restore", "listCtrl", "Add File to Restore", "Restore list", "Remove Selected Item",
        "Restore Options...", "Cancel"}},
      {"restore target chooser",
       [&] {
         // The ampersand in the prompt marks the letter d of "directory" as its mnemonic.
         return std::make_unique<KDMRemoteFolderChooserDialog>(
             &service.Proxy(), nullptr, wxID_ANY, "Select restore directory",
             "Choose a remote &directory to restore to:", wxDefaultPosition, wxSize(400, 400),
             wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox", "office-server");
       },
       {"Folder path", "listCtrl", "New Folder", "Cancel", "OK"}},
  });
}

}  // namespace
