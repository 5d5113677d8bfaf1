// The first-time setup wizard's page after a failed connection test: explains the likely
// causes and takes a proxy server. Next applies the proxy to the service's configuration
// and to the monitor's own reachability checker and tests the connection again; the flow
// brings the page back while the test keeps failing. The page never vetoes.
// User-interface thread.
#pragma once

#include <wx/hyperlink.h>

#include "monitor/wizard/KDMSetupWizard.h"

class SecretField;
class wxCheckBox;
class wxComboBox;
class wxTextCtrl;

class ProxyConfigurePage : public KDMSetupWizardPage {
 public:
  static constexpr char kTitle[] = "No Internet Connection Detected";
  static constexpr int kIdDetailsLink = 10080;
  static constexpr char kDetailsTitle[] = "Connection Test Failed";
  static constexpr char kConfigureFailed[] = "Error configuring proxy settings";

  ProxyConfigurePage(KDMSetupWizard* wizard, IKDManager* manager);

  int GetPageId() const override { return kProxyConfigurePage; }
  wxString GetTitle() const override { return kTitle; }
  wxBitmap GetPageBitmap() const override;
  void CreateControls() override;
  // The controls from the wizard's proxyURL (only when it names a proxy).
  bool TransferDataToWindow() override;
  // The wizard's proxyURL from the controls; "" when the server field is empty.
  bool TransferDataFromWindow() override;

  wxComboBox* typeBox = nullptr;
  wxTextCtrl* serverText = nullptr;
  wxTextCtrl* userNameText = nullptr;
  SecretField* passwordField = nullptr;
  wxCheckBox* showPasswordCheck = nullptr;

 private:
  void OnPageChanging(wxWizardEvent& event);
  void OnShowErrorDetails(wxHyperlinkEvent& event);
  // Gives the proxy to the reachability checker and the service (when it changes there).
  void ApplyProxy();

  wxDECLARE_EVENT_TABLE();
};
