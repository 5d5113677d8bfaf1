// Where a top-level window may stand: wholly inside the work area (the client area: the
// screen less panels and docks) of the display that holds it, or, for a window on no
// display, of the display that holds the application's main window. User-interface
// thread.
#pragma once

#include <wx/gdicmn.h>

class wxTopLevelWindow;

// The work area a window is kept in (see above).
wxRect WorkAreaFor(const wxTopLevelWindow* window);

// Shrinks the window to the work area when it is larger (its least size too, so that a
// small screen, or a large scale factor, still holds it), then moves it in so that every
// edge lies within it. A window already inside is left as it is.
void KeepWindowOnDisplay(wxTopLevelWindow* window);

// While on, every top-level window of the process is kept on its display whenever it is
// shown or its size changes (a window that grew after it was placed, or that was centred
// on a parent near an edge): the monitor's application switches it on at its start.
void KeepWindowsOnDisplays(bool on);
bool KeepingWindowsOnDisplays();
