/*
 * Two setup pages that edit the backup job of the disk being set up: one decides whether the
 * backup is new, replaces an existing vault or is only to be restored from, the other sets its
 * schedule and folders. Both load their controls from the wizard's bucket that has a backup job
 * and write them back to it, so their choices are held in the wizard's data. EnsureBackupJob has
 * to succeed before a page is filled; the write-back does nothing when no such bucket exists.
 */
#include "monitor/wizard/BackupPages.h"

#include <wx/button.h>
#include <wx/msgdlg.h>

#include <memory>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/selection/BackupSelectionProxy.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/MnemonicTarget.h"
#include "monitor/wizard/SetupPageParts.h"
#include "monitor/wizard/SetupWizards.h"
#include "monitor/wizard/WizardFailure.h"

void ShowNoDiskForBackup() {
  wxMessageBox("No Online Disk Available For Backup", "Please contact Kestrel Disk Server Edition support.", wxOK);
}

// ---- page 19

ExistingBackupsPage::ExistingBackupsPage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  // These ids belong to the title and description texts, while the radio buttons share kRadioId. A
  // button event from a text can therefore select its option.
  for (int id : {kCreateId, kRestoreId, kReplaceId})
    Bind(wxEVT_BUTTON, &ExistingBackupsPage::OnOptionClicked, this, id);
}

wxBitmap ExistingBackupsPage::GetPageBitmap() const { return SetupHeaderPicture(); }

void ExistingBackupsPage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(CreateStaticText(
      this, wxID_ANY, "Kestrel Disk Server Edition found existing computer backups on your account.", 11, 0, 600));
  // Each row names the member that receives its radio button. The create option has to stay first:
  // it alone carries wxRB_GROUP, which starts the group the following two buttons join.
  const struct {
    int id;
    const char* title;
    const char* description;
    wxRadioButton** button;
  } options[] = {
      {kCreateId, "Create a new computer backup",
       "Set up a backup for this computer, without affecting your other computer backups", &createOption},
      {kReplaceId, kReplaceTitle,
       "If you have replaced an old computer with a new computer, or re-installed Kestrel Disk Server Edition on a "
       "computer you have backed up before, select the computer you are replacing in the list below.  The old backup "
       "will be replaced by your new backup.  Any files that were backed up previously will not need to be backed up "
       "again.",
       &replaceOption},
      {kRestoreId, "Restore a computer backup",
       "If you are installing Kestrel Disk Server Edition to restore files from a backup, selecting this option will "
       "open the restore dialog after configuring the application, where you will be able to select the files to "
       "restore.",
       &restoreOption},
  };
  for (const auto& option : options) {
    bodySizer->AddSpacer(FromDIP(15));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    *option.button = new wxRadioButton(this, kRadioId, "", wxDefaultPosition, wxDefaultSize,
                                       option.id == kCreateId ? wxRB_GROUP : 0);
    row->Add(*option.button, 0, wxALIGN_TOP);
    row->AddSpacer(FromDIP(7));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(CreateStaticText(this, option.id, option.title, 0, wxFONTWEIGHT_BOLD, 0));
    column->AddSpacer(FromDIP(3));
    column->Add(CreateStaticText(this, option.id, option.description, 0, 0, 550));
    // Only the replace option needs a vault, so the list sits under its description.
    if (option.id == kReplaceId) {
      column->AddSpacer(FromDIP(7));
      vaultList =
          new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "comboBox");
      column->Add(vaultList);
    }
    row->Add(column);
    bodySizer->Add(row);
  }
}

// Fills the vault list and then picks an option. An earlier choice of new or replace wins;
// otherwise a vault with this computer's name suggests replacing it, and without one a new backup
// is suggested. The suggestion is written to the bucket's flags at once, not just shown.
bool ExistingBackupsPage::TransferDataToWindow() {
  if (!wizard->EnsureBackupJob()) {
    ShowNoDiskForBackup();
    return false;
  }
  // Dereferenced without a test because EnsureBackupJob has just succeeded.
  WizardBucket& b = *wizard->FindBucketWithBackupJob();
  vaultList->Clear();
  int thisComputer = -1;
  // Vaults are named after the computer that made them: a vault of this computer's name
  // is most likely the backup this installation replaces.
  const CStr computerName = GetComputerName();
  if (b.vaults) {
    for (BackupVaultInfo& vault : *b.vaults) {
      const wxString text = wxString::Format("%s - Created On: %s", wxString::FromUTF8(vault.computerName.c_str()),
                                             wxString::FromUTF8(FormatTimestamp(vault.timeStamp).c_str()));
      // The entry points at the element in b.vaults, so that list must not be changed or freed
      // while the control may still be read.
      const int at = vaultList->Append(text, static_cast<void*>(&vault));
      // The first entry is selected as a fallback and a later match with the remembered GUID takes
      // over: with vaults A, B, C and B remembered, A is selected first, then B.
      if (vault.backupGUID == b.vaultGUID || vaultList->GetCount() == 1) vaultList->SetSelection(at);
      // Only the first vault with this computer's name counts; later ones of the same name don't
      // replace it.
      if (thisComputer < 0 && vault.computerName == computerName) thisComputer = at;
    }
    FitChoiceWidth(vaultList, 20);
  }
  if (b.newBackup) {
    createOption->SetValue(true);
  } else if (b.replaceBackup) {
    replaceOption->SetValue(true);
  } else if (thisComputer >= 0) {
    b.replaceBackup = true;
    vaultList->SetSelection(thisComputer);
    replaceOption->SetValue(true);
  } else {
    b.newBackup = true;
    createOption->SetValue(true);
  }
  Layout();
  return true;
}

// Both flags are cleared first, so at most one is set afterwards; the restore option leaves both
// false. Choosing a new backup also empties vaultGUID, so that no vault picked earlier stays
// attached to it.
bool ExistingBackupsPage::TransferDataFromWindow() {
  WizardBucket* b = wizard->FindBucketWithBackupJob();
  if (!b) return true;
  b->newBackup = b->replaceBackup = false;
  if (createOption->GetValue()) {
    b->newBackup = true;
    b->vaultGUID = "";
  } else if (replaceOption->GetValue()) {
    b->replaceBackup = true;
    const int at = vaultList->GetSelection();
    const auto* vault = at == wxNOT_FOUND ? nullptr : static_cast<const BackupVaultInfo*>(vaultList->GetClientData(at));
    // With nothing selected in the list, the GUID is left empty.
    b->vaultGUID = vault ? vault->backupGUID : CStr();
  } else if (restoreOption->GetValue()) {
    // restoreAfterSetup exists on the first-time wizard, so the cast limits the request to that
    // wizard.
    if (auto* firstTime = dynamic_cast<KDMFirstTimeSetupWizard*>(wizard)) firstTime->restoreAfterSetup = true;
  }
  return true;
}

void ExistingBackupsPage::OnOptionClicked(wxCommandEvent& event) {
  switch (event.GetId()) {
    case kCreateId:
      createOption->SetValue(true);
      break;
    case kReplaceId:
      replaceOption->SetValue(true);
      break;
    case kRestoreId:
      restoreOption->SetValue(true);
      break;
    default:
      break;
  }
}

// ---- page 14

BackupSchedulePage::BackupSchedulePage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  commonFoldersAdded_ = false;
  // The folder list and the button below it share kFolderListId; the event type alone keeps their
  // handlers apart.
  Bind(EVT_CHECKLIST_TOGGLED, &BackupSchedulePage::OnFolderToggled, this, kFolderListId);
  Bind(wxEVT_BUTTON, &BackupSchedulePage::OnSelectOtherFolders, this, kFolderListId);
}

wxBitmap BackupSchedulePage::GetPageBitmap() const { return SetupHeaderPicture(); }

void BackupSchedulePage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(CreateStaticText(this, wxID_ANY,
                                  "Kestrel Disk Server Edition will backup the files and folders you select "
                                  "automatically. Only new or changed files will be uploaded each time a backup runs.",
                                  11, 0, 600));
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, "Scheduling", 0, wxFONTWEIGHT_BOLD, 0));
  bodySizer->AddSpacer(FromDIP(7));
  scheduleBox =
      new KDMBackupScheduleMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  bodySizer->Add(scheduleBox, 0, wxEXPAND | wxRIGHT, FromDIP(15));
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, "Files to Backup", 0, wxFONTWEIGHT_BOLD, 0));
  bodySizer->AddSpacer(FromDIP(7));
  // A toolkit label, not a drawn one: its mnemonic moves the keyboard to the list.
  auto* listLabel =
      new wxStaticText(this, wxID_ANY, "Check the common &folders below that you want to backup on this schedule.");
  SetControlFont(listLabel, 11, 0, 0);
  listLabel->Wrap(585);
  bodySizer->Add(listLabel);
  bodySizer->AddSpacer(FromDIP(7));
  folderList =
      new KDMBackupDirectoryListCtrl(this, kFolderListId, wxDefaultPosition, FromDIP(wxSize(-1, 90)),
                                     wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE, wxDefaultValidator, "listCtrl");
  PointMnemonicAt(listLabel, folderList);
  folderList->AppendColumn("Folder", wxLIST_FORMAT_LEFT, 256);
  folderList->AppendColumn("Path", wxLIST_FORMAT_LEFT, 256);
  // The proportion of 1 gives the list the spare height of the page, while the other parts keep
  // their own.
  bodySizer->Add(folderList, 1, wxEXPAND | wxRIGHT, FromDIP(15));
  bodySizer->AddSpacer(FromDIP(7));
  otherFolders = new wxButton(this, kFolderListId, "&Select other folders...", wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "button");
  bodySizer->Add(otherFolders);
  bodySizer->AddSpacer(FromDIP(15));
}

// Lists copies of the job's folders, then, on the first call only, adds the platform's common
// folders. The job's folders must go in first, because the Contains test relies on them to keep a
// common folder from appearing twice. Needs a bucket with a backup job, which callers make sure
// of.
void BackupSchedulePage::FillFolderList() {
  BackupJobConfig& job = *wizard->FindBucketWithBackupJob()->backupJob;
  folderList->Clear();
  for (const BackupDirectoryConfig* folder : job.backupDirectories)
    folderList->InsertDirectory(std::make_unique<BackupDirectoryConfig>(*folder, true),
                                wxString::FromUTF8(GetFileName(folder->directoryName.value.c_str()).c_str()), false);
  if (commonFoldersAdded_) return;
  // Set before the attempt, so a failed lookup isn't repeated on later calls. From then on a
  // refill shows just what the job holds.
  commonFoldersAdded_ = true;
  try {
    std::unique_ptr<BackupSelectionProxy> selection = BackupSelectionProxy::Create();
    std::unique_ptr<CommonFolderList> common = selection->GetPlatformCommonFoldersList(GetCurrentUserName());
    // A null list simply ends the loop before its first round.
    for (int i = 0; common && i < common->Count(); i++) {
      const CommonFolderInfo* info = common->GetAt(i);
      // The folders are the service's: it says whether they exist, not this computer.
      if (folderList->Contains(info->path.c_str()) || !manager->DirectoryExistsUTF8(info->path.c_str())) continue;
      auto folder = std::make_unique<BackupDirectoryConfig>();
      folder->directoryName.Set(info->path);
      folderList->InsertDirectory(std::move(folder), wxString::FromUTF8(info->displayName.c_str()), false);
    }
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(3, kReportError, e, "%s", "Error getting common folders");
  }
}

bool BackupSchedulePage::TransferDataToWindow() {
  if (!wizard->EnsureBackupJob()) {
    ShowNoDiskForBackup();
    return false;
  }
  scheduleBox->LoadSchedule(wizard->FindBucketWithBackupJob()->backupJob->schedule);
  FillFolderList();
  return true;
}

// Writes the schedule and the folders into the job. If neither flag is set by now, the job counts
// as a new backup; a choice of new or replace made earlier stands.
bool BackupSchedulePage::TransferDataFromWindow() {
  WizardBucket* b = wizard->FindBucketWithBackupJob();
  if (!b) return true;
  scheduleBox->SaveSchedule(b->backupJob->schedule);
  folderList->GetDirectories(b->backupJob->backupDirectories);
  if (!b->newBackup && !b->replaceBackup) b->newBackup = true;
  return true;
}

void BackupSchedulePage::OnFolderToggled(wxListEvent& event) {
  // The handler flips the item's own mark, and Refresh repaints the list from it. An event that
  // belongs to no item changes nothing.
  if (BackupDirectoryItem* item = folderList->GetItemForEvent(event)) item->unchecked = !item->unchecked;
  folderList->Refresh();
}

// Lets the user choose in the full selection dialog, starting from the list as it stands, and
// takes the result into the job. The schedule controls are neither saved nor reloaded, so edits
// there survive.
void BackupSchedulePage::OnSelectOtherFolders(wxCommandEvent&) {
  WizardBucket* b = wizard->FindBucketWithBackupJob();
  if (!b) return;
  BackupJobConfig& job = *b->backupJob;
  // Saved first, because the dialog starts from the job and would otherwise miss changes made in
  // the list.
  folderList->GetDirectories(job.backupDirectories);
  // The dialog wants the job's disk; the job has none until Finish.
  BucketConfig owner;
  // This points into the local owner, so it must be null again before the method returns; the
  // failure path and the normal path each reset it.
  job.bucketConfig = &owner;
  std::unique_ptr<BackupJobConfig> chosen;
  {
    KDMBackupSelectionDialog dialog(
        this, wxID_ANY, "Select Local Files and Folders for Backup", wxDefaultPosition, FromDIP(wxSize(800, 600)),
        wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER, "dialogBox");
    try {
      dialog.Init(manager, job, b->bucketID, nullptr, nullptr);
      // Anything but OK leaves chosen null, which later ends the method without a new selection.
      if (dialog.ShowModal() == wxID_OK) chosen = dialog.CreateBackupJobConfig();
    } catch (KDException& e) {
      job.bucketConfig = nullptr;
      KDM_REPORT_FAILURE(e, "Error selecting folders for backup");
      return;
    }
  }
  // The inner block has destroyed the dialog by now, so on this path the job had its disk for the
  // dialog's whole life.
  job.bucketConfig = nullptr;
  if (!chosen) return;
  job.TakeSelectionFrom(*chosen);
  // The common folders were handled when the page was first filled, so this refill lists only the
  // job's folders, including the new selection.
  FillFolderList();
}
