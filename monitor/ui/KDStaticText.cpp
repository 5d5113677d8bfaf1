/*
 * Makes labels that act like buttons, and changes fonts piece by piece. A left release becomes a
 * button event with the label's own id, sent through its event handler.
 */
#include "monitor/ui/KDStaticText.h"

wxIMPLEMENT_DYNAMIC_CLASS(wxTransparentStaticText, wxStaticText);

KDStaticText::KDStaticText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size, long style, const wxString& name)
    : wxGenericStaticText(parent, id, label, pos, size, style, name) {
  Bind(wxEVT_LEFT_UP, &KDStaticText::OnLeftUp, this);
}

void KDStaticText::OnLeftUp(wxMouseEvent& event) {
  wxCommandEvent click(wxEVT_BUTTON, GetId());
  click.SetEventObject(this);
  // The event is queued as a copy, so the button handler runs after this mouse handler has
  // returned.
  wxPostEvent(GetEventHandler(), click);
  event.Skip();
}

void SetControlFont(wxWindow* control, int pointSize, int weight, int style) {
  wxFont font = control->GetFont();
  if (pointSize > 0) font.SetPointSize(pointSize);
  if (weight > 0) font.SetNumericWeight(weight);
  if (style > 0) font.SetStyle(static_cast<wxFontStyle>(style));
  control->SetFont(font);
}

KDStaticText* CreateStaticText(wxWindow* parent, wxWindowID id, const char* label, int pointSize, int weight,
                               int wrapWidth) {
  auto* text = new KDStaticText(parent, id, wxString::FromUTF8(label ? label : ""));
  // The font is set before wrapping because Wrap measures the text with the current font.
  SetControlFont(text, pointSize, weight, 0);
  if (wrapWidth > 0) text->Wrap(parent->FromDIP(wrapWidth));
  return text;
}
