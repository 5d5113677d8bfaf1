/*
 * Gathers the texts of a window tree and tests them against a list of refused words. Collect walks
 * from a window down through its children and appends to one list, with AddMenu doing the same for
 * menus; ExpectTrueWords passes each text to RefusedWords and reports those that get a reason.
 */
#include "tests/support/gui/WindowTexts.h"

#include <gtest/gtest.h>
#include <wx/ctrlsub.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/window.h>

#include <regex>

namespace {

void AddMenu(wxMenu* menu, std::vector<std::string>& out) {
  for (wxMenuItem* item : menu->GetMenuItems()) {
    if (item->IsSeparator()) continue;
    out.push_back(item->GetItemLabelText().utf8_string());
    if (item->GetSubMenu()) AddMenu(item->GetSubMenu(), out);
  }
}

// A window's own texts come before its children's. A text control ends the walk at that point, so
// neither its content nor anything below it is judged.
void Collect(wxWindow* window, std::vector<std::string>& out) {
  if (dynamic_cast<wxTextCtrl*>(window)) return;  // what the user typed or a path of theirs
  const wxString label = window->GetLabel();
  // The mnemonic mark is removed first, since "F&inder" would otherwise slip past the word
  // patterns.
  if (!label.empty()) out.push_back(wxStripMenuCodes(label).utf8_string());
  if (auto* items = dynamic_cast<wxItemContainerImmutable*>(window))
    for (unsigned i = 0; i < items->GetCount(); i++) out.push_back(items->GetString(i).utf8_string());
  if (auto* frame = dynamic_cast<wxFrame*>(window); frame && frame->GetMenuBar()) {
    wxMenuBar* bar = frame->GetMenuBar();
    for (size_t i = 0; i < bar->GetMenuCount(); i++) {
      out.push_back(bar->GetMenuLabelText(i).utf8_string());
      AddMenu(bar->GetMenu(i), out);
    }
  }
  if (auto* toolbar = dynamic_cast<wxToolBar*>(window))
    for (size_t i = 0; i < toolbar->GetToolsCount(); i++)
      out.push_back(toolbar->GetToolByPos(int(i))->GetLabel().utf8_string());
  for (wxWindow* child : window->GetChildren()) Collect(child, out);
}

}  // namespace

std::vector<std::string> WindowTexts(wxWindow* window) {
  std::vector<std::string> out;
  if (window) Collect(window, out);
  return out;
}

std::string RefusedWords(const std::string& text) {
  // Whole words only: "Dock" is refused, "Docking" is not.
  static const std::regex otherSystem(R"(\b(Dock|Status Bar|Finder)\b)");
  static const std::regex misspelt(R"(diskt|Specifiy|before your can)");
  // The character before the 1 must not be a digit, point or comma: "1 files" is refused, while
  // "11 files", "2.1 files" and "1 file" pass.
  static const std::regex pluralOfOne(
      R"((^|[^0-9.,])1 (files|folders|directories|errors|operations|items|days|hours|minutes|seconds)\b)");
  if (std::regex_search(text, otherSystem)) return "a word of another desktop";
  if (std::regex_search(text, misspelt)) return "a misspelling";
  if (std::regex_search(text, pluralOfOne)) return "a plural after 1";
  return "";
}

void ExpectTrueWords(wxWindow* window, const std::string& name) {
  for (const std::string& text : WindowTexts(window)) {
    const std::string why = RefusedWords(text);
    // EXPECT lets the loop go on, so one run names all the refused texts of the window.
    EXPECT_EQ(why, "") << "in " << name << ": \"" << text << "\"";
  }
}
