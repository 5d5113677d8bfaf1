// The body of the monitor's error dialog: the severity's icon, the message over the
// detail, an optional help link, OK, and a collapsible "Details" box with the report and
// a button that copies it. KDStaticBitmap: a picture that is clicked like a button.
// User-interface thread.
#pragma once

#include <wx/panel.h>
#include <wx/statbmp.h>
// after wx/statbmp.h, which it builds on
#include <wx/generic/statbmpg.h>

class wxCollapsiblePane;
class wxTextCtrl;
class KDStaticText;

class KDMErrorPanel : public wxPanel {
 public:
  // Texts UTF-8; report and helpLink may be null.
  KDMErrorPanel(wxWindow* parent, wxWindowID id, const char* message, const char* detail, const char* report,
                const char* helpLink, int severity);

  KDStaticText* messageLabel;
  KDStaticText* detailLabel = nullptr;       // null when the detail equals the message
  wxTextCtrl* reportText = nullptr;          // null without a report
  wxCollapsiblePane* detailsPane = nullptr;  // null without a report

 private:
  void OnCopyToClipboard(wxCommandEvent& event);
  void OnPaneChanged(wxCommandEvent& event);
};

// Window id of "Copy to Clipboard" in the details box.
constexpr int kIdErrorPanelCopy = 10031;
constexpr char kErrorPanelHelpLabel[] = "Check for more information in online help";

// The 48 x 48 picture of a severity: the embedded base picture with the toolkit's
// message-box icon (information, warning, error) over its top-left corner; the base alone
// for any other severity.
wxBitmap SeverityBitmap(int severity);
// The toolkit's message-box icon of a severity at pixels x pixels: the one picture of
// that severity in every window (dialogs, the error list). Not IsOk() for any other
// severity or when the theme has none.
wxBitmap SeverityIcon(int severity, int pixels);

// The generic static picture, which has a window of its own to receive the mouse.
class KDStaticBitmap : public wxGenericStaticBitmap {
 public:
  KDStaticBitmap(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxStaticBitmapNameStr);

 private:
  void OnLeftUp(wxMouseEvent& event);
};
