/*
 * Keeps settings in one file that each load or save parses into a fresh wxFileConfig, with no copy
 * held between calls. Writers change that copy in memory and pass it to WriteDefaultsFile, which
 * replaces the file's whole text. They hold the lock from the read to the write, so that two
 * writers can't undo each other's changes.
 */
#include "shell/desktop/KDUserDefaults.h"

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"

namespace {

constexpr char kMonitorGroup[] = "MonitorConfiguration";
// Not recursive: the load and save functions take it, and the helpers above them rely on it being
// held.
std::mutex g_defaultsLock;

// The file's text; empty when it cannot be read.
std::string ReadDefaultsText() {
  std::string text;
  ReadWholeFileBytes(UserDefaultsPath().c_str(), text);
  return text;
}

std::unique_ptr<wxFileConfig> ReadDefaultsFile() {
  const std::string text = ReadDefaultsText();
  wxStringInputStream input(wxString::FromUTF8(text.data(), text.size()));
  auto config = std::make_unique<wxFileConfig>(input, wxConvUTF8);
  // A value holding something like "$HOME" comes back as it was stored, not expanded.
  config->SetExpandEnvVars(false);
  return config;
}

bool WriteDefaultsFile(wxFileConfig& config, bool emptyMonitorGroup) {
  wxMemoryOutputStream output;
  if (!config.Save(output, wxConvUTF8)) return false;
  std::string text(static_cast<const char*>(output.GetOutputStreamBuffer()->GetBufferStart()), output.GetSize());
  // wxFileConfig leaves out a group without entries, yet an empty group means "present".
  if (emptyMonitorGroup) {
    // The header needs a line of its own. It goes last because keys after a header belong to its
    // group: "a=1" becomes "a=1", then "[MonitorConfiguration]".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[" + std::string(kMonitorGroup) + "]\n";
  }
  const CStr folder = GetUserPreferencesFolder();
  if (folder.IsEmpty() || !CreateFolderTree(folder.c_str())) return false;
  if (!ReplaceFileContents(UserDefaultsPath().c_str(), text, 0600)) {
    KD_LOG(2, "[UserDefaults] Could not write %s", UserDefaultsPath());
    return false;
  }
  return true;
}

}  // namespace

CStr UserDefaultsPath() { return GetUserPreferencesFolder() + "kestreldiskmonitor-defaults.conf"; }

std::optional<MonitorDefaultsEntries> LoadMonitorDefaults() {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  auto config = ReadDefaultsFile();
  if (!config->HasGroup(kMonitorGroup)) return std::nullopt;
  config->SetPath(wxString("/") + kMonitorGroup);
  MonitorDefaultsEntries entries;
  wxString name;
  long cookie = 0;
  for (bool more = config->GetFirstEntry(name, cookie); more; more = config->GetNextEntry(name, cookie)) {
    wxString value;
    config->Read(name, &value);
    entries.emplace_back(name.utf8_string(), value.utf8_string());
  }
  return entries;
}

bool SaveMonitorDefaults(const MonitorDefaultsEntries& entries) {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  auto config = ReadDefaultsFile();
  // Dropping the old group first removes entries that the new list no longer names.
  config->DeleteGroup(kMonitorGroup);
  config->SetPath(wxString("/") + kMonitorGroup);
  for (const auto& [name, value] : entries) {
    config->Write(wxString::FromUTF8(name.data(), name.size()), wxString::FromUTF8(value.data(), value.size()));
  }
  config->SetPath("/");
  return WriteDefaultsFile(*config, entries.empty());
}

std::optional<std::string> ReadUserDefault(const char* key) {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  auto config = ReadDefaultsFile();
  wxString value;
  // The leading slash makes the key absolute, so it is looked up at the top level.
  if (!config->Read(wxString("/") + wxString::FromUTF8(key), &value)) return std::nullopt;
  return value.utf8_string();
}

bool WriteUserDefault(const char* key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  auto config = ReadDefaultsFile();
  bool emptyGroup = false;
  // Noted before saving, since the save would drop an empty group; LoadMonitorDefaults would then
  // report no settings after a write to an unrelated key.
  if (config->HasGroup(kMonitorGroup)) {
    config->SetPath(wxString("/") + kMonitorGroup);
    emptyGroup = config->GetNumberOfEntries(false) == 0;
    config->SetPath("/");
  }
  config->Write(wxString("/") + wxString::FromUTF8(key), wxString::FromUTF8(value.data(), value.size()));
  return WriteDefaultsFile(*config, emptyGroup);
}
