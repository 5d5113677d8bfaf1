// Where a top-level window may stand: wholly inside the work area of the display that
// holds most of it (the first display when none does). User-interface thread.
#pragma once

class wxTopLevelWindow;

// Shrinks the window to the work area when it is larger, then moves it in so that every
// edge lies within it. A window already inside is left as it is.
void KeepWindowOnDisplay(wxTopLevelWindow* window);
