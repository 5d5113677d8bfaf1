// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "monitor/restore/RestoreOptionsDialog.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  ExpectKeyboardRules({
      {"restore options", [] { return std::make_unique<RestoreOptionsDialog>(nullptr, 0); },
       {"Only restore files that are missing from the destination folder",
        "Restore owner, group, and security attributes for files", "Cancel", "OK"}},
  });
}

}  // namespace
