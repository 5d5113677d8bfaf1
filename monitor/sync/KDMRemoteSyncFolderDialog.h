// The remote folder of a new sync folder: a name under the online disk's "/sync", or any
// existing folder of the disk, typed or picked in the disk's folder browser. The caller
// reads the chosen remote path after OK. User-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "foundation/base/CStr.h"

class IKDManager;

constexpr int kIdRemoteSyncWay = 10067;
constexpr int kIdRemoteSyncBrowse = 10066;

class KDMRemoteSyncFolderDialog : public wxDialog {
 public:
  KDMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                            const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 200),
                            long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

  // A null manager throws xAssertFailed "manager != NULL". current: the sync name or
  // remote path shown first.
  void Init(IKDManager* manager, int bucketID, const CStr& current);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnWayChanged(wxCommandEvent& event);
  void OnBrowseRemoteFolder(wxCommandEvent& event);

  // The chosen remote path after OK.
  const CStr& GetPath() const { return path_; }

  wxRadioButton* nameChoice = nullptr;
  wxRadioButton* folderChoice = nullptr;
  wxTextCtrl* nameText = nullptr;
  wxTextCtrl* pathText = nullptr;
  wxButton* browseButton = nullptr;

 private:
  void EnableWay();

  CStr path_;
  IKDManager* manager_ = nullptr;
  int bucketID_ = 0;
};
