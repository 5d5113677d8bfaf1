// KDManagerMonitorData: the snapshot of the service's status that each poll of the
// monitor replaces and the main window reads. The monitor's connection thread writes it
// once per poll, the user-interface thread reads it on every status refresh and clears
// it when the link is lost; every access, read or write, holds lock for its whole
// duration. Lock order: lock, then the reports list's own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "service/logs/BackupLog.h"

class KDManagerMonitorData {
 public:
  // The running operations of one online disk.
  struct OperationReportPair : KestrelListNode<1> {
    OperationReportPair(int bucketID, std::unique_ptr<OperationReport> report)
        : bucketID(bucketID), report(std::move(report)) {}
    virtual ~OperationReportPair() = default;
    OperationReportPair(const OperationReportPair&) = delete;
    OperationReportPair& operator=(const OperationReportPair&) = delete;

    int bucketID = 0;
    std::unique_ptr<OperationReport> report;
  };
  using ReportList = KestrelList<OperationReportPair, KFastMutex, 0>;

  KDManagerMonitorData() = default;
  // Clears first.
  virtual ~KDManagerMonitorData();
  KDManagerMonitorData(const KDManagerMonitorData&) = delete;
  KDManagerMonitorData& operator=(const KDManagerMonitorData&) = delete;

  // Under lock: deletes every pair with its report, the pending report and the last
  // backup-log entry, and clears nextBackupJobSchedule. The flags, pendingBucketID and
  // the next job's time and name and serverTime keep their values.
  void Clear();

  // All guarded by lock.
  std::unique_ptr<BackupLog> lastBackupLogEntry;  // newest backup-history entry
  bool isActive = false;                          // a running or queued operation
  bool isConfigured = false;                      // the service has a configuration
  bool isOnline = true;                           // the service's last online check succeeded
  KFastMutex lock;
  ReportList reports;                              // one pair per online disk; owns them
  std::unique_ptr<OperationReport> pendingReport;  // queued operations of pendingBucketID
  int pendingBucketID = 0;                         // written by the main window
  bool nextBackupJobSchedule = false;              // a next scheduled backup job exists
  int64_t nextBackupJobTime = 0;                   // service clock, seconds
  CStr nextBackupJobName;
  int64_t serverTime = 0;  // the service's clock at the poll
};
