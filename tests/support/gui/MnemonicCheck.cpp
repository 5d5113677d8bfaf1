#include "tests/support/gui/MnemonicCheck.h"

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
#include <wx/window.h>

#include <map>
#include <sstream>

#include "monitor/ui/Mnemonics.h"

namespace {

bool IsLabelledInput(wxWindow* w) {
  return dynamic_cast<wxTextCtrl*>(w) || dynamic_cast<wxChoice*>(w) || dynamic_cast<wxComboBox*>(w) ||
         dynamic_cast<wxSpinCtrl*>(w) || dynamic_cast<wxSpinCtrlDouble*>(w);
}

bool IsLabelledButton(wxWindow* w) {
  if (!(dynamic_cast<wxButton*>(w) || dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioButton*>(w) ||
        dynamic_cast<wxToggleButton*>(w)))
    return false;
  return !w->GetLabel().empty() && w->GetId() != wxID_OK && w->GetId() != wxID_CANCEL;
}

// A text of punctuation alone (the ":" between hour and minute) labels nothing.
bool HasLetterOrDigit(const wxString& label) {
  for (const wxUniChar c : label)
    if (wxIsalnum(c)) return true;
  return false;
}

// The next shown sibling: what a text labels.
wxWindow* NextShownSibling(wxWindow* w) {
  const wxWindowList& siblings = w->GetParent()->GetChildren();
  for (auto it = siblings.Find(w)->GetNext(); it; it = it->GetNext())
    if (it->GetData()->IsShown()) return it->GetData();
  return nullptr;
}

void Walk(wxWindow* w, wxWindow* root, std::vector<wxWindow*>& out) {
  if (w != root && (w->IsTopLevel() || !w->IsShownOnScreen())) return;
  out.push_back(w);
  for (wxWindow* child : w->GetChildren()) Walk(child, root, out);
}

}  // namespace

std::vector<std::string> FindMnemonicFaults(wxWindow* root) {
  std::vector<std::string> faults;
  std::map<char, std::string> taken;
  auto check = [&](wxWindow* w) {
    const wxString label = w->GetLabel();
    const std::string plain = wxStripMenuCodes(label).utf8_string();
    const char key = MnemonicOf(std::string(label.utf8_string()));
    if (!key) {
      faults.push_back(plain + ": no mnemonic");
      return;
    }
    auto [at, added] = taken.emplace(key, plain);
    if (!added) faults.push_back(plain + ": '" + std::string(1, key) + "' is also " + at->second + "'s");
  };
  std::vector<wxWindow*> shown;
  if (root) Walk(root, root, shown);
  for (wxWindow* w : shown) {
    if (w == root) continue;
    if (IsLabelledButton(w)) {
      check(w);
    } else if (auto* text = dynamic_cast<wxStaticTextBase*>(w); text && HasLetterOrDigit(text->GetLabel())) {
      wxWindow* next = NextShownSibling(w);
      if (!next || !IsLabelledInput(next) || !next->IsEnabled()) continue;
      const bool drawn = !dynamic_cast<wxStaticText*>(w);
      // A drawn paragraph of several lines explains the page; a drawn label is one line.
      if (drawn && text->GetLabel().Contains('\n')) continue;
      if (drawn)
        faults.push_back(wxStripMenuCodes(text->GetLabel()).utf8_string() +
                         ": a drawn text labels a field; its mnemonic cannot move the focus");
      else
        check(w);
    }
  }
  return faults;
}

void ExpectMnemonics(wxWindow* window, const std::string& what) {
  if (!window) return;
  wxWindow* root = nullptr;
  for (wxWindow* w = window; w && !root; w = w->GetParent())
    if (dynamic_cast<wxDialog*>(w)) root = w;
  if (!root) return;
  const std::vector<std::string> faults = FindMnemonicFaults(root);
  if (faults.empty()) return;
  std::ostringstream text;
  text << "mnemonic faults in " << what << ":";
  for (const std::string& fault : faults) text << "\n  " << fault;
  ADD_FAILURE() << text.str();
}
