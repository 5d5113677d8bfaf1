// The texts the main window computes from the service's numbers: durations, the progress
// line of a running operation, the lines of the pending list and the backup lines.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BackupLog;
class OperationReport;
struct OperationReportEntry;

// "1 day 5 hours", "2 hours 0 minute", "3 minutes 4 seconds", "Less than a minute" ...
// withSubunit adds minutes to hours; withSeconds adds seconds to minutes and gives the
// seconds below a minute. Negative seconds count as 0.
std::string FormatDuration(int64_t seconds, bool withSubunit, bool withSeconds);

// What an operation panel shows for one report entry.
struct ProgressText {
  std::string text;       // the progress line
  int percent = -1;       // the gauge's value; -1: the gauge pulses (no known end)
  int64_t remaining = 0;  // seconds left; 0 when not known
};

// elapsed seconds, done amount, maximum (below 1: no known end) and the type's display
// flags (kOpCountsBytes, kOpShowsRate): "460 MB of 1.47 GB (32%), 40 MB/s, 2 min left",
// "50 of 100 (50%), 2 min left", "3 minutes elapsed, 5 bytes".
ProgressText FormatProgress(int64_t elapsed, int64_t total, int64_t maximum, int flags);

// One panel of the operation area: an operation and the vault's own transfers done for
// it ("Backup Chunk", "Backup Database"), shown inside it rather than as panels of their
// own with their own Cancel.
struct OperationGroup {
  const OperationReportEntry* operation;
  std::vector<const OperationReportEntry*> parts;
};
// True for the operation types a backup vault runs (backup, restore, cleanup, checks).
bool IsVaultOperation(int type);
// True for a report entry of a vault's own transfer.
bool IsVaultTransfer(const OperationReportEntry& entry);
// The report's entries as panels, in report order. The vault's transfers go into the
// report's first vault operation; without one they stay panels of their own.
std::vector<OperationGroup> GroupOperations(const OperationReport& report);
// A transfer's line inside its operation: "Downloading backup data: 3 MB of 8 MB".
std::string PartLine(const OperationReportEntry& part);

// The pending list's line of a queued operation: display text, path and, when it has
// progress, its size in brackets (after a paragraph separator when the path holds
// right-to-left text).
std::string PendingLine(const OperationReportEntry& entry);
// "Additional Pending Activity: 12 operations (4 KB)".
std::string AdditionalPendingLine(int extraOperations, int64_t extraSize);

// The operation's label: display text and path ("%s %s"), the display text alone
// without a path. Unknown types read "Unknown".
std::string OperationLabel(int opType, const char* path);

// The row of a window another client displaced: on the local road the service is this
// computer's own, over the relay a remote one.
std::string DisplacedText(bool localRoad);

// What an observer's backup lines say while the service has no configuration.
constexpr char kObserverNotSetUpText[] = "Backups are not set up on this computer yet.";

// "Next scheduled backup: ..." from the snapshot's schedule fields.
std::string NextBackupText(bool scheduled, int64_t nextTime, int64_t serverTime, const std::string& jobName);

// The last-backup line and its suffix; resetLoggerTime tells the window to ask for the
// entry again.
struct LastBackupText {
  std::string text;
  std::string suffix;
  bool resetLoggerTime = false;
  bool failed = false;  // the entry's run did not complete without errors
};
// True for a run that completed without errors.
bool BackupRunSucceeded(const BackupLog& entry);
// loggingEnabled: no configuration held or its logDuration is not 0. entry may be null.
// The suffix is "(Complete)", "(N errors)" for a run completed with errors, else the
// run's state ("(Failed)", "(Canceled)", "(Time limit exceeded)").
LastBackupText MakeLastBackupText(bool loggingEnabled, const BackupLog* entry, int64_t serverTime);
