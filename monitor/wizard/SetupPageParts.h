// Pictures shared by the disk, password and backup pages of the setup wizards.
// User-interface thread.
#pragma once

#include <wx/artprov.h>
#include <wx/bitmap.h>

class IKDManager;
class KDMSetupWizard;
class KDMSetupWizardPage;

// The header picture of a setup page.
wxBitmap SetupHeaderPicture();
// A small (16 x 16) stock picture beside a choice.
wxBitmap SmallPicture(const wxArtID& id);

// The disk, password and backup page of that id, or null for another id.
KDMSetupWizardPage* CreateDiskSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id);
