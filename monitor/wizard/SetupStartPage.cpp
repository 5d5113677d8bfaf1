#include "monitor/wizard/SetupStartPage.h"

#include <wx/dcmemory.h>
#include <wx/statbmp.h>

#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/NetworkTester.h"
#include "monitor/wizard/SetupPageParts.h"

wxBEGIN_EVENT_TABLE(SetupStartPage, KDMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, SetupStartPage::OnPageChanging)
wxEND_EVENT_TABLE()

wxBitmap StepPicture(int digit, int size) {
  wxBitmap bitmap(size, size, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetPen(wxPen(wxColour(0, 90, 170), 1));
  dc.SetBrush(wxBrush(wxColour(0, 90, 170)));
  dc.DrawCircle(size / 2, size / 2, size / 2 - 1);
  wxFont font = wxFontInfo(size / 2).Bold();
  dc.SetFont(font);
  dc.SetTextForeground(*wxWHITE);
  const wxString text = wxString::Format("%d", digit);
  const wxSize extent = dc.GetTextExtent(text);
  dc.DrawText(text, (size - extent.GetWidth()) / 2, (size - extent.GetHeight()) / 2);
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

SetupStartPage::SetupStartPage(KDMSetupWizard* wizard, IKDManager* manager) : KDMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmap SetupStartPage::GetPageBitmap() const { return SetupHeaderPicture(); }

void SetupStartPage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(20);
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kIntro, 0, 0, 450));
  bodySizer->AddSpacer(5);
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kFeatures, 0, 0, 450));
  bodySizer->AddSpacer(20);
  bodySizer->Add(CreateStaticText(this, wxID_ANY, kStepsHeading, 15, wxFONTWEIGHT_BOLD, 0));
  bodySizer->AddSpacer(10);
  auto* steps = new wxFlexGridSizer(2, 10, 10);
  int digit = 1;
  for (const char* step : {kStep1, kStep2}) {
    steps->Add(new wxStaticBitmap(this, wxID_ANY, StepPicture(digit++, 28), wxDefaultPosition, wxDefaultSize, 0,
                                  "staticBitmap"),
               0, wxALIGN_CENTER_VERTICAL);
    steps->Add(CreateStaticText(this, wxID_ANY, step, 15, wxFONTWEIGHT_NORMAL, 0), 0, wxALIGN_CENTER_VERTICAL);
  }
  bodySizer->Add(steps);
}

void SetupStartPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  wizard->connected = RunNetworkTest(wizard, wizard->connectionError);
  // Connected: the service starts now; a failure is shown and the page stays.
  if (wizard->connected && !wizard->StartServiceShowingFailure()) event.Veto();
}
