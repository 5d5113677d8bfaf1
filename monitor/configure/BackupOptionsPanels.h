// Two more configure panels of one backup job: its options (deleted files, in-use files,
// time-zone shifts, previous versions or uploads and retention, reporting, scripts) and
// what it backs up (the folders, counted in the background by the service's backup-job
// oracle, and the way into the backup selection dialog). Both edit the job in the
// dialog's working copy. User-interface thread.
#pragma once

#include <wx/timer.h>

#include <cstdint>
#include <memory>

#include "monitor/configure/KDMConfigurePanel.h"

class BackupJobOracleProxy;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxListCtrl;
class wxPanel;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticBoxSizer;
class wxStaticText;

// Kind 14. A control that does not apply to the job is not built (its pointer is null).
class BackupOptionsPanel : public SettingsPanel {
 public:
  static constexpr int kIdConfigureScripts = 10231;

  explicit BackupOptionsPanel(const ConfigurePanelContext& context);

  std::string GetTitle() const override;
  std::string GetDescription() const override;
  bool TransferDataToWindow() override;
  // False (after a message) when no reporting choice is selected.
  bool TransferDataFromWindow() override;

  void OnPreviousVersionsChoice(wxCommandEvent& event);
  void OnScriptsToggled(wxCommandEvent& event);
  void OnConfigureScripts(wxCommandEvent& event);

  wxCheckBox* removeDeleted = nullptr;
  wxCheckBox* inUseFiles = nullptr;
  wxCheckBox* ignoreTimezone = nullptr;
  wxRadioButton* diskVersions = nullptr;
  wxRadioButton* customVersions = nullptr;
  wxPanel* versionsPanel = nullptr;
  wxCheckBox* keepChanged = nullptr;
  wxCheckBox* keepDeleted = nullptr;
  wxCheckBox* sizeLimit = nullptr;
  wxSpinCtrl* sizeLimitMB = nullptr;
  wxCheckBox* countLimit = nullptr;
  wxSpinCtrl* countLimitVersions = nullptr;
  wxSpinCtrl* uploads = nullptr;
  wxCheckBox* retention = nullptr;
  wxSpinCtrl* retentionDays = nullptr;
  wxComboBox* reporting = nullptr;
  wxCheckBox* scriptsEnabled = nullptr;
  wxButton* configureScripts = nullptr;

 protected:
  void CreateControls() override;

 private:
  int uploadsShown_ = 0;  // the upload count shown when the job was put in the window
};

// Kind 15.
class WhatToBackupPanel : public SettingsPanel {
 public:
  static constexpr int kIdChangeFolders = 10241;
  static constexpr int kIdRemoveFolder = 10242;
  static constexpr int kIdSizeTimer = 10243;

  // Makes the service's backup-job oracle for a copy of the job ("bjo.Create").
  explicit WhatToBackupPanel(const ConfigurePanelContext& context);
  ~WhatToBackupPanel() override;

  std::string GetTitle() const override;
  std::string GetDescription() const override;
  bool TransferDataToWindow() override;
  // Stops the counting.
  bool TransferDataFromWindow() override;

  // Counts the folder of that backupDirectoryID (none: the timer stops).
  void StartSizing(int backupDirectoryID);
  void ShowTotal();

  void OnChangeFolders(wxCommandEvent& event);
  void OnRemoveFolder(wxCommandEvent& event);
  // Every 250 ms while a folder is counted (public so that tests drive the ticks).
  void OnSizeTimer(wxTimerEvent& event);

  wxListCtrl* folders = nullptr;
  wxStaticText* total = nullptr;
  wxTimer timer;

 protected:
  void CreateControls() override;

 private:
  long RowOf(int backupDirectoryID) const;

  std::unique_ptr<BackupJobOracleProxy> oracle_;
  int currentID_ = 0;
  int totalFiles_ = 0;
  int64_t totalBytes_ = 0;
};
