// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/BackupJobConfig.h"
#include "monitor/configure/BackupScriptsDialog.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  BackupJobConfig job;
  ExpectKeyboardRules({
      {"backup scripts", [&] { return std::make_unique<BackupScriptsDialog>(nullptr, &job); },
       {"Pre-backup Script:", "Post-backup Script:", "Failure Script:", "Cancel", "OK"}},
  });
}

}  // namespace
