// "Network Settings": large TCP windows, Service Net (tested by the service when ticked)
// and the proxy server, with "Verify" testing the typed proxy from this computer.
// User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxTextCtrl;

class NetworkSettingsPanel : public SettingsPanel {
 public:
  explicit NetworkSettingsPanel(const ConfigurePanelContext& context);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // For tests.
  wxCheckBox* LargeWindowsBox() const { return largeWindows_; }
  wxCheckBox* ServiceNetBox() const { return serviceNet_; }
  wxCheckBox* ProxyBox() const { return proxyEnabled_; }
  wxPanel* ProxyPanel() const { return proxyPanel_; }
  wxChoice* ProxyTypeChoice() const { return proxyType_; }
  wxTextCtrl* HostField() const { return host_; }
  wxTextCtrl* UserField() const { return user_; }
  wxTextCtrl* PasswordField() const { return password_; }
  wxButton* VerifyButton() const { return verify_; }

  void OnProxyEnabled(wxCommandEvent& event);
  void OnServiceNet(wxCommandEvent& event);
  void OnVerify(wxCommandEvent& event);

 protected:
  void CreateControls() override;

 private:
  wxCheckBox* largeWindows_ = nullptr;
  wxCheckBox* serviceNet_ = nullptr;
  wxCheckBox* proxyEnabled_ = nullptr;
  wxPanel* proxyPanel_ = nullptr;
  wxChoice* proxyType_ = nullptr;
  wxTextCtrl* host_ = nullptr;
  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxButton* verify_ = nullptr;
};

constexpr int kIdProxyEnabled = 10521;
constexpr int kIdServiceNet = 10522;
constexpr int kIdVerifyProxy = 10523;
