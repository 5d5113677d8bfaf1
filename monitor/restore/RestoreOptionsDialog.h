// "Restore Options...": whether only missing files are restored and whether owner, group
// and security attributes are. User-interface thread.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;

class RestoreOptionsDialog : public wxDialog {
 public:
  // options: the restore options (bits of RestoreRules.h); other bits are kept.
  RestoreOptionsDialog(wxWindow* parent, int options);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  int options;
  wxCheckBox* onlyMissingBox;
  wxCheckBox* restoreOwnerBox;
};
