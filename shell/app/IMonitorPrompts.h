// Every question and message the application object puts to the user, behind one small
// interface: the wx windows answer them on screen (MonitorAppWindows), tests answer them
// from a script. Results are the toolkit's standard ids (wxID_OK, wxID_CANCEL, wxID_YES,
// wxID_NO, wxID_RETRY, wxID_CLEAR, wxID_SETUP, wxID_RESET, wxID_EXIT). User-interface
// thread.
#pragma once

#include <functional>

#include "foundation/base/CStr.h"

class FoundBucketInfo;
class KDException;
class KDManagerProxy;

// What a start-up error dialog shows.
struct StartupDialogText {
  const char* title = "";
  CStr message;
  bool restartButton = false;
  bool showException = true;
  const char* helpLinkURL = nullptr;
  const char* helpLinkLabel = nullptr;
  bool retryButton = false;
  bool moreInfoLink = false;
};

class IMonitorPrompts {
 public:
  virtual ~IMonitorPrompts() = default;

  // A message box; style holds wx's button and icon flags (wxOK, wxYES_NO, wxICON_ERROR...).
  virtual int MessageBox(const char* message, const char* title, long style) = 0;
  // The modal error dialog of a failure (ShowExceptionDialog).
  virtual void ShowException(int severity, const KDException& e, const char* message) = 0;
  // "Password required to start" with "Clear...": wxID_OK with the password filled,
  // wxID_CANCEL, or wxID_CLEAR (the user agreed to clear the settings).
  virtual int PromptPassword(CStr& password) = 0;
  // "Password required to configure" (no "Clear..."): wxID_OK with the password filled,
  // or wxID_CANCEL.
  virtual int PromptConfigurePassword(CStr& password) = 0;
  // The first-time setup wizard: wxID_OK or wxID_CANCEL. restoreBucketID: the online disk
  // whose backup the user chose to restore afterwards (0: none).
  virtual int RunFirstTimeSetup(KDManagerProxy& manager, int& restoreBucketID) = 0;

  // The start-up error dialogs. exception may be null.
  virtual int StartupException(const StartupDialogText& text, const KDException* exception) = 0;
  virtual int BadBucketPassword(KDManagerProxy& manager, int bucketID) = 0;
  virtual int BadSecretKey(const char* message, KDManagerProxy& manager, int bucketID) = 0;
  virtual int BadUserAccount(const char* message, KDManagerProxy& manager) = 0;
  virtual int PasswordChanged(KDManagerProxy& manager) = 0;
  // The missing online disk: wxID_CANCEL, wxID_SETUP, wxID_YES ("Remove"), wxID_RESET
  // ("Apply", selected filled), or wxID_EXIT (no configured disk of that name).
  // missingBucketID receives the id of the configured disk the dialog stands for.
  virtual int BucketNotFound(const char* name, KDManagerProxy& manager, int& missingBucketID,
                             FoundBucketInfo& selected) = 0;
  // This computer's service is installed but does not answer: "Service Not Running" with
  // the command that starts it. answers is asked once a second while it shows; when it
  // says true the question ends as if "Retry" was chosen. wxID_RETRY, wxID_NO ("Connect
  // to Another Computer...", only when relayOffered) or wxID_CANCEL (exit).
  virtual int ServiceNotRunning(bool relayOffered, const std::function<bool()>& answers) = 0;
  // A folder of the service's computer: wxID_OK with path filled, else the cancel id.
  virtual int ChooseServiceFolder(KDManagerProxy& manager, const char* title, const char* prompt, CStr& path) = 0;
};
