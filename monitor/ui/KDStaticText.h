// Static texts of the monitor and the helpers that make labels. User-interface thread.
#pragma once

#include <wx/stattext.h>
// after wx/stattext.h, which it builds on
#include <wx/generic/stattextg.h>

// A label that can be clicked: releasing the left button over it posts a button click
// with its own id, so the parent handles it like a button with that id. It is the
// generic static text, which has a window of its own to receive the mouse.
class KDStaticText : public wxGenericStaticText {
 public:
  KDStaticText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "staticText");

 private:
  void OnLeftUp(wxMouseEvent& event);
};

// A plain static text that the toolkit can create by its class name.
class wxTransparentStaticText : public wxStaticText {
 public:
  wxTransparentStaticText() = default;
  wxTransparentStaticText(wxWindow* parent, wxWindowID id, const wxString& label,
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0,
                          const wxString& name = wxStaticTextNameStr)
      : wxStaticText(parent, id, label, pos, size, style, name) {}

 private:
  wxDECLARE_DYNAMIC_CLASS(wxTransparentStaticText);
};

// Changes the control's font: the point size, weight and style that are greater than 0.
void SetControlFont(wxWindow* control, int pointSize, int weight, int style);

// A new KDStaticText (label UTF-8) with SetControlFont(pointSize, weight, no style
// change), wrapped at wrapWidth pixels when that is greater than 0.
KDStaticText* CreateStaticText(wxWindow* parent, wxWindowID id, const char* label, int pointSize, int weight,
                               int wrapWidth);
