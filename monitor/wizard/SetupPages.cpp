/*
 * Supplies the closing page of both setup wizards, a table of page titles, and a plain page that
 * carries a title and the standard frame. The first-time wizard falls back on the plain page,
 * titled from the table, for an id that CreateDiskSetupPage does not build. Both page classes
 * create their controls while they are constructed.
 */
#include "monitor/wizard/SetupPages.h"

#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/KDStaticText.h"

namespace {

// The header picture of the setup pages.
wxBitmap HeaderPicture() { return wxBitmap(LoadEmbeddedImage(kImageLogo).Rescale(56, 56, wxIMAGE_QUALITY_HIGH)); }

}  // namespace

const char* SetupPageTitle(int id) {
  switch (id) {
    case kSetupStartPage:
      return "Welcome to Kestrel Disk Server Edition";
    case kProxyConfigurePage:
      return "No Internet Connection Detected";
    case kAmazonAccountPage:
      return "Amazon Account Information";
    case kExistingBucketsPage:
      return "Online Disk Selection";
    case kCreateBucketPage:
      return "Create an Online Disk";
    case kNewPasswordPage:
      return "Online Disk Password";
    case kExistingPassword1Page:
      return "File Encryption";
    case kExistingPassword2Page:
      return "Online Disk Password";
    case kBackupSchedulePage:
      return "Automatic Backup";
    case kExistingBackupsPage:
      return "Existing Backups";
    default:
      return "None";
  }
}

// The title is converted into a wxString, so the pointer need not outlive the call. CreateControls
// is not overridden here, so the inherited version runs.
PlainSetupPage::PlainSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id, const char* title)
    : KDMSetupWizardPage(wizard, manager), id_(id), title_(wxString::FromUTF8(title)) {
  CreateControls();
}

wxBitmap PlainSetupPage::GetPageBitmap() const { return HeaderPicture(); }

// variant_ is set before the body runs, which matters because CreateControls picks its text by it.
CompletePage::CompletePage(KDMSetupWizard* wizard, IKDManager* manager, int variant)
    : KDMSetupWizardPage(wizard, manager), variant_(variant) {
  CreateControls();
}

wxString CompletePage::GetTitle() const { return variant_ == 0 ? kSetupTitle : kAddDiskTitle; }

wxBitmap CompletePage::GetPageBitmap() const { return HeaderPicture(); }

void CompletePage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, variant_ == 0 ? kSetupText : kAddDiskText, 0, 0, 400));
}
