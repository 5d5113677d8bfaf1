// The texts a window shows a person: labels, titles, group titles, list and choice
// entries and menu items of the whole window tree. Main thread only.
#pragma once

#include <string>
#include <vector>

class wxWindow;

std::vector<std::string> WindowTexts(wxWindow* window);

// Fails the test (naming the shot) for a text that is wrong on this desktop or wrong in
// itself: another system's words ("Dock", "Status Bar", "Finder"), known misspellings
// and a count of one with a plural noun ("1 files").
void ExpectTrueWords(wxWindow* window, const std::string& name);
// The rule alone, for one text: the reason it is refused, or "" when it may be shown.
std::string RefusedWords(const std::string& text);
