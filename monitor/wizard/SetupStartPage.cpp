/*
 * Shows the welcome text and the setup steps, and turns the Next button into the connection test.
 * The test's result is stored in the wizard, where the page flow reads it, and a successful test
 * also starts the service.
 */
#include "monitor/wizard/SetupStartPage.h"

#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/NetworkTester.h"
#include "monitor/wizard/SetupPageParts.h"

wxBEGIN_EVENT_TABLE(SetupStartPage, KDMSetupWizardPage)
    EVT_WIZARD_PAGE_CHANGING(wxID_ANY, SetupStartPage::OnPageChanging) wxEND_EVENT_TABLE()

        SetupStartPage::SetupStartPage(KDMSetupWizard* wizard, IKDManager* manager)
    : KDMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmap SetupStartPage::GetPageBitmap() const { return SetupHeaderPicture(); }

void SetupStartPage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kIntro, 0, 0, 450));
  bodySizer->AddSpacer(FromDIP(5));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kFeatures, 0, 0, 450));
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kStepsHeading, 15, wxFONTWEIGHT_BOLD, 0));
  bodySizer->AddSpacer(FromDIP(10));
  // The texts carry their numbers.
  auto* steps = new wxBoxSizer(wxVERTICAL);
  for (const char* step : {kStep1, kStep2})
    steps->Add(CreateStaticText(this, wxID_ANY, step, 15, wxFONTWEIGHT_NORMAL, 0), 0, wxBOTTOM, FromDIP(10));
  bodySizer->Add(steps, 0, wxLEFT, FromDIP(10));
}

void SetupStartPage::OnPageChanging(wxWizardEvent& event) {
  // Direction is false for Back, which neither tests the connection nor starts the service.
  if (!event.GetDirection()) return;
  // A failed test does not veto the change: FirstTimeNextPageId sends an unconnected wizard to the
  // proxy page.
  wizard->connected = RunNetworkTest(wizard, wizard->connectionError);
  // Connected: the service starts now; a failure is shown and the page stays.
  if (wizard->connected && !wizard->StartServiceShowingFailure()) event.Veto();
}
