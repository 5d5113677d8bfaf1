// KDEventRecords: the event types of the service link and the payload of each event
// record, as the service queues them for the monitor (docs/link-events.md). Texts and
// attribute values go through XMLEncode. Reentrant; any thread may call these.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

class BackupThreadSearchData;
class DeletedFileList;

namespace KDEventRecords {

inline constexpr const char* kBackupFileList = "backupFileList";
inline constexpr const char* kConfigurationChanged = "configurationChanged";
inline constexpr const char* kDebugPrint = "debugPrint";
inline constexpr const char* kException = "exception";
inline constexpr const char* kClearException = "clearException";
inline constexpr const char* kMapDrive = "mapDrive";
inline constexpr const char* kUnmapDrive = "unmapDrive";
inline constexpr const char* kFileSync = "fileSync";
inline constexpr const char* kRefreshSyncFolderIcon = "refreshSyncFolderIcon";
inline constexpr const char* kMoveToTrashOrDelete = "moveToTrashOrDelete";
inline constexpr const char* kShowConfiguration = "showConfiguration";

// <backupFileList bucketId="%d" backupJobId="%d" notifyParam="%d">, the search data's
// element, the deleted-file list's element, </backupFileList>. A null list is left out.
CStr BackupFileList(const BackupThreadSearchData* searchData, const DeletedFileList* deletedFiles, int bucketID,
                    int backupJobID, int notifyParam);
// The text, converted from the system encoding when it is not valid UTF-8, encoded.
CStr DebugPrint(const CStr& text);
// <type>%d</type>, the exception form, <description>%s</description>.
CStr Exception(int type, const KDException& e, const CStr& description);
CStr ClearException(int key);
CStr MapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping);
CStr UnmapDrive(const CStr& localPath);
CStr FileSync(const CStr& path, int fse, int fso);
CStr RefreshSyncFolderIcon(const CStr& path);
CStr MoveToTrashOrDelete(const CStr& path);
CStr ShowConfiguration(int sc);

}  // namespace KDEventRecords
