// The XML-RPC struct form of one backup-history entry, as the "GetEvents" status and the
// manager's last-entry answer carry it (docs/link-events.md). Reentrant.
#pragma once

#include <memory>

#include "service/logs/BackupLog.h"

class KXRStruct;

// A new struct with backupID (an int while it fits in 32 bits, else 64-bit), startTime
// (64-bit), duration, bucket, totalFileCount, backupFileCount, backupFileSize (64-bit),
// errorCount, result and jobName. The entry's totalBackupSize is not carried.
KXRStruct* BackupLogToStruct(const BackupLog& entry);
// A new entry from such a struct (totalBackupSize 0). The ints must be ints,
// backupFileSize a 64-bit integer and backupID and startTime either, else
// "xValueTypeMismatch"; a missing member throws "xKeyNotFound". bucket keeps its first
// 128 bytes, result and jobName their first 64, as the history document's reader does (a
// UTF-8 character the cut would split is left out whole).
std::unique_ptr<BackupLog> BackupLogFromStruct(const KXRStruct& s);
