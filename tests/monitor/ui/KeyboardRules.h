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

// The control that holds the toolkit's focus in the dialog: wx's focus, else the innermost
// window around GTK's focus widget (wx knows no focus in some, such as a choice's
// button); null for none.
inline wxWindow* FocusedControl(wxDialog& dialog, GtkWidget** widget = nullptr) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog.GetHandle()));
  if (widget) *widget = focus;
  if (!focus) return nullptr;
  wxWindow* found = wxWindow::FindFocus();
  if (found && wxGetTopLevelParent(found) == &dialog) return found;
  found = nullptr;
  for (wxWindow* w : FindAll<wxWindow>(&dialog)) {
    auto* handle = static_cast<GtkWidget*>(w->GetHandle());
    if (w != &dialog && handle && (handle == focus || gtk_widget_is_ancestor(focus, handle))) found = w;
  }
  return found;
}

// The stops Tab visits from the first focusable control, until it comes back to it (at
// most 30). Shows the dialog. The first control is clicked; a given `start` is not (a
// click in a tree or list would choose in it): the dialog's margin is, and then it gets
// the focus.
// A stop the person cannot see is described as "<hidden NAME>".
inline std::vector<std::string> TabStops(wxDialog& dialog, wxWindow* start = nullptr) {
  dialog.Show();
  if (!PumpUntil([&] { return dialog.IsShownOnScreen(); })) return {"<not shown>"};
  wxWindow* first = start;
  if (!first)
    for (wxWindow* w : FindAll<wxWindow>(&dialog))
      if (w != &dialog && w->IsShownOnScreen() && w->AcceptsFocusFromKeyboard() && w->GetChildren().empty()) {
        first = w;
        break;
      }
  std::vector<std::string> stops;
  if (!first) return stops;
  if (start) {
    // The keys reach a window clicked in: a click on the dialog's margin.
    ClickAt(&dialog, wxPoint(1, 1));
    if (!PumpUntil([&] { return dialog.IsActive(); })) return {"<not active>"};
  } else {
    ClickAt(first, wxPoint(2, first->GetSize().y / 2));
  }
  first->SetFocus();
  if (!PumpUntil([&] { return FocusedControl(dialog) == first; })) return {"<no focus>"};
  GtkWidget* firstWidget = nullptr;
  FocusedControl(dialog, &firstWidget);
  // Every focus change, also one back to the same widget when it is the only stop.
  int changes = 0;
  const gulong handler = g_signal_connect_swapped(dialog.GetHandle(), "set-focus", G_CALLBACK(+[](int* n) { ++*n; }),
                                                  &changes);
  wxUIActionSimulator keys;
  GtkWidget* widget = firstWidget;
  wxWindow* focus = first;
  for (int i = 0; i < 30; i++) {
    std::string stop = DescribeStop(focus);
    if (widget && !gtk_widget_is_drawable(widget)) stop = "<hidden " + stop + ">";
    stops.push_back(stop);
    const int before = changes;
    keys.Char(WXK_TAB);
    if (!PumpUntil([&] { return changes > before && gtk_window_get_focus(GTK_WINDOW(dialog.GetHandle())); })) break;
    focus = FocusedControl(dialog, &widget);
    if (widget == firstWidget) break;
  }
  g_signal_handler_disconnect(dialog.GetHandle(), handler);
  return stops;
}

// The mnemonic faults of a dialog (tests/support/gui/MnemonicCheck.h).
inline std::vector<std::string> MnemonicProblems(wxWindow* root) { return FindMnemonicFaults(root); }

// A dialog of a keyboard table: how to make it and the stops Tab visits in it.
struct KeyboardCase {
  const char* name;
  std::function<std::unique_ptr<wxDialog>()> make;
  std::vector<std::string> stops;
  // Where Tab starts, when not at the first focusable control (see TabStops).
  std::function<wxWindow*(wxDialog&)> start = nullptr;
};

// For each case: Tab visits its stops in order and every labelled control has a mnemonic
// of its own.
inline void ExpectKeyboardRules(const std::vector<KeyboardCase>& cases) {
  for (const KeyboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dialog = c.make();
    EXPECT_EQ(TabStops(*dialog, c.start ? c.start(*dialog) : nullptr), c.stops);
    EXPECT_EQ(MnemonicProblems(dialog.get()), std::vector<std::string>{});
    dialog->Hide();
  }
}
