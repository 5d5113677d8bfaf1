// Pictures shared by the disk, password and backup pages of the setup wizards.
// User-interface thread.
#pragma once

#include <wx/artprov.h>
#include <wx/bitmap.h>

#include <string>

class IKDManager;
class KDMSetupWizard;
class KDMSetupWizardPage;

// How the service's storage connection carries a disk's data, as part of a sentence
// ("sent using SSL"); https: the service's s3UseHTTPS setting.
std::string StorageTransportText(bool https);

// The header picture of a setup page.
wxBitmap SetupHeaderPicture();
// A small (16 x 16) stock picture beside a choice.
wxBitmap SmallPicture(const wxArtID& id);

// The disk, password and backup page of that id, or null for another id.
KDMSetupWizardPage* CreateDiskSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id);
