// "Network Settings": large TCP windows, Service Net (tested by the service when ticked)
// and the proxy server, with "Verify" testing the typed proxy from this computer on a
// thread of the panel's own (the window goes on; the answer comes as a message box).
// User-interface thread.
#pragma once

#include <memory>

#include "monitor/configure/KDMConfigurePanel.h"
#include "monitor/ui/WindowWorker.h"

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
  // A "Verify" under way.
  bool Verifying() const { return verifier_->Busy(); }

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
  std::unique_ptr<WindowWorker> verifier_;  // stopped and joined when the panel goes
};

constexpr int kIdProxyEnabled = 10521;
constexpr int kIdServiceNet = 10522;
constexpr int kIdVerifyProxy = 10523;
