// The "Encryption" item of an online disk: one of four panels by the disk's format and
// whether it is encrypted now (EncryptionPanelFor). The 1.0 panel edits the working copy
// behind a secret-key check; the 2.0 panels act at once through the service
// (EncryptionActions), after which the reload brings the panel of the new state.
// User-interface thread.
#pragma once

#include "monitor/configure/DialogActionHost.h"
#include "monitor/configure/KDMConfigurePanel.h"

class BucketPasswordPanel;
class wxButton;
class wxHyperlinkCtrl;
class wxHyperlinkEvent;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

// The factory's choice for the encryption item.
KDMConfigurePanel* CreateEncryptionPanel(const ConfigurePanelContext& context);

class EncryptionCompatPanel : public SettingsPanel {
 public:
  explicit EncryptionCompatPanel(const ConfigurePanelContext& context);
  std::string GetDescription() const override;
};

class EncryptionKD10Panel : public SettingsPanel {
 public:
  explicit EncryptionKD10Panel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  std::string GetDescription() const override;

  void OnVerify(wxCommandEvent& event);
  void OnEncryptionChoice(wxCommandEvent& event);
  bool Verified() const { return verified_; }

  wxRadioButton* plainButton = nullptr;
  wxRadioButton* encryptButton = nullptr;
  wxTextCtrl* keyText = nullptr;
  wxTextCtrl* previousKeysText = nullptr;
  wxTextCtrl* secretKeyText = nullptr;
  wxButton* verifyButton = nullptr;
  wxPanel* keyPanel = nullptr;

 protected:
  void CreateControls() override;

 private:
  wxSizer* settingsSection_ = nullptr;
  wxSizer* verifySection_ = nullptr;
  bool verified_ = false;
};

class EncryptionKD20Panel : public SettingsPanel {
 public:
  explicit EncryptionKD20Panel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override { return true; }
  bool TransferDataFromWindow() override { return true; }
  std::string GetDescription() const override;

  void OnPasswordText(wxCommandEvent& event);
  void OnChangePassword(wxCommandEvent& event);
  void OnDisableEncryption(wxCommandEvent& event);
  void OnManageLegacyKeys(wxHyperlinkEvent& event);

  wxTextCtrl* oldText = nullptr;
  wxTextCtrl* newText = nullptr;
  wxTextCtrl* confirmText = nullptr;
  wxButton* changeButton = nullptr;
  wxButton* disableButton = nullptr;
  wxHyperlinkCtrl* legacyLink = nullptr;

 protected:
  void CreateControls() override;

 private:
  DialogActionHost host_;
};

class EncryptionKD20DisabledPanel : public SettingsPanel {
 public:
  explicit EncryptionKD20DisabledPanel(const ConfigurePanelContext& context);

  std::string GetDescription() const override;

  void OnEnableEncryption(wxCommandEvent& event);
  void OnManageLegacyKeys(wxHyperlinkEvent& event);

  BucketPasswordPanel* passwordPanel = nullptr;
  wxButton* enableButton = nullptr;
  wxHyperlinkCtrl* legacyLink = nullptr;

 protected:
  void CreateControls() override;

 private:
  DialogActionHost host_;
};
