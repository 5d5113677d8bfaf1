// The monitor's hyperlink: the generic hyperlink control with stock blue as its visited
// colour. User-interface thread.
#pragma once

#include <wx/hyperlink.h>
// wx/hyperlink.h brings the generic control on GTK.

class wxHyperLink : public wxGenericHyperlinkCtrl {
 public:
  wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = wxHL_DEFAULT_STYLE, const wxString& name = "hyperlink")
      : wxGenericHyperlinkCtrl(parent, id, label, url, pos, size, style, name) {
    SetVisitedColour(wxColour(0, 0, 255));
  }
};
