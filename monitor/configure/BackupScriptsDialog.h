// BackupScriptsDialog: edits the three scripts of one backup job (run before the backup,
// after a successful one, after a failed or cancelled one). OK and Cancel are the
// standard buttons; the caller shows it modally and, after OK, calls
// TransferDataFromWindow itself, which writes the texts into the job (an item is marked
// modified only when its text changes). It never touches scriptsEnabled.
// User-interface thread only.
#pragma once

#include <wx/dialog.h>

class BackupJobConfig;
class wxBoxSizer;
class wxTextCtrl;

class BackupScriptsDialog : public wxDialog {
 public:
  // The id every script field carries.
  static constexpr int kIdScriptField = 10146;

  // job: owned by the caller, outlives the dialog; null makes a dialog that stores nothing.
  BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job);

  bool TransferDataToWindow() override;
  // False without a job.
  bool TransferDataFromWindow() override;

  wxTextCtrl* preScript = nullptr;
  wxTextCtrl* postScript = nullptr;
  wxTextCtrl* failureScript = nullptr;

 private:
  void CreateControls();

  BackupJobConfig* job_;
  wxBoxSizer* mainSizer_ = nullptr;
};
