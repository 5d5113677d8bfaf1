// The width a control asks for to show all of itself. Under GTK a toolbar's best size is
// the room it was given (tools that do not fit go into its overflow menu); its natural
// width is what showing every tool takes.
#pragma once

class wxWindow;

int NaturalWidth(wxWindow* window);

// The width of the usable area of the display the window is on (the first display when
// it is on none).
int DisplayWidthOf(const wxWindow* window);
