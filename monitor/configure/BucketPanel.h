// The panel of a configured online disk: its account and format, and the immediate
// actions upgrade (1.0 disks only), disconnect and delete (DiskActions).
// User-interface thread.
#pragma once

#include "monitor/configure/DialogActionHost.h"
#include "monitor/configure/KDMConfigurePanel.h"

class wxButton;
class wxTextCtrl;

class BucketPanel : public SettingsPanel {
 public:
  explicit BucketPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;

  virtual void OnDisconnect(wxCommandEvent& event);
  virtual void OnDelete(wxCommandEvent& event);
  virtual void OnUpgrade(wxCommandEvent& event);

  wxWindow* upgradeBox = nullptr;
  wxButton* upgradeButton = nullptr;
  wxButton* disconnectButton = nullptr;
  wxTextCtrl* confirmText = nullptr;
  wxButton* deleteButton = nullptr;

 protected:
  void CreateControls() override;

 private:
  DialogActionHost host_;
  wxSizer* upgradeSizer_ = nullptr;
};
