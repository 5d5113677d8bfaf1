// A walk over a shown window's tree that finds what a person would see cut or piled:
// - a control smaller than its best size (a label, button, check box or choice that the
//   toolkit draws cut or ellipsized; lists, trees and multi-line texts scroll and are
//   only held to their best height when they are a single line);
// - a child reaching outside its parent's client area (outside the virtual area of a
//   scrolled parent: there it cannot be scrolled to);
// - two shown siblings that overlap (a control over a group box's border counts; one
//   wholly inside an old-style sibling group box does not);
// - a control of a group box (its child, or an old-style sibling within it) that GTK draws
//   on the box's frame line or over its label: judged by GTK's own allocations, since wx
//   reports a box's children without the frame's offset;
// - a report list's heading, or a cell of a row in view, wider than its column (the list
//   draws it cut, ending in "...");
// - a scrolled panel larger than its view whose scroll bars are GTK's overlay bars, drawn
//   only while the pointer moves there (the panel looks whole, its bottom cut);
// - a toolbar tool that went into the toolbar's overflow menu.
// Main thread only; the window must be laid out and shown.
#pragma once

#include <string>
#include <vector>

class wxWindow;

// One line per finding, naming the window by its path of classes and labels. Empty: fine.
std::vector<std::string> FindLayoutFaults(wxWindow* top);

// Scrolls the nearest scrolled panel the window lies in (not a list's or tree's own) until
// the window shows, and answers whether it then lies wholly inside the view of each of its
// ancestors: a control a person can reach. Main thread only.
bool ScrollIntoView(wxWindow* window);

// Fails the running test with every finding of FindLayoutFaults, naming `what`.
void ExpectSoundLayout(wxWindow* top, const std::string& what);
