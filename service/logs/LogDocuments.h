// The XML documents the log readers travel in over the service link
// (docs/logger-link.md): the daily-log listing (foundFiles), the backup history
// (backupLog) and the lines of one daily or run log (operationLog). The service writes
// them, the monitor's proxy reads them back. Texts are escaped with XMLEncode into
// single-quoted attributes; times are 64-bit. Plain functions; any thread.
#pragma once

#include <string_view>

#include "foundation/base/CStr.h"
#include "net/storage/BaseStorageRequest.h"
#include "service/logs/BackupLog.h"
#include "service/logs/OperationInfoList.h"

struct KXMLElement;

// "<foundFiles>", each record as KFoundFile::ToXML writes it, "</foundFiles>".
void WriteFoundFilesXML(const FoundFileList* list, CStr& out);
// "<backupLog>", one entry element per history entry in list order, "</backupLog>"; a
// null list is written as an empty document.
void WriteBackupLogXML(const BackupLogList* list, CStr& out);
// "<operationLog>", one info element per line in list order, "</operationLog>".
void WriteOperationLogXML(const OperationInfoList& list, CStr& out);

// The readers take every child element of the root, whatever its name, in document
// order, and match attribute names without regard to case. A missing attribute reads as
// 0 or empty; a number reads as its leading decimal digits (0 without any). Each entry
// is charged to the memory limit of the root's document (xXMLParseFailed beyond it).
// Appends one line per child.
void ReadOperationLogXML(OperationInfoList& list, const KXMLElement& root);
// Appends one history entry per child; bucket keeps its first kMaxBucketBytes bytes,
// result and jobName their first kMaxTextBytes.
void ReadBackupLogXML(BackupLogList& list, const KXMLElement& root);

constexpr size_t kMaxBucketBytes = 128;
constexpr size_t kMaxTextBytes = 64;

// The first keep bytes of a text, or fewer where the cut would split a UTF-8 character
// (that character is left out whole).
std::string_view LogTextPrefix(std::string_view text, size_t keep);
