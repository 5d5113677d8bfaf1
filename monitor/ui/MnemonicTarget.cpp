#include "monitor/ui/MnemonicTarget.h"

#include <gtk/gtk.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "monitor/ui/Mnemonics.h"

namespace {

gboolean FocusControl(GtkWidget* widget, gboolean, gpointer data) {
  auto* control = static_cast<wxWindow*>(data);
  // A combo box's entry may take no focus (MakeOneTabStop): its first stop is the button.
  if (dynamic_cast<wxComboBox*>(control))
    gtk_widget_child_focus(widget, GTK_DIR_TAB_FORWARD);
  else
    control->SetFocus();
  return TRUE;
}

}  // namespace

void PointMnemonicAt(wxStaticText* label, wxWindow* control) {
  if (!label || !control) return;
  auto* target = static_cast<GtkWidget*>(control->GetHandle());
  if (!target || !GTK_IS_LABEL(label->GetHandle())) return;
  g_signal_connect(target, "mnemonic-activate", G_CALLBACK(FocusControl), control);
  // wx sets the mnemonic widgets of a parent's labels when it orders the parent's Tab chain,
  // in the parent's idle time, before its children's idle events: set it again after.
  // The control may go before its label.
  label->Bind(wxEVT_IDLE, [label, weak = wxWeakRef<wxWindow>(control)](wxIdleEvent& event) {
    event.Skip();
    if (!weak) return;
    GtkLabel* gtkLabel = GTK_LABEL(label->GetHandle());
    auto* target = static_cast<GtkWidget*>(weak->GetHandle());
    if (target && gtk_label_get_mnemonic_widget(gtkLabel) != target) gtk_label_set_mnemonic_widget(gtkLabel, target);
  });
}

wxStaticText* LabelBefore(wxWindow* control) {
  if (!control || !control->GetParent()) return nullptr;
  const wxWindowList& siblings = control->GetParent()->GetChildren();
  const auto at = siblings.Find(control);
  if (!at || !at->GetPrevious()) return nullptr;
  auto* label = dynamic_cast<wxStaticText*>(at->GetPrevious()->GetData());
  return label && MnemonicOf(label->GetLabel().utf8_string()) ? label : nullptr;
}
