#include "monitor/ui/ScrollBars.h"

#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

void KeepScrollBarsShown(wxWindow* scrolled) {
#ifdef __WXGTK__
  auto* widget = static_cast<GtkWidget*>(scrolled->GetHandle());
  if (widget && GTK_IS_SCROLLED_WINDOW(widget))
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
#else
  (void)scrolled;
#endif
}
