// The keyboard rules of a dialog, for the monitor's GUI tests: the stops Tab visits, and
// the labelled controls that have no mnemonic of their own. Header only. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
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

// The window that has the keyboard in the top-level window top: the innermost one whose
// GTK widget holds GTK's focus. wx does not follow the focus into a choice (GTK gives it to
// a button of the combo box's own).
inline wxWindow* FocusedWindow(wxWindow& top) {
  const std::vector<wxWindow*> all = FindAll<wxWindow>(&top);
  for (GtkWidget* g = gtk_window_get_focus(GTK_WINDOW(top.GetHandle())); g; g = gtk_widget_get_parent(g))
    for (wxWindow* w : all)
      if (w->GetHandle() == g) return w;
  return wxWindow::FindFocus();
}

// The stops Tab visits from the first focusable control, until it comes back to it (at
// most 30). Shows the window (a dialog or a frame). A stop that is not on the screen reads
// "<hidden> ..."; the list ends in "<Tab stays>" when Tab keeps the focus where it is and
// in "<no way back>" when it never comes back to the first.
inline std::vector<std::string> TabStops(wxWindow& window) {
  window.Show();
  if (!PumpUntil([&] { return window.IsShownOnScreen(); })) return {"<not shown>"};
  wxWindow* first = nullptr;
  for (wxWindow* w : FindAll<wxWindow>(&window))
    if (w != &window && w->IsShownOnScreen() && w->AcceptsFocusFromKeyboard() && w->GetChildren().empty()) {
      first = w;
      break;
    }
  std::vector<std::string> stops;
  if (!first) return stops;
  // A click gives the window the keyboard. One on a button, link or choice would press it
  // or open its list: those get a click beside the controls.
  if (dynamic_cast<wxAnyButton*>(first) || dynamic_cast<wxHyperlinkCtrlBase*>(first) ||
      dynamic_cast<wxChoice*>(first) || dynamic_cast<wxComboBox*>(first))
    ClickAt(&window, wxPoint(1, 1));
  else
    ClickAt(first, wxPoint(2, first->GetSize().y / 2));
  first->SetFocus();
  if (!PumpUntil([&] { return FocusedWindow(window) == first; }))
    return {"<no focus on " + DescribeStop(first) + " but on " + DescribeStop(FocusedWindow(window)) + ">"};
  wxUIActionSimulator keys;
  wxWindow* focus = first;
  for (int i = 0; i < 30; i++) {
    stops.push_back(focus && !focus->IsShownOnScreen() ? "<hidden> " + DescribeStop(focus) : DescribeStop(focus));
    keys.Char(WXK_TAB);
    wxWindow* before = focus;
    PumpUntil([&] { return FocusedWindow(window) != before; });
    focus = FocusedWindow(window);
    if (focus == first) return stops;
    if (focus == before) {
      stops.push_back("<Tab stays>");
      return stops;
    }
  }
  stops.push_back("<no way back>");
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
// The same rules for one window of any kind (a frame showing one of its pages).
inline void ExpectKeyboardRulesOf(wxWindow& window, const std::vector<std::string>& stops) {
  EXPECT_EQ(TabStops(window), stops);
  EXPECT_EQ(MnemonicProblems(&window), std::vector<std::string>{});
}

inline void ExpectKeyboardRules(const std::vector<KeyboardCase>& cases) {
  for (const KeyboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dialog = c.make();
    ExpectKeyboardRulesOf(*dialog, c.stops);
    dialog->Hide();
  }
}
