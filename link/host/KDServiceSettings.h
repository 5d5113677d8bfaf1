// The service's own settings file, "service.conf" in the per-machine preferences folder:
// one "name = value" per line, '#' starting a comment line. A name is a registered
// program setting (KestrelSetting: the relay's credential and proxy, the admin group,
// the link's limits ...) or one of the network hosts of KestrelHosts ("onlineCheckURL",
// "s3Host", "webServicesHost" ...). The file may hold the relay credential and decides
// which hosts the service talks to, so it must be a regular file of the service's own
// user that nobody else may read or write; otherwise, and for any line that cannot be
// applied, the whole file is refused and nothing of it applied.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"

inline constexpr const char* kServiceSettingsFileName = "service.conf";

// The host names the file takes besides the program settings, each with its default
// as the file would write it.
std::vector<std::pair<std::string, std::string>> ServiceHostDefaults();

// The file of the per-machine preferences folder.
CStr ServiceSettingsPath();

// Applies the file; false when there is none. Throws "xAccessDenied" for a file that is
// not a regular file of this user or that others may read or write, and
// "xInvalidSettingsData" naming the line for a line without '=', an unknown name or a
// value the name cannot take.
bool ApplyServiceSettings(const CStr& path);

// For the monitor, whose own requests (the update check, the account service, its links)
// go where the service's go: applies only the host names of the file and the monitor's
// own switch "crashReports". A file this process
// may not read is left alone (false), as is a link or a file whose owner is neither root
// nor this user or that others may write; lines of other names are skipped. A host value
// the name cannot take throws "xInvalidSettingsData" naming the line, and nothing is
// applied.
bool ApplyServiceHosts(const CStr& path);
