/*
 * Shows a disk's sync folders in a shared box and writes the edited choice back to the disk's
 * settings. Filling the box can fail, so loaded_ records a success and decides whether the box may
 * be read back.
 */
#include "monitor/configure/SyncFolderPanel.h"

#include <wx/sizer.h>

#include "config/BucketConfig.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/ConfigureActionHost.h"
#include "monitor/configure/DriveMappingRules.h"
#include "monitor/sync/SyncFoldersMiniPanel.h"
#include "monitor/ui/ErrorDialogs.h"

SyncFolderPanel::SyncFolderPanel(const ConfigurePanelContext& context) : SettingsPanel(context) { CreateControls(); }

void SyncFolderPanel::CreateControls() {
  SettingsPanel::CreateControls();
  folders = new SyncFoldersMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  CurrentSizer()->Add(folders, 1, wxALL | wxEXPAND, FromDIP(15));
}

bool SyncFolderPanel::TransferDataToWindow() {
  try {
    folders->SetSyncFolders(&Manager(), Bucket()->bucketID.value, Bucket()->syncConfig);
    // Reached only when SetSyncFolders did not throw.
    loaded_ = true;
  } catch (KDException& e) {
    constexpr char kMessage[] = "Error getting remote directory listing";
    LogActionFailure(e, kMessage);
    ShowExceptionDialog(2, e, kMessage, nullptr);
  }
  // Returns true after a failure as well: the error has been shown, and the page still opens.
  return true;
}

bool SyncFolderPanel::TransferDataFromWindow() {
  // A box that could not be filled would empty the list: the folders stay as they are.
  if (loaded_) folders->GetSyncFolders(Bucket()->syncConfig);
  // Runs even when the folders were not read back, because it works on the settings and not on the
  // box.
  ApplySyncFolderInterval(*Bucket());
  return true;
}
