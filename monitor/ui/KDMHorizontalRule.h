// A one-pixel grey rule across its width; a picture, never a stop of the Tab key.
// User-interface thread.
#pragma once

#include <wx/window.h>

class KDMHorizontalRule : public wxWindow {
 public:
  KDMHorizontalRule(wxWindow* parent, wxWindowID id = wxID_ANY);

  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  void OnPaint(wxPaintEvent& event);
};
