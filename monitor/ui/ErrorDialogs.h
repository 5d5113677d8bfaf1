// The one way a monitor window shows a failure (ShowExceptionDialog, ShowErrorDialog),
// and the dialog with which the application reports a failure of its start-up.
// User-interface thread; callers on other threads hand the exception over first.
#pragma once

#include <wx/dialog.h>
#include <wx/hyperlink.h>

#include "foundation/base/KDException.h"

// A modal error dialog for the exception; returns when the user closed it. message is
// the caller's sentence; detail (may be null) is used only when the exception carries no
// message. Texts UTF-8.
void ShowExceptionDialog(int severity, const KDException& e, const char* message, const char* detail);

// A modal dialog holding one error panel (KDMErrorPanel); report and helpLink may be
// null. Texts UTF-8.
void ShowErrorDialog(wxWindow* parent, const char* title, const char* message, const char* detail, const char* report,
                     const char* helpLink, int severity);
// The dialog ShowErrorDialog shows, fitted and centred, not yet shown (the caller owns it).
wxDialog* MakeErrorDialog(wxWindow* parent, const char* title, const char* message, const char* detail,
                          const char* report, const char* helpLink, int severity);

// Reports a start-up failure and offers "Retry" (wxID_RETRY) and "Restart First Time
// Setup" (wxID_OK), as asked, then "Exit" (wxID_CANCEL); the first is the default. The exception is not owned and must
// outlive the dialog; with one, links lead to more information and to the details.
class StartupExceptionDialog : public wxDialog {
 public:
  StartupExceptionDialog(wxWindow* parent, const char* title, const char* message, bool showRestartSetup,
                         const KDException* exception, const char* helpLinkURL, const char* helpLinkLabel,
                         bool showRetry, bool showMoreInfoLink);

 private:
  void OnRetry(wxCommandEvent& event);
  void OnErrorDetailsClick(wxHyperlinkEvent& event);

  const KDException* exception_;
};
