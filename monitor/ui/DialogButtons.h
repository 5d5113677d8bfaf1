// The Cancel and OK buttons at the foot of the monitor's dialogs.
#pragma once

class wxBoxSizer;
class wxButton;
class wxWindow;

// A row of "Cancel" (wxID_CANCEL) and "OK" (wxID_OK, the default button), with the
// dialogs' margins, to be added aligned right; *ok, when given, receives the OK button.
wxBoxSizer* CreateCancelOkRow(wxWindow* dialog, wxButton** ok = nullptr);
