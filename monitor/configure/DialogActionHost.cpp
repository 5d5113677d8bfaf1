/*
 * Carries the requests of the panels' actions to the configure dialog, or to message and input
 * boxes above it. Actions such as those in DiskActions see only the interface, so they run without
 * knowing about windows. Text arrives as UTF-8 and becomes a wxString here; typed entries go back
 * as UTF-8. AddActionBox stands apart from the class and builds the picture-and-text boxes that
 * the panels fill with buttons.
 */
#include "monitor/configure/DialogActionHost.h"

#include <wx/artprov.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textdlg.h>

#include "config/BucketConfig.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/MultilineTextDialog.h"

IKDManager& DialogActionHost::Manager() { return dialog_.Manager(); }

GlobalConfig& DialogActionHost::WorkingCopy() { return dialog_.Config(); }

void DialogActionHost::ApplyChanges(int kind, int bucketID, int backupJobID) {
  dialog_.ApplyChanges(kind, bucketID, backupJobID);
}

void DialogActionHost::ReloadFromService() { dialog_.Reload(nullptr); }

void DialogActionHost::SetPendingBucket(int bucketID) { dialog_.SetPendingBucket(bucketID); }

void DialogActionHost::RequestFastPolling() {
  // The callback is optional: when none is set, the request does nothing.
  if (dialog_.Host().requestFastPolling) dialog_.Host().requestFastPolling();
}

void DialogActionHost::EndDialog(int result, bool closing) {
  if (closing) dialog_.SetClosing();
  // EndModal is valid only while the dialog runs modally. Otherwise the dialog is just hidden and
  // the result is dropped.
  if (dialog_.IsModal())
    dialog_.EndModal(result);
  else
    dialog_.Hide();
}

int DialogActionHost::Message(const std::string& text, const std::string& caption, long style) {
  // The answer is a wxMessageBox value such as wxOK or wxCANCEL, not an ID such as wxID_OK, so
  // callers must compare with wxOK.
  return wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
}

void DialogActionHost::ShowFailure(const KDException& e, const std::string& message) {
  ShowExceptionDialog(2, e, message.c_str(), nullptr);
}

bool DialogActionHost::AskPassword(const std::string& message, const std::string& caption, std::string& entry) {
  wxPasswordEntryDialog ask(&dialog_, wxString::FromUTF8(message), wxString::FromUTF8(caption), "",
                            wxOK | wxCANCEL | wxCENTRE);
  // On cancel the caller's entry keeps its former value.
  if (ask.ShowModal() != wxID_OK) return false;
  entry = ask.GetValue().utf8_string();
  return true;
}

bool DialogActionHost::AskText(const std::string& message, const std::string& caption, std::string& text) {
  // The text is replaced whatever the answer; an empty one counts as no answer.
  text = ShowMultilineTextDialog(&dialog_, caption.c_str(), message.c_str(), "", dialog_.GetScreenPosition(),
                                 dialog_.FromDIP(wxSize(300, 300)));
  return !text.empty();
}

wxSizer* AddActionBox(wxWindow* parent, wxSizer* into, const char* title, const char* artId, const char* text,
                      wxWindow** boxWindow) {
  auto* box = new GroupBoxSizer(wxVERTICAL, parent, title);
  wxWindow* owner = box->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(owner, wxID_ANY, wxArtProvider::GetBitmap(artId, wxART_OTHER, wxSize(32, 32))), 0,
           wxALIGN_TOP | wxRIGHT, parent->FromDIP(10));
  row->Add(CreateStaticText(owner, wxID_ANY, text, 11, 0, 440), 1);
  box->Add(row, 0, wxALL | wxEXPAND, parent->FromDIP(5));
  into->Add(box, 0, wxEXPAND | wxBOTTOM, parent->FromDIP(10));
  if (boxWindow) *boxWindow = owner;
  return box;
}
