// The backup cleanup confirmation: how many files and folders of the backups are gone
// locally, "Yes"/"No" (OK is enabled only on "Yes"), and an optional list of them. The
// deleted-file list belongs to the caller and must outlive the dialog. User-interface
// thread.
#pragma once

#include <wx/dialog.h>

class DeletedFileList;
class wxButton;
class wxCheckBox;
class wxListBox;
class wxRadioButton;

class KDMBackupCleanupDialog : public wxDialog {
 public:
  static constexpr int kPreviewCheckId = 10017;
  static constexpr int kConfirmId = 10049;

  explicit KDMBackupCleanupDialog(wxWindow* parent);

  void CreateControls(const DeletedFileList& list);

  wxCheckBox* previewCheck = nullptr;
  wxRadioButton* yes = nullptr;
  wxRadioButton* no = nullptr;
  wxButton* ok = nullptr;
  wxListBox* listBox = nullptr;

 private:
  void OnPreviewChecked(wxCommandEvent& event);
  void OnConfirmChanged(wxCommandEvent& event);

  const DeletedFileList* list_ = nullptr;
};
