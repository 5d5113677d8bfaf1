#include "monitor/ui/GroupBox.h"

#include <algorithm>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

GroupBox::GroupBox(wxWindow* parent, const wxString& label) : wxStaticBox(parent, wxID_ANY, label) {}

void GroupBox::GetBordersForSizer(int* borderTop, int* borderOther) const {
#ifdef __WXGTK__
  // GTK gives a frame's content the area inside its line: below the label by the line's
  // width, and inside the line at the sides and bottom. The line's width comes from GTK's
  // own measure: the frame's height beyond its label's and its content's is the line above
  // and below the content.
  auto* frame = static_cast<GtkWidget*>(GetHandle());
  if (frame && GTK_IS_FRAME(frame)) {
    int label = 0;
    if (GtkWidget* widget = gtk_frame_get_label_widget(GTK_FRAME(frame)); widget && gtk_widget_get_visible(widget)) {
      int natural = 0;
      gtk_widget_get_preferred_width(widget, nullptr, &natural);
      gtk_widget_get_preferred_height_for_width(widget, natural, &label, nullptr);
    }
    int content = 0;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(frame)); child && gtk_widget_get_visible(child))
      gtk_widget_get_preferred_height(child, &content, nullptr);
    int height = 0;
    int natural = 0;
    GTK_WIDGET_GET_CLASS(frame)->get_preferred_height(frame, &height, &natural);
    const int lines = std::max(0, height - label - content);
    *borderOther = lines / 2;
    *borderTop = label + lines - *borderOther;
    return;
  }
#endif
  wxStaticBox::GetBordersForSizer(borderTop, borderOther);
}

GroupBoxSizer::GroupBoxSizer(int orient, wxWindow* parent, const wxString& label)
    : wxStaticBoxSizer(new GroupBox(parent, label), orient) {}
