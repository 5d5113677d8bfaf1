/*
 * Lets the user enter a proxy after a failed connection test and tries again on Next. The fields
 * and wizard->proxyURL are converted into each other through a temporary ConfigProxyServer, so the
 * URL is the only form the rest of the wizard sees. On the way forward OnPageChanging hands that
 * URL to the monitor's own online check and to the active configuration, repeats the test and,
 * once connected, starts the service. It relies on TransferDataFromWindow having stored the URL
 * before.
 */
#include "monitor/wizard/ProxyConfigurePage.h"

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/ProxyFields.h"
#include "monitor/ui/ReadOnlyCombo.h"
#include "monitor/ui/SecretField.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/NetworkTester.h"
#include "monitor/wizard/SetupStartPage.h"
#include "monitor/wizard/WizardFailure.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

wxString U(const CStr& text) { return wxString::FromUTF8(text.c_str()); }
CStr UTF8(const wxString& text) { return CStr(text.utf8_string().c_str()); }

}  // namespace

// The page-changing handler is bound by this table and not by BindPageChanging, so an exception
// leaving it is not caught at the page but by the wizard.
wxBEGIN_EVENT_TABLE(ProxyConfigurePage, KDMSetupWizardPage)
    EVT_HYPERLINK(ProxyConfigurePage::kIdDetailsLink, ProxyConfigurePage::OnShowErrorDetails)
        EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ProxyConfigurePage::OnPageChanging) wxEND_EVENT_TABLE()

            ProxyConfigurePage::ProxyConfigurePage(KDMSetupWizard* wizard, IKDManager* manager)
    : KDMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmap ProxyConfigurePage::GetPageBitmap() const { return SetupHeaderPicture(); }

void ProxyConfigurePage::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY,
                                  "Kestrel Disk Server Edition failed to detect an Internet connection.", 0, 0, 0));
  bodySizer->Add(CreateStaticText(
      this, wxID_ANY, "If you are currently connected, this may be due to a firewall or network proxy.", 0, 0, 0));
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY,
                                  "If you use a firewall, please configure it to allow outgoing connections by the "
                                  "Kestrel Disk Server Edition application.",
                                  0, 0, 600));
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(
      this, wxID_ANY, "If your network uses an HTTP proxy server, enter the proxy information below.", 0, 0, 0));
  bodySizer->AddSpacer(FromDIP(5));

  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
  box->SetMinSize(FromDIP(wxSize(450, -1)));
  wxWindow* boxWindow = box->GetStaticBox();
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  auto label = [&](const char* text) {
    grid->Add(new wxStaticText(boxWindow, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  };
  label("Proxy Server &Type:");
  wxArrayString choices;
  // The labels are added in index order because the selected index itself is later passed to
  // ProxyTypeFromChoice.
  for (int i = 0; i < kProxyChoiceCount; i++) choices.Add(ProxyChoiceLabel(i));
  typeBox = new wxComboBox(boxWindow, wxID_ANY, choices[0], wxDefaultPosition, wxDefaultSize, choices, wxCB_READONLY,
                           wxDefaultValidator, "proxyType");
  typeBox->SetSelection(0);
  MakeOneTabStop(typeBox);
  grid->Add(typeBox, 0, wxEXPAND);
  // An empty third cell: the grid fills three columns from left to right, and without it the next
  // label would land at the end of this row.
  grid->AddSpacer(0);
  label("Proxy &Server:");
  serverText = new wxTextCtrl(boxWindow, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(220, -1)), 0,
                              wxDefaultValidator, "proxyServer");
  grid->Add(serverText, 0, wxEXPAND);
  grid->AddSpacer(0);
  label("Proxy &Username:");
  userNameText =
      new wxTextCtrl(boxWindow, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "proxyUserName");
  grid->Add(userNameText, 0, wxEXPAND);
  grid->Add(new wxStaticText(boxWindow, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  label("Proxy &Password:");
  passwordField = new SecretField(boxWindow, wxID_ANY, wxDefaultSize, "proxyPassword");
  grid->Add(passwordField, 0, wxEXPAND);
  auto* optional = new wxBoxSizer(wxHORIZONTAL);
  optional->Add(new wxStaticText(boxWindow, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  showPasswordCheck = new wxCheckBox(boxWindow, wxID_ANY, "S&how");
  optional->Add(showPasswordCheck, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  grid->Add(optional, 0, wxALIGN_CENTER_VERTICAL);
  box->Add(grid, 1, wxEXPAND | wxALL, FromDIP(5));
  bodySizer->Add(box, 0, wxEXPAND);
  showPasswordCheck->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
    passwordField->Reveal(e.IsChecked());
    Layout();
  });

  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(new wxHyperLink(this, kIdDetailsLink, "Show connection error details", wxEmptyString));
  bodySizer->AddSpacer(FromDIP(5));
  bodySizer->Add(new wxHyperLink(this, wxID_ANY, "Read more about this error and how to correct it...",
                                 U(HelpRedirectURL("connectionhelp"))));
}

bool ProxyConfigurePage::TransferDataToWindow() {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL(wizard->proxyURL.c_str());
  // Without an enabled proxy in the URL the fields keep what they show.
  if (proxy.enabled.value) {
    serverText->ChangeValue(U(proxy.proxyServer.value));
    userNameText->ChangeValue(U(proxy.userName.value));
    passwordField->ChangeValue(U(proxy.password.value));
    typeBox->SetSelection(ProxyChoiceFromType(proxy.proxyType.value));
  }
  return true;
}

bool ProxyConfigurePage::TransferDataFromWindow() {
  ConfigProxyServer proxy("proxyServer");
  proxy.proxyServer.Set(UTF8(serverText->GetValue()));
  proxy.userName.Set(UTF8(userNameText->GetValue()));
  proxy.password.Set(UTF8(passwordField->GetValue()));
  // The server name alone decides whether a proxy is used: with an empty one the proxy is
  // disabled, whatever type, user name or password is entered.
  proxy.enabled.Set(!serverText->GetValue().empty());
  proxy.proxyType.Set(ProxyTypeFromChoice(typeBox->GetSelection()));
  wizard->proxyURL = proxy.GetProxyURL();
  return true;
}

// Puts the wizard's proxy into effect in both places. The monitor's own check gets it before
// Reconfigure, and so has it even if that call throws. An unchanged configuration is not sent, so
// pressing Next again with the same proxy causes no second reconfiguration.
void ProxyConfigurePage::ApplyProxy() {
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  KestrelOnlineCheck::Global().SetProxy(wizard->proxyURL.c_str());
  config->proxyServer.SetProxyURL(wizard->proxyURL.c_str());
  if (config->IsModified()) manager->Reconfigure(std::move(config));
}

void ProxyConfigurePage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  try {
    ApplyProxy();
  } catch (KDException& e) {
    // A configuration that could not be applied is reported but does not end the step: the test
    // below takes the proxy from wizard->proxyURL and can still succeed.
    KDM_REPORT_FAILURE(e, kConfigureFailed);
  }
  // A failed test does not veto; it leaves connected false and the reason in connectionError.
  // After a success connectionError keeps its earlier text.
  wizard->connected = RunNetworkTest(wizard, wizard->connectionError);
  // The service is started only when the test succeeded, and a failed start is the one outcome for
  // which this handler itself vetoes the change.
  if (wizard->connected && !wizard->StartServiceShowingFailure()) event.Veto();
}

void ProxyConfigurePage::OnShowErrorDetails(wxHyperlinkEvent&) {
  auto* dialog = new KDMDebugDialog(this, wxID_ANY, kDetailsTitle, wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  // Show returns at once and the dialog outlives this method, so it is created on the heap and
  // told to destroy itself when closed.
  dialog->destroyOnClose = true;
  if (!wizard->connectionError.IsEmpty()) dialog->textCtrl->AppendText(U(wizard->connectionError));
  dialog->Show();
}
