/*
 * Empties the shared status snapshot under its lock, on request and before destruction.
 */
#include "link/status/KDManagerMonitorData.h"

KDManagerMonitorData::~KDManagerMonitorData() { Clear(); }

void KDManagerMonitorData::Clear() {
  KScopedLock guard(lock);
  reports.RemoveAll(true);
  pendingReport.reset();
  lastBackupLogEntry.reset();
  nextBackupJobSchedule = false;
}
