// The keyboard rules of a dialog, for the monitor's GUI tests: the stops Tab visits, and
// the labelled controls that have no mnemonic of their own. Header only. Main thread only.
#pragma once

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

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/ui/Mnemonics.h"
#include "tests/monitor/ui/GuiHelpers.h"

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

// The mnemonic of a label: the lower-case character after its first single '&', or 0.
inline char MnemonicOf(const wxString& label) { return MnemonicOf(std::string(label.utf8_string())); }

// Controls a label names: fields, choices and spin boxes.
inline bool IsLabelledInput(wxWindow* w) {
  return dynamic_cast<wxTextCtrl*>(w) || dynamic_cast<wxChoice*>(w) || dynamic_cast<wxComboBox*>(w) ||
         dynamic_cast<wxSpinCtrl*>(w);
}

// The shown, enabled controls a person reaches by a mnemonic that have none, and mnemonics
// two controls share, as "<label>: <why>". Buttons, check boxes and radio buttons with a
// label need one; so does a text right before a field, choice or spin box among its
// siblings (GTK moves the focus from the label to that control). The dialog's OK and
// Cancel buttons are left out: Enter and Escape reach them.
inline std::vector<std::string> MnemonicProblems(wxWindow* root) {
  std::vector<std::string> problems;
  std::map<char, std::string> taken;
  auto check = [&](wxWindow* w) {
    const wxString label = w->GetLabel();
    const std::string plain = wxStripMenuCodes(label).utf8_string();
    const char key = MnemonicOf(label);
    if (!key) {
      problems.push_back(plain + ": no mnemonic");
      return;
    }
    auto [at, added] = taken.emplace(key, plain);
    if (!added) problems.push_back(plain + ": '" + std::string(1, key) + "' is also " + at->second + "'s");
  };
  for (wxWindow* w : FindAll<wxWindow>(root)) {
    if (w == root || !w->IsShownOnScreen()) continue;
    if (dynamic_cast<wxButton*>(w) || dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioButton*>(w) ||
        dynamic_cast<wxToggleButton*>(w)) {
      if (w->GetLabel().empty() || w->GetId() == wxID_OK || w->GetId() == wxID_CANCEL) continue;
      check(w);
    } else if (dynamic_cast<wxStaticText*>(w) && !w->GetLabel().empty()) {
      // The next shown sibling is what the text labels.
      const wxWindowList& siblings = w->GetParent()->GetChildren();
      wxWindow* next = nullptr;
      for (auto it = siblings.Find(w)->GetNext(); it; it = it->GetNext())
        if (it->GetData()->IsShown()) {
          next = it->GetData();
          break;
        }
      if (next && IsLabelledInput(next) && next->IsEnabled()) check(w);
    }
  }
  return problems;
}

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
