// The monitor's user defaults: one wxFileConfig file in the per-user preferences folder,
// written 0600 and replaced atomically. The group "MonitorConfiguration" holds the
// monitor's settings (its presence, even empty, means they exist); top-level keys hold
// single values such as "KDLastCrashReportCheck". Every call reads the file afresh and a
// write replaces it whole, under one process-wide lock, so any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"

using MonitorDefaultsEntries = std::vector<std::pair<std::string, std::string>>;

// The file's path: <user preferences>/kestreldiskmonitor-defaults.conf.
CStr UserDefaultsPath();

// Reads the group "MonitorConfiguration": nothing when the group is missing (or the file
// cannot be read), else its entries (possibly none).
std::optional<MonitorDefaultsEntries> LoadMonitorDefaults();
// Replaces the group with these entries, in their order, keeping everything else of the
// file. True when the file was written.
bool SaveMonitorDefaults(const MonitorDefaultsEntries& entries);

// A top-level key of the file; nothing when it is absent.
std::optional<std::string> ReadUserDefault(const char* key);
// Sets a top-level key; true when the file was written.
bool WriteUserDefault(const char* key, const std::string& value);
