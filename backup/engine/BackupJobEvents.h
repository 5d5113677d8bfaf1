// BackupJobEvents: where a backup job's search-only run delivers its result. The service
// queues it as the "backupFileList" event for the monitor. Called on the job's or the
// vault's thread.
#pragma once

#include <cstdint>

class BackupThreadSearchData;
class DeletedFileList;

class BackupJobEvents {
 public:
  virtual ~BackupJobEvents() = default;
  // The receiver owns both lists from then on.
  virtual void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                int backupJobID, int notifyParam) = 0;
};
