// kd-test-labels: gui
// The keyboard in the create page's account choosers: Tab goes through each in reading
// order, one stop per control a person can see and use, and every labelled control has a
// mnemonic of its own.
#include <gtest/gtest.h>
#include <wx/choice.h>

#include <memory>
#include <vector>

#include "monitor/wizard/AccountDialogs.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  RecordingService service;
  IKDManager* manager = &service.Proxy();
  auto location = [](int provider) {
    return [provider] {
      auto dialog = std::make_unique<AccountTypeLocationSelectionDialog>(
          nullptr, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle, 0, 0, false);
      dialog->serviceList->SetSelection(provider);
      dialog->UpdateDescription();
      return std::unique_ptr<wxDialog>(std::move(dialog));
    };
  };
  ExpectKeyboardRules({
      {"account", [&] { return std::make_unique<AmazonAccountDialog>(nullptr, wxID_ANY, "Select", "", manager); },
       {"accountList", "Cancel", "OK"}},
      // The description beside the choices is no stop of its own.
      {"location, Amazon S3",
       location(0),
       {"serviceList", "regionList", "Click here for full pricing information", "Cancel", "OK"}},
      // The hidden region list is no stop either.
      {"location, Cloud Files",
       location(1),
       {"serviceList", "Click here for full pricing information", "Cancel", "OK"}},
  });
}

}  // namespace
