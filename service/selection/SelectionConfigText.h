// Configuration texts: how a backup job or one of its backup folders crosses the link
// between the selection controller or the oracle and the monitor. An XML document whose
// root element "document" holds the item as its ToXML writes it, with the declaration.
// Reentrant; any thread may call these.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

class ConfigItem;
class BackupJobConfig;
class BackupDirectoryConfig;

CStr WriteConfigurationText(const ConfigItem& item);
// A new item with its defaults, read from the text's root. A text that does not parse
// throws xXMLParseFailed "Unable to parse backup config: %s" (a job) or "Unable to parse
// backup dir config: %s" (a folder) with the parser's error.
std::unique_ptr<BackupJobConfig> ReadBackupJobText(const CStr& text);
std::unique_ptr<BackupDirectoryConfig> ReadBackupDirectoryText(const CStr& text);
