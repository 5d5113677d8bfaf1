// The monitor's own settings: an ordered list of names and text values kept in the user
// defaults (group "MonitorConfiguration"), with the older XML settings file read only
// while that group does not exist. Window geometry and list column widths are stored
// under "<name>.size", "<name>.position" and "<name>.cwidths". User-interface thread only;
// it takes no lock.
#pragma once

#include <utility>
#include <vector>

#include "foundation/base/CStr.h"

class wxListCtrl;
class wxTopLevelWindow;

struct KDMKeyValue {
  CStr name;  // compared byte for byte
  CStr value;
};

class GenericConfiguration {
 public:
  GenericConfiguration() = default;
  virtual ~GenericConfiguration() = default;

  // Fills the store from the user defaults; only when they hold no "MonitorConfiguration"
  // group, from the XML file (resolved like the service's settings files). Never fails:
  // a problem leaves the store as it was.
  void Load(const char* fileName);
  // Writes the whole store to the user defaults; the XML file is never written.
  bool Save(const char* fileName);

  // The value under the exact name; else the default; else "".
  CStr GetValue(const char* name, const char* defaultValue = nullptr) const;
  // Replaces the value in place, or appends a new entry; answers the stored value.
  CStr SetValue(const char* name, const char* value);
  // Decimal conversion (leading blanks and a sign accepted, stops at the first other
  // character, no digits give 0); the default when the name is absent.
  int GetInt(const char* name, int defaultValue) const;
  void SetInt(const char* name, int value);
  // "a,b"; the default when absent, empty or without a comma.
  std::pair<int, int> GetIntPair(const char* name, std::pair<int, int> defaultValue) const;
  void SetIntPair(const char* name, std::pair<int, int> value);

  // Size and position of a window; a maximised or iconised window stores its normal
  // geometry and keeps its state. A null window does nothing.
  void SaveWindowGeometry(const char* name, wxTopLevelWindow* window);
  // The stored size, and the stored position when it lies on a connected display; a
  // window left off every display is centred; then the window is kept wholly on its
  // display (KeepWindowOnDisplay). True when a size was stored.
  bool RestoreWindowGeometry(const char* name, wxTopLevelWindow* window) const;
  // Widths of every column, joined by commas. A null control does nothing.
  void SaveColumnWidths(const char* name, wxListCtrl* list);
  // Applies widths from the first column on; a width of 0 or less is skipped, an empty
  // field ends the restore, widths beyond the columns are ignored.
  void RestoreColumnWidths(const char* name, wxListCtrl* list) const;

  const std::vector<KDMKeyValue>& Entries() const { return entries_; }

 private:
  const KDMKeyValue* Find(const char* name) const;
  void LoadLegacyFile(const char* fileName);

  std::vector<KDMKeyValue> entries_;  // in insertion order, names unique
};

// Reads a decimal number the way the store does.
int ParseSettingsInt(const char* text);
