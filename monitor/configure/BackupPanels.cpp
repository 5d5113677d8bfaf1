/*
 * Builds and runs the panels that create, import and delete backup jobs and vaults. The shared
 * base class supplies the create and import boxes and their handlers, and the job type given to
 * its constructor decides what kind of job they add: 0 for the simple panel, 1 for the vault
 * panel. The vault panel chooses its boxes by whether a vault and vault jobs exist, and its
 * handlers ask the manager to create or delete the vault. Service failures in those handlers are
 * logged, then shown in an error box unless EndDialogOnLostLink has dealt with them.
 */
#include "monitor/configure/BackupPanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/BackupJobActions.h"
#include "monitor/configure/BackupJobFile.h"
#include "monitor/configure/BackupJobRules.h"
#include "monitor/configure/BackupVaultStatsDialog.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"

namespace {

constexpr int kWrap = 440;

// A static box with a picture and a wrapped text in its first row; answers the box's
// sizer for the rows that follow.
wxStaticBoxSizer* AddTextBox(wxWindow* panel, wxSizer* into, const char* title, const wxArtID& art, const char* text) {
  auto* box = new GroupBoxSizer(wxVERTICAL, panel, title);
  // Controls in the box are made as children of the static box itself, as wxWidgets advises.
  // Callers that add rows to the returned sizer take their parent from GetStaticBox in the same
  // way.
  wxWindow* parent = box->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(parent, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(32, 32))), 0, wxRIGHT,
           panel->FromDIP(10));
  // The text takes the width left over beside the picture.
  row->Add(CreateStaticText(parent, wxID_ANY, text, 11, 0, kWrap), 1);
  box->Add(row, 0, wxALL | wxEXPAND, panel->FromDIP(5));
  into->Add(box, 0, wxBOTTOM | wxEXPAND, panel->FromDIP(10));
  return box;
}

}  // namespace

// ---------------------------------------------------------------------------------
// BaseBackupPanel

BaseBackupPanel::BaseBackupPanel(const ConfigurePanelContext& context, int jobType)
    : SettingsPanel(context), jobType(jobType) {}

// Adds the two boxes at the end of the current sizer and binds their handlers on the panel by id,
// so a derived panel calls this once, at the place in its layout where the boxes belong.
void BaseBackupPanel::CreateBackupBoxes() {
  wxSizer* body = CurrentSizer();
  wxStaticBoxSizer* create = AddTextBox(
      this, body, "Create a new Backup Job", wxART_NEW,
      "Usually you will only need a single backup job, but you can create additional backup jobs if needed.");
  wxWindow* createParent = create->GetStaticBox();
  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  nameRow->Add(new wxStaticText(createParent, wxID_ANY, "&Job Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
               FromDIP(5));
  jobName =
      new wxTextCtrl(createParent, kIdJobName, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  jobName->SetName("Job Name");
  nameRow->Add(jobName, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  nameRow->Add(new wxButton(createParent, kIdCreateJob, "C&reate"), 0, wxALIGN_CENTER_VERTICAL);
  create->Add(nameRow, 0, wxALL | wxEXPAND, FromDIP(5));

  wxStaticBoxSizer* import = AddTextBox(
      this, body, "Import a Backup Job", wxART_FILE_OPEN,
      "If you have previously exported a backup job configuration to a file you can import it again here. A new "
      "backup job will be created with the imported settings.");
  import->Add(new wxButton(import->GetStaticBox(), kIdImportJob, "&Import from file..."), 0, wxALL, FromDIP(5));

  Bind(wxEVT_BUTTON, &BaseBackupPanel::OnCreateJob, this, kIdCreateJob);
  // Enter in the name box and the Create button share one handler, so both go through the same
  // test for an empty name.
  Bind(wxEVT_TEXT_ENTER, &BaseBackupPanel::OnCreateJob, this, kIdJobName);
  Bind(wxEVT_BUTTON, &BaseBackupPanel::OnImportJob, this, kIdImportJob);
}

void BaseBackupPanel::OnCreateJob(wxCommandEvent&) {
  const std::string name = jobName->GetValue().utf8_string();
  if (name.empty()) {
    wxMessageBox("Please enter a name for your Backup Job", "No Backup Job name provided",
                 wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
    return;
  }
  // The type comes from the constructor, so the same handler makes simple jobs on one panel and
  // vault jobs on the other.
  CreateBackupJob(Dialog(), *Bucket(), name.c_str(), jobType);
  jobName->Clear();
}

// Reads the file first and adds the job afterwards, so a file that cannot be read changes nothing
// in the bucket. The type handed on with the job is this panel's own.
void BaseBackupPanel::OnImportJob(wxCommandEvent&) {
  wxFileDialog chooser(this, "Choose a backup configuration to import...", wxEmptyString, wxEmptyString,
                       "XML Files (*.xml)|*.xml|All files (*.*)|*.*", wxFD_OPEN);
  if (chooser.ShowModal() != wxID_OK) return;
  const std::string path = ChosenFilePath(chooser);
  // Without a usable path the import ends silently, just as when the chooser is cancelled.
  if (path.empty()) return;
  std::unique_ptr<BackupJobConfig> job;
  try {
    job = ReadBackupJobFile(path.c_str());
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Backup Import Error");
    ShowExceptionDialog(kSeverityError, e, "Backup Import Error", nullptr);
    return;
  }
  // Taken now because the job is moved away in the next call and must not be read after that.
  const CStr scripts = ImportedScriptsNotice(*job);
  // Success only when the service took the job; a failure was shown already.
  if (AddBackupJob(Dialog(), *Bucket(), std::move(job), jobType) == 0) return;
  CStr message("Backup Configuration Imported Successfully");
  // The notice about scripts follows the success text after a blank line, and is left out when
  // there is nothing to say.
  if (!scripts.IsEmpty()) message += CStr("\n\n") + scripts;
  wxMessageBox(wxString::FromUTF8(message.c_str()), "Import successful", wxOK | wxCENTRE, this);
}

// ---------------------------------------------------------------------------------
// SimpleBackupPanel

SimpleBackupPanel::SimpleBackupPanel(const ConfigurePanelContext& context) : BaseBackupPanel(context, 0) {
  // BaseBackupPanel's constructor builds no controls, as a virtual call from there would not reach
  // this class's override; each derived panel does it once its base is ready.
  CreateControls();
}

std::string SimpleBackupPanel::GetTitle() const { return "Automatic Backup"; }

std::string SimpleBackupPanel::GetDescription() const {
  return "The Simple Backup feature allows you to backup files to your Network Drive. The new Backup Vault feature "
         "provides faster, more efficient backups into a separate Backup Vault.";
}

void SimpleBackupPanel::CreateControls() {
  BaseBackupPanel::CreateControls();
  CreateBackupBoxes();
}

// ---------------------------------------------------------------------------------
// BackupVaultPanel

BackupVaultPanel::BackupVaultPanel(const ConfigurePanelContext& context) : BaseBackupPanel(context, 1) {
  CreateControls();
}

std::string BackupVaultPanel::GetTitle() const { return "Backup Vault"; }

std::string BackupVaultPanel::GetDescription() const {
  const std::string sentence = "Kestrel Disk Server Edition can backup your important files automatically.  ";
  return sentence + sentence + sentence;
}

// Counts type 1, the same type that this panel's constructor gives to the jobs it creates.
int BackupVaultPanel::VaultJobCount() const { return Bucket()->CountBackupJobsOfType(1); }

void BackupVaultPanel::CreateControls() {
  BaseBackupPanel::CreateControls();
  wxSizer* body = CurrentSizer();
  const bool hasVault = !Vault().backupGUID.IsEmpty();
  const int vaultJobs = VaultJobCount();
  // Three cases. With a vault, or with neither a vault nor vault jobs, the usual create and import
  // boxes appear; in the latter case creating a job is the way to a vault. With no vault but, say,
  // two vault jobs left over, the button for a new vault takes their place.
  if (hasVault || vaultJobs < 1) {
    CreateBackupBoxes();
  } else {
    wxStaticBoxSizer* box = AddTextBox(
        this, body, "Create Backup Vault", wxART_HARDDISK,
        "You have existing Backup Jobs configured from a previous Backup Vault. To create a new Backup Vault click "
        "the button below. If you are replacing another computer that already has a Backup Vault, select the "
        "existing Vault in the list to the left.");
    box->Add(new wxButton(box->GetStaticBox(), kIdCreateVault, "&Create new Backup Vault"), 0, wxALL, FromDIP(5));
    Bind(wxEVT_BUTTON, &BackupVaultPanel::OnCreateVault, this, kIdCreateVault);
  }
  // Everything below needs a vault to act on. Without one, neither the deletion controls nor their
  // handlers exist.
  if (!hasVault) return;

  wxStaticBoxSizer* box = AddTextBox(
      this, body, "Delete Backup Vault", wxART_DELETE,
      "You can delete this Backup Vault and remove all of the backups it contains. Once deleted you cannot recover "
      "the Backup Vault or its contents. To confirm that you want to delete this Backup Vault, type the word CONFIRM "
      "in the box below.");
  wxWindow* parent = box->GetStaticBox();
  // The check box is built only when there are vault jobs to remove, so OnDeleteVault tests the
  // pointer before reading it.
  if (vaultJobs >= 1) {
    removeJobs =
        new wxCheckBox(parent, wxID_ANY, "Remove &the configuration settings for all backup jobs under this Vault");
    box->Add(removeJobs, 0, wxALL, FromDIP(5));
  }
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, "Con&firmation:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  confirmation = new wxTextCtrl(parent, wxID_ANY, wxEmptyString);
  confirmation->SetName("Confirmation");
  row->Add(confirmation, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  row->Add(new wxButton(parent, kIdDeleteVault, "&Delete this Backup Vault"), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALL | wxEXPAND, FromDIP(5));
  // The link has no address of its own; a click is handled by OnViewUsage, which opens a dialog
  // instead of a browser.
  usageLink = new wxHyperlinkCtrl(this, kIdViewUsage, "View Backup Vault Usage Information", wxEmptyString);
  body->Add(usageLink, 0, wxTOP, FromDIP(5));
  Bind(wxEVT_BUTTON, &BackupVaultPanel::OnDeleteVault, this, kIdDeleteVault);
  Bind(wxEVT_HYPERLINK, &BackupVaultPanel::OnViewUsage, this, kIdViewUsage);
}

// The header depends on the vault and on the number of vault jobs, so it is worked out again at
// each transfer. There are no values to load into the other controls.
bool BackupVaultPanel::TransferDataToWindow() {
  const BackupVaultInfo& vault = Vault();
  const VaultHeader header =
      MakeVaultHeader(vault.backupGUID.c_str(), vault.computerName.c_str(), vault.timeStamp, VaultJobCount());
  ShowHeader(wxString::FromUTF8(header.title.c_str()), wxString::FromUTF8(header.description.c_str()));
  return true;
}

void BackupVaultPanel::OnCreateVault(wxCommandEvent&) {
  try {
    // The dialog's changes are applied before the vault is requested; if that throws, no vault is
    // created.
    Dialog().ApplyChanges(0, 0, 0);
    Manager().CreateBackupVault(Bucket()->bucketID.value);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Unexpected error while creating backup vault");
    // When EndDialogOnLostLink answers true, the separate error box is left out.
    if (!EndDialogOnLostLink(Dialog(), e))
      ShowExceptionDialog(kSeverityError, e, "Unexpected error while creating backup vault", nullptr);
  }
}

void BackupVaultPanel::OnViewUsage(wxHyperlinkEvent&) {
  const CStr proxy = Config().proxyServer.GetProxyURL();
  auto* stats =
      new BackupVaultStatsDialog(this, &Manager(), Bucket()->bucketID.value, Vault().backupGUID.c_str(), proxy.c_str());
  // The statistics dialog keeps a failure from its start instead of throwing it, so this must be
  // asked before the dialog is shown.
  if (const KDException* failure = stats->StartFailure()) {
    // Copied because the failure is reached through a pointer from the dialog, which is destroyed
    // before the error is reported.
    const KDException e = *failure;
    stats->Destroy();
    if (!EndDialogOnLostLink(Dialog(), e))
      ShowExceptionDialog(kSeverityError, e, "Unable to load Backup Vault usage information", nullptr);
    return;
  }
  stats->ShowModal();
  stats->Destroy();
}

// Deletes the vault after two separate confirmations, the typed word and a message box. The
// deletion, the change to the bucket and the removal of jobs share one try block, so a failure
// skips the steps after it but does not undo those already done.
void BackupVaultPanel::OnDeleteVault(wxCommandEvent&) {
  if (!IsVaultDeleteConfirmed(confirmation->GetValue().utf8_string().c_str())) {
    wxMessageBox("Please type CONFIRM in the confirmation box to verify that you want to delete this Backup Vault.",
                 "Confirmation needed", wxOK | wxICON_ERROR, nullptr);
    return;
  }
  // Only the OK button goes on; Cancel or closing the box leaves the vault alone.
  if (wxMessageBox("Are you REALLY sure you want to delete this Backup Vault? You cannot recover your backups once "
                   "deleted.",
                   "Final Confirmation", wxOK | wxCANCEL | wxICON_QUESTION, nullptr) != wxOK)
    return;
  BucketConfig& bucket = *Bucket();
  const int bucketID = bucket.bucketID.value;
  try {
    // The service deletes the vault first. Only when that has succeeded is the bucket's vault id
    // emptied and the change applied, so a failed deletion leaves the bucket pointing at its
    // vault.
    Manager().DeleteBackupVault(bucketID, Vault().backupGUID.c_str());
    bucket.blockBackupGUID.Set("");
    Dialog().ApplyChanges(0, 0, 0);
    // Jobs come last and only on request. Without the check mark their settings stay, and the
    // panel can later offer a new vault for them.
    if (removeJobs && removeJobs->GetValue()) {
      // Only jobs of type 1 are removed; simple backup jobs in the same bucket do not belong to
      // the vault and stay.
      for (const BackupJobConfig* job : bucket.backupJobs)
        if (int(job->backupJobType.value) == 1) Manager().RemoveBackupJob(bucketID, job->backupJobID.value);
    }
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Unexpected error while deleting backup vault");
    if (!EndDialogOnLostLink(Dialog(), e))
      ShowExceptionDialog(kSeverityError, e, "Unexpected error while deleting backup vault", nullptr);
  }
}
