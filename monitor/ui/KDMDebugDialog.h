// The monitor's text window: the debug-log window the application keeps, and temporary
// windows that show a report and destroy themselves when closed. The about box fills a
// plain dialog. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include <functional>

class wxButton;
class wxCheckBox;
class wxTextCtrl;

class KDMDebugDialog : public wxDialog {
 public:
  KDMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                 const wxString& name = "dialogBox");

  // A temporary window: a child of parent with the title, resizable, destroyed when
  // closed, showing the text (UTF-8), shown without a modal loop.
  static KDMDebugDialog* ShowText(wxWindow* parent, const wxString& title, const char* text);

  wxTextCtrl* textCtrl;
  bool destroyOnClose = false;
  wxCheckBox* verboseCheck;  // hidden until the owner shows it
  wxButton* clearButton;     // hidden until the owner shows it
  // Sets the debug level when "Verbose logging" is toggled (5 on, 3 off); by default the
  // process's level. The application object forwards it to the service as well.
  std::function<void(int level)> setDebugLevel;

 private:
  void OnClose(wxCloseEvent& event);
  void OnCopy(wxCommandEvent& event);
  void OnVerbose(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
};

// Window ids of the text window's controls.
constexpr int kIdDebugCopy = 10033;
constexpr int kIdDebugClear = 10142;
constexpr int kIdDebugVerbose = 10133;

// Puts the text on the clipboard; a clipboard that cannot be opened is reported with
// "Failed to open clipboard" / "Clipboard Error".
void CopyTextToClipboard(const wxString& text);

// Fills an empty dialog with the about contents and its "Close" button (also Return and
// Escape, answering wxID_OK) and fits it.
void ShowAboutBox(wxDialog* dialog);

constexpr char kAboutProductName[] = "Kestrel Disk Server Edition Monitor";
constexpr char kAboutVersion[] = "3.23.0.0";
