// The restore dialog of a backup vault: one backup of the vault (the latest or one by its
// date) is browsed, and its folders and files are restored into a folder of the service's
// computer or onto their original paths. A folder goes to the service as one directory
// entry; every entry carries the chosen backup's id. User-interface thread.
#pragma once

#include <vector>

#include "monitor/restore/KDMRestoreDialog.h"

class wxChoice;

constexpr int kIdBackupChoice = 10058;

class KDMBlockBackupRestoreDialog : public KDMRestoreDialog {
 public:
  using KDMRestoreDialog::KDMRestoreDialog;

  bool Init(IKDManager* manager, int bucketID, const char* vaultGUID);

  void CreateSourceControls(wxBoxSizer* sizer) override;
  void OnFolderSelected(wxTreeEvent& event) override;
  void AddFolderToRestore(wxCommandEvent& event) override;
  void AddFilesToRestore(wxCommandEvent& event) override;
  void LoadFolder(const wxTreeItemId& item, bool loadSubfolders, bool loadFiles) override;
  void ResetTree() override;

  void SetSourceMode(bool asOfDate);
  void UpdateOriginalFolder(const std::string& path);
  std::string GetRestoreTarget();
  void OnTargetChoice(wxRadioButton* clicked);

  std::string vaultGUID;
  struct Backup {
    int backupID;
    int64_t startTime;
  };
  std::vector<Backup> backups;
  int latestBackupID = 0;
  int selectedBackupID = 0;
  wxRadioButton* mostRecentRadio = nullptr;
  wxRadioButton* asOfRadio = nullptr;
  wxChoice* backupChoice = nullptr;

 protected:
  const char* TimeColumnTitle() const override { return "Modified"; }
};
