// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/search/DeletedFileList.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  DeletedFileList deleted(1, 2);
  deleted.Add("/Backup/old.txt", false);
  ExpectKeyboardRules({
      {"cleanup",
       [&] {
         auto dialog = std::make_unique<KDMBackupCleanupDialog>(nullptr);
         dialog->CreateControls(deleted);
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       // the first stop is clicked, so "Yes" is chosen and OK is enabled
       {"Yes", "Cancel", "OK", "Preview files and directories to clean up", "files and directories to clean up"}},
  });
}

}  // namespace
