// A dialog that edits a multi-line text under a label. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include <string>

class wxStaticText;
class wxTextCtrl;

class KDMMultilineTextDialog : public wxDialog {
 public:
  KDMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& label,
                         const wxString& text, const wxPoint& pos, const wxSize& size);

  wxStaticText* labelText;
  wxTextCtrl* textCtrl;

 private:
  void OnSize(wxSizeEvent& event);
  void WrapLabel(int width);

  wxString label_;
};

// Shows the dialog modally (texts UTF-8); the edited text after OK, else "".
std::string ShowMultilineTextDialog(wxWindow* parent, const char* title, const char* label, const char* text,
                                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
