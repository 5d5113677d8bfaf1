// The application's questions on screen: message boxes, the error dialogs, the start-up
// password prompt, the credential and missing-disk dialogs and the first-time setup.
// Each is parented to the main window when one exists and runs through the modal guard.
// User-interface thread.
#pragma once

#include <functional>

#include "shell/app/IMonitorPrompts.h"

class ConfigProxyServer;
class MonitorAppCore;
class wxWindow;
struct WizardRelayAccount;

class MonitorPrompts : public IMonitorPrompts {
 public:
  // The first-time setup wizard: wxID_OK or wxID_CANCEL; restoreBucketID as in
  // IMonitorPrompts::RunFirstTimeSetup.
  using FirstTimeSetup = std::function<int(wxWindow* parent, KDManagerProxy& manager, int& restoreBucketID)>;

  // Fills the relay login and answers true when the application holds a relay
  // connection; false otherwise.
  using RelayAccountSource = std::function<bool(WizardRelayAccount& account)>;

  // parent: the main window or null; core: the modal guard.
  MonitorPrompts(std::function<wxWindow*()> parent, MonitorAppCore& core, const ConfigProxyServer* proxy);

  // Replaces the first-time setup wizard (by default the monitor's own, RunFirstTimeSetup).
  void SetFirstTimeSetup(FirstTimeSetup setup) { firstTimeSetup_ = std::move(setup); }
  // Where the first-time setup wizard reads the relay login (none: no relay).
  void SetRelayAccountSource(RelayAccountSource source) { relayAccount_ = std::move(source); }

  int MessageBox(const char* message, const char* title, long style) override;
  int ServiceNotRunning(bool relayOffered, const std::function<bool()>& answers) override;
  void ShowException(int severity, const KDException& e, const char* message) override;
  int PromptPassword(CStr& password) override;
  int PromptConfigurePassword(CStr& password) override;
  int RunFirstTimeSetup(KDManagerProxy& manager, int& restoreBucketID) override;
  int StartupException(const StartupDialogText& text, const KDException* exception) override;
  int BadBucketPassword(KDManagerProxy& manager, int bucketID) override;
  int BadSecretKey(const char* message, KDManagerProxy& manager, int bucketID) override;
  int BadUserAccount(const char* message, KDManagerProxy& manager) override;
  int PasswordChanged(KDManagerProxy& manager) override;
  int BucketNotFound(const char* name, KDManagerProxy& manager, int& missingBucketID,
                     FoundBucketInfo& selected) override;
  int ChooseServiceFolder(KDManagerProxy& manager, const char* title, const char* prompt, CStr& path) override;

  // The stand-in first-time setup: "First Time Setup" with OK and Cancel.
  static int StandInFirstTimeSetup(wxWindow* parent, KDManagerProxy& manager, int& restoreBucketID);
  // The first-time setup wizard of the monitor, with the relay login when there is one.
  int RunSetupWizard(wxWindow* parent, KDManagerProxy& manager, int& restoreBucketID);

 private:
  std::function<wxWindow*()> parent_;
  MonitorAppCore& core_;
  const ConfigProxyServer* proxy_;
  FirstTimeSetup firstTimeSetup_;
  RelayAccountSource relayAccount_;
};
