/*
 * Carries out backup-job changes at once through the dialog's manager. Adding and removing both
 * run ApplyPendingEdits first and stop when it fails, so the service has the earlier edits before
 * the job itself changes. CreateBackupJob only builds a named job and hands it to AddBackupJob.
 * Failures of applying and adding pass through EndDialogOnLostLink, whose answer decides whether
 * an error box is still shown.
 */
#include "monitor/configure/BackupJobActions.h"

#include <wx/filedlg.h>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/BackupJobRules.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"

std::string ChosenFilePath(const wxFileDialog& dialog) {
  wxString path = dialog.GetPath();
  if (path.empty()) path = dialog.wxFileDialogBase::GetPath();
  return path.utf8_string();
}

bool EndDialogOnLostLink(KDMConfigureDialog& dialog, const KDException& e) {
  if (e.code != xServiceTransport && e.code != xGatewayTransport) return false;
  // EndModal is valid only while a modal loop runs; a modeless dialog gets its return code set and
  // is hidden instead.
  if (dialog.IsModal()) {
    dialog.EndModal(wxID_CANCEL);
  } else {
    dialog.SetReturnCode(wxID_CANCEL);
    dialog.Hide();
  }
  return true;
}

namespace {

// Hands the working copy's pending edits to the service; false when that failed (the
// failure was handled).
bool ApplyPendingEdits(KDMConfigureDialog& dialog) {
  try {
    dialog.ApplyChanges(0, 0, 0);
    return true;
  } catch (const KDException& e) {
    KD_REPORT(2, 2, e, "Error applying new configuration settings");
    if (!EndDialogOnLostLink(dialog, e))
      ShowExceptionDialog(kSeverityError, e, "Error applying new configuration settings", nullptr);
    return false;
  }
}

}  // namespace

int AddBackupJob(KDMConfigureDialog& dialog, BucketConfig& bucket, std::unique_ptr<BackupJobConfig> job, int type) {
  // A job that arrives with another type, such as an imported one, takes the caller's type.
  if (int(job->backupJobType.value) != type) job->backupJobType.Set(BackupJobType(type));
  // Until this succeeds the job is still owned here, so a failure destroys it and leaves the
  // bucket unchanged.
  if (!ApplyPendingEdits(dialog)) return 0;
  // Ownership passes to the bucket; the raw pointer stays in use for the service's copy and for
  // the type read below.
  BackupJobConfig* added = job.release();
  bucket.AddBackupJob(added);
  int id = 0;
  try {
    id = dialog.Manager().AddBackupJob(bucket.bucketID.value, std::make_unique<BackupJobConfig>(*added, true));
  } catch (const KDException& e) {
    KD_REPORT(2, 2, e, "Error adding new backup job");
    if (!EndDialogOnLostLink(dialog, e)) ShowExceptionDialog(kSeverityError, e, "Error adding new backup job", nullptr);
    return 0;
  }
  if (id != 0) {
    dialog.SetPendingSelection(PanelKindForJobType(int(added->backupJobType.value)), bucket.bucketID.value, 0);
  } else {
    // The proxy logs the service's refusal and answers 0: still a failure to the user.
    ShowErrorDialog(&dialog, ErrorDialogTitle(kSeverityError).c_str(), "Error adding new backup job",
                    "The service did not add the backup job. The log holds the reason.", nullptr, nullptr,
                    kSeverityError);
  }
  // Reached after a refusal (id 0) as well, but not after an exception.
  dialog.RequestFastPolling();
  return id;
}

int CreateBackupJob(KDMConfigureDialog& dialog, BucketConfig& bucket, const char* name, int type) {
  auto job = std::make_unique<BackupJobConfig>();
  job->jobName.Set(name);
  return AddBackupJob(dialog, bucket, std::move(job), type);
}

void RemoveBackupJob(KDMConfigureDialog& dialog, BackupJobConfig& job) {
  // A job without a bucket gives bucket ID 0.
  const int bucketID = job.bucketConfig ? job.bucketConfig->bucketID.value : 0;
  const int jobID = job.backupJobID.value;
  dialog.SetPendingSelection(PanelKindForJobType(int(job.backupJobType.value)), bucketID, 0);
  if (!ApplyPendingEdits(dialog)) return;
  try {
    dialog.Manager().RemoveBackupJob(bucketID, jobID);
  } catch (const KDException& e) {
    // Execution goes on to the polling request, so the next reload shows whether the job is still
    // there.
    KD_REPORT(2, 2, e, "Error");
  }
  dialog.RequestFastPolling();
}
