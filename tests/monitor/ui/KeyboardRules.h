// The keyboard rules of a dialog, for the monitor's GUI tests: the stops Tab visits, and
// the labelled controls that have no mnemonic of their own. Header only. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/toplevel.h>
#include <wx/treectrl.h>
#include <wx/uiaction.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/ui/Mnemonics.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/MnemonicCheck.h"

// A stop: the control's label without its mnemonic, else its name. A window inside a
// control (a list's rows, a date picker's text) stands for the control.
inline std::string DescribeStop(wxWindow* w) {
  if (!w) return "<nothing>";
  for (wxWindow* p = w->GetParent();
       dynamic_cast<wxControl*>(p) && !dynamic_cast<wxStaticBox*>(p) && !dynamic_cast<wxBookCtrlBase*>(p);
       p = p->GetParent())
    w = p;
  const std::string label = wxStripMenuCodes(w->GetLabel()).utf8_string();
  return label.empty() ? w->GetName().utf8_string() : label;
}

// The GTK widget that holds the keyboard focus of a top-level window (null for none).
inline GtkWidget* FocusWidget(wxWindow& top) { return gtk_window_get_focus(GTK_WINDOW(top.GetHandle())); }

// The window that has the keyboard in the top-level window top: the innermost one around
// GTK's focus widget (wx does not follow the focus into a choice: GTK gives it to a button
// of the combo box's own), else wx's answer. Null: none.
inline wxWindow* FocusedWindow(wxWindow& top) {
  const std::vector<wxWindow*> all = FindAll<wxWindow>(&top);
  for (GtkWidget* g = FocusWidget(top); g; g = gtk_widget_get_parent(g))
    for (wxWindow* w : all)
      if (w != &top && w->GetHandle() == g) return w;
  return wxWindow::FindFocus();
}

// The stops Tab visits from the first focusable control (or from `start`), until it comes
// back to it (at most 30). A stop is a widget that takes the focus: a control that holds
// two shows twice. Shows the window (a dialog or a frame). A stop that is not on the
// screen reads "<hidden NAME>"; the list ends in "<Tab stays>" when Tab keeps the focus
// where it is and in "<no way back>" when it never comes back to the first.
inline std::vector<std::string> TabStops(wxWindow& window, wxWindow* start = nullptr) {
  window.Show();
  if (!PumpUntil([&] { return window.IsShownOnScreen(); })) return {"<not shown>"};
  wxWindow* first = start;
  if (!first)
    for (wxWindow* w : FindAll<wxWindow>(&window))
      if (w != &window && w->IsShownOnScreen() && w->AcceptsFocusFromKeyboard() && w->GetChildren().empty()) {
        first = w;
        break;
      }
  std::vector<std::string> stops;
  if (!first) return stops;
  // A click gives the window the keyboard. One on a button, link or choice would press it
  // or open its list, one in a tree or list would choose in it: those get a click on the
  // window's margin.
  const auto choosesInIt = [](wxWindow* w) {
    return dynamic_cast<wxListCtrl*>(w) || dynamic_cast<wxTreeCtrl*>(w) || dynamic_cast<wxListBox*>(w);
  };
  if (start || dynamic_cast<wxAnyButton*>(first) || dynamic_cast<wxHyperlinkCtrlBase*>(first) ||
      dynamic_cast<wxChoice*>(first) || dynamic_cast<wxComboBox*>(first) || choosesInIt(first) ||
      choosesInIt(first->GetParent())) {
    ClickAt(&window, wxPoint(1, 1));
    auto* top = dynamic_cast<wxTopLevelWindow*>(&window);
    if (top && !PumpUntil([&] { return top->IsActive(); })) return {"<not active>"};
  } else {
    ClickAt(first, wxPoint(2, first->GetSize().y / 2));
  }
  first->SetFocus();
  // A list's rows are a window of the list's own, and wx may report either as focused.
  const auto holdsFirst = [&](wxWindow* w) {
    return w && (w == first || w == first->GetParent() || w->GetParent() == first);
  };
  if (!PumpUntil([&] { return holdsFirst(FocusedWindow(window)); }))
    return {"<no focus on " + DescribeStop(first) + " but on " + DescribeStop(FocusedWindow(window)) + ">"};
  // Every focus change, also one back to the same widget when it is the only stop.
  int changes = 0;
  const gulong handler =
      g_signal_connect_swapped(window.GetHandle(), "set-focus", G_CALLBACK(+[](int* n) { ++*n; }), &changes);
  wxUIActionSimulator keys;
  GtkWidget* const firstWidget = FocusWidget(window);
  GtkWidget* at = firstWidget;
  bool back = false;
  for (int i = 0; i < 30 && !back; i++) {
    const std::string stop = DescribeStop(FocusedWindow(window));
    stops.push_back(at && !gtk_widget_is_drawable(at) ? "<hidden " + stop + ">" : stop);
    const int before = changes;
    keys.Char(WXK_TAB);
    GtkWidget* next = at;
    if (PumpUntil([&] { return changes > before && FocusWidget(window); })) {
      // wx's navigation in a frame may pass the focus on once more: let it land.
      ProcessPendingEvents();
      next = FocusWidget(window);
    }
    if (next == firstWidget) {
      back = true;
    } else if (next == at) {
      stops.push_back("<Tab stays>");
      back = true;
    }
    at = next;
  }
  g_signal_handler_disconnect(window.GetHandle(), handler);
  if (!back) stops.push_back("<no way back>");
  return stops;
}

// The mnemonic faults of a dialog (tests/support/gui/MnemonicCheck.h).
inline std::vector<std::string> MnemonicProblems(wxWindow* root) { return FindMnemonicFaults(root); }

// The labels whose mnemonic (Alt and its letter) does not take the keyboard to the control
// they label, as "<label>: <where the focus went>". Before each, the focus is moved off
// that control. Labels without a mnemonic are MnemonicProblems' to report.
inline std::vector<std::string> LabelMnemonicMisses(wxWindow& window) {
  std::vector<std::string> misses;
  wxWindow* top = wxGetTopLevelParent(&window);
  if (!top) return misses;
  const auto within = [](wxWindow* w, wxWindow* control) {
    for (; w; w = w->GetParent())
      if (w == control) return true;
    return false;
  };
  const auto holds = [&](wxWindow* control) { return within(FocusedWindow(*top), control); };
  for (const auto& labelled : FindLabels(&window)) {
    wxStaticText* const label = labelled.first;
    wxWindow* const control = labelled.second;
    const char key = MnemonicOf(label->GetLabel().utf8_string());
    if (!key) continue;
    if (holds(control))
      for (wxWindow* other : FindAll<wxWindow>(&window))
        if (other->IsShownOnScreen() && other->AcceptsFocusFromKeyboard() && other->GetChildren().empty() &&
            !within(other, control)) {
          other->SetFocus();
          PumpUntil([&] { return !holds(control); });
          break;
        }
    gtk_window_mnemonic_activate(GTK_WINDOW(top->GetHandle()), gdk_unicode_to_keyval(key), GDK_MOD1_MASK);
    if (!PumpUntil([&] { return holds(control); }))
      misses.push_back(wxStripMenuCodes(label->GetLabel()).utf8_string() + ": focus on " +
                       DescribeStop(FocusedWindow(*top)));
  }
  return misses;
}

// A dialog of a keyboard table: how to make it and the stops Tab visits in it.
struct KeyboardCase {
  const char* name;
  std::function<std::unique_ptr<wxDialog>()> make;
  std::vector<std::string> stops;
  // Where Tab starts, when not at the first focusable control (see TabStops).
  std::function<wxWindow*(wxDialog&)> start = nullptr;
};

// The rules for one window of any kind (a frame showing one of its pages): Tab visits its
// stops in order and every labelled control has a mnemonic of its own.
inline void ExpectKeyboardRulesOf(wxWindow& window, const std::vector<std::string>& stops, wxWindow* start = nullptr) {
  EXPECT_EQ(TabStops(window, start), stops);
  EXPECT_EQ(MnemonicProblems(&window), std::vector<std::string>{});
  EXPECT_EQ(LabelMnemonicMisses(window), std::vector<std::string>{});
}

// The same for each case of a table.
inline void ExpectKeyboardRules(const std::vector<KeyboardCase>& cases) {
  for (const KeyboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dialog = c.make();
    ExpectKeyboardRulesOf(*dialog, c.stops, c.start ? c.start(*dialog) : nullptr);
    dialog->Hide();
  }
}
