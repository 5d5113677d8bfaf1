// "Application Settings": the computer name, where the application shows, the activity
// log's length, the cache directory, desktop notices, update checks and "Remove
// Configuration". The cache directory is checked and created on the service's computer.
// User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class wxCheckBox;
class wxChoice;
class wxTextCtrl;

class AppOptionsPanel : public SettingsPanel {
 public:
  explicit AppOptionsPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // For tests; each may be null when the panel has no such control.
  wxTextCtrl* ComputerNameField() const { return computerName_; }
  wxChoice* ShowInChoiceBox() const { return showIn_; }
  wxChoice* LogChoice() const { return logDuration_; }
  wxTextCtrl* CacheField() const { return cacheDirectory_; }
  wxCheckBox* NoticesBox() const { return notices_; }
  wxCheckBox* UpdateCheckBox() const { return updateCheck_; }
  wxCheckBox* UpdateInstallBox() const { return updateInstall_; }

 protected:
  void CreateControls() override;

 private:
  void OnBrowseCacheFolder(wxCommandEvent& event);
  void OnRemoveConfiguration(wxCommandEvent& event);

  wxTextCtrl* computerName_ = nullptr;
  wxChoice* showIn_ = nullptr;
  wxChoice* logDuration_ = nullptr;
  wxTextCtrl* cacheDirectory_ = nullptr;
  wxCheckBox* notices_ = nullptr;
  wxCheckBox* updateCheck_ = nullptr;
  wxCheckBox* updateInstall_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

constexpr int kIdBrowseCacheFolder = 10501;
constexpr int kIdRemoveConfiguration = 10502;
