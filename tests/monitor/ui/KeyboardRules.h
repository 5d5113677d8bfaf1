// The keyboard rules of a dialog, for the monitor's GUI tests: the stops Tab visits, and
// the labelled controls that have no mnemonic of their own. Header only. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/uiaction.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/MnemonicCheck.h"

// A stop: the control's label without its mnemonic, else its name.
inline std::string DescribeStop(wxWindow* w) {
  if (!w) return "<nothing>";
  const std::string label = wxStripMenuCodes(w->GetLabel()).utf8_string();
  return label.empty() ? w->GetName().utf8_string() : label;
}

// The stops Tab visits from the first focusable control, until it comes back to it (at
// most 30). Shows the dialog.
inline std::vector<std::string> TabStops(wxDialog& dialog) {
  dialog.Show();
  if (!PumpUntil([&] { return dialog.IsShownOnScreen(); })) return {"<not shown>"};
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
  for (int i = 0; i < 30; i++) {
    stops.push_back(DescribeStop(focus));
    keys.Char(WXK_TAB);
    wxWindow* before = focus;
    PumpUntil([&] { return wxWindow::FindFocus() != before; });
    focus = wxWindow::FindFocus();
    if (focus == first || focus == before) break;
  }
  return stops;
}

// The mnemonic faults of a dialog (tests/support/gui/MnemonicCheck.h).
inline std::vector<std::string> MnemonicProblems(wxWindow* root) { return FindMnemonicFaults(root); }

// A dialog of a keyboard table: how to make it and the stops Tab visits in it.
struct KeyboardCase {
  const char* name;
  std::function<std::unique_ptr<wxDialog>()> make;
  std::vector<std::string> stops;
};

// For each case: Tab visits its stops in order and every labelled control has a mnemonic
// of its own.
inline void ExpectKeyboardRules(const std::vector<KeyboardCase>& cases) {
  for (const KeyboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dialog = c.make();
    EXPECT_EQ(TabStops(*dialog), c.stops);
    EXPECT_EQ(MnemonicProblems(dialog.get()), std::vector<std::string>{});
    dialog->Hide();
  }
}
