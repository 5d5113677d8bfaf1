// Scroll bars a person sees. GTK's overlay scroll bars are drawn only while the pointer
// moves over the area, so a panel cut at its bottom edge looked whole; a panel that scrolls
// keeps its bars drawn instead. User-interface thread.
#pragma once

class wxWindow;

// For a window made with wxHSCROLL or wxVSCROLL: its bars are drawn whenever its content
// is larger than its view.
void KeepScrollBarsShown(wxWindow* scrolled);
