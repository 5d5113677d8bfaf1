/*
 * Asks GTK for a widget's natural width, falling back to the best size without a native widget or
 * on other platforms, and looks up the display's usable width.
 */
#include "monitor/ui/NaturalWidth.h"

#include <wx/display.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

int NaturalWidth(wxWindow* window) {
#ifdef __WXGTK__
  if (auto* widget = static_cast<GtkWidget*>(window->GetHandle())) {
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_width(widget, &minimum, &natural);
    return natural;
  }
#endif
  return window->GetBestSize().x;
}

int DisplayWidthOf(const wxWindow* window) {
  const int display = wxDisplay::GetFromWindow(window);
  return wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea().width;
}
