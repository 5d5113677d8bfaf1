/*
 * Carries one disk's restore from the choice of source to the service call. The source dialog
 * yields either the network drive or a vault GUID, and that choice decides which restore dialog is
 * built, how it is initialised and which service call receives the list. The dialog keeps its own
 * file list throughout and each OK sends a new copy, so a refused attempt can be repeated from the
 * same dialog.
 */
#include "monitor/restore/RestoreCommand.h"

#include <memory>

#include "backup/engine/RestoreFileList.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/restore/KDMBlockBackupRestoreDialog.h"
#include "monitor/restore/KDMNetworkDriveRestoreDialog.h"
#include "monitor/restore/RestoreRules.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "service/surface/IKDManager.h"

namespace {

int ShowModal(const RestoreCommandContext& context, wxDialog& dialog) {
  return context.showModal ? context.showModal(dialog) : dialog.ShowModal();
}

}  // namespace

void RunRestoreCommand(const RestoreCommandContext& context, int bucketID) {
  IKDManager* manager = context.manager;
  std::vector<BackupVaultInfo> vaults = manager->GetBackupVaultList(bucketID);
  std::unique_ptr<DirectoryList> root = manager->GetDirectoryListing(bucketID, "");

  // Without a vault there is nothing to choose: the source dialog is skipped and the network drive
  // is used, even when the root listing is null or empty.
  bool networkDrive = true;
  std::string vaultGUID;
  if (!vaults.empty()) {
    const BucketConfig* bucket = context.configuration ? context.configuration->FindBucket(bucketID) : nullptr;
    const std::string preferred = bucket ? bucket->blockBackupGUID.value.c_str() : "";
    // The network drive is offered as a source only when the root holds an entry; a null listing
    // counts as empty.
    RestoreSourceDialog source(context.parent, manager, bucketID, vaults, root && root->Count() > 0, preferred.c_str());
    if (ShowModal(context, source) != wxID_OK) return;
    networkDrive = source.IsNetworkDriveSelected();
    if (!networkDrive) vaultGUID = source.GetBackupGUID();
  }
  vaults.clear();
  root.reset();

  const long style = (wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) & ~wxMINIMIZE_BOX;
  std::unique_ptr<KDMRestoreDialog> dialog;
  if (networkDrive)
    dialog = std::make_unique<KDMNetworkDriveRestoreDialog>(
        context.parent, wxID_ANY, "Restore files", wxDefaultPosition,
        wxWindow::FromDIP(wxSize(864, 550), context.parent), style, "dialogBox");
  else
    dialog = std::make_unique<KDMBlockBackupRestoreDialog>(context.parent, wxID_ANY, "Restore files", wxDefaultPosition,
                                                           wxWindow::FromDIP(wxSize(864, 550), context.parent), style,
                                                           "dialogBox");
  dialog->SetMinSize(wxWindow::FromDIP(wxSize(864, 550), context.parent));
  dialog->SetSettings(context.settings);
  dialog->SetServiceName(context.serviceName);
  try {
    // The vault dialog's Init also needs the GUID, so it is called through a cast. The cast holds
    // because networkDrive is false exactly when the block dialog was created above.
    const bool ready =
        networkDrive ? dialog->Init(manager, bucketID)
                     : static_cast<KDMBlockBackupRestoreDialog&>(*dialog).Init(manager, bucketID, vaultGUID.c_str());
    // A refusal of the list (a destination the caller may not write) leaves the dialog
    // open with its list, so the user can change it.
    while (ready && ShowModal(context, *dialog) == wxID_OK) {
      RestoreFileList* own = dialog->RestoreList();
      // The options go into the dialog's list before the copy is made, because CopyRestoreList
      // takes them from there.
      own->restoreOptions = dialog->RestoreOptions();
      std::unique_ptr<RestoreFileList> list = CopyRestoreList(*own);
      try {
        if (networkDrive)
          manager->StartLegacyRestore(bucketID, std::move(list));
        else
          manager->StartBlockRestore(bucketID, vaultGUID.c_str(), std::move(list));
        break;
      } catch (const KDException& e) {
        // Only xAccessDenied leads to another pass of the loop. Anything else is rethrown to the
        // outer handler, which ends the command and the dialog with it.
        if (e.code != xAccessDenied) throw;
        KD_REPORT(2, kReportError, e, "Error starting restore");
        ShowExceptionDialog(kSeverityError, e, "Error starting restore", nullptr);
      }
    }
  } catch (const KDException& e) {
    if (e.code == xGatewayTransport || e.code == xServiceTransport)
      ShowExceptionDialog(kSeverityError, e, "Error displaying restore dialog", nullptr);
    KD_REPORT(2, kReportError, e, "Error displaying restore dialog");
  }
}
