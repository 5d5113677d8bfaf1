// IBackupJobOracle: the background count of what one backup folder's configuration backs
// up, as the backup-selection controller and the link's "bjo." methods drive it.
// Calls on one oracle come from one thread at a time (the caller serialises them).
#pragma once

#include <cstdint>

class BackupDirectoryConfig;

class IBackupJobOracle {
 public:
  virtual ~IBackupJobOracle() = default;

  // Starts counting what the folder configuration backs up, replacing a count in
  // progress; the caller keeps its configuration. countTypes: also per file type.
  virtual void StartBackupEnumeration(const BackupDirectoryConfig& directory, bool countTypes) = 0;
  // Stops and discards the count.
  virtual void CancelBackupEnumeration() = 0;
  // Files and bytes counted so far that would be backed up; 0 and 0 without a count.
  virtual void GetEnumerationCounts(int& count, int64_t& size) = 0;
  // True while the counting thread runs.
  virtual bool BackupEnumerationActive() = 0;
};
