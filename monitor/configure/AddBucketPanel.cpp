/*
 * Runs the add-disk wizard from a button, then saves the configuration, reloads the dialog and
 * selects the new disk, in that order. Leaving the wizard without OK stops before the save. A
 * KDException from any of these steps is logged and shown, and does not leave the handler.
 */
#include "monitor/configure/AddBucketPanel.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/ConfigureActionHost.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/wizard/SetupWizards.h"

// Returns a reference to one shared runner, so assigning to it changes what every panel runs.
AddBucketPanel::WizardRunner& AddBucketPanel::Runner() {
  static WizardRunner runner = [](wxWindow* parent, IKDManager& manager, int& bucketID) {
    return RunAddBucketWizard(parent, manager, nullptr, bucketID);
  };
  return runner;
}

AddBucketPanel::AddBucketPanel(const ConfigurePanelContext& context) : SettingsPanel(context) { CreateControls(); }

void AddBucketPanel::CreateControls() {
  SettingsPanel::CreateControls();
  createButton = new wxButton(this, wxID_ANY, "Create an Online &Disk");
  CurrentSizer()->Add(createButton, 0, wxALL, FromDIP(20));
  createButton->Bind(wxEVT_BUTTON, &AddBucketPanel::OnCreateBucket, this);
}

void AddBucketPanel::OnCreateBucket(wxCommandEvent&) {
  KDMConfigureDialog& dialog = Dialog();
  try {
    int bucketID = 0;
    // The first call fetches the runner and the second runs it, filling bucketID for the selection
    // below.
    if (Runner()(&dialog, dialog.Manager(), bucketID) != wxID_OK) return;
    dialog.Manager().SaveConfigAllowing(2);
    // The working copy learns of the new disk, so that its item can be selected.
    dialog.Reload(nullptr);
    dialog.SelectBucket(bucketID);
  } catch (KDException& e) {
    constexpr char kMessage[] = "Unable to create the online disk";
    LogActionFailure(e, kMessage);
    ShowExceptionDialog(2, e, kMessage, nullptr);
  }
}
