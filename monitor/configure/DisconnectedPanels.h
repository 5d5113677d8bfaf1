// The panels of what this computer has not configured: an online disk of the account
// (connect it, or delete it with its files) and another computer's backup vault in a
// configured disk (take it over, or delete it). User-interface thread.
#pragma once

#include "monitor/configure/DialogActionHost.h"
#include "monitor/configure/KDMConfigurePanel.h"

class wxButton;
class wxTextCtrl;

class DisconnectedBucketPanel : public SettingsPanel {
 public:
  // The context's disk is the dialog's copy made from the account's disk list.
  explicit DisconnectedBucketPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;

  void OnConnect(wxCommandEvent& event);
  void OnDelete(wxCommandEvent& event);

  wxButton* connectButton = nullptr;
  wxTextCtrl* confirmText = nullptr;
  wxButton* deleteButton = nullptr;

 protected:
  void CreateControls() override;

 private:
  DialogActionHost host_;
};

class DisconnectedVaultPanel : public SettingsPanel {
 public:
  explicit DisconnectedVaultPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;

  void OnTakeOver(wxCommandEvent& event);
  void OnDelete(wxCommandEvent& event);

  wxButton* takeOverButton = nullptr;
  wxTextCtrl* confirmText = nullptr;
  wxButton* deleteButton = nullptr;

 protected:
  void CreateControls() override;

 private:
  DialogActionHost host_;
};
