// "Select restore source": one of the online disk's backup vaults, or the disk's own
// files. Choosing a vault asks the service to open it for restore and, while the service
// fetches the vault's database, polls it every second with a progress gauge. Ends with
// wxID_OK when the disk was chosen or the vault is open, wxID_CANCEL on Cancel or when
// the vault could not be opened. User-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <string>
#include <vector>

#include "disk/vocabulary/VaultObjectNames.h"

class IKDManager;
class wxButton;
class wxChoice;
class wxGauge;
class wxRadioButton;
class wxStaticText;

class RestoreSourceDialog : public wxDialog {
 public:
  RestoreSourceDialog(wxWindow* parent, IKDManager* manager, int bucketID, const std::vector<BackupVaultInfo>& vaults,
                      bool showNetworkDrive, const char* preferredGUID);
  ~RestoreSourceDialog() override;

  virtual void CreateControls(const std::vector<BackupVaultInfo>& vaults, bool showNetworkDrive,
                              const char* preferredGUID);

  bool IsNetworkDriveSelected() const;
  // The chosen vault's GUID; fixed once it was first read from the controls.
  std::string GetBackupGUID();

  void OnOK(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);

  wxChoice* vaultChoice = nullptr;
  wxRadioButton* vaultRadio = nullptr;
  wxRadioButton* networkDriveRadio = nullptr;
  wxButton* okButton = nullptr;
  wxStaticText* progressText = nullptr;
  wxGauge* gauge = nullptr;
  wxTimer timer;
  // How often the opening vault is polled.
  int pollMilliseconds = 1000;

 private:
  void Failed();
  // Ends the modal loop with the code (a dialog shown without one is hidden).
  void Finish(int code);

  IKDManager* manager_;
  int bucketID_;
  std::vector<std::string> vaultGUIDs_;
  std::string chosenGUID_;
};
