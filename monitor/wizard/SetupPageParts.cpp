#include "monitor/wizard/SetupPageParts.h"

#include "monitor/ui/EmbeddedImage.h"
#include "monitor/wizard/BackupPages.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"

wxBitmap SetupHeaderPicture() {
  return wxBitmap(LoadEmbeddedImage(kImageLogo).Rescale(56, 56, wxIMAGE_QUALITY_HIGH));
}

wxBitmap SmallPicture(const wxArtID& id) {
  wxBitmap picture = wxArtProvider::GetBitmap(id, wxART_OTHER, wxSize(16, 16));
  return picture.IsOk() ? picture : wxBitmap(16, 16);
}

KDMSetupWizardPage* CreateDiskSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id) {
  switch (id) {
    case kExistingBucketsPage:
      return new ExistingBucketsPage(wizard, manager);
    case kCreateBucketPage:
      return new CreateBucketPage(wizard, manager);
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
    default:
      return nullptr;
  }
}
