// Small helpers of the monitor's GUI tests: waiting on the event loop, finding controls,
// clicking them with simulated input. Header only: the folder's other tests have no
// display. Main thread only.
#pragma once

#include <wx/control.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/gui/GuiTestEnvironment.h"

// Runs the event loop until done() answers true or ten seconds have passed (a loaded
// machine lays windows out late); answers done().
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ProcessPendingEvents();
    wxMilliSleep(1);
  }
  return true;
}

// Every window below root (root included) that is a T, in creation order.
template <class T>
std::vector<T*> FindAll(wxWindow* root) {
  std::vector<T*> found;
  std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
    if (auto* t = dynamic_cast<T*>(w)) found.push_back(t);
    for (wxWindow* child : w->GetChildren()) walk(child);
  };
  walk(root);
  return found;
}

// The shown control lowest on the screen below root (a panel's last row); null for none.
inline wxWindow* LowestControl(wxWindow* root) {
  wxWindow* lowest = nullptr;
  for (wxControl* c : FindAll<wxControl>(root))
    if (c->IsShownOnScreen() && (!lowest || c->GetScreenRect().GetBottom() > lowest->GetScreenRect().GetBottom()))
      lowest = c;
  return lowest;
}

// The labels of every window of class T below root, in creation order.
template <class T>
std::vector<std::string> LabelsOf(wxWindow* root) {
  std::vector<std::string> labels;
  for (T* t : FindAll<T>(root)) labels.push_back(t->GetLabel().utf8_string());
  return labels;
}

// Moves the pointer to the point (in the window's client coordinates) and clicks the
// left button there.
inline void ClickAt(wxWindow* window, const wxPoint& clientPoint) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(clientPoint));
  ProcessPendingEvents();
  sim.MouseClick();
  ProcessPendingEvents();
}
