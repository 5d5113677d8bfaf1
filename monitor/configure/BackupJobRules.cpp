/*
 * Converts between a backup job's stored numbers and flags and what the controls show, and picks
 * the texts and panel kinds that depend on them. The limits come in pairs: a ToWindow function
 * unpacks one stored number into a check mark and a spin value, and its FromWindow partner folds
 * the two back into one number. The number that stands for "off" is 0 for the run and archive
 * limits but -1 for retention, so the pairs must not be mixed. Nothing is kept between calls.
 */
#include "monitor/configure/BackupJobRules.h"

#include <cstring>

#include "config/BackupJobConfig.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/DateTexts.h"
#include "monitor/ui/SizeTexts.h"

int PanelKindForJobType(int backupJobType) {
  switch (backupJobType) {
    case 0:
      return kSimpleBackupPanelKind;
    case 1:
      return kBackupVaultPanelKind;
    default:
      return kBucketSettingsPanelKind;
  }
}

CheckedNumber RunLimitToWindow(int maxBackupMin, int spinDefault) {
  CheckedNumber view;
  view.checked = maxBackupMin > 0;
  // The spin counts whole hours: 480 minutes show as 8, and 150 show as 2. With the limit off it
  // shows the default rather than 0.
  view.number = maxBackupMin >= 1 ? maxBackupMin / 60 : spinDefault;
  return view;
}

int RunLimitFromWindow(bool checked, int hours) { return checked ? hours * 60 : 0; }

CheckedNumber ArchiveLimitToWindow(int value, int spinDefault) {
  CheckedNumber view;
  view.checked = value > 0;
  view.number = value > 0 ? value : spinDefault;
  return view;
}

int ArchiveLimitFromWindow(bool checked, int spin) { return checked ? spin : 0; }

CheckedNumber RetentionToWindow(int archiveDuration) {
  CheckedNumber view;
  // Only -1 means off here, so a stored 0 stays checked and shows 0 days, where an archive limit
  // of 0 would be off.
  view.checked = archiveDuration != -1;
  view.number = archiveDuration == -1 ? 60 : archiveDuration;
  return view;
}

int RetentionFromWindow(bool checked, int days) { return checked ? days : -1; }

int ReportingSelection(bool reportSummaries, bool reportLogs) {
  // The summaries flag gates the logs flag: logs without summaries still give 0, and saving that
  // selection clears both flags.
  if (!reportSummaries) return 0;
  return reportLogs ? 2 : 1;
}

ReportingFlags ReportingFromSelection(int selection) {
  ReportingFlags flags;
  flags.reportSummaries = selection > 0;
  flags.reportLogs = selection == 2;
  return flags;
}

// The comparison is case-sensitive and trims nothing, so "confirm" or "CONFIRM " is refused; a
// null text counts as not confirmed.
bool IsVaultDeleteConfirmed(const char* typed) { return typed && std::strcmp(typed, "CONFIRM") == 0; }

const char* RemoveJobText(int backupJobType) {
  if (backupJobType == 0)
    return "You can remove backup jobs that are no longer needed. Note that this will not remove the backed up files "
           "from online storage, it will only prevent any new files or changes from being backed up in the future.";
  return "You can remove backup jobs that are no longer needed. Any data currently stored in your Backup Vault for "
         "this backup job will be deleted once your backup retention period elapses.";
}

CStr DefaultBackupJobFileName(const BackupJobConfig& job) {
  if (job.jobName.value.Length() == 0) return "backupjob.xml";
  return job.jobName.value + ".xml";
}

VaultHeader MakeVaultHeader(const char* backupGUID, const char* computerName, int64_t timeStamp, int vaultJobCount) {
  VaultHeader header;
  // A null id and an empty one both mean that there is no vault yet.
  if (backupGUID && *backupGUID) {
    header.title = CStr("Backup Vault for ") + (computerName ? computerName : "");
    header.description =
        CStr::Format("Each computer you backup has its own Backup Vault inside your Online Disk.\nVault ID: %s %s",
                     backupGUID, CreatedText(timeStamp).c_str());
  } else {
    header.title = "Create a new Backup Vault";
    header.description = "Each computer you backup has its own Backup Vault inside your Online Disk.\n";
    if (vaultJobCount < 1)
      header.description += "To create a Backup Vault for this computer, simply create a new Backup Job.";
  }
  return header;
}

CStr BackupTotalText(int files, int64_t bytes) {
  // Both totals must be 0 for the empty text, so three files of 0 bytes still get a total line.
  if (files == 0 && bytes == 0) return CStr();
  return CStr::Format("Total Backup Size: %s (%s)", CountText(files, "file", "files").c_str(), SizeText(bytes).c_str());
}
