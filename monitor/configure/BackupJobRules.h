// The rules of the backup-job panels of the configure dialog, without windows: how a
// job's settings show in the panels' controls and how the controls' values go back,
// the panel a job action selects afterwards, and the texts that depend on the job or
// the vault. Plain functions; any thread.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

class BackupJobConfig;
class BucketConfig;

// Kinds of the configure dialog's tree that the job actions select afterwards.
constexpr int kSimpleBackupPanelKind = 11;
constexpr int kBackupJobPanelKind = 12;
constexpr int kBackupSchedulePanelKind = 13;
constexpr int kBackupOptionsPanelKind = 14;
constexpr int kWhatToBackupPanelKind = 15;
constexpr int kBackupVaultPanelKind = 19;
constexpr int kBucketSettingsPanelKind = 7;

// The panel that lists the jobs of that type: simple backup 11, vault 19, the disk's
// settings (7) for any other type.
int PanelKindForJobType(int backupJobType);

// A check box with a number beside it: whether it is checked and what the spin shows.
struct CheckedNumber {
  bool checked = false;
  int number = 0;
};

// The run-time limit of a job in minutes (maxBackupMin) as the check box and the hours
// spin (which shows spinDefault when the limit is off), and back: hours x 60, or 0.
CheckedNumber RunLimitToWindow(int maxBackupMin, int spinDefault = 8);
int RunLimitFromWindow(bool checked, int hours);

// A previous-version limit (maxArchiveSize in MB, maxArchiveCount): on when above 0,
// the spin then shows the value, else spinDefault; back: the spin value, or 0.
CheckedNumber ArchiveLimitToWindow(int value, int spinDefault);
int ArchiveLimitFromWindow(bool checked, int spin);

// The retention of a vault job (archiveDuration in days, -1 keeps for ever): checked
// unless -1, the spin then shows the days, else 60; back: the spin value, or -1.
CheckedNumber RetentionToWindow(int archiveDuration);
int RetentionFromWindow(bool checked, int days);

// The reporting choice: 0 "Do not report backup job results", 1 "Report backup
// summaries", 2 "Report backup summaries and detailed logs".
int ReportingSelection(bool reportSummaries, bool reportLogs);
struct ReportingFlags {
  bool reportSummaries = false;
  bool reportLogs = false;
};
ReportingFlags ReportingFromSelection(int selection);

// The word that confirms a vault deletion: exactly "CONFIRM".
bool IsVaultDeleteConfirmed(const char* typed);

// The job panel's text about removing a job of that type.
const char* RemoveJobText(int backupJobType);

// The export's proposed file name: the job's name followed by ".xml", or
// "backupjob.xml" for a job without a name.
CStr DefaultBackupJobFileName(const BackupJobConfig& job);

// The header of the vault panel: with a vault, "Backup Vault for <computer>" and its
// id and creation time; without one, the texts that lead to creating it.
struct VaultHeader {
  CStr title;
  CStr description;
};
VaultHeader MakeVaultHeader(const char* backupGUID, const char* computerName, int64_t timeStamp, int vaultJobCount);

// The total line of the what-to-backup panel: "Total Backup Size: %d files (%s)", or
// empty when both totals are 0.
CStr BackupTotalText(int files, int64_t bytes);
