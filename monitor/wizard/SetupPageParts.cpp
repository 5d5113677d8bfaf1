/*
 * Builds the disk, password and backup pages of the setup wizards by page id and supplies the
 * wording and pictures that setup pages share. The page for creating a disk needs extra wiring: it
 * receives one callback that lets the user pick or add a storage account and another that asks for
 * provider and region. Accounts added on the way are stored with the service before the first
 * callback reports success, so a chosen account is already known there.
 */
#include "monitor/wizard/SetupPageParts.h"

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/wizard/AccountDialogs.h"
#include "monitor/wizard/BackupPages.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"
#include "monitor/wizard/WizardFailure.h"
#include "service/surface/IKDManager.h"

std::string StorageTransportText(bool https) { return https ? "sent using SSL" : "sent unencrypted (plain HTTP)"; }

wxBitmap SetupHeaderPicture() { return wxBitmap(LoadEmbeddedImage(kImageLogo).Rescale(56, 56, wxIMAGE_QUALITY_HIGH)); }

// The art provider may have no picture for an id; a bitmap of the same size then stands in, so
// callers get a valid one to lay out.
wxBitmap SmallPicture(const wxArtID& id) {
  wxBitmap picture = wxArtProvider::GetBitmap(id, wxART_OTHER, wxSize(16, 16));
  return picture.IsOk() ? picture : wxBitmap(16, 16);
}

KDMSetupWizardPage* CreateDiskSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id) {
  switch (id) {
    case kExistingBucketsPage:
      return new ExistingBucketsPage(wizard, manager);
    case kCreateBucketPage: {
      auto* page = new CreateBucketPage(wizard, manager);
      // The page holds this callback and is itself captured by it, so the page pointer lives as
      // long as the callback does.
      page->accountChooser = [manager, page](wxWindow* parent, const wxString& preselect,
                                             std::unique_ptr<ConfigAmazonAccount>& chosen) {
        AmazonAccountDialog dialog(parent, wxID_ANY, AmazonAccountDialog::kTitle, preselect, manager,
                                   page->LoginKnown());
        if (dialog.ShowModal() != wxID_OK) return false;
        const ConfigAmazonAccount* selected = dialog.SelectedAccount();
        chosen.reset(selected ? new ConfigAmazonAccount(*selected, true) : nullptr);
        // Accounts added in the dialog join the service's configuration.
        try {
          std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
          dialog.MoveAddedAccounts(*config);
          // The configuration goes back to the service when its account list is marked modified.
          // The move hands it over, so config must not be used afterwards.
          if (config->amazonAccounts.modified) manager->Reconfigure(std::move(config));
        } catch (KDException& e) {
          KDM_REPORT_FAILURE(e, "Unable to store the new account");
          return false;
        }
        return true;
      };
      page->locationChooser = [](wxWindow* parent, bool managedAccount, int location, bool cloudFilesDisabled,
                                 bool& amazon, bool& europe) {
        AccountTypeLocationSelectionDialog dialog(parent, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle,
                                                  managedAccount ? 1 : 0, location, cloudFilesDisabled);
        if (dialog.ShowModal() != wxID_OK) return false;
        amazon = dialog.Provider() != AccountTypeLocationSelectionDialog::kProviderCloudFiles;
        // Index 1 of the region list means Europe; index 0, or no selection, gives false.
        europe = dialog.regionList->GetSelection() == 1;
        return true;
      };
      return page;
    }
    case kNewPasswordPage:
      return new NewPasswordPage(wizard, manager);
    case kExistingPassword1Page:
      return new ExistingPassword1Page(wizard, manager);
    case kExistingPassword2Page:
      return new ExistingPassword2Page(wizard, manager);
    case kExistingBackupsPage:
      return new ExistingBackupsPage(wizard, manager);
    case kBackupSchedulePage:
      return new BackupSchedulePage(wizard, manager);
    // The first-time wizard puts a PlainSetupPage in place of a null result.
    default:
      return nullptr;
  }
}
