/*
 * Keeps settings as text in one ordered list and converts numbers, pairs, window geometry and
 * column widths to and from that text. Load fills the list from the user defaults or, failing
 * that, the older XML file, and Save writes the list back whole. The typed setters go through
 * SetValue, so they change memory only and last beyond the process only after Save. Lookups go
 * through Find, which lets the getters tell an absent name from an empty value.
 */
#include "monitor/settings/GenericConfiguration.h"

#include <strings.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/toplevel.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/SettingsFile.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "monitor/settings/WindowPlacement.h"
#include "shell/desktop/KDUserDefaults.h"

namespace {

// A null name counts as empty, so "%s.size" then gives the key ".size".
CStr EntryName(const char* format, const char* name) {
  CStr text;
  text.Printf(format, name ? name : "");
  return text;
}

bool OnSomeDisplay(const wxPoint& point) { return wxDisplay::GetFromPoint(point) != wxNOT_FOUND; }

}  // namespace

// Out-of-range numbers are clamped rather than wrapped: "3000000000" gives 2147483647 where long
// has 64 bits, and strtol itself stops at the limit where it has 32. "12px" gives 12.
int ParseSettingsInt(const char* text) {
  if (!text) return 0;
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void GenericConfiguration::Load(const char* fileName) {
  if (std::optional<MonitorDefaultsEntries> defaults = LoadMonitorDefaults()) {
    // Going through SetValue keeps names unique: a repeated name keeps its first place and takes
    // the last value. Entries already in the store under other names stay.
    for (const auto& [name, value] : *defaults) SetValue(name.c_str(), value.c_str());
    return;  // present, even empty: the file is not read
  }
  LoadLegacyFile(fileName);
}

void GenericConfiguration::LoadLegacyFile(const char* fileName) {
  if (!fileName || !*fileName) return;
  const CStr path = GetSettingsFilePath(fileName);
  KXMLDocument document;
  // Must be set before LoadFile to apply to this parse. A DOCTYPE can declare entities, which a
  // plain settings file has no need for.
  document.SetRefuseDoctype(true);
  if (!document.LoadFile(path.c_str())) return;
  const KXMLElement* root = document.Root();
  // The root name is matched without regard to case, unlike the setting names below it, which keep
  // their exact spelling.
  if (!root || strcasecmp(root->name.text, "MonitorConfiguration") != 0) return;
  for (const KXMLElement* child = root->children.First(); child; child = child->next) {
    SetValue(child->name.text, child->text.text);
  }
}

bool GenericConfiguration::Save(const char* /*fileName*/) {
  MonitorDefaultsEntries entries;
  entries.reserve(entries_.size());
  for (const KDMKeyValue& e : entries_) entries.emplace_back(e.name.c_str(), e.value.c_str());
  return SaveMonitorDefaults(entries);
}

// The pointer aims into the vector, so use it before the next SetValue: appending an entry may
// move them all.
const KDMKeyValue* GenericConfiguration::Find(const char* name) const {
  if (!name) return nullptr;
  for (const KDMKeyValue& e : entries_) {
    if (std::strcmp(e.name.c_str(), name) == 0) return &e;
  }
  return nullptr;
}

CStr GenericConfiguration::GetValue(const char* name, const char* defaultValue) const {
  if (const KDMKeyValue* e = Find(name)) return e->value;
  return CStr(defaultValue ? defaultValue : "");
}

// A null name stores nothing and answers an empty string; a null value is stored as empty text, so
// the name still counts as present.
CStr GenericConfiguration::SetValue(const char* name, const char* value) {
  if (!name) return CStr();
  for (KDMKeyValue& e : entries_) {
    if (std::strcmp(e.name.c_str(), name) == 0) {
      e.value = value ? value : "";
      return e.value;
    }
  }
  entries_.push_back(KDMKeyValue{CStr(name), CStr(value ? value : "")});
  return entries_.back().value;
}

int GenericConfiguration::GetInt(const char* name, int defaultValue) const {
  const KDMKeyValue* e = Find(name);
  // A present but empty value gives 0, not the default.
  return e ? ParseSettingsInt(e->value.c_str()) : defaultValue;
}

void GenericConfiguration::SetInt(const char* name, int value) {
  CStr text;
  text.Printf("%d", value);
  SetValue(name, text.c_str());
}

std::pair<int, int> GenericConfiguration::GetIntPair(const char* name, std::pair<int, int> defaultValue) const {
  const KDMKeyValue* e = Find(name);
  if (!e || e->value.IsEmpty()) return defaultValue;
  const char* comma = std::strchr(e->value.c_str(), ',');
  if (!comma) return defaultValue;
  // The first conversion stops at the comma by itself: "800,600" gives {800, 600}. Anything after
  // a second comma is ignored, and a missing number becomes 0, so ",5" gives {0, 5}.
  return {ParseSettingsInt(e->value.c_str()), ParseSettingsInt(comma + 1)};
}

void GenericConfiguration::SetIntPair(const char* name, std::pair<int, int> value) {
  CStr text;
  text.Printf("%d,%d", value.first, value.second);
  SetValue(name, text.c_str());
}

void GenericConfiguration::SaveWindowGeometry(const char* name, wxTopLevelWindow* window) {
  if (!window) return;
  const bool maximized = window->IsMaximized();
  const bool iconized = window->IsIconized();
  if (maximized || iconized) {
    // The window must leave its special state, and the events of that change must run, before the
    // size is read; otherwise the maximised or iconised geometry could be stored as the normal
    // one.
    if (maximized) window->Maximize(false);
    if (iconized) window->Iconize(false);
    // The window's own pending events (asking the window alone asserts when it has none).
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
  }
  const wxSize size = window->GetSize();
  const wxPoint position = window->GetPosition();
  SetIntPair(EntryName("%s.size", name).c_str(), {size.GetWidth(), size.GetHeight()});
  SetIntPair(EntryName("%s.position", name).c_str(), {position.x, position.y});
  if (maximized) {
    window->Maximize(true);
  } else if (iconized) {
    window->Iconize(true);
  }
}

bool GenericConfiguration::RestoreWindowGeometry(const char* name, wxTopLevelWindow* window) const {
  if (!window) return false;
  // {0, 0} stands for "nothing stored", so a stored position of exactly 0,0 is also treated as
  // absent and the window stays where it is if that is on a display.
  const auto size = GetIntPair(EntryName("%s.size", name).c_str(), {0, 0});
  const auto position = GetIntPair(EntryName("%s.position", name).c_str(), {0, 0});
  const bool sized = size != std::pair<int, int>(0, 0);
  // The size goes first because centring and the final fit below depend on it.
  if (sized) window->SetSize(wxSize(size.first, size.second));
  const wxPoint point(position.first, position.second);
  if (position != std::pair<int, int>(0, 0) && OnSomeDisplay(point))
    window->Move(point);
  else if (!OnSomeDisplay(window->GetPosition()))
    window->Centre(wxBOTH);
  // A size or place stored on a larger display, or near its edge: wholly on this one.
  KeepWindowOnDisplay(window);
  return sized;
}

// A list without columns stores empty text, which RestoreColumnWidths treats as nothing stored.
void GenericConfiguration::SaveColumnWidths(const char* name, wxListCtrl* list) {
  if (!list) return;
  CStr widths;
  for (int i = 0; i < list->GetColumnCount(); i++) {
    if (i > 0) widths.Append(',');
    widths.AppendInt(list->GetColumnWidth(i));
  }
  SetValue(EntryName("%s.cwidths", name).c_str(), widths.c_str());
}

void GenericConfiguration::RestoreColumnWidths(const char* name, wxListCtrl* list) const {
  if (!list) return;
  const CStr text = GetValue(EntryName("%s.cwidths", name).c_str(), "");
  if (text.IsEmpty()) return;
  const std::string all(text.View());
  size_t start = 0;
  // With "120,0,80" column 0 gets 120, column 1 keeps its width and column 2 gets 80. Columns
  // beyond the stored fields keep theirs too.
  for (int column = 0; column < list->GetColumnCount() && start <= all.size(); column++) {
    const size_t comma = all.find(',', start);
    const std::string field = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (field.empty()) return;  // two commas in a row, or a leading comma
    const int width = ParseSettingsInt(field.c_str());
    if (width > 0) list->SetColumnWidth(column, width);
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}
