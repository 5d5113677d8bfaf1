// "Upgrade Online Disk": the new 2.0 disk's name, its security level and password, and
// whether the old disk goes afterwards. OK checks the input (CheckUpgradeInput) and keeps
// the dialog open with a box for what is wrong. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include "monitor/configure/DiskActions.h"

class BucketPasswordPanel;
class wxCheckBox;
class wxPanel;
class wxRadioButton;
class wxTextCtrl;

class BucketUpgradeDialog : public wxDialog {
 public:
  // name: the disk's display name, put into the name field (UTF-8); s3UsesHTTPS: the
  // service reaches the storage over HTTPS (its configuration's useSSL).
  BucketUpgradeDialog(wxWindow* parent, const char* name, bool s3UsesHTTPS = true);

  // OK's checks; when they pass, the choice is stored and the answer is true.
  bool CheckAndStore();
  // Valid after the dialog ended with OK.
  const UpgradeChoice& Choice() const { return choice_; }

  wxTextCtrl* nameText;
  wxRadioButton* standardButton;
  wxRadioButton* highButton;
  wxPanel* highPanel;
  wxCheckBox* encryptNamesBox;
  BucketPasswordPanel* passwordPanel;
  wxCheckBox* deleteOldBox;

 private:
  void CreateControls(const char* name, bool s3UsesHTTPS);
  void OnOK(wxCommandEvent& event);
  void OnSecurityLevelChanged(wxCommandEvent& event);

  UpgradeChoice choice_;
};
