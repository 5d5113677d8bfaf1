/*
 * Checks that the buttons and field labels shown in a dialog have mnemonics and that no two share
 * one. Walk flattens the shown windows into a list, which FindMnemonicFaults and FindLabels
 * filter; both ask LabelledBy whether a text belongs to an input. ExpectMnemonics picks the dialog
 * around a window and reports its findings as one test failure. Child order matters: it ties a
 * text to the field after it and decides which of two clashing controls is reported.
 */
#include "tests/support/gui/MnemonicCheck.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stockitem.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/treectrl.h>
#include <wx/window.h>

#include <map>
#include <sstream>

#include "monitor/ui/Mnemonics.h"

namespace {

bool IsLabelledInput(wxWindow* w) {
  return dynamic_cast<wxTextCtrl*>(w) || dynamic_cast<wxChoice*>(w) || dynamic_cast<wxComboBox*>(w) ||
         dynamic_cast<wxSpinCtrl*>(w) || dynamic_cast<wxSpinCtrlDouble*>(w) || dynamic_cast<wxListCtrl*>(w) ||
         dynamic_cast<wxTreeCtrl*>(w) || dynamic_cast<wxListBox*>(w);
}

// A button with an empty label, such as one with only a picture, is left out: it has no text to
// carry a mnemonic.
bool IsLabelledButton(wxWindow* w) {
  return (dynamic_cast<wxButton*>(w) || dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioButton*>(w) ||
          dynamic_cast<wxToggleButton*>(w)) &&
         !w->GetLabel().empty();
}

// Enter and Escape reach OK and Cancel.
bool NeedsNoMnemonic(wxWindow* w) { return w->GetId() == wxID_OK || w->GetId() == wxID_CANCEL; }

// The label as GTK shows it: an OK or Cancel button with the stock text shows GTK's stock
// label, mnemonic and all ("_OK", "_Cancel").
wxString ShownLabel(wxWindow* w) {
  const wxString label = w->GetLabel();
  // A wxID_OK button labelled "Save" is not stock, so it keeps its own label.
  if (NeedsNoMnemonic(w) && dynamic_cast<wxButton*>(w) && wxIsStockLabel(w->GetId(), label))
    return wxGetStockLabel(w->GetId(), wxSTOCK_WITH_MNEMONIC);
  return label;
}

// A text of punctuation alone (the ":" between hour and minute) labels nothing.
bool HasLetterOrDigit(const wxString& label) {
  for (const wxUniChar c : label)
    if (wxIsalnum(c)) return true;
  return false;
}

// The next shown sibling: what a text labels.
wxWindow* NextShownSibling(wxWindow* w) {
  // The window must have a parent; the callers here skip the root before they get this far.
  const wxWindowList& siblings = w->GetParent()->GetChildren();
  // Hidden siblings are passed over: in the order text, hidden choice, text field, the text labels
  // the text field.
  for (auto it = siblings.Find(w)->GetNext(); it; it = it->GetNext())
    if (it->GetData()->IsShown()) return it->GetData();
  return nullptr;
}

// Lists parents before their children. Other top-level windows are left out with all they hold.
// The root is listed even when hidden, but then nothing below it is on screen, so it stands alone.
void Walk(wxWindow* w, wxWindow* root, std::vector<wxWindow*>& out) {
  if (w != root && (w->IsTopLevel() || !w->IsShownOnScreen())) return;
  out.push_back(w);
  for (wxWindow* child : w->GetChildren()) Walk(child, root, out);
}

}  // namespace

std::vector<std::string> FindMnemonicFaults(wxWindow* root) {
  std::vector<std::string> faults;
  // Maps each key to the plain label of the first control that claimed it.
  std::map<char, std::string> taken;
  auto check = [&](wxWindow* w) {
    const wxString label = ShownLabel(w);
    const std::string plain = wxStripMenuCodes(label).utf8_string();
    const char key = MnemonicOf(std::string(label.utf8_string()));
    if (!key) {
      // OK and Cancel may lack a mnemonic, but one they do show claims its key like any other.
      if (!NeedsNoMnemonic(w)) faults.push_back(plain + ": no mnemonic");
      return;
    }
    // emplace leaves an existing entry alone, so "at" is the first holder. If "Name" and then
    // "Notes" both give 'n', the finding reads "Notes: 'n' is also Name's", and a third clash
    // names "Name" too.
    auto [at, added] = taken.emplace(key, plain);
    if (!added) faults.push_back(plain + ": '" + std::string(1, key) + "' is also " + at->second + "'s");
  };
  std::vector<wxWindow*> shown;
  if (root) Walk(root, root, shown);
  for (wxWindow* w : shown) {
    if (w == root) continue;
    if (IsLabelledButton(w)) {
      check(w);
    } else if (auto* text = dynamic_cast<wxStaticTextBase*>(w); text && LabelledBy(text)) {
      // Other kinds of wxStaticTextBase are a finding with or without a mnemonic, and claim no
      // key.
      if (dynamic_cast<wxStaticText*>(w))
        check(w);
      else
        faults.push_back(wxStripMenuCodes(text->GetLabel()).utf8_string() +
                         ": a drawn text labels a field; its mnemonic cannot move the focus");
    }
  }
  return faults;
}

wxWindow* LabelledBy(wxStaticTextBase* text) {
  if (!HasLetterOrDigit(text->GetLabel())) return nullptr;
  wxWindow* next = NextShownSibling(text);
  // Depends on the state at the time of the call: while the field is disabled, its text does not
  // count as a label and needs no mnemonic.
  if (!next || !IsLabelledInput(next) || !next->IsEnabled()) return nullptr;
  // A paragraph of several lines explains the page; a label is one line, or has a mnemonic.
  if (text->GetLabel().Contains('\n') && !MnemonicOf(text->GetLabel().utf8_string())) return nullptr;
  return next;
}

// Pairs come in Walk's order and hold native wxStaticText labels only; a null root gives an empty
// list.
std::vector<std::pair<wxStaticText*, wxWindow*>> FindLabels(wxWindow* root) {
  std::vector<std::pair<wxStaticText*, wxWindow*>> labels;
  std::vector<wxWindow*> shown;
  if (root) Walk(root, root, shown);
  for (wxWindow* w : shown)
    if (auto* text = dynamic_cast<wxStaticText*>(w); text && w != root)
      if (wxWindow* field = LabelledBy(text)) labels.emplace_back(text, field);
  return labels;
}

void ExpectMnemonics(wxWindow* window, const std::string& what) {
  if (!window) return;
  wxWindow* root = nullptr;
  // Stops at the nearest dialog, the window itself included, so a dialog opened from another is
  // judged alone.
  for (wxWindow* w = window; w && !root; w = w->GetParent())
    if (dynamic_cast<wxDialog*>(w)) root = w;
  // A window with no dialog above it, such as one in a plain frame, passes unchecked.
  if (!root) return;
  const std::vector<std::string> faults = FindMnemonicFaults(root);
  if (faults.empty()) return;
  std::ostringstream text;
  text << "mnemonic faults in " << what << ":";
  for (const std::string& fault : faults) text << "\n  " << fault;
  ADD_FAILURE() << text.str();
}
