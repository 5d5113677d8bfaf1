// "Online Disk Not Found": a configured online disk is missing from the storage account.
// Offers "Exit" (wxID_CANCEL), "Restart Configuration" (wxID_SETUP), "Remove Online Disk"
// (wxID_YES) and, when the account has disks not yet configured, "Apply to Online Disk"
// (wxID_RESET) with their list; wxID_EXIT when no configured disk has that name. The
// caller acts on the answer for the disk MissingID() names. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include "foundation/base/CStr.h"
#include "monitor/credentials/CredentialChecks.h"

class wxListBox;

class BucketNotFoundDialog : public wxDialog {
 public:
  // knownID: the disk the failure named (0: none).
  BucketNotFoundDialog(wxWindow* parent, const CStr& missingName, KDManagerProxy& manager, int knownID = 0);

  // Builds the controls (the candidate list is fetched here).
  void CreateControls();
  int ShowModal() override;

  int MissingID() const { return model_.MissingID(); }
  // The selected row's disk, or null without a list or a selection.
  const FoundBucketInfo* GetSelectedBucket() const;

  wxListBox* list = nullptr;

 private:
  void OnButton(wxCommandEvent& event);

  CStr missingName_;
  MissingDiskModel model_;
};

// The kind the application object creates: the controls are built at once.
class DesktopBucketNotFoundDialog : public BucketNotFoundDialog {
 public:
  DesktopBucketNotFoundDialog(wxWindow* parent, const CStr& missingName, KDManagerProxy& manager, int knownID = 0)
      : BucketNotFoundDialog(parent, missingName, manager, knownID) {
    CreateControls();
  }
};
