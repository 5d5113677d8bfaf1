// The monitor's readers of the log documents the service answers (docs/logger-link.md):
// the text is parsed under the link's list memory limit (`linkListMemoryLimit`) and read
// with the record readers of service/logs/LogDocuments.h. A text that does not parse, or
// would exceed the limit, throws xXMLParseFailed with the given message (%s: the
// parser's error); a found file out of range throws xBadXML. Reentrant.
#pragma once

#include <memory>

#include "net/storage/BaseStorageRequest.h"
#include "service/logs/BackupLog.h"
#include "service/logs/OperationInfoList.h"

// The messages the proxy refuses each document with.
inline constexpr const char* kOperationLogFailure = "Error parsing operation log: %s";
inline constexpr const char* kRunLogFailure = "Error parsing backup operation log: %s";
inline constexpr const char* kBackupLogFailure = "Unable to parse backup log: %s";

FoundFileListPtr FoundFilesFromXML(const char* text, const char* failure = kOperationLogFailure);
std::unique_ptr<OperationInfoList> OperationLogFromXML(const char* text, const char* failure = kOperationLogFailure);
BackupLogListPtr BackupLogFromXML(const char* text, const char* failure = kBackupLogFailure);
