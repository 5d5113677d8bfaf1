// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "monitor/credentials/CredentialDialogs.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  ExpectKeyboardRules({
      {"service password",
       [] {
         return std::make_unique<PasswordPromptDialog>(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition,
                                                       wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialog", true);
       },
       {"text", "Clear...", "Cancel", "OK"}},
  });
}

}  // namespace
