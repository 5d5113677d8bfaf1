/*
 * Edits the connection settings of the dialog's working copy and offers two live tests of them.
 * Loading fills the controls from the configuration and storing writes them all back; both
 * translate between the proxy list's positions and the stored proxy types. Ticking Service Net
 * runs its test at once on the interface thread, behind a progress dialog, and a failure unticks
 * the box. "Verify" stores the typed values first, then tests the resulting proxy URL on the
 * worker thread, which hands back a function that shows the outcome.
 */
#include "monitor/configure/NetworkSettingsPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/ProxyFields.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// The buffer from utf8_str() is temporary, so its bytes are copied into a string before it goes.
std::string Utf8(const wxTextCtrl* field) { return std::string(field->GetValue().utf8_str()); }

}  // namespace

NetworkSettingsPanel::NetworkSettingsPanel(const ConfigurePanelContext& context)
    : SettingsPanel(context), verifier_(std::make_unique<WindowWorker>(*this)) {
  CreateControls();
}

void NetworkSettingsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxSizer* body = CurrentSizer();

  largeWindows_ = new wxCheckBox(this, wxID_ANY, "Opt&imize performance for high bandwidth connection");
  body->Add(largeWindows_);
  body->AddSpacer(FromDIP(3));
  AddWrappedText(this, body,
                 "This option, which enables large TCP window sizes, may increase performance if your upstream "
                 "bandwidth is greater than 2mbps. You should not enable it on slower connections as it may reduce "
                 "performance.",
                 440);
  body->AddSpacer(FromDIP(12));

  // This box has an id of its own because its handler is bound by id; the large-windows box above
  // has no handler and needs none.
  serviceNet_ = new wxCheckBox(this, kIdServiceNet, "Use &Service Net for connection to Cloud Files");
  body->Add(serviceNet_);
  body->AddSpacer(FromDIP(3));
  AddWrappedText(this, body,
                 "Customers located in Rackspace datacenters with access to Service Net can connect to Cloud Files "
                 "via Service Net instead of their public network interface.",
                 440);
  body->AddSpacer(FromDIP(12));

  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
  wxWindow* boxWindow = box->GetStaticBox();
  // The check box sits beside proxyPanel_, not inside it: disabling the panel greys the fields and
  // "Verify" but leaves this box usable to turn the proxy on again.
  proxyEnabled_ = new wxCheckBox(boxWindow, kIdProxyEnabled, "Connect using a &proxy server");
  box->Add(proxyEnabled_, 0, wxALL, FromDIP(5));
  proxyPanel_ = new wxPanel(boxWindow, wxID_ANY);
  // Three columns: label, field, then a note or button. Cells fill in order, so a row with nothing
  // in its third column adds an empty spacer; without it the next row's label would move up into
  // that cell. Four rows make 12 cells.
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);

  grid->Add(new wxStaticText(proxyPanel_, wxID_ANY, "Proxy Server &Type:"), 0, wxALIGN_CENTER_VERTICAL);
  wxArrayString types;
  // The position in the list is the choice number, which ProxyChoiceFromType and
  // ProxyTypeFromChoice translate on loading and storing.
  for (int i = 0; i < kProxyChoiceCount; i++) types.Add(ProxyChoiceLabel(i));
  proxyType_ = new wxChoice(proxyPanel_, wxID_ANY, wxDefaultPosition, wxDefaultSize, types);
  // A selection exists from the start, so GetSelection() does not answer wxNOT_FOUND if the values
  // are stored before any were loaded.
  proxyType_->SetSelection(0);
  grid->Add(proxyType_, 0);
  grid->AddSpacer(0);

  grid->Add(new wxStaticText(proxyPanel_, wxID_ANY, "&Hostname or IP:"), 0, wxALIGN_CENTER_VERTICAL);
  host_ = new wxTextCtrl(proxyPanel_, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(150, -1)));
  grid->Add(host_, 1, wxEXPAND);
  grid->Add(new wxStaticText(proxyPanel_, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);

  grid->Add(new wxStaticText(proxyPanel_, wxID_ANY, "Proxy &Username:"), 0, wxALIGN_CENTER_VERTICAL);
  user_ = new wxTextCtrl(proxyPanel_, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(150, -1)));
  grid->Add(user_, 1, wxEXPAND);
  grid->AddSpacer(0);

  grid->Add(new wxStaticText(proxyPanel_, wxID_ANY, "Proxy Pass&word:"), 0, wxALIGN_CENTER_VERTICAL);
  password_ = new wxTextCtrl(proxyPanel_, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(150, -1)), wxTE_PASSWORD);
  grid->Add(password_, 1, wxEXPAND);
  verify_ = new wxButton(proxyPanel_, kIdVerifyProxy, "&Verify");
  grid->Add(verify_, 0, wxALIGN_CENTER_VERTICAL);

  proxyPanel_->SetSizer(grid);
  box->Add(proxyPanel_, 0, wxEXPAND | wxALL, FromDIP(5));
  body->Add(box, 0, wxEXPAND);

  // Command events travel up from the group box and the inner panel to this window, so binding
  // here by id catches them.
  Bind(wxEVT_CHECKBOX, &NetworkSettingsPanel::OnProxyEnabled, this, kIdProxyEnabled);
  Bind(wxEVT_CHECKBOX, &NetworkSettingsPanel::OnServiceNet, this, kIdServiceNet);
  Bind(wxEVT_BUTTON, &NetworkSettingsPanel::OnVerify, this, kIdVerifyProxy);
}

// Setting a check box from code sends no event. Loading a ticked Service Net box therefore starts
// no connection test, and the proxy fields must be enabled or greyed here explicitly.
bool NetworkSettingsPanel::TransferDataToWindow() {
  const GlobalConfig& config = Config();
  largeWindows_->SetValue(config.largeWindows.value);
  serviceNet_->SetValue(config.useServiceNet.value);
  proxyEnabled_->SetValue(config.proxyServer.enabled.value);
  host_->ChangeValue(wxString::FromUTF8(config.proxyServer.proxyServer.value.c_str()));
  user_->ChangeValue(wxString::FromUTF8(config.proxyServer.userName.value.c_str()));
  password_->ChangeValue(wxString::FromUTF8(config.proxyServer.password.value.c_str()));
  // Each choice stands for its own proxy type: the list's order is not the numbering.
  proxyType_->SetSelection(ProxyChoiceFromType(config.proxyServer.proxyType.value));
  proxyPanel_->Enable(proxyEnabled_->GetValue());
  return true;
}

// SSL has no control on this panel and is switched on whenever the panel is stored. The proxy
// fields are stored even while greyed, so turning the proxy off keeps its host, user and password.
bool NetworkSettingsPanel::TransferDataFromWindow() {
  GlobalConfig& config = Config();
  config.useSSL.Set(true);
  config.largeWindows.Set(largeWindows_->GetValue());
  config.useServiceNet.Set(serviceNet_->GetValue());
  config.proxyServer.enabled.Set(proxyEnabled_->GetValue());
  config.proxyServer.proxyServer.Set(Utf8(host_).c_str());
  config.proxyServer.userName.Set(Utf8(user_).c_str());
  config.proxyServer.password.Set(Utf8(password_).c_str());
  config.proxyServer.proxyType.Set(ProxyTypeFromChoice(proxyType_->GetSelection()));
  return true;
}

void NetworkSettingsPanel::OnProxyEnabled(wxCommandEvent&) { proxyPanel_->Enable(proxyEnabled_->GetValue()); }

// The test call returns its answer directly, so the window waits for it; unticking the box needs
// no test.
void NetworkSettingsPanel::OnServiceNet(wxCommandEvent&) {
  if (!serviceNet_->GetValue()) return;
  auto progress = std::make_unique<wxProgressDialog>("Checking Service Net Connection",
                                                     "Checking your connection to Service Net...", 100, nullptr,
                                                     wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  progress->Update(50);
  const bool working = Manager().TestServiceNetConnection();
  // Reaching the maximum of 100 hides the progress dialog (wxPD_AUTO_HIDE), so it is out of the
  // way before an error box opens.
  progress->Update(100);
  if (!working) {
    wxMessageDialog box(this,
                        "Unable to verify a working Service Net connection. Please note that Rackspace Managed "
                        "customers may request connection to Service Net from their Account Manager.",
                        "Service Net Connection Test Failed", wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    serviceNet_->SetValue(false);
  }
}

void NetworkSettingsPanel::OnVerify(wxCommandEvent&) {
  if (verifier_->Busy()) return;
  // GetProxyURL reads the working copy, not the controls, so the fields go there first. This
  // stores the whole panel, not just the proxy.
  TransferDataFromWindow();
  const CStr proxy = Config().proxyServer.GetProxyURL();
  verify_->Disable();
  // The work gets its own copy of the URL and touches neither the configuration nor the controls
  // while it runs; whatever needs the window waits in the function it returns.
  verifier_->StartWork([this, proxy](const std::function<bool()>& stopped) -> WindowWorker::Then {
    KDException* failure = nullptr;
    const bool ok = KestrelOnlineCheck::TestConnection(proxy.c_str(), &failure, stopped);
    // Takes ownership of the reported exception, if there is one. Its summary is copied into
    // details now, because the exception is deleted when this function ends, before the message is
    // shown.
    std::unique_ptr<KDException> owned(failure);
    const std::string details = owned ? FormatExceptionSummary(*owned).c_str() : "";
    return [this, ok, details] {
      // Enabled again before the message box opens, on success and failure alike.
      verify_->Enable();
      if (ok) {
        wxMessageDialog box(this, "Your proxy settings appear to be working correctly.", "Online Check Successful",
                            wxOK | wxICON_INFORMATION | wxCENTRE);
        box.ShowModal();
        return;
      }
      const std::string text =
          "Sorry, we were not able to connect to the Internet with your current proxy settings.\nAdditional "
          "details: " +
          details;
      wxMessageDialog box(this, wxString::FromUTF8(text.c_str()), "Online Check Failed",
                          wxOK | wxICON_ERROR | wxCENTRE);
      box.ShowModal();
    };
  });
}
