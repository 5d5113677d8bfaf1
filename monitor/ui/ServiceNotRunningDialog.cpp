#include "monitor/ui/ServiceNotRunningDialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

std::string ServiceStartCommand() { return std::string("sudo systemctl enable --now ") + kServiceUnitName; }

std::string ServiceNotRunningText() {
  return "The Kestrel Disk Server Edition service is not running on this computer; an administrator starts it with "
         "this command, and the monitor connects as soon as it runs:";
}

ServiceNotRunningDialog::ServiceNotRunningDialog(wxWindow* parent, bool relayOffered, std::function<bool()> answers)
    : wxDialog(parent, wxID_ANY, kTitle, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialogBox"),
      answers_(std::move(answers)),
      probe_(this) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)), 0, wxALL,
           FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(ServiceNotRunningText()));
  text->Wrap(FromDIP(400));
  column->Add(text, 0, wxBOTTOM, FromDIP(10));
  // The command as the administrator types it: selectable, in a fixed font.
  auto* command = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(ServiceStartCommand()));
  wxFont fixed = command->GetFont();
  fixed.SetFamily(wxFONTFAMILY_TELETYPE);
  command->SetFont(fixed);
  column->Add(command, 0, wxLEFT, FromDIP(10));
  row->Add(column, 1, wxTOP | wxRIGHT | wxBOTTOM, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  if (relayOffered)
    buttons->Add(new wxButton(this, wxID_NO, "&Connect to Another Computer..."), 0, wxRIGHT, FromDIP(8));
  buttons->Add(new wxButton(this, wxID_CANCEL, "E&xit"), 0, wxRIGHT, FromDIP(8));
  auto* retry = new wxButton(this, wxID_RETRY, "&Retry");
  retry->SetDefault();
  buttons->Add(retry, 0);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(row, 1, wxEXPAND);
  outer->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(outer);
  CentreOnScreen();
  retry->SetFocus();

  SetEscapeId(wxID_CANCEL);
  for (const int id : {wxID_RETRY, wxID_NO})
    Bind(
        wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); }, id);
  Bind(wxEVT_TIMER, &ServiceNotRunningDialog::OnProbe, this);
  if (answers_) probe_.Start(kProbeMilliseconds);
}

void ServiceNotRunningDialog::OnProbe(wxTimerEvent&) {
  if (!IsModal() || !answers_ || !answers_()) return;
  probe_.Stop();
  EndModal(wxID_RETRY);
}
