#include "monitor/wizard/WizardProgress.h"

#include <wx/progdlg.h>

WizardProgress::WizardProgress(wxWindow* parent, const char* title, const char* message, int maximum)
    : dialog_(new wxProgressDialog(wxString::FromUTF8(title), wxString::FromUTF8(message), maximum, parent,
                                   wxPD_APP_MODAL | wxPD_AUTO_HIDE)) {}

WizardProgress::~WizardProgress() { Close(); }

void WizardProgress::Update(int value, const char* message) {
  if (!dialog_) return;
  dialog_->Update(value, message && *message ? wxString::FromUTF8(message) : wxString());
}

void WizardProgress::Pulse() {
  if (dialog_) dialog_->Pulse();
}

void WizardProgress::Close() {
  delete dialog_;
  dialog_ = nullptr;
}
