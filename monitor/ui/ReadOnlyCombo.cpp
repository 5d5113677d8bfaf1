#include "monitor/ui/ReadOnlyCombo.h"

#include <gtk/gtk.h>
#include <wx/combobox.h>

#include "monitor/ui/MnemonicTarget.h"

void MakeOneTabStop(wxComboBox* readOnly) {
  auto* widget = static_cast<GtkWidget*>(readOnly ? readOnly->GetHandle() : nullptr);
  if (!widget || !GTK_IS_BIN(widget)) return;
  if (GtkWidget* entry = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_set_can_focus(entry, FALSE);
  // wx finds no focusable widget in the box now and would give its label's mnemonic to the
  // next control.
  PointMnemonicAt(LabelBefore(readOnly), readOnly);
}
