// The configure dialog's immediate backup-job actions: adding a new or imported job,
// creating one by name, and removing one. Each hands pending edits of the working copy
// to the service first, then calls the service, leaves the panel to select after the
// next reload, and asks for fast polling so the changed configuration comes back soon.
// A lost link to the service ends the dialog with wxID_CANCEL; other failures are shown.
// User-interface thread.
#pragma once

#include <memory>
#include <string>

class BackupJobConfig;
class BucketConfig;
class KDException;
class KDMConfigureDialog;
class wxFileDialog;

// Adds the job (given the type) to the working copy's disk and to the service. Answers
// the service's new backupJobID; 0 when the job was not added (the failure was shown).
int AddBackupJob(KDMConfigureDialog& dialog, BucketConfig& bucket, std::unique_ptr<BackupJobConfig> job, int type);

// A new job with the model's defaults and that name (UTF-8), added as AddBackupJob does.
int CreateBackupJob(KDMConfigureDialog& dialog, BucketConfig& bucket, const char* name, int type);

// Removes the job at once (no question asked); a failing removal is only logged.
void RemoveBackupJob(KDMConfigureDialog& dialog, BackupJobConfig& job);

// The path the user chose in a file dialog (UTF-8); "" when none. GTK's chooser answers
// what it shows; a path set while it was never shown is kept by the dialog itself.
std::string ChosenFilePath(const wxFileDialog& dialog);

// For a lost link (xServiceTransport, xGatewayTransport) ends the dialog with
// wxID_CANCEL and answers true; false for any other failure.
bool EndDialogOnLostLink(KDMConfigureDialog& dialog, const KDException& e);
