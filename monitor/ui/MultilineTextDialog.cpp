/*
 * Shows a text for editing under a label that is wrapped again whenever the dialog changes size.
 * The constructor builds the controls and wraps once; after that OnSize does it.
 * ShowMultilineTextDialog runs the dialog and turns the result into UTF-8.
 */
#include "monitor/ui/MultilineTextDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

KDMMultilineTextDialog::KDMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxString& label, const wxString& text, const wxPoint& pos,
                                               const wxSize& size)
    : wxDialog(parent, id, title, pos, size, wxDEFAULT_DIALOG_STYLE, "dialogBox"), label_(label) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  labelText = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  sizer->Add(labelText, 0, wxEXPAND | wxALL, FromDIP(10));
  textCtrl = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE, wxDefaultValidator,
                            "text");
  sizer->Add(textCtrl, 1, wxEXPAND | wxALL, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* cancel =
      new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  buttons->Add(cancel, 0, wxTOP | wxBOTTOM, FromDIP(20));
  buttons->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(20));
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
  SetSizer(sizer);
  WrapLabel(GetSize().GetWidth());
  // Bound after the controls are made, because OnSize uses labelText.
  Bind(wxEVT_SIZE, &KDMMultilineTextDialog::OnSize, this);
}

void KDMMultilineTextDialog::WrapLabel(int width) {
  // Wrap puts line breaks into the label itself, so each pass starts from the unbroken text in
  // label_; otherwise old breaks would remain when the dialog grows.
  labelText->SetLabel(label_);
  // A width of 400 wraps at 380; at 20 or less the label stays unwrapped.
  if (width - 20 > 0) labelText->Wrap(width - 20);
}

void KDMMultilineTextDialog::OnSize(wxSizeEvent& event) {
  WrapLabel(event.GetSize().GetWidth());
  // The new line count can change the label's height, so the layout follows the wrapping.
  Layout();
  event.Skip();
}

std::string ShowMultilineTextDialog(wxWindow* parent, const char* title, const char* label, const char* text,
                                    const wxPoint& pos, const wxSize& size) {
  KDMMultilineTextDialog dialog(parent, wxID_ANY, wxString::FromUTF8(title ? title : ""),
                                wxString::FromUTF8(label ? label : ""), wxString::FromUTF8(text ? text : ""), pos,
                                size);
  if (dialog.ShowModal() != wxID_OK) return std::string();
  // Ending the modal loop only hides the dialog, so its text control can still be read here.
  return dialog.textCtrl->GetValue().utf8_string();
}
