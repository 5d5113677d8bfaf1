// kd-test-labels: gui
// The keyboard: Tab goes through each dialog's controls in reading order, one stop per
// control a person can see and use, and comes back to the first.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/uiaction.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/GenericPasswordDialog.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"

namespace {

// A stop: the control's label without its mnemonic, else its name.
std::string Describe(wxWindow* w) {
  if (!w) return "<nothing>";
  const std::string label = wxStripMenuCodes(w->GetLabel()).utf8_string();
  return label.empty() ? w->GetName().utf8_string() : label;
}

// The stops Tab visits from the first focusable control, until it comes back to it (at
// most 20).
std::vector<std::string> TabStops(wxDialog& dialog) {
  dialog.Show();
  EXPECT_TRUE(PumpUntil([&] { return dialog.IsShownOnScreen(); }));
  wxWindow* first = nullptr;
  for (wxWindow* w : FindAll<wxWindow>(&dialog))
    if (w != &dialog && w->IsShownOnScreen() && w->AcceptsFocusFromKeyboard() && w->GetChildren().empty()) {
      first = w;
      break;
    }
  std::vector<std::string> stops;
  if (!first) return stops;
  ClickAt(first, wxPoint(2, first->GetSize().y / 2));
  first->SetFocus();
  if (!PumpUntil([&] { return wxWindow::FindFocus() == first; })) return {"<no focus>"};
  wxUIActionSimulator keys;
  wxWindow* focus = first;
  for (int i = 0; i < 20; i++) {
    stops.push_back(Describe(focus));
    keys.Char(WXK_TAB);
    wxWindow* before = focus;
    PumpUntil([&] { return wxWindow::FindFocus() != before; });
    focus = wxWindow::FindFocus();
    if (focus == first || focus == before) break;
  }
  return stops;
}

struct FocusCase {
  const char* name;
  std::function<std::unique_ptr<wxDialog>()> make;
  std::vector<std::string> stops;
};

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  const KDException failure(xFailed, "here.cpp", 1, "", "xFailed", static_cast<const KDException*>(nullptr), "no");
  const FocusCase cases[] = {
      // The rule under "Amazon S3 Account" was a stop of its own: a typed key was lost.
      {"add Amazon account",
       [] { return std::make_unique<AddModifyAmazonAccountDialog>(nullptr, nullptr, nullptr); },
       {"nickname", "accessKey", "masked", "Show", "Enable secure web access for this account",
        "Retrieve your Amazon S3 keys from the Amazon site", "Cancel", "OK"}},
      {"start-up error",
       [&] {
         return std::make_unique<StartupExceptionDialog>(nullptr, "Unable to connect", "It failed.", true, &failure,
                                                         nullptr, nullptr, true, false);
       },
       {"Click here for detailed error information", "Retry", "Restart First Time Setup", "Exit"}},
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dialog = c.make();
    EXPECT_EQ(TabStops(*dialog), c.stops);
    dialog->Hide();
  }
}

}  // namespace
