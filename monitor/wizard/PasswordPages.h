// The setup wizard's password pages: the personal key of a 1.0-format disk (12), the
// password of an existing 2.0-format disk the service does not open (13), and the
// password of a new high-security disk (11). User-interface thread.
#pragma once

#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include <map>
#include <string>

#include "monitor/wizard/KDMSetupWizard.h"

class BucketPasswordPanel;
class KDStaticText;

// Page 12.
class ExistingPassword1Page : public KDMSetupWizardPage {
 public:
  static constexpr int kNoKeyId = 10176;
  static constexpr int kKeyId = 10175;

  ExistingPassword1Page(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kExistingPassword1Page; }
  void CreateControls() override;
  wxString GetTitle() const override { return "File Encryption"; }
  wxBitmap GetPageBitmap() const override;

  wxRadioButton* noKey = nullptr;
  wxRadioButton* useKey = nullptr;
  wxTextCtrl* keyField = nullptr;
  wxTextCtrl* earlierKeys = nullptr;
  KDStaticText* explanation = nullptr;

  // The page's introduction; https: the service's storage connection (s3UseHTTPS).
  static std::string Explanation(bool https);

 private:
  void OnEncryptionChoice(wxCommandEvent& event);
  void OnPageChanging(wxWizardEvent& event);
};

// Page 13.
class ExistingPassword2Page : public KDMSetupWizardPage {
 public:
  static constexpr char kMismatch[] = "The password you provided does not match the current online disk password.";

  ExistingPassword2Page(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kExistingPassword2Page; }
  void CreateControls() override;
  wxString GetTitle() const override { return "Online Disk Password"; }
  wxBitmap GetPageBitmap() const override;

  // The password field of the disk of that storage-side name; null for none.
  wxTextCtrl* Row(const CStr& bucketName) const;

 private:
  void SetPasswordRow(const CStr& bucketName, wxTextCtrl* row);
  static void ClearPasswordRow(wxTextCtrl* row);
  void OnPageChanging(wxWizardEvent& event);

  std::map<std::string, wxTextCtrl*> rows_;  // the fields are child windows
  wxScrolledWindow* rowPanel_ = nullptr;
};

// Page 11.
class NewPasswordPage : public KDMSetupWizardPage {
 public:
  NewPasswordPage(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kNewPasswordPage; }
  void CreateControls() override;
  wxString GetTitle() const override { return "Online Disk Password"; }
  wxBitmap GetPageBitmap() const override;

  BucketPasswordPanel* passwords = nullptr;

 private:
  void OnPageChanging(wxWizardEvent& event);
};
