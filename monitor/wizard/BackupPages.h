// The setup wizard's backup pages: what to do about the computer backups already on the
// disk (19), and the first backup job's schedule and folders (14). Both work on the job
// of the first disk that carries one; it reaches the service at Finish.
// User-interface thread.
#pragma once

#include <wx/choice.h>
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

// The box shown when no disk of the wizard allows backups.
void ShowNoDiskForBackup();
