#include "monitor/wizard/BackupPages.h"

#include <wx/msgdlg.h>

#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelLocalTime.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/SetupPageParts.h"
#include "monitor/wizard/SetupWizards.h"

void ShowNoDiskForBackup() {
  wxMessageBox("No Online Disk Available For Backup", "Please contact Kestrel Disk Server Edition support.", wxOK);
}

// ---- page 19

ExistingBackupsPage::ExistingBackupsPage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  for (int id : {kCreateId, kRestoreId, kReplaceId}) Bind(wxEVT_BUTTON, &ExistingBackupsPage::OnOptionClicked, this, id);
}

wxBitmap ExistingBackupsPage::GetPageBitmap() const { return SmallPicture(wxART_FILE_SAVE).ConvertToImage().Rescale(48, 48); }

void ExistingBackupsPage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(15);
  bodySizer->Add(CreateStaticText(this, wxID_ANY,
                                  "Kestrel Disk Server Edition found existing computer backups on your account.", 11,
                                  0, 600));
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
    bodySizer->AddSpacer(15);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    *option.button = new wxRadioButton(this, kRadioId, "", wxDefaultPosition, wxDefaultSize,
                                       option.id == kCreateId ? wxRB_GROUP : 0);
    row->Add(*option.button, 0, wxALIGN_TOP);
    row->AddSpacer(7);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(CreateStaticText(this, option.id, option.title, 0, wxFONTWEIGHT_BOLD, 0));
    column->AddSpacer(3);
    column->Add(CreateStaticText(this, option.id, option.description, 0, 0, 550));
    if (option.id == kReplaceId) {
      column->AddSpacer(7);
      vaultList = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                               "comboBox");
      column->Add(vaultList);
    }
    row->Add(column);
    bodySizer->Add(row);
  }
}

bool ExistingBackupsPage::TransferDataToWindow() {
  if (!wizard->EnsureBackupJob()) {
    ShowNoDiskForBackup();
    return false;
  }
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
      const int at = vaultList->Append(text, static_cast<void*>(&vault));
      if (vault.backupGUID == b.vaultGUID || vaultList->GetCount() == 1) vaultList->SetSelection(at);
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
    b->vaultGUID = vault ? vault->backupGUID : CStr();
  } else if (restoreOption->GetValue()) {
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
