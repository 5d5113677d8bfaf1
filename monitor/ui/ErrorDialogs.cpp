/*
 * Builds and runs the error windows. ShowExceptionDialog turns an exception into texts, and
 * ShowErrorDialog makes a window from such texts, runs it modally and destroys it.
 * StartupExceptionDialog stands apart: it lays out its own links and buttons according to the
 * constructor's arguments, and gives the choice to retry back as its return code.
 */
#include "monitor/ui/ErrorDialogs.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>

#include "foundation/port/KDExceptionReport.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/wxHyperLink.h"

// The caller must show the window and later call Destroy on it. The size is scaled with the static
// FromDIP and the parent, since the dialog does not exist yet at that point.
wxDialog* MakeErrorDialog(wxWindow* parent, const char* title, const char* message, const char* detail,
                          const char* report, const char* helpLink, int severity) {
  auto* dialog = new wxDialog(parent, wxID_ANY, wxString::FromUTF8(title ? title : ""), wxDefaultPosition,
                              wxWindow::FromDIP(wxSize(400, 300), parent), wxDEFAULT_DIALOG_STYLE, "dialog");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new KDMErrorPanel(dialog, wxID_ANY, message, detail, report, helpLink, severity), 1, wxEXPAND);
  dialog->SetSizerAndFit(sizer);
  dialog->Centre(wxBOTH);
  return dialog;
}

void ShowErrorDialog(wxWindow* parent, const char* title, const char* message, const char* detail, const char* report,
                     const char* helpLink, int severity) {
  wxDialog* dialog = MakeErrorDialog(parent, title, message, detail, report, helpLink, severity);
  dialog->ShowModal();
  // Destroy is used in place of delete so that the toolkit can first finish events still waiting
  // for the window.
  dialog->Destroy();
}

void ShowExceptionDialog(int severity, const KDException& e, const char* message, const char* detail) {
  const ErrorDialogTexts texts = MakeErrorDialogTexts(severity, e, message, detail);
  // The pointers refer to the local texts, which outlive the window because the call returns only
  // after it has closed.
  ShowErrorDialog(nullptr, texts.title.c_str(), texts.message.c_str(), texts.detail.c_str(), texts.report.c_str(),
                  nullptr, severity);
}

StartupExceptionDialog::StartupExceptionDialog(wxWindow* parent, const char* title, const char* message,
                                               bool showRestartSetup, const KDException* exception,
                                               const char* helpLinkURL, const char* helpLinkLabel, bool showRetry,
                                               bool showMoreInfoLink)
    : wxDialog(parent, wxID_ANY, kStartupDialogTitle, wxDefaultPosition, wxWindow::FromDIP(wxSize(500, 300), parent),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      exception_(exception) {
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(CreateStaticText(this, wxID_ANY, title, 15, wxFONTWEIGHT_BOLD, 0));
  inner->AddSpacer(FromDIP(10));
  inner->Add(CreateStaticText(this, wxID_ANY, message, 0, 0, 475));
  inner->AddSpacer(FromDIP(10));
  // A null URL leaves out the link together with its spacing. Without a label the URL itself is
  // shown.
  if (helpLinkURL) {
    const wxString url = wxString::FromUTF8(helpLinkURL);
    inner->Add(new wxHyperLink(this, wxID_ANY, helpLinkLabel ? wxString::FromUTF8(helpLinkLabel) : url, url));
    inner->AddSpacer(FromDIP(10));
  }
  // Without an exception both links are left out, even when showMoreInfoLink is true.
  if (exception) {
    if (showMoreInfoLink) {
      inner->Add(new wxHyperLink(this, wxID_ANY, kMoreInformationLabel,
                                 wxString::FromUTF8(MoreInformationURL(*exception).c_str())));
      inner->AddSpacer(FromDIP(20));
    }
    // Has no address of its own: the fixed id leads the click to OnErrorDetailsClick, bound at the
    // end of the constructor.
    inner->Add(new wxHyperLink(this, kIdStartupErrorDetails, kDetailedInformationLabel, ""));
  }
  inner->AddSpacer(FromDIP(20));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  bool first = true;
  // The order of this list matters, because its first entry becomes the default button, takes the
  // focus and gets no left margin.
  for (const StartupDialogButton& b : StartupDialogButtons(showRetry, showRestartSetup)) {
    auto* button = new wxButton(this, b.id, b.label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
    row->Add(button, 0, first ? 0 : wxLEFT, first ? 0 : 5);
    if (first) {
      button->SetDefault();  // the safe choice: Enter takes it
      button->SetFocus();
    }
    first = false;
  }
  inner->Add(row, 0, wxALIGN_CENTER_HORIZONTAL);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(inner, 1, wxALL | wxALIGN_CENTER, FromDIP(10));
  sizer->SetMinSize(FromDIP(wxSize(500, -1)));
  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  // Both handlers are bound by id, so the other buttons and links do not reach them.
  Bind(wxEVT_BUTTON, &StartupExceptionDialog::OnRetry, this, wxID_RETRY);
  Bind(wxEVT_HYPERLINK, &StartupExceptionDialog::OnErrorDetailsClick, this, kIdStartupErrorDetails);
}

// Ends the modal run with retry (a modeless dialog hides with retry as its return code).
void StartupExceptionDialog::OnRetry(wxCommandEvent&) {
  // EndDialog only hides a modeless dialog, without storing the code, so the code has to be set
  // separately.
  SetReturnCode(wxID_RETRY);
  EndDialog(wxID_RETRY);
}

void StartupExceptionDialog::OnErrorDetailsClick(wxHyperlinkEvent&) {
  // The exception is kept as a pointer, not copied, and is read only at the click. The caller must
  // keep it alive for as long as the dialog is.
  if (!exception_) return;
  KDMDebugDialog::ShowText(this, kStartupDetailsTitle,
                           FormatExceptionReport(0, exception_, kStartupDetailsMessage).c_str());
}
