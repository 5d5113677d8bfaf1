/*
 * Builds a dialog for each question and runs it inside core_.ShowModalDialog, whose result is the
 * button id handed back. Answers that carry data travel through reference parameters: a password
 * or folder is written on OK, while BucketNotFound fills in the missing disk's id and the chosen
 * disk. Where a parent is passed, parent_ is called at that moment, since the main window may come
 * or go between prompts. First-time setup goes through the replaceable firstTimeSetup_, which
 * starts out as RunSetupWizard.
 */
#include "shell/app/MonitorPrompts.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include "foundation/base/KDException.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/credentials/BucketNotFoundDialog.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ServiceNotRunningDialog.h"
#include "monitor/wizard/KDMSetupWizard.h"
#include "monitor/wizard/SetupWizards.h"
#include "net/services/FoundBucketInfo.h"
#include "shell/app/MonitorAppCore.h"

namespace {

// A null text becomes an empty string, so callers may leave a message or title out.
wxString U(const char* text) { return wxString::FromUTF8(text ? text : ""); }

}  // namespace

MonitorPrompts::MonitorPrompts(std::function<wxWindow*()> parent, MonitorAppCore& core, const ConfigProxyServer* proxy)
    : parent_(std::move(parent)), core_(core), proxy_(proxy) {
  // The lambda holds this object's address, so the object must stay where it was made.
  // relayAccount_ is read when the wizard runs, so a source set after construction still counts.
  firstTimeSetup_ = [this](wxWindow* parentWindow, KDManagerProxy& manager, int& restoreBucketID) {
    return RunSetupWizard(parentWindow, manager, restoreBucketID);
  };
}

// The result is ShowModal's id, such as wxID_YES, not the wxYES that the function wxMessageBox
// would return.
int MonitorPrompts::MessageBox(const char* message, const char* title, long style) {
  wxMessageDialog box(parent_(), U(message), U(title), style);
  return core_.ShowModalDialog([&] { return box.ShowModal(); });
}

int MonitorPrompts::ServiceNotRunning(bool relayOffered, const std::function<bool()>& answers) {
  ServiceNotRunningDialog dialog(parent_(), relayOffered, answers);
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

void MonitorPrompts::ShowException(int severity, const KDException& e, const char* message) {
  // The guard wants a callable that gives a button id; wxID_OK only fills that place, as nothing
  // is asked here.
  core_.ShowModalDialog([&] {
    ShowExceptionDialog(severity, e, message, nullptr);
    return wxID_OK;
  });
}

// After Cancel the caller's string keeps what it held, so the returned id must be tested before
// password is used.
int MonitorPrompts::PromptPassword(CStr& password) {
  PasswordPromptDialog dialog(parent_(), wxID_ANY, "Password required to start", wxDefaultPosition, wxSize(430, 250),
                              wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
  const int result = core_.ShowModalDialog([&] { return dialog.ShowModal(); });
  if (result == wxID_OK) password = dialog.GetPassword();
  return result;
}

int MonitorPrompts::PromptConfigurePassword(CStr& password) {
  PasswordPromptDialog dialog(parent_(), wxID_ANY, "Password required to configure", wxDefaultPosition,
                              wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox", false);
  const int result = core_.ShowModalDialog([&] { return dialog.ShowModal(); });
  if (result == wxID_OK) password = dialog.GetPassword();
  return result;
}

// Shows its dialog directly: as a FirstTimeSetup it is called by RunFirstTimeSetup, already inside
// the guard. restoreBucketID is 0 whatever the answer, as after a cancelled wizard.
int MonitorPrompts::StandInFirstTimeSetup(wxWindow* parent, KDManagerProxy&, int& restoreBucketID) {
  restoreBucketID = 0;
  wxDialog dialog(parent, wxID_ANY, "First Time Setup", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "dialog");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(&dialog, wxID_ANY, "Set up Kestrel Disk Server Edition for this service?"), 0, wxALL, 10);
  sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALL | wxALIGN_RIGHT, 10);
  dialog.SetSizerAndFit(sizer);
  dialog.Centre();
  return dialog.ShowModal();
}

// The leading :: below picks the monitor's free function; without it the name would mean the
// member RunFirstTimeSetup, which takes other parameters.
int MonitorPrompts::RunSetupWizard(wxWindow* parent, KDManagerProxy& manager, int& restoreBucketID) {
  WizardRelayAccount account;
  // The source is tested first because calling an empty std::function throws. Without one, or when
  // it answers false, the wizard gets null and not a half-filled account.
  const bool relay = relayAccount_ && relayAccount_(account);
  // Ended because the monitor quits, the wizard removes what it made.
  const FirstTimeSetupResult result =
      ::RunFirstTimeSetup(parent, manager, relay ? &account : nullptr, [this] { return core_.Exiting(); });
  restoreBucketID = result.result == wxID_OK ? result.restoreBucketID : 0;
  return result.result;
}

int MonitorPrompts::RunFirstTimeSetup(KDManagerProxy& manager, int& restoreBucketID) {
  return core_.ShowModalDialog([&] { return firstTimeSetup_(parent_(), manager, restoreBucketID); });
}

// The exception reaches the dialog only when text.showException is set; otherwise the dialog gets
// null even if the caller passed one.
int MonitorPrompts::StartupException(const StartupDialogText& text, const KDException* exception) {
  StartupExceptionDialog dialog(parent_(), text.title, text.message.c_str(), text.restartButton,
                                text.showException ? exception : nullptr, text.helpLinkURL, text.helpLinkLabel,
                                text.retryButton, text.moreInfoLink);
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

int MonitorPrompts::BadBucketPassword(KDManagerProxy& manager, int bucketID) {
  BadBucketPasswordDialog dialog(parent_(), manager, bucketID);
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

int MonitorPrompts::BadSecretKey(const char* message, KDManagerProxy& manager, int bucketID) {
  BadSecretKeyDialog dialog(message, manager, bucketID, parent_());
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

int MonitorPrompts::BadUserAccount(const char* message, KDManagerProxy& manager) {
  const ConfigProxyServer* proxy = proxy_;
  BadUserAccountDialog dialog(
      parent_(), message, manager,
      [proxy](const CStr& domain, const CStr& user, const CStr& password, bool& subAccount, CStr& failure) {
        return VerifyAccountLogin(domain, user, password, subAccount, failure, proxy);
      });
  // The controls are made in a second step, which must come before ShowModal.
  dialog.CreateControls();
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

int MonitorPrompts::PasswordChanged(KDManagerProxy& manager) {
  PasswordChangedDialog dialog(manager);
  return core_.ShowModalDialog([&] { return dialog.ShowModal(); });
}

int MonitorPrompts::BucketNotFound(const char* name, KDManagerProxy& manager, int& missingBucketID,
                                   FoundBucketInfo& selected) {
  DesktopBucketNotFoundDialog dialog(parent_(), CStr(name), manager, missingBucketID);
  // The id goes both ways: the caller's guess goes in, and the disk the dialog settled on comes
  // out. It is taken before the dialog is shown, so it is set for every answer.
  missingBucketID = dialog.MissingID();
  const int result = core_.ShowModalDialog([&] { return dialog.ShowModal(); });
  // Copied while the dialog that holds the choice still exists, whichever button was pressed. With
  // nothing chosen, selected stays as the caller made it, which StartupErrorHandler notices by the
  // empty fileName.
  if (const FoundBucketInfo* chosen = dialog.GetSelectedBucket()) {
    selected.fileName = chosen->fileName;
    selected.type = chosen->type;
    selected.accountType = chosen->accountType;
    selected.accessKey = chosen->accessKey;
    selected.access = chosen->access;
  }
  return result;
}

int MonitorPrompts::ChooseServiceFolder(KDManagerProxy&, const char* title, const char* prompt, CStr& path) {
  // A folder of the service's computer, typed; the service checks it.
  wxTextEntryDialog dialog(parent_(), U(prompt), U(title), "", wxOK | wxCANCEL | wxCENTRE);
  dialog.SetName("dialogBox");
  const int result = core_.ShowModalDialog([&] { return dialog.ShowModal(); });
  // The path goes back as typed, even when empty; StartupErrorHandler adds the final slash.
  if (result == wxID_OK) path = CStr(dialog.GetValue().utf8_string().c_str());
  return result;
}
