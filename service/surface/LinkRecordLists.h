// The list documents of the service link (docs/link-records.md): the online disks of a
// storage account, the vaults of an online disk and the backups of a vault. The side that
// has a list writes it into one XML text, which travels as a string parameter; the other
// side reads it back into a list it owns. Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "service/surface/IKDManager.h"

// Root names of the documents of "mgr.GetBucketList", "mgr.GetBackupVaultList" and
// "mgr.GetBackupList".
constexpr char kBucketListRoot[] = "bucketList";
constexpr char kBackupVaultListRoot[] = "backupVaultList";
constexpr char kBackupListRoot[] = "backupList";

// Bytes a list document and the list read from it may take together while it is read
// (decimal; default 256 MiB). The senders' texts are outside input.
extern KestrelSetting linkListMemoryLimitSetting;

// "<root>", one element per record in list order, "</root>", without white space or
// declaration; texts pass through XMLEncode. Each disk is written by its own writer
// (FoundBucketInfo::ToXML), each vault as "<backupVaultInfo backupGUID='..'
// configGUID='..' machineID='..' computerName='..' timeStamp='..' />", each backup as
// "<backupInfo backupID='..' startTime='..' />"; times are 64-bit decimals.
CStr BucketListToXML(const char* rootName, const FoundBucketList& list);
CStr BackupVaultListToXML(const char* rootName, const std::vector<BackupVaultInfo>& list);
CStr BackupListToXML(const char* rootName, const BackupInfoList& list);

// Read a document back: one record per child element of the root, whatever the names of
// root and children, in document order. A missing attribute reads as "" or 0; a number
// as its leading decimal digits with an optional sign (0 without any; ids truncated to 32
// bits, times kept whole to 64). A text that does not parse, or that needs more memory
// than linkListMemoryLimit, throws xXMLParseFailed "Unable to parse list: <why>".
FoundBucketListPtr BucketListFromXML(const char* text);
std::vector<BackupVaultInfo> BackupVaultListFromXML(const char* text);
BackupInfoListPtr BackupListFromXML(const char* text);
