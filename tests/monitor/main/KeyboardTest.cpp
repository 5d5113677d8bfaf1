// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/search/DeletedFileList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "monitor/main/BackupPreviewDialog.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/settings/GenericConfiguration.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// The lists, settings and service are locals that outlive the rule check, because the factories
// below capture them by reference and run only inside ExpectKeyboardRules.
TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  DeletedFileList deleted(1, 2);
  deleted.Add("/Backup/old.txt", false);
  BackupThreadSearchData search;
  search.AddFoundFile("/home/u/docs", "docs", "kept.txt", 3000, 0, 0, 4);
  search.AddFoundFile("/home/u/docs", "docs", "new.txt", 1500, 0, 0, 2);
  GenericConfiguration settings;
  RecordingService service;
  // Both answers are scripted before any factory runs, so a call made while a dialog is being
  // built already finds its reply.
  service.Transport().Script("logger.Create",
                             ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 7); }));
  // The log entry agrees with the search data above: 3000 + 1500 gives the 4500 bytes in total,
  // and the 1500 of new.txt is the part backed up.
  service.Transport().Script(
      "logger.LoadBackupLog",
      ScriptedAnswer::Return("<backupLog><entry backupID='5' startTime='1765800000' duration='61' bucket='disk' "
                             "totalFileCount='2' totalBackupSize='4500' backupFileCount='1' backupFileSize='1500' "
                             "errorCount='0' result='SUCCESS' jobName='Documents' /></backupLog>"));
  // Each row holds a name, a factory for the dialog and the stops expected in order.
  ExpectKeyboardRules({
      {"cleanup",
       [&] {
         // The dialog is held by its own type until CreateControls has run, then handed over as a
         // plain wxDialog.
         auto dialog = std::make_unique<KDMBackupCleanupDialog>(nullptr);
         dialog->CreateControls(deleted);
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       // the first stop is clicked, so "Yes" is chosen and OK is enabled
       {"Yes", "Cancel", "OK", "Preview files and directories to clean up", "files and directories to clean up"}},
      {"backup preview",
       [&] {
         // The results are passed by address and stay owned by this test's locals.
         auto dialog = std::make_unique<KDMBackupPreviewDialog>(nullptr, settings);
         dialog->CreateControls(&search, &deleted);
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       {"listCtrl", "Hide unchanged files", "Close", "Start Backup"}},
      {"backup history",
       [&] {
         auto dialog = std::make_unique<KDMLogViewerDialog>(nullptr, settings);
         dialog->CreateControls();
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       {"listCtrl", "listCtrl"}},
  });
}

}  // namespace
