// Rules of the main window's commands without windows: what the start and enable tools
// do for a configuration, which running operations "stop all backups" cancels, and what
// the commands that open something outside the monitor accept. Any thread.
#pragma once

#include "foundation/base/CStr.h"

class GlobalConfig;

// Operation types "stop all backups" cancels: backup search, backup, restore, running job.
bool StopsWithAllBackups(int opType);

// The backup jobs of every online disk of the configuration; the disk and job of the
// last one counted.
struct BackupJobCount {
  int count = 0;
  int bucketID = 0;
  int backupJobID = 0;
};
BackupJobCount CountBackupJobs(const GlobalConfig& config);

// The folder "Show Network Drive" opens for a disk's network-drive value on a platform:
// on macOS (1) a volume name under "/Volumes", elsewhere the mount path itself. A value
// holding a ".." component, starting with '-', holding '/' where a name is expected, or a
// mount path that is not absolute, throws xInvalidPath; an empty value xAssertFailed.
CStr NetworkDriveFolder(const char* value, int platform);

// The address "Open Local Web Interface" opens: only http and https addresses with a
// host; anything else throws xInvalidPath. An empty address throws xInvalidBucketID
// "Unable to get web access URL for bucketID=%d".
CStr WebInterfaceURL(const char* url, int bucketID);
