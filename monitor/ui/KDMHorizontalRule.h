// A one-pixel grey rule across its width. User-interface thread.
#pragma once

#include <wx/window.h>

class KDMHorizontalRule : public wxWindow {
 public:
  KDMHorizontalRule(wxWindow* parent, wxWindowID id = wxID_ANY);

 private:
  void OnPaint(wxPaintEvent& event);
};
