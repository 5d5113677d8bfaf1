// The setup wizard's backup pages: what to do about the computer backups already on the
// disk (19), and the first backup job's schedule and folders (14). Both work on the job
// of the first disk that carries one; it reaches the service at Finish.
// User-interface thread.
#pragma once

#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>

#include "monitor/wizard/KDMSetupWizard.h"

// Page 19.
class ExistingBackupsPage : public KDMSetupWizardPage {
 public:
  static constexpr int kRadioId = 10113;
  static constexpr int kCreateId = 10159;
  static constexpr int kReplaceId = 10160;
  static constexpr int kRestoreId = 10161;
  static constexpr char kReplaceTitle[] = "Replace a computer backup";

  ExistingBackupsPage(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kExistingBackupsPage; }
  void CreateControls() override;
  wxString GetTitle() const override { return "Existing Backups"; }
  wxBitmap GetPageBitmap() const override;

  wxChoice* vaultList = nullptr;  // client data: the disk's BackupVaultInfo
  wxRadioButton* createOption = nullptr;
  wxRadioButton* replaceOption = nullptr;
  wxRadioButton* restoreOption = nullptr;

 private:
  void OnOptionClicked(wxCommandEvent& event);
};

class KDMBackupDirectoryListCtrl;
class KDMBackupScheduleMiniPanel;

// Page 14.
class BackupSchedulePage : public KDMSetupWizardPage {
 public:
  static constexpr int kFolderListId = 10040;

  BackupSchedulePage(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kBackupSchedulePage; }
  void CreateControls() override;
  wxString GetTitle() const override { return "Automatic Backup"; }
  wxBitmap GetPageBitmap() const override;

  // Refills the folder list from the job, adding the service's common folders once.
  void FillFolderList();

  KDMBackupScheduleMiniPanel* scheduleBox = nullptr;
  KDMBackupDirectoryListCtrl* folderList = nullptr;
  wxButton* otherFolders = nullptr;

 private:
  void OnFolderToggled(wxListEvent& event);
  void OnSelectOtherFolders(wxCommandEvent& event);

  bool commonFoldersAdded_ = false;
};

// The box shown when no disk of the wizard allows backups.
void ShowNoDiskForBackup();
