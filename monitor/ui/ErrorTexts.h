// The texts of the monitor's error dialogs, without windows: the fixed sentences for
// failures of the link to the service, the detail line, the title by severity, the
// start-up error dialog's buttons and its help address. Any thread may call these.
#pragma once

#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

// Severity of an error dialog.
constexpr int kSeverityInfo = 0;
constexpr int kSeverityWarning = 1;
constexpr int kSeverityError = 2;

// "Kestrel Disk Server Edition Info", "... Warning", "... Error"; "" for other values.
CStr ErrorDialogTitle(int severity);

// The caller's sentence, or the fixed sentence of a link failure (109, 110, 134).
CStr ErrorDialogMessage(const KDException& e, const char* message);

// The line under the sentence: the exception's message, then the storage server's
// message on a line of its own; the caller's detail when the exception has no message.
// Identifiers and codes ("xHTTPBadResult", "NoSuchBucket") stay in the report.
CStr ErrorDialogDetail(const KDException& e, const char* detail);

// Everything ShowExceptionDialog shows.
struct ErrorDialogTexts {
  CStr title;
  CStr message;
  CStr detail;
  CStr report;  // the exception report of the foundation, for the "Details" box
};
ErrorDialogTexts MakeErrorDialogTexts(int severity, const KDException& e, const char* message, const char* detail);

// The text of the error panel's "Details" box: the message, a blank line, the report.
CStr ErrorDetailsText(const char* message, const char* report);

// The maker's help page for a key ("urlindex"), on the web-services host of the settings.
CStr HelpPageURL(const char* urlIndex);
// The maker's help-link redirect page ("/redir.ashx") for a key ("urlindex"), on the
// web-services host of the settings.
CStr HelpRedirectURL(const char* urlIndex);
// The start-up error dialog's "more information" address: the help page for the storage
// server's error code, or for the exception's identifier when the server sent none.
CStr MoreInformationURL(const KDException& e);

// The buttons of the start-up error dialog, in their order left to right: the choices
// that keep the monitor going first (the first is the default), "Exit" last.
struct StartupDialogButton {
  int id;  // the toolkit's standard id the dialog ends with
  const char* label;
};
std::vector<StartupDialogButton> StartupDialogButtons(bool showRetry, bool showRestartSetup);

// Title and texts of the start-up error dialog.
constexpr char kStartupDialogTitle[] = "Error during Kestrel Disk Server Edition startup";
constexpr char kMoreInformationLabel[] = "Click here for more information about this error";
constexpr char kDetailedInformationLabel[] = "Click here for detailed error information";
constexpr char kStartupDetailsTitle[] = "Error Details";
constexpr char kStartupDetailsMessage[] = "Startup error details";
// Window id of the detailed-information link.
constexpr int kIdStartupErrorDetails = 10080;
