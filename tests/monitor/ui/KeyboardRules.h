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

// The GTK widget that holds the keyboard focus of a top-level window (null for none).
inline GtkWidget* FocusWidget(wxWindow& top) { return gtk_window_get_focus(GTK_WINDOW(top.GetHandle())); }

// The window that has the focus: wx's answer, else the innermost window below top whose
// widget holds the focused one (a choice or a combo box's button takes the focus inside
// its GTK widget, and wx reports none).
inline wxWindow* FocusedWindow(wxWindow& top) {
  if (wxWindow* w = wxWindow::FindFocus()) return w;
  GtkWidget* focus = FocusWidget(top);
  wxWindow* found = nullptr;
  if (!focus) return found;
  for (wxWindow* w : FindAll<wxWindow>(&top)) {
    auto* own = static_cast<GtkWidget*>(w->GetHandle());
    if (w != &top && own && (own == focus || gtk_widget_is_ancestor(focus, own))) found = w;
  }
  return found;
}

// The stops Tab visits from the first focusable control, until it comes back to it (at
// most 30). A stop is a widget that takes the focus: a control that holds two shows twice.
// Shows the dialog.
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
  // A click on a choice opens its list, which keeps the keys.
  if (!dynamic_cast<wxChoice*>(first)) ClickAt(first, wxPoint(2, first->GetSize().y / 2));
  first->SetFocus();
  // A list's rows are a window inside the list, which wx reports as focused.
  const auto holdsFirst = [&](wxWindow* w) { return w && (w == first || w == first->GetParent()); };
  if (!PumpUntil([&] { return holdsFirst(FocusedWindow(dialog)); })) return {"<no focus>"};
  wxUIActionSimulator keys;
  GtkWidget* start = FocusWidget(dialog);
  GtkWidget* at = start;
  for (int i = 0; i < 30; i++) {
    stops.push_back(DescribeStop(FocusedWindow(dialog)));
    keys.Char(WXK_TAB);
    PumpUntil([&] { return FocusWidget(dialog) != at; });
    GtkWidget* next = FocusWidget(dialog);
    if (next == start || next == at) break;
    at = next;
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
