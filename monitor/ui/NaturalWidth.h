// The width a control asks for to show all of itself. Under GTK a toolbar's best size is
// the room it was given (tools that do not fit go into its overflow menu); its natural
// width is what showing every tool takes.
#pragma once

class wxWindow;

int NaturalWidth(wxWindow* window);
