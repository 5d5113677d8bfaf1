// The advanced options of one selected folder: the remote path of a file-by-file backup
// (mode 0), the wildcard lists of excluded sub-folders and files, and whether files with
// unchanged modification dates are backed up (mode 1); mode 2 edits a sync folder's
// wildcards. Nothing leaves the dialog; its caller sends what it reads after OK.
// User-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"

class IKDManager;

class KDMBackupAdvancedOptionsDialog : public wxDialog {
 public:
  static constexpr int kModeBackupSimple = 0;
  static constexpr int kModeBackupOther = 1;
  static constexpr int kModeSync = 2;

  KDMBackupAdvancedOptionsDialog(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size);

  // A null manager throws xAssertFailed "manager != NULL".
  void CreateControls(IKDManager* manager, int bucketID, int mode);

  void SetRemotePath(const char* path);
  void SetFolderWildcards(const KestrelStringArray& list);
  void SetFileWildcards(const KestrelStringArray& list);
  CStr GetRemotePath() const;
  std::unique_ptr<KestrelStringArray> GetFolderWildcards() const;
  std::unique_ptr<KestrelStringArray> GetFileWildcards() const;
  bool GetBackupUnchanged() const { return unchanged && unchanged->GetValue(); }

  int Mode() const { return mode_; }
  // Mode 0 gives "Browse..." the focus after the layout that first shows it.
  bool Layout() override;

  wxTextCtrl* remotePath = nullptr;
  wxTextCtrl* folderWildcards = nullptr;
  wxTextCtrl* fileWildcards = nullptr;
  wxButton* browse = nullptr;
  wxCheckBox* unchanged = nullptr;

 private:
  void OnBrowse(wxCommandEvent& event);

  IKDManager* manager_ = nullptr;
  int bucketID_ = 0;
  int mode_ = 0;
  bool browseFocused_ = false;
};
