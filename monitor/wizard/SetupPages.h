// The pages of the setup wizards that this folder holds: the complete page, and a
// plain titled page for each page whose controls are not built yet (it shows the
// standard frame and passes on as the flow says). User-interface thread.
#pragma once

#include "monitor/wizard/KDMSetupWizard.h"

// A page with its id and title and nothing else on it.
class PlainSetupPage : public KDMSetupWizardPage {
 public:
  PlainSetupPage(KDMSetupWizard* wizard, IKDManager* manager, int id, const char* title);

  int GetPageId() const override { return id_; }
  wxString GetTitle() const override { return title_; }
  wxBitmap GetPageBitmap() const override;

 private:
  const int id_;
  const wxString title_;
};

// The last page of both setup wizards: what happens at Finish. Variant 0 in the
// first-time wizard, 1 in the add-online-disk wizard.
class CompletePage : public KDMSetupWizardPage {
 public:
  static constexpr char kSetupTitle[] = "Initial Setup Complete";
  static constexpr char kAddDiskTitle[] = "Online Disk Created";
  static constexpr char kSetupText[] =
      "You have completed the initial setup for Kestrel Disk Server Edition.  Your choices will be applied when you "
      "click Finish.  You can use the configuration dialog to make additional changes.";
  static constexpr char kAddDiskText[] =
      "You have completed setting up this online disk. You can configure the network drive and automatic backup "
      "features for this disk in the configuration dialog.";

  CompletePage(KDMSetupWizard* wizard, IKDManager* manager, int variant);

  bool TransferDataToWindow() override { return true; }
  bool TransferDataFromWindow() override { return true; }
  int GetPageId() const override { return kCompletePage; }
  void CreateControls() override;
  wxString GetTitle() const override;
  wxBitmap GetPageBitmap() const override;

  int Variant() const { return variant_; }

 private:
  const int variant_;
};

// The page titles of the setup wizards.
const char* SetupPageTitle(int id);
