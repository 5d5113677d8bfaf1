#include "monitor/ui/SecretField.h"

#include <gtk/gtk.h>

namespace {

GtkEntry* EntryOf(const wxTextCtrl* field) {
  auto* widget = static_cast<GtkWidget*>(field->GetHandle());
  return widget && GTK_IS_ENTRY(widget) ? GTK_ENTRY(widget) : nullptr;
}

}  // namespace

SecretField::SecretField(wxWindow* parent, wxWindowID id, const wxSize& size, const wxString& name)
    : wxTextCtrl(parent, id, "", wxDefaultPosition, size, wxTE_PASSWORD, wxDefaultValidator, name) {}

void SecretField::Reveal(bool reveal) {
  if (reveal == revealed_) return;
  revealed_ = reveal;
  // The same entry, value, caret and focus: only what it draws changes.
  if (GtkEntry* entry = EntryOf(this)) gtk_entry_set_visibility(entry, reveal ? TRUE : FALSE);
}

bool SecretField::ShowsText() const {
  GtkEntry* entry = EntryOf(this);
  return entry && gtk_entry_get_visibility(entry);
}
