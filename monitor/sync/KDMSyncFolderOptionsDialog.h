// The sync folder options dialog: the local folder of a sync folder, its name (or any
// remote folder) on the online disk, which files take part and the sync direction. It
// edits one BackupDirectoryConfig in place when OK passes its checks; Cancel leaves it
// as it was (except wildcards confirmed in "Edit Wildcards..."). The caller creates it,
// calls Init, centres it and shows it modally. User-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "monitor/sync/FolderRows.h"

class FileTypesList;
class IKDManager;
class KDStaticText;
class wxListEvent;

constexpr int kIdSyncFileTypes = 10124;
constexpr int kIdSyncLocalFolder = 10146;
constexpr int kIdSyncAdvanced = 10147;
constexpr int kIdSyncWhatToSync = 10148;
constexpr int kIdSyncEditWildcards = 10149;
constexpr int kIdSyncBrowseLocal = 10150;

class KDMSyncFolderOptionsDialog : public wxDialog {
 public:
  KDMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                             long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

  // items: the disk's sync folders for the conflict checks (may be null); newFolder: a
  // folder being added (its remote name follows the local folder and may be changed).
  void Init(IKDManager* manager, BackupDirectoryConfig* configuration, const BackupDirectoryItems* items, int bucketID,
            bool newFolder);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  virtual void OnAdvanced(wxCommandEvent& event);
  virtual void OnEditWildcards(wxCommandEvent& event);
  void OnLocalFolderChanged(wxCommandEvent& event);
  void OnBrowseLocalFolder(wxCommandEvent& event);
  void OnWhatToSyncChanged(wxCommandEvent& event);
  void OnFileTypeToggled(wxListEvent& event);

  bool Follows() const { return follow_; }

  wxTextCtrl* localFolder = nullptr;
  wxTextCtrl* remoteName = nullptr;
  wxButton* browseButton = nullptr;
  wxButton* advancedButton = nullptr;
  wxButton* wildcardsButton = nullptr;
  wxComboBox* whatToSync = nullptr;
  wxComboBox* direction = nullptr;
  FileTypesList* fileTypes = nullptr;
  wxStaticText* fileTypeNote = nullptr;
  wxBoxSizer* fileTypeArea = nullptr;
  wxBoxSizer* topSizer = nullptr;

 private:
  void CreateControls();
  void ShowFileTypeArea();

  IKDManager* manager_ = nullptr;
  BackupDirectoryConfig* configuration_ = nullptr;
  const BackupDirectoryItems* items_ = nullptr;
  int bucketID_ = 0;
  bool newFolder_ = false;
  bool follow_ = true;
};
