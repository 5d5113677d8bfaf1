// The per-disk network-drive panels: "Network Drive Settings" (cache validation, upload
// retries, resume and delta updates) and "Local Drive Mapping" (the drive letter, volume
// name or mount point for the service's platform, the local volume that serves the
// drives, cache size and upload options). Both write only the working copy.
// User-interface thread; the drive-mapping panel asks the service for its platform.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class wxCheckBox;
class wxComboBox;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

class BucketSettingsPanel : public SettingsPanel {
 public:
  explicit BucketSettingsPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void OnCacheModeChanged(wxCommandEvent& event);

  wxSpinCtrl* retrySpin = nullptr;
  wxStaticText* retryText = nullptr;
  wxCheckBox* resumeBox = nullptr;
  wxCheckBox* deltaBox = nullptr;
  wxRadioButton* singleButton = nullptr;
  wxRadioButton* multipleButton = nullptr;
  wxSpinCtrl* intervalSpin = nullptr;
  wxPanel* intervalPanel = nullptr;

 protected:
  void CreateControls() override;
};

class DriveMappingPanel : public SettingsPanel {
 public:
  explicit DriveMappingPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  // Refuses a drive name or mount point that cannot be used (a box says why); the other
  // settings are already written then.
  bool TransferDataFromWindow() override;

  // Controls the platform does not create stay null.
  wxComboBox* driveCombo = nullptr;
  wxTextCtrl* nameText = nullptr;
  wxSpinCtrl* cacheSpin = nullptr;
  wxCheckBox* backgroundBox = nullptr;
  wxCheckBox* allowOthersBox = nullptr;
  wxCheckBox* metadataBox = nullptr;
  wxCheckBox* localhostBox = nullptr;
  wxCheckBox* volumeBox = nullptr;  // the global enableWebVolume: the local volume of every disk
  wxPanel* settingsPanel = nullptr;

 protected:
  void CreateControls() override;
};
