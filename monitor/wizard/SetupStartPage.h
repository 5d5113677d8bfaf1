// The first page of the first-time setup wizard: a welcome and the two setup steps.
// Leaving it with Next runs the connection test (NetworkTester), whose result decides
// whether the proxy page follows. User-interface thread.
#pragma once

#include "monitor/wizard/KDMSetupWizard.h"
#include "monitor/wizard/SetupPageParts.h"  // the header picture

class SetupStartPage : public KDMSetupWizardPage {
 public:
  static constexpr char kTitle[] = "Welcome to Kestrel Disk Server Edition";
  static constexpr char kIntro[] =
      "This wizard will guide you through the initial setup process for your online backup.";
  static constexpr char kFeatures[] =
      "Kestrel Disk Server Edition has many advanced features and options available. We've included the most "
      "important ones in this initial setup process. After completing the initial setup you can see all of the "
      "options and change your settings at any time in the Kestrel Disk Server Edition configuration dialog.";
  static constexpr char kStepsHeading[] = "Kestrel Disk Server Edition Setup Steps";
  static constexpr char kStep1[] = "1. Connect to or create an Online Disk";
  static constexpr char kStep2[] = "2. Configure Automatic Backup";

  SetupStartPage(KDMSetupWizard* wizard, IKDManager* manager);

  int GetPageId() const override { return kSetupStartPage; }
  wxString GetTitle() const override { return kTitle; }
  wxBitmap GetPageBitmap() const override;
  void CreateControls() override;

 private:
  void OnPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};
