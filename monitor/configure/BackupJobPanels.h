// The configure panels of one backup job: the job itself (allow it to run, remove it,
// export it to a backup job file) and its schedule (when it runs, a run-time limit for
// simple-backup jobs, missed runs, waking the computer). Both edit the job in the
// dialog's working copy; removing and exporting are immediate. User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class KDMBackupScheduleMiniPanel;
class wxCheckBox;
class wxComboBox;
class wxPanel;
class wxSpinCtrl;

// Kind 12.
class BackupJobPanel : public SettingsPanel {
 public:
  static constexpr int kIdRemoveJob = 10221;
  static constexpr int kIdExportJob = 10222;

  explicit BackupJobPanel(const ConfigurePanelContext& context);

  std::string GetTitle() const override;
  std::string GetDescription() const override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnRemoveJob(wxCommandEvent& event);
  void OnExportJob(wxCommandEvent& event);

  wxCheckBox* allowRun = nullptr;

 protected:
  void CreateControls() override;
};

// Kind 13.
class BackupSchedulePanel : public SettingsPanel {
 public:
  explicit BackupSchedulePanel(const ConfigurePanelContext& context);

  std::string GetTitle() const override;
  std::string GetDescription() const override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // Enables the missed-run part unless the interval is "Manual only".
  void OnScheduleChanged(wxCommandEvent& event);

  KDMBackupScheduleMiniPanel* schedule = nullptr;
  wxCheckBox* runLimit = nullptr;  // null for vault jobs
  wxSpinCtrl* runLimitHours = nullptr;
  wxPanel* missedRunPanel = nullptr;
  wxComboBox* missedRun = nullptr;
  wxCheckBox* wake = nullptr;

 protected:
  void CreateControls() override;
};
