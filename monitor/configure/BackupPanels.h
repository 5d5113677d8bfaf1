// The configure panels that create backup jobs of an online disk (a name and Create, or
// an import from a backup job file) and the panel of the disk's backup vault (create
// it, delete it behind a typed confirmation, view its usage). Every action is immediate
// (BackupJobActions.h); nothing is edited in place. User-interface thread.
#pragma once

#include <wx/hyperlink.h>

#include "monitor/configure/KDMConfigurePanel.h"

class wxButton;
class wxCheckBox;
class wxTextCtrl;

// The create and import boxes; never shown by itself.
class BaseBackupPanel : public SettingsPanel {
 public:
  static constexpr int kIdCreateJob = 10201;
  static constexpr int kIdImportJob = 10202;
  static constexpr int kIdJobName = 10203;

  BaseBackupPanel(const ConfigurePanelContext& context, int jobType);

  void OnCreateJob(wxCommandEvent& event);
  void OnImportJob(wxCommandEvent& event);

  int jobType;
  wxTextCtrl* jobName = nullptr;

 protected:
  // The two boxes below the header.
  void CreateBackupBoxes();
};

// Kind 11: jobs of type 0 (simple backup).
class SimpleBackupPanel : public BaseBackupPanel {
 public:
  explicit SimpleBackupPanel(const ConfigurePanelContext& context);

  std::string GetTitle() const override;
  std::string GetDescription() const override;

 protected:
  void CreateControls() override;
};

// Kind 19: jobs of type 1 and the disk's vault for this computer (none yet when the
// vault's backupGUID is empty).
class BackupVaultPanel : public BaseBackupPanel {
 public:
  static constexpr int kIdDeleteVault = 10211;
  static constexpr int kIdCreateVault = 10212;
  static constexpr int kIdViewUsage = 10213;

  explicit BackupVaultPanel(const ConfigurePanelContext& context);

  std::string GetTitle() const override;
  std::string GetDescription() const override;
  bool TransferDataToWindow() override;

  void OnDeleteVault(wxCommandEvent& event);
  void OnCreateVault(wxCommandEvent& event);
  void OnViewUsage(wxHyperlinkEvent& event);

  wxCheckBox* removeJobs = nullptr;      // null when not built
  wxTextCtrl* confirmation = nullptr;    // null without a vault
  wxHyperlinkCtrl* usageLink = nullptr;  // null without a vault

 protected:
  void CreateControls() override;

 private:
  int VaultJobCount() const;
};
