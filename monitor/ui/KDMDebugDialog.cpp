/*
 * Shows read-only text in a resizable window with buttons to copy and clear it and a switch for
 * verbose logging, and fills a separate about dialog. The buttons' handlers work on textCtrl, the
 * log file and the setDebugLevel callback. The destroyOnClose flag decides whether a close event
 * ends the window or only hides it for later use; ShowText sets it for its temporary windows.
 */
#include "monitor/ui/KDMDebugDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/wxHyperLink.h"
#include "net/http/KestrelHosts.h"

KDMDebugDialog::KDMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name), setDebugLevel([](int level) { SetDebugLevel(level); }) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  textCtrl = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY,
                            wxDefaultValidator, "text");
  sizer->Add(textCtrl, 100, wxEXPAND | wxALL, FromDIP(15));
  auto* row = new wxFlexGridSizer(1, 4, FromDIP(wxSize(10, 10)));
  // Columns count from zero: the third, which holds the verbose box, takes the spare width and so
  // pushes the last button to the right edge.
  row->AddGrowableCol(2, 100);
  row->Add(new wxButton(this, kIdDebugCopy, "Co&py to Clipboard", wxDefaultPosition, wxDefaultSize, 0,
                        wxDefaultValidator, "button"));
  clearButton =
      new wxButton(this, kIdDebugClear, "C&lear", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  row->Add(clearButton, 0, wxALIGN_RIGHT);
  verboseCheck = new wxCheckBox(this, kIdDebugVerbose, "&Verbose logging", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "check");
  // In a cell of its own with a spacer, so the column still grows while the box is hidden.
  auto* verboseCell = new wxBoxSizer(wxHORIZONTAL);
  verboseCell->Add(verboseCheck, 0, wxALIGN_CENTER_VERTICAL);
  verboseCell->AddSpacer(0);
  row->Add(verboseCell, 0, wxALIGN_CENTER_VERTICAL | wxEXPAND);
  row->Add(new wxButton(this, wxID_OK, "&Close", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button"), 0,
           wxALIGN_RIGHT);
  sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(15));
  // Hidden only after they have joined the sizer, so their places are kept. A sizer gives hidden
  // controls no room, so an owner that shows them needs a new layout unless the window is resized
  // afterwards.
  verboseCheck->Hide();
  clearButton->Hide();
  SetSizer(sizer);
  SetMinSize(FromDIP(wxSize(490, 175)));
  Centre();
  Bind(wxEVT_CLOSE_WINDOW, &KDMDebugDialog::OnClose, this);
  Bind(wxEVT_BUTTON, &KDMDebugDialog::OnCopy, this, kIdDebugCopy);
  Bind(wxEVT_BUTTON, &KDMDebugDialog::OnClear, this, kIdDebugClear);
  Bind(wxEVT_CHECKBOX, &KDMDebugDialog::OnVerbose, this, kIdDebugVerbose);
}

// The dialog must live on the heap, since it deletes itself through Destroy. The caller does not
// own the returned pointer and must not use it once the window has been closed or its parent
// destroyed.
KDMDebugDialog* KDMDebugDialog::ShowText(wxWindow* parent, const wxString& title, const char* text) {
  auto* dialog = new KDMDebugDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  dialog->destroyOnClose = true;
  dialog->textCtrl->SetValue(wxString::FromUTF8(text ? text : ""));
  dialog->Show();
  return dialog;
}

void KDMDebugDialog::OnClose(wxCloseEvent&) {
  if (destroyOnClose) {
    // Destroy puts off the deletion of a top-level window until pending events are done, so this
    // handler can still return normally; a plain delete here would not allow that.
    Destroy();
  } else {
    // The object and its text survive, so the owner can show the same window again.
    Hide();
  }
}

void CopyTextToClipboard(const wxString& text) {
  if (wxTheClipboard->Open()) {
    // The clipboard takes ownership of the data object, so it is not deleted here. The data must
    // be set between Open and Close, and leaving out Close would keep the clipboard locked to
    // other programs.
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
  } else {
    wxMessageBox("Failed to open clipboard", "Clipboard Error", wxOK | wxICON_ERROR);
  }
}

void KDMDebugDialog::OnCopy(wxCommandEvent&) { CopyTextToClipboard(textCtrl->GetValue()); }

void KDMDebugDialog::OnVerbose(wxCommandEvent&) {
  // An owner may leave the callback empty, and the toggle then does nothing; calling an empty
  // std::function would throw.
  if (setDebugLevel) setDebugLevel(verboseCheck->IsChecked() ? 5 : 3);
}

void KDMDebugDialog::OnClear(wxCommandEvent&) {
  // wxMessageBox answers with the flag wxOK, not with the id wxID_OK, so the comparison has to use
  // the flag.
  if (wxMessageBox("This will clear all debug log messages.", "Clear Debug Log", wxOK | wxCANCEL, this) != wxOK) return;
  const CStr path = GetMonitorLogPath();
  // With an empty path no deletion is tried, but the window's text is still cleared.
  if (!path.IsEmpty()) RemoveFile(path.c_str());
  textCtrl->Clear();
}

// Only builds the contents; showing the dialog is left to the caller. The controls become children
// of the dialog, which deletes them with itself.
void ShowAboutBox(wxDialog* dialog) {
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(new wxStaticBitmap(dialog, wxID_ANY, wxBitmap(LoadEmbeddedImage(kImageLogo)), wxDefaultPosition,
                                wxDefaultSize, 0, "staticBitmap"),
             0, wxALIGN_CENTER | wxALL, dialog->FromDIP(5));
  inner->Add(new wxStaticText(dialog, wxID_ANY, kAboutProductName), 0, wxALIGN_CENTER | wxALL, dialog->FromDIP(5));
  inner->Add(new wxStaticText(dialog, wxID_ANY, wxString("Version: ") + kAboutVersion), 0, wxALIGN_CENTER | wxALL,
             dialog->FromDIP(5));
  // The maker's web site, on the web-services host of the settings.
  const wxString site = wxString::FromUTF8(CStr::Format("https://%s/", KestrelHosts::Get().webServicesHost).c_str());
  inner->Add(new wxHyperLink(dialog, wxID_ANY, site, site), 0, wxALIGN_CENTER | wxALL, dialog->FromDIP(5));
  // A way out by mouse, Return and Escape alike.
  auto* close = new wxButton(dialog, wxID_OK, "&Close");
  close->SetDefault();
  dialog->SetAffirmativeId(wxID_OK);
  dialog->SetEscapeId(wxID_OK);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(inner, 100, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, dialog->FromDIP(15));
  outer->Add(close, 0, wxALIGN_RIGHT | wxALL, dialog->FromDIP(10));
  dialog->SetSizerAndFit(outer);
  dialog->Centre();
  // Tab order follows creation order, so the link stands before the button; the focus is therefore
  // put on the button explicitly.
  close->SetFocus();
}
