// Names of the monitor's settings (window geometry names get ".size" and ".position",
// list names ".cwidths").
#pragma once

namespace monitor_settings {
constexpr char kShowDock[] = "show.dock";            // int, 1
constexpr char kShowStatusBar[] = "show.statusbar";  // int, 0
constexpr char kMonitorWindow[] = "monitor";
constexpr char kLogViewer[] = "logviewer";
constexpr char kLogViewerOperations[] = "logviewer.operationview";
constexpr char kLogViewerBackups[] = "logviewer.backupview";
constexpr char kBackupPreview[] = "backuppreview";
constexpr char kBackupPreviewList[] = "backuppreview.prewviewList";  // spelled so in stored settings
constexpr char kRestore[] = "restore";
constexpr char kRestoreFileList[] = "restore.filelist";
constexpr char kRestoreRestoreList[] = "restore.restorelist";
constexpr char kBackupSelection[] = "backupselection";
constexpr char kBackupSelectionFileTypes[] = "backupselection.fileTypes";
constexpr char kBackupSelectionSelectedFiles[] = "backupselection.selectedFiles";
constexpr char kBackupSelectionExpandedNode[] = "backupselection.expandednode";  // int, 0
constexpr char kConfigure[] = "config2";
constexpr char kGatewayProxy[] = "gateway.proxy";        // string, ""
constexpr char kGatewayUserName[] = "gateway.username";  // string, ""
constexpr char kConnectionMode[] = "connection.mode";    // string: "auto", "local" or "relay"; "auto"
// What the desktop notices told last (DesktopNotices.h): "<start time>,<run id>" of the
// newest backup entry, "<time>,0" of the newest error, "<start>,<end>" of the last failed
// run (its errors belong to it).
constexpr char kToldBackup[] = "notify.backup";
constexpr char kToldError[] = "notify.error";
constexpr char kToldFailure[] = "notify.failure";
}  // namespace monitor_settings
