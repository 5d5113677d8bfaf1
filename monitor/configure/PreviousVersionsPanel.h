// "Previous Versions": which previous versions of files an online disk keeps and for how
// long, with the two exclusion dialogs. Writes only the working copy.
// User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class wxCheckBox;
class wxComboBox;
class wxSpinCtrl;

class PreviousVersionsPanel : public SettingsPanel {
 public:
  explicit PreviousVersionsPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  std::string GetDescription() const override;

  void OnSelectTypes(wxCommandEvent& event);
  void OnSelectFolders(wxCommandEvent& event);
  void OnWhatToKeepChanged(wxCommandEvent& event);

  wxCheckBox* changedBox = nullptr;
  wxCheckBox* deletedBox = nullptr;
  wxComboBox* keepForCombo = nullptr;
  wxCheckBox* sizeBox = nullptr;
  wxSpinCtrl* sizeSpin = nullptr;
  wxCheckBox* removeAfterBox = nullptr;
  wxSpinCtrl* daysSpin = nullptr;
  wxCheckBox* atLeastBox = nullptr;
  wxSpinCtrl* atLeastSpin = nullptr;
  wxCheckBox* atMostBox = nullptr;
  wxSpinCtrl* atMostSpin = nullptr;
  wxCheckBox* typesBox = nullptr;
  wxCheckBox* foldersBox = nullptr;
  wxPanel* whatToKeepPanel = nullptr;

 protected:
  void CreateControls() override;
};
